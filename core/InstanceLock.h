#pragma once

#include <QString>
#include <QtGlobal>

// Keeps a second program off one settings file: an exclusive lock (flock) on a small file that
// holds the PID of the process that has it. The system lets go of the lock when that process ends,
// however it ends, so no stale lock can keep a station from starting after a crash.
class InstanceLock final
{
public:
    enum class State {
        Taken,         // this process has it
        HeldElsewhere, // another process has it: holder() names it
        Failed,        // the lock file cannot be used: problem() says why
    };

    explicit InstanceLock(QString path);
    ~InstanceLock();
    Q_DISABLE_COPY_MOVE(InstanceLock)

    const QString &path() const { return m_path; }
    // Takes the lock unless another process has it; never waits. Makes the lock's folder (mode 0700)
    // when it is not there, and refuses one that another user owns or may write.
    State take();
    // The process that has the lock, as its file says; 0 when it does not say (yet).
    qint64 holder() const { return m_holder; }
    QString problem() const { return m_problem; }

private:
    State fail(const QString &problem);

    const QString m_path;
    int m_fd = -1;
    qint64 m_holder = 0;
    QString m_problem;
};
