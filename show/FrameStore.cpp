#include "show/FrameStore.h"

#include "core/Logging.h"
#include "core/PrivateFolder.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QStandardPaths>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace {

using namespace std::chrono_literals;

constexpr char kFrameMagic[8] = {'K', 'S', 'T', 'F', 'R', 'A', 'M', 'E'};
constexpr char kContentMagic[8] = {'K', 'S', 'T', 'C', 'O', 'N', 'T', 'N'};
constexpr quint32 kFormatVersion = 1;
constexpr int kMaxSide = 1 << 15;
constexpr qsizetype kHashSize = 16;
constexpr qsizetype kMaxVersionLength = 4096;
constexpr int kMaxRemembered = 10000;
constexpr auto kStaleTemporary = 60s;
constexpr auto kNoWriteAfterSpaceFailure = 30s;
// Free room on the disk that frames never take: 1 GiB, or a twentieth of the disk when that is more.
constexpr qint64 kKeepFreeAtLeast = qint64(1) << 30;
// How much of a frame is checksummed or written between two pauses of a save in the background.
constexpr qsizetype kPauseSliceBytes = qsizetype(1) << 20;
constexpr char kFrameSuffix[] = ".frame";
constexpr char kContentSuffix[] = ".content";
constexpr char kTemporaryMark[] = ".tmp-";

struct FrameHeader
{
    char magic[8];
    quint32 formatVersion;
    quint32 width;
    quint32 height;
    quint32 bytesPerLine;
    quint32 background;
    quint32 zero;
    unsigned char content[kHashSize];
    quint64 pixelChecksum;
    quint64 zero2;
};
static_assert(sizeof(FrameHeader) == 64);
constexpr qint64 kHeaderSize = sizeof(FrameHeader);

struct ContentHeader
{
    char magic[8];
    quint32 formatVersion;
    quint32 versionLength;
    unsigned char content[kHashSize];
};
static_assert(sizeof(ContentHeader) == 32);

// A file descriptor closed when it goes out of scope.
class Descriptor
{
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    Descriptor &operator=(Descriptor &&other) noexcept
    {
        reset();
        m_fd = std::exchange(other.m_fd, -1);
        return *this;
    }
    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    // 0, or the errno of a failed close (which may be the first word of a failed write).
    int close()
    {
        const int result = ::close(std::exchange(m_fd, -1));
        return result == 0 || errno == EINTR ? 0 : errno;
    }

private:
    void reset()
    {
        if (m_fd >= 0)
            ::close(std::exchange(m_fd, -1));
    }
    int m_fd = -1;
};

// Opens an existing file without following a link, and without waiting on a pipe planted in its place.
int openForReading(const QByteArray &path)
{
    int fd;
    do {
        fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Reads `size` bytes; false at an error or at the end of the file before that.
bool readFully(int fd, void *data, size_t size)
{
    auto *at = static_cast<char *>(data);
    while (size > 0) {
        const ssize_t got = ::read(fd, at, size);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        at += got;
        size -= size_t(got);
    }
    return true;
}

// Writes `size` bytes; false with errno set at a failure.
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
            errno = ENOSPC;
            return false;
        }
        at += put;
        size -= size_t(put);
    }
    return true;
}

QByteArray canonical(const XXH128_hash_t &hash)
{
    XXH128_canonical_t bytes;
    XXH128_canonicalFromHash(&bytes, hash);
    return QByteArray(reinterpret_cast<const char *>(bytes.digest), sizeof bytes.digest);
}

bool validKey(const FrameStore::Key &key)
{
    return key.content.size() == kHashSize && key.size.width() > 0 && key.size.height() > 0
           && key.size.width() <= kMaxSide && key.size.height() <= kMaxSide;
}

qint64 payloadSize(QSize size)
{
    return qint64(size.width()) * size.height() * 4;
}

QByteArray frameName(const FrameStore::Key &key)
{
    struct
    {
        unsigned char content[kHashSize];
        quint32 width;
        quint32 height;
        quint32 background;
    } blob{};
    std::memcpy(blob.content, key.content.constData(), kHashSize);
    blob.width = quint32(key.size.width());
    blob.height = quint32(key.size.height());
    blob.background = key.background;
    return canonical(XXH3_128bits(&blob, sizeof blob)).toHex() + kFrameSuffix;
}

QByteArray contentName(const QByteArray &version)
{
    return canonical(XXH3_128bits(version.constData(), size_t(version.size()))).toHex() + kContentSuffix;
}

FrameHeader headerFor(const FrameStore::Key &key)
{
    FrameHeader header{};
    std::memcpy(header.magic, kFrameMagic, sizeof header.magic);
    header.formatVersion = kFormatVersion;
    header.width = quint32(key.size.width());
    header.height = quint32(key.size.height());
    header.bytesPerLine = quint32(key.size.width()) * 4;
    header.background = key.background;
    std::memcpy(header.content, key.content.constData(), kHashSize);
    return header;
}

bool isName(const char *name, const char *suffix)
{
    const size_t length = std::strlen(name);
    const size_t suffixLength = std::strlen(suffix);
    return length == 32 + suffixLength && std::strcmp(name + 32, suffix) == 0
           && std::all_of(name, name + 32, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

QString describe(int error)
{
    return qt_error_string(error);
}

bool isSpaceFailure(int error)
{
    return error == ENOSPC || error == EDQUOT || error == EFBIG;
}

} // namespace

// What runs `work` returns, or `fallback` when it throws (memory running out): nothing escapes to the
// caller, whose picture is then prepared as if the store were not there.
template<typename Result, typename Work>
Result FrameStore::guarded(Result fallback, Work &&work)
{
    try {
        return work();
    } catch (const std::exception &error) {
        warnOnce(QStringLiteral("exception"),
                 QStringLiteral("prepared frames in %1: %2").arg(m_folder, QString::fromLocal8Bit(error.what())));
        return fallback;
    }
}

struct FrameStore::Opened
{
    Descriptor fd;
    FrameHeader header{};
    qint64 bytes = 0;
};

FrameStore::FrameStore(QString folder, qint64 limitBytes)
    : m_folder(folder.isEmpty() ? QString() : QDir::cleanPath(QDir(folder).absolutePath())),
      m_nativeFolder(QFile::encodeName(m_folder)),
      m_limit(std::max<qint64>(0, limitBytes))
{
    if (m_folder.isEmpty())
        return;
    m_usable = ensureFolder();
    if (m_usable)
        guarded(false, [this] {
            scan();
            return true;
        });
}

QString FrameStore::defaultFolder()
{
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    return cache.isEmpty() ? QString() : cache + QStringLiteral("/kestrova/frames");
}

QByteArray FrameStore::contentHash(const QByteArray &bytes)
{
    return canonical(XXH3_128bits(bytes.constData(), size_t(bytes.size())));
}

qint64 FrameStore::fileSize(QSize size)
{
    return kHeaderSize + payloadSize(size);
}

QByteArray FrameStore::pathOf(const QByteArray &name) const
{
    return m_nativeFolder + '/' + name;
}

bool FrameStore::ensureFolder()
{
    // A frame is shown as it is read: whoever may put files in the folder chooses what a command shows.
    const QString problem = PrivateFolder::make(m_folder);
    if (problem.isEmpty())
        return true;
    warnOnce(QStringLiteral("folder"),
             QStringLiteral("prepared frames are not kept on disk, and pictures are prepared in memory only: %1")
                 .arg(problem));
    return false;
}

void FrameStore::scan()
{
    DIR *dir = ::opendir(m_nativeFolder.constData());
    if (!dir) {
        warnOnce(QStringLiteral("scan"),
                 QStringLiteral("cannot list the prepared frames in %1 - %2").arg(m_folder, describe(errno)));
        return;
    }
    struct Found
    {
        QByteArray name;
        qint64 bytes;
        timespec modified;
    };
    std::vector<Found> frames;
    std::vector<Found> contents;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const int dirFd = ::dirfd(dir);
    while (const dirent *entry = ::readdir(dir)) {
        const char *name = entry->d_name;
        const bool frame = isName(name, kFrameSuffix);
        const bool content = isName(name, kContentSuffix);
        const bool temporary = std::strstr(name, kTemporaryMark) != nullptr;
        if (!frame && !content && !temporary)
            continue;
        struct stat status;
        if (::fstatat(dirFd, name, &status, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (temporary) {
            // A writer renames its file within moments; one this old belongs to a writer that died.
            if (now.tv_sec - status.st_mtim.tv_sec > std::chrono::seconds(kStaleTemporary).count()
                && !S_ISDIR(status.st_mode))
                ::unlinkat(dirFd, name, 0);
            continue;
        }
        if (S_ISREG(status.st_mode))
            (frame ? frames : contents).push_back({QByteArray(name), qint64(status.st_size), status.st_mtim});
    }
    ::closedir(dir);

    const auto older = [](const Found &a, const Found &b) {
        if (a.modified.tv_sec != b.modified.tv_sec)
            return a.modified.tv_sec < b.modified.tv_sec;
        if (a.modified.tv_nsec != b.modified.tv_nsec)
            return a.modified.tv_nsec < b.modified.tv_nsec;
        return a.name < b.name;
    };
    std::sort(frames.begin(), frames.end(), older);
    qint64 total = 0;
    for (const Found &found : frames)
        total += found.bytes;
    size_t first = 0;
    // A limit lower than at the last run: the least recently used go now.
    for (; first < frames.size() && total > m_limit; ++first) {
        if (::unlink(pathOf(frames[first].name).constData()) != 0 && errno != ENOENT)
            break;
        total -= frames[first].bytes;
    }
    const QMutexLocker lock(&m_mutex);
    for (size_t i = first; i < frames.size(); ++i) {
        m_frames.insert(frames[i].name, Entry{frames[i].bytes, ++m_clock, false});
        m_used += frames[i].bytes;
    }
    if (contents.size() > size_t(kMaxRemembered)) {
        std::sort(contents.begin(), contents.end(), older);
        for (size_t i = 0; i + kMaxRemembered < contents.size(); ++i)
            ::unlink(pathOf(contents[i].name).constData());
    }
}

FrameStore::Check FrameStore::openFrame(const Key &key, const QByteArray &name, Opened &opened, const char *&why)
{
    opened.fd = Descriptor(openForReading(pathOf(name)));
    if (!opened.fd.valid()) {
        if (errno == ENOENT || errno == ENOTDIR)
            return Check::Miss;
        why = errno == ELOOP ? "a link, not a file" : "it cannot be opened";
        return Check::Damaged;
    }
    struct stat status;
    if (::fstat(opened.fd.get(), &status) != 0) {
        why = "it cannot be read";
        return Check::Damaged;
    }
    if (!S_ISREG(status.st_mode)) {
        why = "not a regular file";
        return Check::Damaged;
    }
    if (!PrivateFolder::isOwnFile(status)) {
        why = "another user's file, or one others may write";
        return Check::Damaged;
    }
    opened.bytes = status.st_size;
    if (opened.bytes != fileSize(key.size)) {
        why = "wrong length";
        return Check::Damaged;
    }
    if (!readFully(opened.fd.get(), &opened.header, sizeof opened.header)) {
        why = "its header cannot be read";
        return Check::Damaged;
    }
    const FrameHeader &header = opened.header;
    if (std::memcmp(header.magic, kFrameMagic, sizeof header.magic) != 0 || header.formatVersion != kFormatVersion) {
        why = "not a frame of this format";
        return Check::Damaged;
    }
    // Every field but the pixels' checksum is known from the key.
    FrameHeader expected = headerFor(key);
    expected.pixelChecksum = header.pixelChecksum;
    if (std::memcmp(&expected, &header, sizeof header) != 0) {
        why = "it holds another frame";
        return Check::Damaged;
    }
    return Check::Whole;
}

std::optional<QImage> FrameStore::load(const Key &key, QImage recycled)
{
    return guarded<std::optional<QImage>>(std::nullopt, [&] { return loadFrame(key, std::move(recycled)); });
}

std::optional<QImage> FrameStore::loadFrame(const Key &key, QImage recycled)
{
    if (!m_usable || !validKey(key))
        return std::nullopt;
    const QByteArray name = frameName(key);
    Opened opened;
    if (!openWhole(key, name, opened))
        return std::nullopt;
    const bool reusable =
        recycled.size() == key.size && recycled.format() == QImage::Format_RGB32 && recycled.isDetached();
    // The whole frame is asked of the disk at once: read as it comes, in the kernel's small read-ahead
    // steps, a frame no longer in the page cache took several times as long.
    ::posix_fadvise(opened.fd.get(), 0, 0, POSIX_FADV_WILLNEED);
    QImage image = reusable ? std::move(recycled) : QImage(key.size, QImage::Format_RGB32);
    if (image.isNull()) {
        warnOnce(
            QStringLiteral("memory"),
            QStringLiteral("no memory for a prepared frame of %1x%2").arg(key.size.width()).arg(key.size.height()));
        return std::nullopt;
    }
    // 32 bits a pixel: Qt's rows are never padded, so the file's rows are the image's memory as it is.
    Q_ASSERT(image.bytesPerLine() == qsizetype(opened.header.bytesPerLine));
    // The pixel rows go straight into the image: one read, no copy.
    const size_t payload = size_t(payloadSize(key.size));
    uchar *pixels = image.bits();
    if (!readFully(opened.fd.get(), pixels, payload)) {
        discard(name, "its pixels cannot be read", opened);
        return std::nullopt;
    }
    if (XXH3_64bits(pixels, payload) != opened.header.pixelChecksum) {
        discard(name, "its pixels do not match their checksum", opened);
        return std::nullopt;
    }
    // The modification time is the last use, for the order of eviction after a restart.
    ::futimens(opened.fd.get(), nullptr);
    touch(name, opened);
    return image;
}

bool FrameStore::contains(const Key &key)
{
    return guarded(false, [&] { return containsFrame(key); });
}

bool FrameStore::containsFrame(const Key &key)
{
    if (!m_usable || !validKey(key))
        return false;
    Opened opened;
    return openWhole(key, frameName(key), opened);
}

bool FrameStore::openWhole(const Key &key, const QByteArray &name, Opened &opened)
{
    const char *why = "";
    switch (openFrame(key, name, opened, why)) {
    case Check::Miss:
        forget(name);
        return false;
    case Check::Damaged:
        discard(name, why, opened);
        return false;
    case Check::Whole:
        return true;
    }
    return false;
}

bool FrameStore::save(const Key &key, const QImage &frame, const std::function<void()> &pause)
{
    return guarded(false, [&] { return saveFrame(key, frame, pause); });
}

bool FrameStore::saveFrame(const Key &key, const QImage &frame, const std::function<void()> &pause)
{
    if (!m_usable)
        return false;
    if (!validKey(key)) {
        warnOnce(QStringLiteral("key"), QStringLiteral("a prepared frame is not kept: its key is not valid"));
        return false;
    }
    if (frame.size() != key.size || frame.format() != QImage::Format_RGB32)
        return false;
    const qint64 bytes = fileSize(key.size);
    if (bytes > m_limit) {
        warnOnce(QStringLiteral("limit"), QStringLiteral("prepared frames of %1x%2 are not kept: one takes more than "
                                                         "the %3 bytes allowed to %4")
                                              .arg(key.size.width())
                                              .arg(key.size.height())
                                              .arg(m_limit)
                                              .arg(m_folder));
        return false;
    }
    {
        const QMutexLocker lock(&m_mutex);
        if (std::chrono::steady_clock::now() < m_noWriteUntil)
            return false;
    }
    // The frames never fill the disk: below what is kept free for everybody else they take the room of
    // their own least recently used, and when that is not enough, the write waits as on a full disk.
    qint64 limit = m_limit;
    struct statvfs disk = {};
    if (::statvfs(m_nativeFolder.constData(), &disk) == 0) {
        const qint64 available = qint64(disk.f_bavail) * qint64(disk.f_frsize);
        const qint64 keepFree = std::max(kKeepFreeAtLeast, qint64(disk.f_blocks) * qint64(disk.f_frsize) / 20);
        const QMutexLocker lock(&m_mutex);
        limit = std::min(limit, m_used + available - keepFree);
    }
    if (bytes > limit) {
        noteWrite(ENOSPC);
        return false;
    }

    const QByteArray name = frameName(key);
    std::optional<Entry> previous;
    bool reserved = false;
    // Room is made once the temporary file is open (a read-only folder fails before anything is
    // evicted) and before the pixels are written (they may need the room on a full disk).
    const auto reserve = [&]() {
        std::vector<std::pair<QByteArray, Entry>> victims;
        {
            const QMutexLocker lock(&m_mutex);
            if (const auto it = m_frames.find(name); it != m_frames.end()) {
                if (it->writing)
                    return false; // the same frame is being written by another thread
                previous = *it;
                m_used -= it->bytes;
                m_frames.erase(it);
            }
            while (m_used + bytes > limit) {
                auto oldest = m_frames.end();
                for (auto it = m_frames.begin(); it != m_frames.end(); ++it) {
                    if (!it->writing && (oldest == m_frames.end() || it->lastUse < oldest->lastUse))
                        oldest = it;
                }
                if (oldest == m_frames.end())
                    break;
                victims.emplace_back(oldest.key(), *oldest);
                m_used -= oldest->bytes;
                m_frames.erase(oldest);
            }
            if (m_used + bytes > limit) {
                // Frames being written by other threads fill the limit: everything stays as it was.
                if (previous)
                    victims.emplace_back(name, *std::exchange(previous, std::nullopt));
                for (const auto &[victim, entry] : victims) {
                    m_frames.insert(victim, entry);
                    m_used += entry.bytes;
                }
                return false;
            }
            m_frames.insert(name, Entry{bytes, ++m_clock, true});
            m_used += bytes;
            reserved = true;
            // Removed under the lock, so that a load that opened a victim just before does not count it
            // again as a frame of another process (see touch()).
            for (const auto &victim : victims)
                ::unlink(pathOf(victim.first).constData());
        }
        return true;
    };

    FrameHeader header = headerFor(key);
    // The pixels a slice of whole rows at a time (1 MiB or one row), with the pause before each.
    const qsizetype rowBytes = qsizetype(header.bytesPerLine);
    const bool contiguous = frame.bytesPerLine() == rowBytes;
    const int rowsASlice = std::max(1, int(kPauseSliceBytes / rowBytes));
    const auto eachSlice = [&](auto &&take) {
        for (int y = 0; y < key.size.height(); y += rowsASlice) {
            const int rows = std::min(rowsASlice, key.size.height() - y);
            if (pause)
                pause();
            if (contiguous) {
                if (!take(frame.constScanLine(y), size_t(rowBytes) * size_t(rows)))
                    return false;
            } else {
                for (int row = y; row < y + rows; ++row) {
                    if (!take(frame.constScanLine(row), size_t(rowBytes)))
                        return false;
                }
            }
        }
        return true;
    };
    XXH3_state_t state;
    XXH3_64bits_reset(&state);
    eachSlice([&state](const uchar *data, size_t length) {
        XXH3_64bits_update(&state, data, length);
        return true;
    });
    header.pixelChecksum = XXH3_64bits_digest(&state);

    const int error = writeAtomically(name, [&](int fd) {
        if (!reserve()) {
            errno = EBUSY;
            return false;
        }
        if (!writeFully(fd, &header, sizeof header))
            return false;
        return eachSlice([fd](const uchar *data, size_t length) { return writeFully(fd, data, length); });
    });
    if (error == EBUSY && !reserved)
        return false;

    const QMutexLocker lock(&m_mutex);
    if (reserved) {
        const auto it = m_frames.find(name);
        if (error == 0 && it != m_frames.end()) {
            it->writing = false;
            it->lastUse = ++m_clock;
        } else if (it != m_frames.end()) {
            m_used -= it->bytes;
            m_frames.erase(it);
            if (previous) { // the file written before is still there
                m_frames.insert(name, *previous);
                m_used += previous->bytes;
            }
        }
    }
    if (error == 0)
        m_reportedFiles.remove(name);
    return error == 0;
}

template<typename Body>
int FrameStore::writeAtomically(const QByteArray &name, Body &&body)
{
    const QByteArray temporary =
        pathOf(name) + kTemporaryMark + QByteArray::number(QRandomGenerator::global()->generate64(), 16);
    const auto create = [&]() {
        int fd;
        do {
            fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
        } while (fd < 0 && errno == EINTR);
        return fd;
    };
    Descriptor fd(create());
    if (!fd.valid() && errno == ENOENT && ensureFolder()) // the folder was removed while we ran
        fd = Descriptor(create());
    int error = fd.valid() ? 0 : errno;
    if (error == 0 && !body(fd.get()))
        error = errno ? errno : EIO;
    if (fd.valid()) {
        if (const int closed = fd.close(); error == 0)
            error = closed;
        // rename() replaces whatever has the name, a link included, and never writes through it.
        if (error == 0 && ::rename(temporary.constData(), pathOf(name).constData()) != 0)
            error = errno;
        if (error != 0)
            ::unlink(temporary.constData());
    }
    if (error != EBUSY)
        noteWrite(error);
    return error;
}

void FrameStore::noteWrite(int error)
{
    const QMutexLocker lock(&m_mutex);
    if (error == 0) {
        if (m_writeFailing)
            qCInfo(lcShow).noquote() << "prepared frames are kept in" << m_folder << "again";
        m_writeFailing = false;
        return;
    }
    if (isSpaceFailure(error))
        m_noWriteUntil = std::chrono::steady_clock::now() + kNoWriteAfterSpaceFailure;
    if (m_writeFailing)
        return;
    // Said once: a full disk must not fill the log as well.
    m_writeFailing = true;
    qCWarning(lcShow).noquote() << "cannot keep prepared frames in" << m_folder << "-" << describe(error)
                                << "- pictures are prepared again until a write succeeds";
}

void FrameStore::discard(const QByteArray &name, const char *why, const Opened &opened)
{
    const QByteArray path = pathOf(name);
    const QMutexLocker lock(&m_mutex); // files are removed under the lock: see touch()
    struct stat status;
    bool removed = true;
    if (::lstat(path.constData(), &status) == 0) {
        struct stat held;
        if (opened.fd.valid() && ::fstat(opened.fd.get(), &held) == 0
            && (held.st_dev != status.st_dev || held.st_ino != status.st_ino))
            return; // replaced by a whole frame since it was opened
        // A directory in a frame's place is removed only when empty: it is nothing of ours.
        const bool directory = S_ISDIR(status.st_mode);
        removed = (directory ? ::rmdir(path.constData()) : ::unlink(path.constData())) == 0 || errno == ENOENT;
    }
    if (removed) {
        if (const auto it = m_frames.find(name); it != m_frames.end() && !it->writing) {
            m_used -= it->bytes;
            m_frames.erase(it);
        }
    }
    if (m_reportedFiles.contains(name))
        return;
    m_reportedFiles.insert(name);
    qCWarning(lcShow).noquote() << "the prepared frame" << QFile::decodeName(path) << "is not used:" << why
                                << (removed ? "- removed" : "- and it cannot be removed");
}

void FrameStore::forget(const QByteArray &name)
{
    const QMutexLocker lock(&m_mutex);
    const auto it = m_frames.find(name);
    if (it == m_frames.end() || it->writing)
        return;
    // A save of this object may have renamed its frame into place since the miss.
    struct stat status;
    if (::lstat(pathOf(name).constData(), &status) == 0)
        return;
    m_used -= it->bytes;
    m_frames.erase(it);
}

void FrameStore::touch(const QByteArray &name, const Opened &opened)
{
    const QMutexLocker lock(&m_mutex);
    const auto it = m_frames.find(name);
    if (it == m_frames.end()) {
        // Written by another process on the folder, unless it has been removed since it was opened (by
        // this object's eviction, which unlinks under the lock, or by another process).
        struct stat status;
        if (::fstat(opened.fd.get(), &status) == 0 && status.st_nlink > 0) {
            m_frames.insert(name, Entry{opened.bytes, ++m_clock, false});
            m_used += opened.bytes;
        }
    } else if (!it->writing) {
        it->lastUse = ++m_clock;
    }
}

std::optional<QByteArray> FrameStore::contentOf(const QByteArray &version)
{
    return guarded<std::optional<QByteArray>>(std::nullopt, [&] { return readContent(version); });
}

std::optional<QByteArray> FrameStore::readContent(const QByteArray &version)
{
    if (!m_usable || version.isEmpty() || version.size() > kMaxVersionLength)
        return std::nullopt;
    const QByteArray name = contentName(version);
    const QByteArray path = pathOf(name);
    const Descriptor fd(openForReading(path));
    if (!fd.valid())
        return std::nullopt;
    const qint64 expected = qint64(sizeof(ContentHeader)) + version.size() + qint64(sizeof(quint64));
    // A vector, not a QByteArray: the compiler cannot take a cleared one for Qt's one-byte empty array.
    struct stat status;
    std::vector<char> bytes;
    if (::fstat(fd.get(), &status) == 0 && PrivateFolder::isOwnFile(status) && status.st_size == expected) {
        bytes.resize(size_t(expected));
        if (!readFully(fd.get(), bytes.data(), size_t(expected)))
            bytes.clear();
    }
    ContentHeader header{};
    quint64 checksum = 0;
    const bool complete = qint64(bytes.size()) == expected;
    if (complete) {
        std::memcpy(&header, bytes.data(), sizeof header);
        std::memcpy(&checksum, bytes.data() + expected - sizeof checksum, sizeof checksum);
    }
    const bool whole = complete && std::memcmp(header.magic, kContentMagic, sizeof header.magic) == 0
                       && header.formatVersion == kFormatVersion && header.versionLength == quint32(version.size())
                       && XXH3_64bits(bytes.data(), size_t(expected) - sizeof checksum) == checksum
                       && std::memcmp(bytes.data() + sizeof header, version.constData(), size_t(version.size())) == 0;
    if (!whole) {
        // Damaged, or (beyond any likelihood) another version of the same hash: made again by the caller.
        ::unlink(path.constData());
        warnOnce(QString::fromLatin1(name),
                 QStringLiteral("the remembered content %1 is not used: it is damaged - removed")
                     .arg(QFile::decodeName(path)));
        return std::nullopt;
    }
    return QByteArray(reinterpret_cast<const char *>(header.content), kHashSize);
}

void FrameStore::rememberContent(const QByteArray &version, const QByteArray &content)
{
    guarded(false, [&] { return writeContent(version, content); });
}

bool FrameStore::writeContent(const QByteArray &version, const QByteArray &content)
{
    if (!m_usable || version.isEmpty() || version.size() > kMaxVersionLength || content.size() != kHashSize) {
        if (m_usable)
            warnOnce(QStringLiteral("version"),
                     QStringLiteral("a picture's content is not remembered: its version or hash is not valid"));
        return false;
    }
    if (readContent(version) == content)
        return true;
    ContentHeader header{};
    std::memcpy(header.magic, kContentMagic, sizeof header.magic);
    header.formatVersion = kFormatVersion;
    header.versionLength = quint32(version.size());
    std::memcpy(header.content, content.constData(), kHashSize);
    QByteArray bytes(reinterpret_cast<const char *>(&header), sizeof header);
    bytes += version;
    const quint64 checksum = XXH3_64bits(bytes.constData(), size_t(bytes.size()));
    bytes.append(reinterpret_cast<const char *>(&checksum), sizeof checksum);
    return writeAtomically(contentName(version),
                           [&](int fd) { return writeFully(fd, bytes.constData(), size_t(bytes.size())); })
           == 0;
}

qint64 FrameStore::usedBytes() const
{
    const QMutexLocker lock(&m_mutex);
    return m_used;
}

int FrameStore::frameCount() const
{
    const QMutexLocker lock(&m_mutex);
    return int(m_frames.size());
}

void FrameStore::warnOnce(const QString &cause, const QString &message)
{
    const QMutexLocker lock(&m_mutex);
    if (m_reportedCauses.contains(cause))
        return;
    m_reportedCauses.insert(cause);
    qCWarning(lcShow).noquote() << message;
}
