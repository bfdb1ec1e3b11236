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

PictureExport::PictureExport(QString path, QObject *parent) : QObject(parent), m_path(std::move(path))
{
    m_pool.setMaxThreadCount(1);
    m_pool.setObjectName(QStringLiteral("picture export"));
}

PictureExport::~PictureExport()
{
    m_pool.waitForDone();
}

void PictureExport::publish(PictureRef picture)
{
    if (!picture || m_path.isEmpty())
        return;
    QMutexLocker lock(&m_mutex);
    m_pending = std::move(picture);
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
            picture = std::exchange(m_pending, nullptr);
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
