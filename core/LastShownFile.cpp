#include "core/LastShownFile.h"

#include "core/Logging.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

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

LastShownFile::LastShownFile(QString path) : m_path(std::move(path))
{
    m_writer.setMaxThreadCount(1);
}

LastShownFile::~LastShownFile()
{
    flush();
}

void LastShownFile::record(const LastShown &shown)
{
    if (m_path.isEmpty())
        return;
    const QMutexLocker lock(&m_mutex);
    m_pending = shown;
    if (m_writing)
        return; // the write in flight takes it up when done
    m_writing = true;
    m_writer.start([this] { writePending(); });
}

void LastShownFile::writePending()
{
    for (;;) {
        std::optional<LastShown> shown;
        {
            const QMutexLocker lock(&m_mutex);
            shown = std::exchange(m_pending, std::nullopt);
            if (!shown) {
                m_writing = false;
                return;
            }
        }
        const QString folder = QFileInfo(m_path).absolutePath();
        QDir().mkpath(folder);
        QSaveFile file(m_path);
        bool written = file.open(QIODevice::WriteOnly);
        if (written) {
            file.write(QStringLiteral("ID=%1\nCODE=%2\n").arg(shown->id).arg(shown->code).toUtf8());
            written = file.commit();
        }
        const QMutexLocker lock(&m_mutex);
        if (!written && !m_failureLogged) {
            // Said once: a full disk must not fill the log as well.
            qCWarning(lcShow).noquote()
                << "cannot keep the picture shown last in" << m_path << "-" << file.errorString();
            m_failureLogged = true;
        } else if (written) {
            m_failureLogged = false;
        }
    }
}

void LastShownFile::flush()
{
    m_writer.waitForDone();
}

std::optional<LastShown> LastShownFile::read() const
{
    QFile file(m_path);
    if (!file.exists())
        return std::nullopt;
    const auto damaged = [this](const char *why) {
        qCWarning(lcShow).noquote() << "the record of the picture shown last," << m_path << ", is ignored:" << why;
        return std::nullopt;
    };
    if (!file.open(QIODevice::ReadOnly))
        return damaged("it cannot be read");
    if (file.size() > kMaxSize)
        return damaged("it is too large");
    LastShown shown;
    bool haveId = false;
    bool haveCode = false;
    const QList<QByteArray> lines = file.readAll().split('\n');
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
        return damaged("it holds no action");
    return shown;
}
