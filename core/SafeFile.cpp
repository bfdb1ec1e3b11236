/*
 * Reads and writes files in places others may control. read and Folder::read take the same steps:
 * the name is looked at, refused when it is a link, is not a regular file, or is over the bound,
 * and then opened non-blocking without a controlling terminal. readOpened confirms by device and
 * inode that the opened file is the one looked at, then reads it while watching for pending
 * termination signals. Folder holds one directory descriptor, and every listing, lookup, read and
 * write goes through *at calls relative to it. write fills a randomly named temporary made with
 * O_EXCL and renames it into place. Every failure comes back as a sentence.
 */
#include "core/SafeFile.h"

#include "core/PosixFile.h"

#include <QFile>
#include <QRandomGenerator>
#include <QStringList>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace SafeFile {

namespace {

// Small enough that a termination signal is noticed within a few milliseconds of reading.
constexpr qint64 kChunk = qint64(1) << 20;

// Reads errno, so it must be called before anything else can change errno.
QString lastError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}


// Below 1 MiB the count is exact; from 1 MiB up it is rounded up to whole MiB: 1,048,576 gives "1
// MiB", and 1,572,864 gives "2 MiB".
QString sizeText(qint64 bytes)
{
    if (bytes < (qint64(1) << 20))
        return QStringLiteral("%1 bytes").arg(bytes);
    return QStringLiteral("%1 MiB").arg((bytes + (qint64(1) << 20) - 1) >> 20);
}

// A Read with no bytes, carrying only the failure and its reason.
Read failed(Failure failure, QString error)
{
    Read read;
    read.failure = failure;
    read.error = std::move(error);
    return read;
}

// What lstat or stat found where a file was expected, as a refusal; nullopt for a regular file
// within the bound.
std::optional<Read> refusal(const struct stat &status, qint64 limit)
{
    // A status from stat never shows a link, so with Links::Follow only the later checks can
    // refuse. A size exactly equal to the limit is accepted.
    if (S_ISLNK(status.st_mode))
        return failed(Failure::Link, QStringLiteral("is a link; links are not followed here"));
    if (!S_ISREG(status.st_mode))
        return failed(Failure::NotRegular, QStringLiteral("is %1, not a regular file").arg(kindOf(status.st_mode)));
    if (status.st_size > limit) {
        return failed(Failure::TooLarge,
                      QStringLiteral("has %1; at most %2 are taken").arg(sizeText(status.st_size), sizeText(limit)));
    }
    return std::nullopt;
}

// Interprets the errno of the call that just failed. Both ENOENT and ENOTDIR count as Missing.
Read statFailure()
{
    if (errno == ENOENT)
        return failed(Failure::Missing, QStringLiteral("does not exist"));
    if (errno == ENOTDIR)
        return failed(Failure::Missing, QStringLiteral("does not exist (a part of its path is not a folder)"));
    return failed(Failure::Unreadable, QStringLiteral("cannot be read: %1").arg(lastError()));
}

// The program blocks these in every thread and reads them from its event loop (QuitOnSignal):
// while a read holds that loop, they wait here.
bool terminationWaiting()
{
    // If sigpending itself fails, the function reports that no signal is waiting.
    sigset_t pending;
    sigemptyset(&pending);
    if (sigpending(&pending) != 0)
        return false;
    return sigismember(&pending, SIGTERM) == 1 || sigismember(&pending, SIGINT) == 1
           || sigismember(&pending, SIGHUP) == 1;
}

// Reads what `fd` opened (closing it), which must be the regular file `expected` described.
Read readOpened(int fd, const struct stat &expected, qint64 limit)
{
    struct Closer
    {
        int fd;
        // Closes the descriptor on every return, including each failure.
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat status
    {
    };
    // The refusal and identity checks are repeated on the descriptor because the name may have
    // been replaced between the look and the open.
    if (::fstat(fd, &status) != 0)
        return failed(Failure::Unreadable, QStringLiteral("cannot be read: %1").arg(lastError()));
    if (std::optional<Read> refused = refusal(status, limit))
        return *refused;
    if (status.st_dev != expected.st_dev || status.st_ino != expected.st_ino)
        return failed(Failure::Unreadable, QStringLiteral("was replaced while it was opened; try again"));
    Read read;
    qint64 have = 0;
    // The buffer is sized from fstat and filled in chunks of at most kChunk, with a signal check
    // before each chunk: a 3 MiB file takes three reads. EINTR just retries.
    read.bytes.resize(qsizetype(status.st_size));
    while (have < status.st_size) {
        if (terminationWaiting())
            return failed(Failure::Interrupted, QStringLiteral("was not read: the program is asked to end"));
        const ssize_t got = ::read(fd, read.bytes.data() + have, size_t(std::min(kChunk, status.st_size - have)));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return failed(Failure::Unreadable, QStringLiteral("cannot be read: %1").arg(lastError()));
        if (got == 0) { // it shrank since it was looked at
            read.bytes.resize(qsizetype(have));
            return read;
        }
        have += got;
    }
    // Whatever it grew by since, up to the bound.
    std::array<char, 4096> more{};
    for (;;) {
        // If the file grew after fstat, the extra bytes are read in 4 KiB blocks. For example,
        // with a limit of 10,000 and a size of 9,000 at fstat, growth of 2,000 takes the total to
        // 11,000 and the read is refused.
        const ssize_t got = ::read(fd, more.data(), more.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return failed(Failure::Unreadable, QStringLiteral("cannot be read: %1").arg(lastError()));
        if (got == 0)
            return read;
        read.bytes.append(more.data(), qsizetype(got));
        if (read.bytes.size() > limit) {
            return failed(Failure::TooLarge,
                          QStringLiteral("has more than %1; at most that is taken").arg(sizeText(limit)));
        }
        if (terminationWaiting())
            return failed(Failure::Interrupted, QStringLiteral("was not read: the program is asked to end"));
    }
}

using PosixFile::Descriptor;

QString userName(uid_t uid)
{
    std::vector<char> buffer(16384);
    struct passwd entry
    {
    };
    struct passwd *found = nullptr;
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return QString::fromLocal8Bit(found->pw_name);
    return QStringLiteral("uid %1").arg(uid);
}

// A group of one's own alone (Debian's user private groups: same name, no other member), which
// a folder made under the umask 002 may be writable by.
bool isPrivateGroup(gid_t gid, uid_t uid)
{
    // A group counts as private only if it is the user's primary group, has the user's name, and
    // lists no member or only the user. Any failed lookup returns false, so group write then
    // counts as write by others.
    std::vector<char> users(16384);
    struct passwd user
    {
    };
    struct passwd *foundUser = nullptr;
    if (getpwuid_r(uid, &user, users.data(), users.size(), &foundUser) != 0 || !foundUser || user.pw_gid != gid)
        return false;
    std::vector<char> groups(16384);
    struct group entry
    {
    };
    struct group *found = nullptr;
    if (getgrgid_r(gid, &entry, groups.data(), groups.size(), &found) != 0 || !found)
        return false;
    const bool noOtherMember =
        !found->gr_mem || !found->gr_mem[0] || (std::strcmp(found->gr_mem[0], user.pw_name) == 0 && !found->gr_mem[1]);
    return std::strcmp(found->gr_name, user.pw_name) == 0 && noOtherMember;
}

} // namespace

QString kindOf(mode_t mode)
{
    if (S_ISREG(mode))
        return QStringLiteral("a regular file");
    if (S_ISDIR(mode))
        return QStringLiteral("a folder");
    if (S_ISLNK(mode))
        return QStringLiteral("a link");
    if (S_ISFIFO(mode))
        return QStringLiteral("a FIFO");
    if (S_ISCHR(mode))
        return QStringLiteral("a character device");
    if (S_ISBLK(mode))
        return QStringLiteral("a block device");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    return QStringLiteral("not a regular file");
}

Read read(const QString &path, qint64 limit, Links links)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat status
    {
    };
    // With Links::Refuse, lstat and O_NOFOLLOW are used; with Links::Follow, stat follows the
    // link. O_NONBLOCK and O_NOCTTY matter only if something else is put at the path after the
    // look: opening a FIFO then does not wait for a writer, and a terminal does not become the
    // controlling one.
    const int looked =
        links == Links::Refuse ? ::lstat(native.constData(), &status) : ::stat(native.constData(), &status);
    if (looked != 0)
        return statFailure();
    if (std::optional<Read> refused = refusal(status, limit))
        return *refused;
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    if (links == Links::Refuse)
        flags |= O_NOFOLLOW;
    const int fd = ::open(native.constData(), flags);
    if (fd < 0) {
        // With O_NOFOLLOW, ELOOP means the final component is now a link, put there after the
        // lstat.
        if (errno == ELOOP && links == Links::Refuse)
            return failed(Failure::Link, QStringLiteral("is a link; links are not followed here"));
        return statFailure();
    }
    return readOpened(fd, status, limit);
}

Folder::Folder(const QString &path) : m_path(path)
{
    // Links on the way are followed. On failure m_fd stays negative and only m_error is set.
    m_fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_fd >= 0)
        return;
    if (errno == ENOENT)
        m_error = QStringLiteral("%1 does not exist").arg(path);
    else if (errno == ENOTDIR)
        m_error = QStringLiteral("%1 is not a folder").arg(path);
    else
        m_error = QStringLiteral("cannot open the folder %1: %2").arg(path, lastError());
}

Folder::~Folder()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

QList<Folder::Entry> Folder::entries(QString *error) const
{
    QList<Entry> entries;
    // A descriptor of its own: reading the folder moves the descriptor's position.
    const int fd = ::openat(m_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // fdopendir takes over the descriptor and closedir closes it later; when fdopendir fails, the
    // descriptor is closed here by hand.
    DIR *dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!dir) {
        if (error)
            *error = QStringLiteral("cannot list the folder %1: %2").arg(m_path, lastError());
        if (fd >= 0)
            ::close(fd);
        return entries;
    }
    for (;;) {
        // errno is cleared so that a null readdir can be told apart: end of the listing leaves
        // errno at 0, and a failure sets it.
        errno = 0;
        const dirent *item = ::readdir(dir);
        if (!item) {
            if (errno != 0 && error)
                *error = QStringLiteral("cannot list the folder %1: %2").arg(m_path, lastError());
            break;
        }
        if (std::strcmp(item->d_name, ".") == 0 || std::strcmp(item->d_name, "..") == 0)
            continue;
        struct stat status
        {
        };
        // The type comes from fstatat without following links, so a link is listed as Link
        // whatever it points at.
        if (::fstatat(m_fd, item->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0)
            continue; // gone since it was listed
        Entry entry;
        entry.name = QFile::decodeName(item->d_name);
        entry.kind = S_ISREG(status.st_mode)   ? Kind::File
                     : S_ISLNK(status.st_mode) ? Kind::Link
                     : S_ISDIR(status.st_mode) ? Kind::Folder
                                               : Kind::Other;
        entry.kindText = kindOf(status.st_mode);
        entries.append(std::move(entry));
    }
    ::closedir(dir);
    return entries;
}

bool Folder::contains(const QString &name) const
{
    struct stat status
    {
    };
    // Without following links, a dangling link still counts as present.
    return ::fstatat(m_fd, QFile::encodeName(name).constData(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

Read Folder::read(const QString &relative, qint64 limit) const
{
    // Empty parts are dropped, so "hall//a.jpg" reads hall, then a.jpg. A leading "/" is refused,
    // and ".." is refused anywhere in the path.
    const QStringList parts = relative.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.isEmpty() || relative.startsWith(QLatin1Char('/')))
        return failed(Failure::NotRegular, QStringLiteral("is not a file name in the folder"));
    if (parts.contains(QStringLiteral("..")))
        return failed(Failure::Link, QStringLiteral("leads out of the folder (\"..\")"));
    Descriptor owned;
    // dir starts as the Folder's own descriptor, which is never closed here.
    int dir = m_fd;
    for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
        const QByteArray part = QFile::encodeName(parts.at(i));
        struct stat status
        {
        };
        if (::fstatat(dir, part.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0)
            return statFailure();
        if (S_ISLNK(status.st_mode))
            return failed(
                Failure::Link,
                QStringLiteral("is reached through the link %1; links are not followed here").arg(parts.at(i)));
        if (!S_ISDIR(status.st_mode))
            return failed(Failure::Missing, QStringLiteral("does not exist (%1 is not a folder)").arg(parts.at(i)));
        // Each folder on the way is opened with O_NOFOLLOW relative to the one before it, so a
        // link swapped in after the fstatat check makes the open fail.
        const int next = ::openat(dir, part.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0)
            return statFailure();
        // Closes the descriptor of the folder above, which is no longer needed once `next` is
        // open.
        owned.reset(next);
        dir = next;
    }
    const QByteArray last = QFile::encodeName(parts.constLast());
    struct stat status
    {
    };
    if (::fstatat(dir, last.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return statFailure();
    if (std::optional<Read> refused = refusal(status, limit))
        return *refused;
    const int fd = ::openat(dir, last.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ELOOP)
            return failed(Failure::Link, QStringLiteral("is a link; links are not followed here"));
        return statFailure();
    }
    return readOpened(fd, status, limit);
}

QString Folder::writableByOthers() const
{
    struct stat status
    {
    };
    if (::fstat(m_fd, &status) != 0)
        return QStringLiteral("cannot be looked at: %1").arg(lastError());
    const uid_t me = ::geteuid();
    // Group write is ignored when the group is the user's private group. Mode 1777 owned by this
    // user passes every test, and so does mode 0775 with a private group owned by this user.
    const bool othersWrite =
        (status.st_mode & S_IWOTH) != 0 || ((status.st_mode & S_IWGRP) != 0 && !isPrivateGroup(status.st_gid, me));
    const QString mode = QStringLiteral("%1").arg(status.st_mode & 07777, 4, 8, QLatin1Char('0'));
    if (othersWrite && (status.st_mode & S_ISVTX) == 0)
        return QStringLiteral("can be written by other users (mode %1) and is not sticky").arg(mode);
    if (othersWrite && status.st_uid != me) {
        return QStringLiteral("can be written by other users (mode %1) and, though sticky, belongs to %2")
            .arg(mode, userName(status.st_uid));
    }
    // Root can write anywhere already; any other owner can put files in a folder of theirs.
    if (status.st_uid != me && status.st_uid != 0)
        return QStringLiteral("belongs to the user %1, who can put files in it").arg(userName(status.st_uid));
    return {};
}

QString Folder::write(const QString &name, const QByteArray &bytes, Replace replace, Durable durable) const
{
    // Only a single component is accepted as a name.
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name == QLatin1String(".") || name == QLatin1String(".."))
        return QStringLiteral("\"%1\" is not a file name").arg(name);
    QByteArray temporary;
    Descriptor file;
    // Up to 64 random 64-bit hexadecimal names are tried, retrying only on EEXIST. O_EXCL and
    // O_NOFOLLOW mean an existing file or link of that name is never opened. Mode 0666 is further
    // limited by the umask.
    for (int attempt = 0; attempt < 64 && file.get() < 0; ++attempt) {
        temporary = ".kestrova-" + QByteArray::number(QRandomGenerator::system()->generate64(), 16) + ".part";
        file.reset(::openat(m_fd, temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (file.get() < 0 && errno != EEXIST)
            return lastError();
    }
    if (file.get() < 0)
        return QStringLiteral("no free name for a temporary file");
    // Every failure after the temporary exists closes and removes it, then returns the reason.
    const auto discard = [&](const QString &why) {
        file.reset();
        ::unlinkat(m_fd, temporary.constData(), 0);
        return why;
    };
    // Short writes continue from where they stopped.
    for (qsizetype done = 0; done < bytes.size();) {
        const ssize_t written = ::write(file.get(), bytes.constData() + done, size_t(bytes.size() - done));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return discard(lastError());
        }
        done += written;
    }
    if (durable == Durable::Yes && ::fdatasync(file.get()) != 0)
        return discard(lastError());
    // A failed close is treated like a failed write: the temporary is discarded.
    if (::close(file.release()) != 0)
        return discard(lastError());

    const QByteArray target = QFile::encodeName(name);
    if (replace == Replace::Yes) {
        // renameat replaces whatever has the name, a link included, in one step.
        if (::renameat(m_fd, temporary.constData(), m_fd, target.constData()) != 0)
            return discard(lastError());
    } else if (::renameat2(m_fd, temporary.constData(), m_fd, target.constData(), RENAME_NOREPLACE) != 0) {
        if (errno == EEXIST)
            return discard(QStringLiteral("it exists already"));
        // EINVAL or ENOSYS means the file system or kernel does not support RENAME_NOREPLACE; any
        // other error is final.
        if (errno != EINVAL && errno != ENOSYS)
            return discard(lastError());
        // A file system without RENAME_NOREPLACE: a second name refuses a taken one as well.
        if (::linkat(m_fd, temporary.constData(), m_fd, target.constData(), 0) != 0)
            return discard(errno == EEXIST ? QStringLiteral("it exists already") : lastError());
        ::unlinkat(m_fd, temporary.constData(), 0);
    }
    if (durable == Durable::Yes)
        ::fsync(m_fd); // the new name itself
    return {};
}

} // namespace SafeFile
