/*
 * Wraps POSIX file calls so they retry when interrupted and report failures as errno values. The
 * main use is writing a file through an exclusively created temporary that is renamed over the
 * target. Descriptor owns one descriptor and closes it when replaced.
 */
#include "core/PosixFile.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace PosixFile {

void Descriptor::reset(int fd)
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

int Descriptor::close()
{
    // The descriptor is marked empty before closing, so it is never closed twice; EINTR counts as
    // success and is not retried.
    const int result = ::close(std::exchange(m_fd, -1));
    return result == 0 || errno == EINTR ? 0 : errno;
}

namespace {
template<typename Open>
int retried(Open &&open)
{
    int fd;
    do {
        fd = open();
    } while (fd < 0 && errno == EINTR);
    return fd;
}
} // namespace

int openForReading(const QByteArray &path)
{
    // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps a FIFO or device from stalling the
    // open.
    return retried([&] { return ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY); });
}

int createExclusive(const QByteArray &path)
{
    // O_EXCL fails with EEXIST when the temporary already exists, so a leftover is never reused.
    return retried([&] {
        return ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
    });
}

bool readFully(int fd, void *data, size_t size)
{
    auto *at = static_cast<char *>(data);
    while (size > 0) {
        const ssize_t got = ::read(fd, at, size);
        if (got < 0 && errno == EINTR)
            continue;
        // A return of 0 is end of file before `size` bytes, so a short file counts as failure.
        if (got <= 0)
            return false;
        at += got;
        size -= size_t(got);
    }
    return true;
}

bool writeFully(int fd, const void *data, size_t size)
{
    const auto *at = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t put = ::write(fd, at, size);
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0)
            return false;
        if (put == 0) {
            // Gives the caller an errno for a write that made no progress.
            errno = ENOSPC;
            return false;
        }
        at += put;
        size -= size_t(put);
    }
    return true;
}

bool isSpaceFailure(int error)
{
    return error == ENOSPC || error == EDQUOT || error == EFBIG;
}

int writeThroughTemporary(const QByteArray &path, const QByteArray &temporary, const std::function<bool(int)> &body,
                          const std::function<bool()> &remakeFolder)
{
    Descriptor fd(createExclusive(temporary));
    // The folder is remade once, only when the temporary's folder is missing, and creation is
    // tried once more.
    if (!fd.valid() && errno == ENOENT && remakeFolder && remakeFolder())
        fd.reset(createExclusive(temporary));
    int error = fd.valid() ? 0 : errno;
    if (error == 0 && !body(fd.get()))
        error = errno ? errno : EIO;
    if (fd.valid()) {
        // A close error counts only when nothing failed before it; the rename happens only after a
        // clean close, and any error removes the temporary.
        if (const int closed = fd.close(); error == 0)
            error = closed;
        if (error == 0 && ::rename(temporary.constData(), path.constData()) != 0)
            error = errno;
        if (error != 0)
            ::unlink(temporary.constData());
    }
    return error;
}

} // namespace PosixFile
