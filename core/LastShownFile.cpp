#include "core/LastShownFile.h"

#include "core/Logging.h"
#include "core/SafeFile.h"

#include <QDir>
#include <QFileInfo>

#include <utility>

namespace {
constexpr qint64 kMaxSize = 4096;
}

QString LastShownFile::defaultPath()
{
    QString folder = qEnvironmentVariable("XDG_STATE_HOME");
    if (folder.isEmpty() || QDir::isRelativePath(folder))
        folder = QDir::homePath() + QStringLiteral("/.local/state");
    return folder + QStringLiteral("/kestrova/last-shown");
}

LastShownFile::LastShownFile(QString path)
    : m_path(std::move(path)),
      m_writer(QStringLiteral("last shown"), CoalescingWriter<LastShown>::AtEnd::Finish,
               [this](const LastShown &shown) { write(shown); })
{
}

LastShownFile::~LastShownFile() = default;

void LastShownFile::record(const LastShown &shown)
{
    if (!m_path.isEmpty())
        m_writer.submit(shown);
}

void LastShownFile::write(const LastShown &shown)
{
    // Written under a private name and renamed over the record: a link put in its place is
    // replaced, never written through.
    const QFileInfo info(m_path);
    QDir().mkpath(info.absolutePath());
    const SafeFile::Folder folder(info.absolutePath());
    const QString error =
        folder.isOpen()
            ? folder.write(info.fileName(), QStringLiteral("ID=%1\nCODE=%2\n").arg(shown.id).arg(shown.code).toUtf8(),
                           SafeFile::Folder::Replace::Yes, SafeFile::Folder::Durable::Yes)
            : folder.error();
    if (error.isEmpty())
        m_failure.end();
    else if (m_failure.note(QStringLiteral("write"))) // said once: a full disk must not fill the log as well
        qCWarning(lcShow).noquote() << "cannot keep the picture shown last in" << m_path << "-" << error;
}

void LastShownFile::flush()
{
    m_writer.flush();
}

std::optional<LastShown> LastShownFile::read() const
{
    // Read on the window's thread at start: a FIFO or a device here must not hang it, a link is
    // not followed.
    const SafeFile::Read file = SafeFile::read(m_path, kMaxSize, SafeFile::Links::Refuse);
    if (file.failure == SafeFile::Failure::Missing)
        return std::nullopt;
    const auto damaged = [this](const QString &why) {
        qCWarning(lcShow).noquote()
            << QStringLiteral("the record of the picture shown last, %1, is ignored: it %2").arg(m_path, why);
        return std::nullopt;
    };
    if (!file.ok())
        return damaged(file.error);
    LastShown shown;
    bool haveId = false;
    bool haveCode = false;
    const QList<QByteArray> lines = file.bytes.split('\n');
    for (const QByteArray &line : lines) {
        if (line.startsWith("ID=")) {
            bool ok = false;
            shown.id = line.mid(3).trimmed().toInt(&ok);
            haveId = ok && shown.id > 0;
        } else if (line.startsWith("CODE=")) {
            shown.code = QString::fromUtf8(line.mid(5));
            haveCode = true;
        }
    }
    if (!haveId || !haveCode)
        return damaged(QStringLiteral("holds no action"));
    return shown;
}
