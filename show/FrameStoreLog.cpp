/*
 * Turns what the frame store meets into warnings in lcShow, each said once: by cause, by damaged
 * file name, and a failing write until a write succeeds. Every call takes the one mutex, since the
 * three records it keeps are shared between threads.
 */
#include "show/FrameStoreLog.h"

#include "core/Logging.h"

#include <QFile>
#include <QMutexLocker>

void FrameStoreLog::warnOnce(const QString &cause, const QString &message)
{
    const QMutexLocker lock(&m_mutex);
    if (m_causes.note(cause))
        qCWarning(lcShow).noquote() << message;
}

void FrameStoreLog::wrote(const QByteArray &name, int error)
{
    const QMutexLocker lock(&m_mutex);
    if (error == 0) {
        // A file written anew may be reported as damaged again later.
        m_damagedFiles.forget(name);
        if (m_writeFailure.end())
            qCInfo(lcShow).noquote() << "prepared frames are kept in" << m_folder << "again";
        return;
    }
    // Said once, whatever the failure: a full disk must not fill the log as well.
    if (m_writeFailure.note(QStringLiteral("write")))
        qCWarning(lcShow).noquote() << "cannot keep prepared frames in" << m_folder << "-" << qt_error_string(error)
                                    << "- pictures are prepared again until a write succeeds";
}

void FrameStoreLog::damaged(const QByteArray &name, const QByteArray &path, const char *why, bool removed)
{
    const QMutexLocker lock(&m_mutex);
    // Keyed by the name in the folder, not by the full path.
    if (m_damagedFiles.note(name))
        qCWarning(lcShow).noquote() << "the prepared frame" << QFile::decodeName(path) << "is not used:" << why
                                    << (removed ? "- removed" : "- and it cannot be removed");
}
