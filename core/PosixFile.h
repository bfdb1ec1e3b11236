#pragma once

#include <QByteArray>

#include <sys/types.h>

#include <functional>
#include <utility>

// The few POSIX file steps that files others may tamper with need, each retried on EINTR: opened
// without following a link or waiting on a FIFO planted in a file's place, read and written whole,
// and written under a temporary name that is renamed into place.
namespace PosixFile {

// A file descriptor closed when it goes out of scope.
class Descriptor final
{
public:
    explicit Descriptor(int fd = -1) : m_fd(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    Descriptor &operator=(Descriptor &&other) noexcept
    {
        reset(std::exchange(other.m_fd, -1));
        return *this;
    }

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    int release() { return std::exchange(m_fd, -1); }
    void reset(int fd = -1);
    // 0, or the errno of a failed close (which may be the first word of a failed write).
    int close();

private:
    int m_fd;
};

// Opens an existing file for reading: no link followed, no wait on a pipe, no controlling terminal.
// -1 with errno set at a failure.
int openForReading(const QByteArray &path);
// Makes a new file, 0600, for writing; a name that is taken (a link too) fails with EEXIST.
int createExclusive(const QByteArray &path);

// Reads `size` bytes; false at an error or at the end of the file before that.
bool readFully(int fd, void *data, size_t size);
// Writes `size` bytes; false with errno set at a failure (ENOSPC when the file takes no more).
bool writeFully(int fd, const void *data, size_t size);

// Whether a write failed for want of space: a full disk, a quota, a file-size limit.
bool isSpaceFailure(int error);

// Writes `path` through the new file `temporary`: `body` writes the content to the descriptor it is
// given (false with errno set at a failure), then the file is closed and renamed to `path`, which
// replaces whatever has that name, a link included, and never writes through it. On a failure the
// temporary file is removed. When the folder is gone, `remakeFolder` (if given) may make it again:
// true, and the file is tried once more. 0, or the errno of the failure.
int writeThroughTemporary(const QByteArray &path, const QByteArray &temporary, const std::function<bool(int)> &body,
                          const std::function<bool()> &remakeFolder = {});

} // namespace PosixFile
