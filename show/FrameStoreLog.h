#pragma once

#include "core/LogOnce.h"

#include <QByteArray>
#include <QMutex>
#include <QString>

// What the store of prepared frames says about its folder, in `kestrova.show`: each kind of trouble
// once, a failing write once until a write succeeds, a damaged file once until it is written again. A
// station that nobody watches keeps a readable journal through a full disk. Safe from any thread.
class FrameStoreLog final
{
public:
    explicit FrameStoreLog(QString folder) : m_folder(std::move(folder)) {}
    Q_DISABLE_COPY_MOVE(FrameStoreLog)

    // Says `message` the first time `cause` is seen.
    void warnOnce(const QString &cause, const QString &message);
    // A write that ended with `error` (0: it succeeded).
    void wrote(const QByteArray &name, int error);
    // The frame file `path` (named `name` in the folder) failed its check for `why`.
    void damaged(const QByteArray &name, const QByteArray &path, const char *why, bool removed);

private:
    const QString m_folder;
    QMutex m_mutex;
    LogOncePer<QByteArray> m_damagedFiles;
    LogOncePer<QString> m_causes;
    LogOnce m_writeFailure;
};
