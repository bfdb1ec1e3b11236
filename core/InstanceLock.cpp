/*
 * Holds an exclusive advisory lock on a file in a folder that this account owns and writes the
 * process ID into that file. take makes and checks the folder, then opens, checks and locks the
 * file, and tries again when the file was replaced meanwhile. When another process holds the lock,
 * that process's PID goes into m_holder. A failure leaves its reason in m_problem. The destructor
 * removes the file and then closes it.
 */
#include "core/InstanceLock.h"

#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A holder that has just taken the lock writes its PID a moment later.
constexpr int kPidReadTries = 20;
// Up to 20 reads 10 ms apart, about 200 ms, before a holder that has written no PID yet is left as
// 0.
constexpr int kPidReadPauseMs = 10;
// A holder ending between our open and our lock removes the file: another try takes the new one.
constexpr int kTakeTries = 5;

QString systemError(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

// Reads up to 31 bytes at offset 0 without moving the file position. Returns 0 for an empty file,
// text that is not a number, or a value not above zero.
qint64 pidIn(int fd)
{
    char text[32] = {};
    const ssize_t length = ::pread(fd, text, sizeof text - 1, 0);
    if (length <= 0)
        return 0;
    bool ok = false;
    const qint64 pid = QByteArray(text, length).trimmed().toLongLong(&ok);
    return ok && pid > 0 ? pid : 0;
}

} // namespace

InstanceLock::InstanceLock(QString path) : m_path(std::move(path))
{
}

InstanceLock::~InstanceLock()
{
    if (m_fd < 0)
        return;
    // Removed while still locked, so that nobody takes a file that is about to go.
    ::unlink(QFile::encodeName(m_path).constData());
    ::close(m_fd);
}

InstanceLock::State InstanceLock::fail(const QString &problem)
{
    m_problem = problem;
    return State::Failed;
}

InstanceLock::State InstanceLock::take()
{
    // Taking the lock again while it is held returns Taken without touching the file.
    if (m_fd >= 0)
        return State::Taken;
    const QString folder = QFileInfo(m_path).absolutePath();
    const QByteArray folderName = QFile::encodeName(folder);
    if (::mkdir(folderName.constData(), 0700) != 0 && errno != EEXIST)
        return fail(QStringLiteral("cannot make the folder %1: %2").arg(folder, systemError(errno)));
    struct stat info
    {
    };
    // lstat does not follow a symbolic link, so a link in the folder's place fails the folder test
    // below.
    if (::lstat(folderName.constData(), &info) != 0)
        return fail(QStringLiteral("cannot examine the folder %1: %2").arg(folder, systemError(errno)));
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
        return fail(QStringLiteral("%1 is not a folder of this account's own; remove it (it holds only locks and "
                                   "the picture on screen) and start again")
                        .arg(folder));
    }
    // Made with a lenient umask: nobody else may put files where the locks are.
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0
        && ::chmod(folderName.constData(), info.st_mode & 07777 & ~mode_t(S_IWGRP | S_IWOTH)) != 0)
        return fail(QStringLiteral("cannot make %1 writable by its owner only: %2").arg(folder, systemError(errno)));
    const QByteArray name = QFile::encodeName(m_path);
    for (int attempt = 0; attempt < kTakeTries; ++attempt) {
        // O_NOFOLLOW refuses a symbolic link at the path, and O_NONBLOCK keeps the open from
        // blocking on a special file, which the check below then refuses.
        const int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (fd < 0)
            return fail(QStringLiteral("cannot open %1: %2").arg(m_path, systemError(errno)));
        struct stat opened
        {
        };
        if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_uid != ::geteuid()) {
            ::close(fd);
            return fail(
                QStringLiteral("%1 is not a file of this account's own; remove it and start again").arg(m_path));
        }
        // With LOCK_NB, a lock held elsewhere fails at once with EWOULDBLOCK instead of waiting.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int code = errno;
            if (code != EWOULDBLOCK) {
                ::close(fd);
                return fail(QStringLiteral("cannot lock %1: %2").arg(m_path, systemError(code)));
            }
            for (int read = 0; read < kPidReadTries && m_holder == 0; ++read) {
                m_holder = pidIn(fd);
                if (m_holder == 0)
                    QThread::msleep(kPidReadPauseMs);
            }
            ::close(fd);
            return State::HeldElsewhere;
        }
        struct stat now
        {
        };
        // If the path no longer names the file that was opened, because a holder removed it, the
        // lock sits on a file nobody else will open, so the loop opens the path again.
        if (::stat(name.constData(), &now) != 0 || now.st_ino != opened.st_ino || now.st_dev != opened.st_dev) {
            ::close(fd);
            continue;
        }
        const QByteArray pid = QByteArray::number(qint64(::getpid())) + '\n';
        // The file is emptied first, so a shorter PID leaves behind no digits of a longer earlier
        // one.
        if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.constData(), size_t(pid.size()), 0) != pid.size()) {
            const int code = errno;
            ::close(fd);
            return fail(QStringLiteral("cannot write %1: %2").arg(m_path, systemError(code)));
        }
        m_fd = fd;
        return State::Taken;
    }
    return fail(QStringLiteral("%1 kept changing while it was being locked").arg(m_path));
}
