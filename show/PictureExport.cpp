#include "show/PictureExport.h"

#include "core/KestrovaError.h"
#include "core/LogOnce.h"
#include "core/Logging.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QMutex>
#include <QThread>

QString PictureExport::defaultPath()
{
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty())
        folder = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    return folder + QStringLiteral("/kestrova/1.jpg");
}

// Who the writer's thread reports to while the export lives, and what it has said of its failures.
struct PictureExport::Owner
{
    void write(const QString &path, const PictureRef &picture);

    QMutex mutex;
    PictureExport *owner = nullptr;
    LogOnce failure; // the writer's thread only
};

PictureExport::PictureExport(QString path, QObject *parent)
    : QObject(parent),
      m_path(std::move(path)),
      m_owner(std::make_shared<Owner>()),
      // The file is a courtesy: it gets a core only when the screen does not need one.
      m_writer(
          QStringLiteral("picture export"), CoalescingWriter<PictureRef>::AtEnd::Abandon,
          [owner = m_owner, to = m_path](const PictureRef &picture) { owner->write(to, picture); },
          QThread::IdlePriority)
{
    m_owner->owner = this;
}

PictureExport::~PictureExport()
{
    // A picture not written yet is left: the window that showed it is gone.
    const QMutexLocker lock(&m_owner->mutex);
    m_owner->owner = nullptr;
}

void PictureExport::publish(PictureRef picture)
{
    if (!picture || m_path.isEmpty())
        return;
    m_writer.submit(std::move(picture));
}

bool PictureExport::waitForIdle(int msecs)
{
    return m_writer.flush(msecs);
}

void PictureExport::Owner::write(const QString &path, const PictureRef &picture)
{
    QString problem;
    QByteArray bytes;
    try {
        bytes = picture->read(PictureSource::Lane::Background);
    } catch (const KestrovaError &error) {
        problem = error.message();
    }
    {
        QMutexLocker lock(&mutex);
        if (!owner)
            return;
    }
    QSaveFile file(path);
    if (problem.isEmpty()) {
        QDir().mkpath(QFileInfo(path).path());
        if (!file.open(QIODevice::WriteOnly))
            problem = file.errorString();
        else if (file.write(bytes) != bytes.size())
            problem = file.errorString();
    }
    // A window let go (a new Start) leaves the file to the newer one: what it read late is not
    // written over a newer picture.
    QMutexLocker lock(&mutex);
    if (!owner)
        return;
    if (problem.isEmpty() && !file.commit())
        problem = file.errorString();
    if (problem.isEmpty()) {
        if (failure.end())
            qCInfo(lcShow).noquote() << "picture export works again:" << path;
        Q_EMIT owner->written(path);
    } else {
        const QString message = QStringLiteral("cannot write %1: %2").arg(path, problem);
        // One line when writing starts to fail, not one per picture.
        if (failure.note(QStringLiteral("write")))
            qCWarning(lcShow).noquote() << message;
        Q_EMIT owner->failed(message);
    }
}
