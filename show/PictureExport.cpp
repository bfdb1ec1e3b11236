#include "show/PictureExport.h"

#include "core/KestrovaError.h"
#include "core/LingeringWork.h"
#include "core/Logging.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QMutex>
#include <QThread>

#include <thread>

QString PictureExport::defaultPath()
{
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty())
        folder = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    return folder + QStringLiteral("/kestrova/1.jpg");
}

// What the writer's thread works with; the export's signals are sent through `owner` while it lives.
struct PictureExport::Writer
{
    explicit Writer(QString to, PictureExport *by) : path(std::move(to)), owner(by) {}

    void writePending();

    const QString path;
    QMutex mutex;
    PictureRef pending;
    bool scheduled = false;
    bool failing = false; // the writer's thread only
    QMutex ownerMutex;
    PictureExport *owner;
};

PictureExport::PictureExport(QString path, QObject *parent)
    : QObject(parent),
      m_path(std::move(path)),
      m_writer(std::make_shared<Writer>(m_path, this)),
      m_pool(std::make_unique<QThreadPool>())
{
    m_pool->setMaxThreadCount(1);
    m_pool->setObjectName(QStringLiteral("picture export"));
}

PictureExport::~PictureExport()
{
    {
        QMutexLocker lock(&m_writer->ownerMutex);
        m_writer->owner = nullptr;
    }
    {
        // A picture not written yet is left: the window that showed it is gone.
        QMutexLocker lock(&m_writer->mutex);
        m_writer->pending = nullptr;
    }
    if (m_pool->activeThreadCount() == 0)
        return;
    // The write under way may be waiting for its picture from a server that does not answer.
    std::thread([pool = std::move(m_pool), writer = m_writer, lingering = LingeringWork()]() mutable {
        pool->waitForDone();
        pool.reset();
        writer.reset();
    }).detach();
}

void PictureExport::publish(PictureRef picture)
{
    if (!picture || m_path.isEmpty())
        return;
    QMutexLocker lock(&m_writer->mutex);
    m_writer->pending = std::move(picture);
    if (m_writer->scheduled)
        return;
    m_writer->scheduled = true;
    m_pool->start([writer = m_writer] { writer->writePending(); });
}

bool PictureExport::waitForIdle(int msecs)
{
    return m_pool->waitForDone(msecs);
}

void PictureExport::Writer::writePending()
{
    // The file is a courtesy: it gets a core only when the screen does not need one.
    QThread::currentThread()->setPriority(QThread::IdlePriority);
    for (;;) {
        PictureRef picture;
        {
            QMutexLocker lock(&mutex);
            if (!pending) {
                scheduled = false;
                return;
            }
            picture = std::exchange(pending, nullptr);
        }
        QString problem;
        QByteArray bytes;
        try {
            bytes = picture->read(PictureSource::Lane::Background);
        } catch (const KestrovaError &error) {
            problem = error.message();
        }
        {
            QMutexLocker lock(&ownerMutex);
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
        QMutexLocker lock(&ownerMutex);
        if (!owner)
            return;
        if (problem.isEmpty() && !file.commit())
            problem = file.errorString();
        if (problem.isEmpty()) {
            if (std::exchange(failing, false))
                qCInfo(lcShow).noquote() << "picture export works again:" << path;
            Q_EMIT owner->written(path);
        } else {
            const QString message = QStringLiteral("cannot write %1: %2").arg(path, problem);
            // One line when writing starts to fail, not one per picture.
            if (!std::exchange(failing, true))
                qCWarning(lcShow).noquote() << message;
            Q_EMIT owner->failed(message);
        }
    }
}
