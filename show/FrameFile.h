#pragma once

#include "core/PosixFile.h"

#include <QByteArray>
#include <QImage>
#include <QRgb>
#include <QSize>

#include <functional>
#include <memory>
#include <optional>

// What a prepared frame is kept by: the picture's content, the frame's size, the background colour and
// how the picture is laid on the frame.
struct FrameKey
{
    QByteArray content;   // FrameFile::contentHash() of the picture's bytes (16 bytes)
    QSize size;           // the frame's pixel size
    QRgb background = 0;  // behind transparent pictures, beside fitted ones
    quint32 framing = 0;  // Framing::code(): scale and rotation; 0 stretched, not turned
};

// The files of a frame folder, as bytes:
//
//   <32 hex digits>.frame     one frame; the name is the XXH3-128 of the key (content hash, width,
//                             height, background, then the framing unless it is 0, so that frames kept
//                             before pictures could be framed keep their names). A 64-byte header, then
//                             the pixel rows:
//                               0  8  magic "KSTFRAME"
//                               8  4  format version (1)
//                              12  4  width             16  4  height
//                              20  4  bytes per line (width * 4: the rows follow one another unpadded)
//                              24  4  background (QRgb)  28  4  framing (0 in frames kept before)
//                              32 16  content hash of the picture
//                              48  8  XXH3-64 of the pixel rows
//                              56  8  zero
//                             then height * bytes per line of QImage::Format_RGB32 pixels. Numbers and
//                             pixels are in the machine's own byte order (a file of a machine of the other
//                             order fails the format version and is discarded).
//   <32 hex digits>.content   which picture a catalogue version stands for; the name is the XXH3-128 of
//                             the version text. Magic "KSTCONTN", format version, length of the version
//                             text, the content hash, the version text, then the XXH3-64 of all that.
//   <32 hex digits>.video     a clip's bytes as the catalogue holds them; the name is the content hash
//                             of those bytes, which a read checks.
//   <name>.tmp-<hex digits>   a file being written; renamed to <name> when whole. A clip written in
//                             parts is video.tmp-<hex digits> until its content hash is known.
namespace FrameFile {

constexpr qsizetype kHashSize = 16;
constexpr qsizetype kMaxVersionLength = 4096;
constexpr char kFrameSuffix[] = ".frame";
constexpr char kContentSuffix[] = ".content";
constexpr char kVideoSuffix[] = ".video";
constexpr char kTemporaryMark[] = ".tmp-";

struct Header
{
    char magic[8];
    quint32 formatVersion;
    quint32 width;
    quint32 height;
    quint32 bytesPerLine;
    quint32 background;
    quint32 framing;
    unsigned char content[kHashSize];
    quint64 pixelChecksum;
    quint64 zero2;
};
static_assert(sizeof(Header) == 64);

// XXH3 128-bit of the bytes, as 16 raw bytes (the canonical, big-endian form).
QByteArray contentHash(const QByteArray &bytes);
// The same hash of what `fd` holds from where it stands to its end; empty when a read fails.
QByteArray contentHashOf(int fd);
// The same hash of bytes handed over a piece at a time.
class ContentHasher final
{
public:
    ContentHasher();
    ~ContentHasher();
    Q_DISABLE_COPY_MOVE(ContentHasher)
    void add(const QByteArray &piece);
    // The contentHash() of every piece added, one after another.
    QByteArray result() const;

private:
    struct State;
    std::unique_ptr<State> m_state;
};
// The name of a clip's file: its content hash in hex and kVideoSuffix.
QByteArray videoName(const QByteArray &content);
// What a frame of `size` takes on disk.
qint64 fileSize(QSize size);
bool validKey(const FrameKey &key);
QByteArray frameName(const FrameKey &key);
// Whether a folder entry's name is one of a frame (kFrameSuffix) or of a content (kContentSuffix).
bool isName(const char *name, const char *suffix);

enum class Check { Miss, Damaged, Whole };
struct Opened
{
    PosixFile::Descriptor fd;
    Header header{};
    qint64 bytes = 0;
};
// Opens the frame of `key` at `path` and checks that it is a regular file of the user's own, its
// length and its header; on Damaged, `why` says what is wrong.
Check open(const QByteArray &path, const FrameKey &key, Opened &opened, const char *&why);
// The image the pixels of an opened frame of `size` are read into: `recycled`, an image of that size in
// RGB32 that nobody else holds, lends its memory; a null image when there is no memory for one.
QImage imageFor(const Opened &opened, QSize size, QImage recycled);
// The pixels of a frame open() found whole, read into `image` (key.size, RGB32) and checked against
// the header's checksum: nullptr, or what is wrong.
const char *readPixels(Opened &opened, QImage &image);

enum class Removal { Replaced, Removed, Kept };
// Removes the damaged file at `path`, unless it has been replaced since `opened` was opened (Replaced). A
// folder in its place is removed only when empty. Removed when nothing is there any more.
Removal removeDamaged(const QByteArray &path, const Opened &opened);

// A frame on its way to disk: its header and checksum are made first, a slice (1 MiB of whole rows,
// or one row) of the pixels at a time, with `pause` called before each slice, here and in write().
class Writer final
{
public:
    Writer(const FrameKey &key, const QImage &frame, const std::function<void()> &pause);
    // The header, then the pixels; false with errno set at a failure.
    bool write(int fd) const;

private:
    template<typename Take>
    bool eachSlice(Take &&take) const;

    const QImage &m_frame;
    const std::function<void()> &m_pause;
    Header m_header;
};

// A version text a content file can be kept for: not empty, at most kMaxVersionLength bytes.
bool validVersion(const QByteArray &version);
QByteArray contentName(const QByteArray &version);
// The bytes of the content file of `version`.
QByteArray contentRecord(const QByteArray &version, const QByteArray &content);
// What the content file at `path` says `version` stands for. A damaged one (or, beyond any likelihood,
// one of another version of the same hash) is removed, and `damaged` set.
std::optional<QByteArray> readContent(const QByteArray &path, const QByteArray &version, bool &damaged);
// A new name beside `path` to write it under before it is renamed into place.
QByteArray temporaryFor(const QByteArray &path);

} // namespace FrameFile
