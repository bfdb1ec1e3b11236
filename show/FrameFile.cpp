/*
 * Reads, checks and writes the files of a frame folder: prepared frames, content records that tie
 * a catalogue version to a picture's content hash, and clip names. Every name is an XXH3-128 hash
 * in lower-case hex plus a suffix. headerFor() builds a frame's whole header from its key, so
 * open() can compare a file's header byte for byte and trust only its pixel checksum. A frame is
 * read by open(), then imageFor(), then readPixels() into the image that returned. Writer
 * checksums the pixels in its constructor and write() then sends header and pixels, both through
 * eachSlice(), which calls the pause before every slice.
 */
#include "show/FrameFile.h"

#include "core/PrivateFolder.h"

#include <QRandomGenerator>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace FrameFile {

namespace {

constexpr char kFrameMagic[8] = {'K', 'S', 'T', 'F', 'R', 'A', 'M', 'E'};
constexpr char kContentMagic[8] = {'K', 'S', 'T', 'C', 'O', 'N', 'T', 'N'};
constexpr quint32 kFormatVersion = 1;
constexpr int kMaxSide = 1 << 15;
constexpr qint64 kHeaderSize = sizeof(Header);
// How much of a frame is checksummed or written between two pauses of a save in the background.
constexpr qsizetype kPauseSliceBytes = qsizetype(1) << 20;

// 32 bytes: magic 8, format version 4, version text length 4, content hash 16. In a content file
// it is followed by the version text and an 8-byte XXH3-64 of everything before it.
struct ContentHeader
{
    char magic[8];
    quint32 formatVersion;
    quint32 versionLength;
    unsigned char content[kHashSize];
};
static_assert(sizeof(ContentHeader) == 32);

// The canonical form is big-endian, so a hash's bytes and its hex name are the same on machines of
// either byte order.
QByteArray canonical(const XXH128_hash_t &hash)
{
    XXH128_canonical_t bytes;
    XXH128_canonicalFromHash(&bytes, hash);
    return QByteArray(reinterpret_cast<const char *>(bytes.digest), sizeof bytes.digest);
}

// Four bytes a pixel, e.g. 1920×1080 gives 8,294,400 bytes. The arithmetic is in qint64 because
// the largest valid frame, 32768×32768, takes 4,294,967,296 bytes, beyond an int.
qint64 payloadSize(QSize size)
{
    return qint64(size.width()) * size.height() * 4;
}

Header headerFor(const FrameKey &key)
{
    // Value-initialised, so pixelChecksum and zero2 start at 0 and no stray bytes reach the file
    // or open()'s byte-for-byte comparison.
    Header header{};
    std::memcpy(header.magic, kFrameMagic, sizeof header.magic);
    header.formatVersion = kFormatVersion;
    header.width = quint32(key.size.width());
    header.height = quint32(key.size.height());
    header.bytesPerLine = quint32(key.size.width()) * 4;
    header.background = key.background;
    header.framing = key.framing;
    std::memcpy(header.content, key.content.constData(), kHashSize);
    return header;
}

} // namespace

QByteArray contentHash(const QByteArray &bytes)
{
    return canonical(XXH3_128bits(bytes.constData(), size_t(bytes.size())));
}

QByteArray contentHashOf(int fd)
{
    std::unique_ptr<XXH3_state_t, decltype(&XXH3_freeState)> state(XXH3_createState(), &XXH3_freeState);
    // The unique_ptr frees the state on every return, including the failed reads below.
    if (!state || XXH3_128bits_reset(state.get()) != XXH_OK)
        return {};
    std::vector<char> buffer(size_t(1) << 20);
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        // An interrupted read is retried. Any other read error gives an empty result, never a hash
        // of part of the file.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return {};
        if (got == 0)
            break;
        XXH3_128bits_update(state.get(), buffer.data(), size_t(got));
    }
    return canonical(XXH3_128bits_digest(state.get()));
}

struct ContentHasher::State
{
    XXH3_state_t xxh;
};

ContentHasher::ContentHasher() : m_state(std::make_unique<State>())
{
    // Reset at once, so add() can follow straight away. result() only reads the state, so it can
    // be taken again after more pieces.
    XXH3_128bits_reset(&m_state->xxh);
}

ContentHasher::~ContentHasher() = default;

void ContentHasher::add(const QByteArray &piece)
{
    XXH3_128bits_update(&m_state->xxh, piece.constData(), size_t(piece.size()));
}

QByteArray ContentHasher::result() const
{
    return canonical(XXH3_128bits_digest(&m_state->xxh));
}

QByteArray videoName(const QByteArray &content)
{
    return content.toHex() + kVideoSuffix;
}

qint64 fileSize(QSize size)
{
    return kHeaderSize + payloadSize(size);
}

bool validKey(const FrameKey &key)
{
    // The 32768-pixel cap on each side bounds a frame's payload at 4 GiB.
    return key.content.size() == kHashSize && key.size.width() > 0 && key.size.height() > 0
           && key.size.width() <= kMaxSide && key.size.height() <= kMaxSide;
}

QByteArray frameName(const FrameKey &key)
{
    struct
    {
        unsigned char content[kHashSize];
        quint32 width;
        quint32 height;
        quint32 background;
        quint32 framing;
    } blob{};
    // No padding comes before framing, so hashing up to its offset covers exactly the hash, width,
    // height and background: 28 bytes.
    static_assert(offsetof(decltype(blob), framing) == kHashSize + 12);
    std::memcpy(blob.content, key.content.constData(), kHashSize);
    blob.width = quint32(key.size.width());
    blob.height = quint32(key.size.height());
    blob.background = key.background;
    blob.framing = key.framing;
    // Framing 0 hashes 28 bytes, any other value all 32. A frame's name therefore changes only
    // when the framing is set.
    const size_t length = key.framing == 0 ? offsetof(decltype(blob), framing) : sizeof blob;
    return canonical(XXH3_128bits(&blob, length)).toHex() + kFrameSuffix;
}

bool isName(const char *name, const char *suffix)
{
    const size_t length = std::strlen(name);
    const size_t suffixLength = std::strlen(suffix);
    // Exactly 32 lower-case hex digits, as toHex() writes them, then the suffix and nothing after
    // it. "0123…ef.frame" must be 38 characters long. Upper-case digits or a ".tmp-" tail fail.
    return length == 32 + suffixLength && std::strcmp(name + 32, suffix) == 0
           && std::all_of(name, name + 32, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Check open(const QByteArray &path, const FrameKey &key, Opened &opened, const char *&why)
{
    opened.fd.reset(PosixFile::openForReading(path));
    if (!opened.fd.valid()) {
        // No file where the frame would be, or a file where a folder of its path should be, is a
        // plain miss, not damage.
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
    // The length is checked before anything is read, so a file cut short by an interrupted write
    // fails here.
    if (opened.bytes != fileSize(key.size)) {
        why = "wrong length";
        return Check::Damaged;
    }
    if (!PosixFile::readFully(opened.fd.get(), &opened.header, sizeof opened.header)) {
        why = "its header cannot be read";
        return Check::Damaged;
    }
    const Header &header = opened.header;
    if (std::memcmp(header.magic, kFrameMagic, sizeof header.magic) != 0 || header.formatVersion != kFormatVersion) {
        why = "not a frame of this format";
        return Check::Damaged;
    }
    // Every field but the pixels' checksum is known from the key.
    Header expected = headerFor(key);
    // With the checksum copied over, the comparison covers every other field, the zero field
    // included.
    expected.pixelChecksum = header.pixelChecksum;
    if (std::memcmp(&expected, &header, sizeof header) != 0) {
        why = "it holds another frame";
        return Check::Damaged;
    }
    return Check::Whole;
}

QImage imageFor(const Opened &opened, QSize size, QImage recycled)
{
    // The whole frame is asked of the disk at once: read as it comes, in the kernel's small read-ahead
    // steps, a frame no longer in the page cache took several times as long.
    ::posix_fadvise(opened.fd.get(), 0, 0, POSIX_FADV_WILLNEED);
    // isDetached() means no other QImage shares the memory, so writing into bits() cannot trigger
    // a copy.
    const bool reusable = recycled.size() == size && recycled.format() == QImage::Format_RGB32 && recycled.isDetached();
    return reusable ? std::move(recycled) : QImage(size, QImage::Format_RGB32);
}

const char *readPixels(Opened &opened, QImage &image)
{
    // 32 bits a pixel: Qt's rows are never padded, so the file's rows are the image's memory as it is.
    Q_ASSERT(image.bytesPerLine() == qsizetype(opened.header.bytesPerLine));
    // The pixel rows go straight into the image: one read, no copy.
    const size_t payload = size_t(payloadSize(image.size()));
    uchar *pixels = image.bits();
    if (!PosixFile::readFully(opened.fd.get(), pixels, payload))
        return "its pixels cannot be read";
    // The pixels are already in `image` by now. On a mismatch it holds the file's bad pixels, not
    // its earlier contents.
    if (XXH3_64bits(pixels, payload) != opened.header.pixelChecksum)
        return "its pixels do not match their checksum";
    return nullptr;
}

Removal removeDamaged(const QByteArray &path, const Opened &opened)
{
    struct stat status;
    // A path lstat() cannot see counts as already removed.
    if (::lstat(path.constData(), &status) != 0)
        return Removal::Removed;
    struct stat held;
    // A different device or inode means another file was renamed into the path after `opened` was
    // opened.
    if (opened.fd.valid() && ::fstat(opened.fd.get(), &held) == 0
        && (held.st_dev != status.st_dev || held.st_ino != status.st_ino))
        return Removal::Replaced; // by a whole frame
    // A directory in a frame's place is nothing of ours.
    const bool directory = S_ISDIR(status.st_mode);
    // ENOENT counts as success: someone else removed it first. rmdir() fails on a non-empty
    // folder, which is then Kept.
    const bool removed = (directory ? ::rmdir(path.constData()) : ::unlink(path.constData())) == 0 || errno == ENOENT;
    return removed ? Removal::Removed : Removal::Kept;
}

Writer::Writer(const FrameKey &key, const QImage &frame, const std::function<void()> &pause)
    : m_frame(frame),
      m_pause(pause),
      m_header(headerFor(key))
{
    // The checksum pass goes through eachSlice() too, so it pauses between slices just as write()
    // does.
    XXH3_state_t state;
    XXH3_64bits_reset(&state);
    eachSlice([&state](const uchar *data, size_t length) {
        XXH3_64bits_update(&state, data, length);
        return true;
    });
    m_header.pixelChecksum = XXH3_64bits_digest(&state);
}

template<typename Take>
bool Writer::eachSlice(Take &&take) const
{
    const qsizetype rowBytes = qsizetype(m_header.bytesPerLine);
    const int height = int(m_header.height);
    // When the image's rows are spaced differently from width × 4, they cannot be passed as one
    // block and go one row at a time.
    const bool contiguous = m_frame.bytesPerLine() == rowBytes;
    // Whole rows up to 1 MiB, e.g. width 1920: 7,680-byte rows, 136 rows a slice. max() keeps at
    // least one row should a row exceed 1 MiB.
    const int rowsASlice = std::max(1, int(kPauseSliceBytes / rowBytes));
    for (int y = 0; y < height; y += rowsASlice) {
        // The last slice takes what is left: 1080 rows are seven slices of 136 and one of 128.
        const int rows = std::min(rowsASlice, height - y);
        if (m_pause)
            m_pause();
        if (contiguous) {
            if (!take(m_frame.constScanLine(y), size_t(rowBytes) * size_t(rows)))
                return false;
        } else {
            for (int row = y; row < y + rows; ++row) {
                if (!take(m_frame.constScanLine(row), size_t(rowBytes)))
                    return false;
            }
        }
    }
    return true;
}

bool Writer::write(int fd) const
{
    // The header carries the checksum the constructor computed, so the pixels must not change
    // between construction and write().
    if (!PosixFile::writeFully(fd, &m_header, sizeof m_header))
        return false;
    return eachSlice([fd](const uchar *data, size_t length) { return PosixFile::writeFully(fd, data, length); });
}

bool validVersion(const QByteArray &version)
{
    return !version.isEmpty() && version.size() <= kMaxVersionLength;
}

QByteArray contentName(const QByteArray &version)
{
    return canonical(XXH3_128bits(version.constData(), size_t(version.size()))).toHex() + kContentSuffix;
}

QByteArray contentRecord(const QByteArray &version, const QByteArray &content)
{
    ContentHeader header{};
    std::memcpy(header.magic, kContentMagic, sizeof header.magic);
    header.formatVersion = kFormatVersion;
    header.versionLength = quint32(version.size());
    std::memcpy(header.content, content.constData(), kHashSize);
    QByteArray bytes(reinterpret_cast<const char *>(&header), sizeof header);
    bytes += version;
    // The checksum covers the header and the version text, and it is appended after them.
    const quint64 checksum = XXH3_64bits(bytes.constData(), size_t(bytes.size()));
    bytes.append(reinterpret_cast<const char *>(&checksum), sizeof checksum);
    return bytes;
}

std::optional<QByteArray> readContent(const QByteArray &path, const QByteArray &version, bool &damaged)
{
    damaged = false;
    const PosixFile::Descriptor fd(PosixFile::openForReading(path));
    if (!fd.valid())
        return std::nullopt;
    // 32 header bytes, the version text and an 8-byte checksum, e.g. 50 bytes for a 10-byte
    // version.
    const qint64 expected = qint64(sizeof(ContentHeader)) + version.size() + qint64(sizeof(quint64));
    // A vector, not a QByteArray: the compiler cannot take a cleared one for Qt's one-byte empty array.
    struct stat status;
    std::vector<char> bytes;
    // Someone else's file, a wrong length or a short read leaves `bytes` empty, and the checks
    // below then count it as damaged.
    if (::fstat(fd.get(), &status) == 0 && PrivateFolder::isOwnFile(status) && status.st_size == expected) {
        bytes.resize(size_t(expected));
        if (!PosixFile::readFully(fd.get(), bytes.data(), size_t(expected)))
            bytes.clear();
    }
    ContentHeader header{};
    quint64 checksum = 0;
    const bool complete = qint64(bytes.size()) == expected;
    if (complete) {
        std::memcpy(&header, bytes.data(), sizeof header);
        std::memcpy(&checksum, bytes.data() + expected - sizeof checksum, sizeof checksum);
    }
    // The stored version text is compared too, so a different version whose name hash collides is
    // not taken for this one.
    const bool whole = complete && std::memcmp(header.magic, kContentMagic, sizeof header.magic) == 0
                       && header.formatVersion == kFormatVersion && header.versionLength == quint32(version.size())
                       && XXH3_64bits(bytes.data(), size_t(expected) - sizeof checksum) == checksum
                       && std::memcmp(bytes.data() + sizeof header, version.constData(), size_t(version.size())) == 0;
    // Only a file that opened reaches this point. An absent one returned earlier with `damaged`
    // left false.
    if (!whole) {
        damaged = true;
        ::unlink(path.constData());
        return std::nullopt;
    }
    return QByteArray(reinterpret_cast<const char *>(header.content), kHashSize);
}

} // namespace FrameFile

QByteArray FrameFile::temporaryFor(const QByteArray &path)
{
    // A random 64-bit suffix in hex, so writers of the same name at once do not share a temporary
    // file.
    return path + kTemporaryMark + QByteArray::number(QRandomGenerator::global()->generate64(), 16);
}
