#include "show/PictureExport.h"

#include "core/KestrovaError.h"
#include "core/Logging.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QThread>

QString PictureExport::defaultPath()
{
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty())
        folder = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    return folder + QStringLiteral("/kestrova/1.jpg");
}

PictureExport::PictureExport(QString path, QObject *parent, std::chrono::milliseconds settle)
    : QObject(parent),
      m_path(std::move(path)),
      m_settle(settle)
{
    m_pool.setMaxThreadCount(1);
    m_pool.setObjectName(QStringLiteral("picture export"));
}

PictureExport::~PictureExport()
{
    m_closing = true;
    m_pool.waitForDone();
}

void PictureExport::publish(PictureRef picture)
{
    if (!picture || m_path.isEmpty())
        return;
    QMutexLocker lock(&m_mutex);
    m_pending = std::move(picture);
    m_sincePublish.start();
    if (m_scheduled)
        return;
    m_scheduled = true;
    m_pool.start([this] { writePending(); });
}

bool PictureExport::waitForIdle(int msecs)
{
    return m_pool.waitForDone(msecs);
}

void PictureExport::writePending()
{
    // The file is a courtesy: it gets a core only when the screen does not need one.
    QThread::currentThread()->setPriority(QThread::IdlePriority);
    for (;;) {
        PictureRef picture;
        {
            QMutexLocker lock(&m_mutex);
            if (!m_pending) {
                m_scheduled = false;
                return;
            }
            const qint64 wait = m_settle.count() - m_sincePublish.elapsed();
            if (wait > 0 && !m_closing) {
                lock.unlock();
                QThread::msleep(std::min<qint64>(wait, 50));
                continue;
            }
            picture = std::exchange(m_pending, nullptr);
            if (picture == m_lastWritten)
                continue;
        }
        QString problem;
        QByteArray bytes;
        try {
            bytes = picture->read();
        } catch (const KestrovaError &error) {
            problem = error.message();
        }
        if (problem.isEmpty()) {
            QDir().mkpath(QFileInfo(m_path).path());
            QSaveFile file(m_path);
            if (!file.open(QIODevice::WriteOnly))
                problem = file.errorString();
            else if (file.write(bytes) != bytes.size())
                problem = file.errorString();
            else if (!file.commit())
                problem = file.errorString();
        }
        if (problem.isEmpty()) {
            {
                QMutexLocker lock(&m_mutex);
                m_lastWritten = picture;
            }
            if (std::exchange(m_failing, false))
                qCInfo(lcShow).noquote() << "picture export works again:" << m_path;
            Q_EMIT written(m_path);
        } else {
            const QString message = QStringLiteral("cannot write %1: %2").arg(m_path, problem);
            // One line when writing starts to fail, not one per picture.
            if (!std::exchange(m_failing, true))
                qCWarning(lcShow).noquote() << message;
            Q_EMIT failed(message);
        }
    }
}
