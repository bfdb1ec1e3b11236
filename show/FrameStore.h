#pragma once

#include <QByteArray>
#include <QHash>
#include <QImage>
#include <QMutex>
#include <QRgb>
#include <QSet>
#include <QSize>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

// Frames prepared for the screen, kept on disk so that a picture is prepared once per screen size and
// the work survives restarts. Keyed by the picture's content, the frame's size and the background colour.
// Bounded in size: the least recently used frames go first. Safe to call from any thread.
//
// The folder holds files of three kinds, all of them the user's own (0600 in a 0700 folder):
//
//   <32 hex digits>.frame     one frame; the name is the XXH3-128 of the key (content hash, width,
//                             height, background). A 64-byte header, then the pixel rows:
//                               0  8  magic "KSTFRAME"
//                               8  4  format version (1)
//                              12  4  width             16  4  height
//                              20  4  bytes per line (width * 4: the rows follow one another unpadded)
//                              24  4  background (QRgb)  28  4  zero
//                              32 16  content hash of the picture
//                              48  8  XXH3-64 of the pixel rows
//                              56  8  zero
//                             then height * bytes per line of QImage::Format_RGB32 pixels. Numbers and
//                             pixels are in the machine's own byte order (a file of a machine of the other
//                             order fails the format version and is discarded). The modification time is the
//                             last use: loading a frame touches it, and the next start orders frames by it.
//   <32 hex digits>.content   which picture a catalogue version stands for (see rememberContent()); the
//                             name is the XXH3-128 of the version text. Magic "KSTCONTN", format version,
//                             length of the version text, the content hash, the version text, then the
//                             XXH3-64 of all that.
//   <name>.tmp-<hex digits>   a file being written; renamed to <name> when whole. One a crashed writer left
//                             behind is removed by the next FrameStore on the folder once it is a minute old.
//
// Files are written to a temporary name and renamed: rename() replaces a link planted in the folder where
// QSaveFile would write through it. They are not flushed to the disk: a frame cut short by a power failure
// fails its checksum and is discarded. A file that is not a regular file, or not whole, is never read. Two processes may share a
// folder: each keeps its own account of it, and a frame the other removed is a miss.
//
// Nothing is read from a folder that is not the user's private folder (see PrivateFolder): a frame is shown
// as it is, and its checksum anyone can compute. A folder that another user owns or that others may write,
// or one that another user could replace, is refused once with the command that puts it right, and the store
// then misses and refuses every frame; a file in it that another user owns, or that others may write, is
// discarded as damaged.
class FrameStore final
{
public:
    struct Key
    {
        QByteArray content;  // contentHash() of the picture's bytes (16 bytes)
        QSize size;          // the frame's pixel size
        QRgb background = 0; // behind transparent pictures
    };

    // `folder` is created (0700) when missing; `limitBytes` bounds the frames' total size on disk (header
    // included). Frames beyond it, least recently used first, and stale temporary files are removed here.
    // An empty or unusable folder gives a store that misses and refuses every frame.
    FrameStore(QString folder, qint64 limitBytes);
    Q_DISABLE_COPY_MOVE(FrameStore)

    // $XDG_CACHE_HOME/kestrova/frames (QStandardPaths::GenericCacheLocation + "/kestrova/frames").
    static QString defaultFolder();
    // XXH3 128-bit of the bytes, as 16 raw bytes (the canonical, big-endian form).
    static QByteArray contentHash(const QByteArray &bytes);
    // What a frame of `size` takes on disk.
    static qint64 fileSize(QSize size);

    // The frame when it is on disk and whole: an RGB32 image of key.size. A missing file is a miss; a
    // damaged or foreign file (bad magic or format version, another key in its header, wrong length,
    // checksum mismatch, not a regular file) is removed, logged once per file, and is a miss: never shown.
    // `recycled`, an image of key.size in RGB32 that nobody else holds, lends its memory to the frame:
    // a frame pushed out of memory makes room for the next one without the system zeroing new pages.
    std::optional<QImage> load(const Key &key, QImage recycled = {});
    // Whether a whole-looking frame is there, without reading its pixels (a stat and the header at most).
    bool contains(const Key &key);
    // Writes atomically (temporary file, then rename) and evicts least recently used frames until the total
    // is within the limit. Refuses (false) an image of another size or format than key.size/RGB32 and a
    // frame larger than the limit, and gives way (false) to another thread's save of the same key. A failure
    // (full disk, read-only folder, quota) is logged once, not again until a write succeeds; after a failure
    // for want of space no write is tried for 30 s. Never throws. `pause`, when given, is called before each
    // slice (1 MiB) of the pixels is checksummed or written: work in the background waits there while
    // something more urgent runs.
    bool save(const Key &key, const QImage &frame, const std::function<void()> &pause = {});

    // The picture bytes a catalogue version stands for: `version` is an opaque text the caller makes from
    // the catalogue's identity and the row's version (at most 4096 bytes); `content` a contentHash(). One
    // small file a version; the 10,000 most recently remembered are kept across restarts.
    std::optional<QByteArray> contentOf(const QByteArray &version);
    void rememberContent(const QByteArray &version, const QByteArray &content);

    const QString &folder() const { return m_folder; }
    qint64 limit() const { return m_limit; }
    qint64 usedBytes() const; // frames' total on disk as this object knows it
    int frameCount() const;

private:
    struct Entry
    {
        qint64 bytes = 0;
        quint64 lastUse = 0;
        bool writing = false; // being replaced by a save of this object: not to be evicted
    };
    enum class Check { Miss, Damaged, Whole };
    struct Opened;

    template<typename Result, typename Work>
    Result guarded(Result fallback, Work &&work);
    std::optional<QImage> loadFrame(const Key &key, QImage recycled);
    bool containsFrame(const Key &key);
    bool saveFrame(const Key &key, const QImage &frame, const std::function<void()> &pause);
    std::optional<QByteArray> readContent(const QByteArray &version);
    bool writeContent(const QByteArray &version, const QByteArray &content);
    QByteArray pathOf(const QByteArray &name) const;
    bool ensureFolder();
    void scan();
    // Opens the frame of `key` and checks its length and header; on Damaged, `why` says what is wrong.
    Check openFrame(const Key &key, const QByteArray &name, Opened &opened, const char *&why);
    // openFrame, and a missing file forgotten, a damaged one discarded; true when it is whole.
    bool openWhole(const Key &key, const QByteArray &name, Opened &opened);
    // Removes a damaged file, unless it has been replaced since `opened` was opened.
    void discard(const QByteArray &name, const char *why, const Opened &opened);
    // Drops a frame found missing from the account, unless it has been written since.
    void forget(const QByteArray &name);
    void touch(const QByteArray &name, const Opened &opened);
    // Writes `name` through a temporary file; `body` writes the content to the descriptor it is given.
    // 0, or the errno of the failure.
    template<typename Body>
    int writeAtomically(const QByteArray &name, Body &&body);
    void noteWrite(int error);
    void warnOnce(const QString &cause, const QString &message);

    const QString m_folder;
    const QByteArray m_nativeFolder;
    const qint64 m_limit;
    mutable QMutex m_mutex;
    bool m_usable = false;
    QHash<QByteArray, Entry> m_frames; // by file name
    qint64 m_used = 0;
    quint64 m_clock = 0;
    QSet<QByteArray> m_reportedFiles; // damaged files already logged
    QSet<QString> m_reportedCauses;
    bool m_writeFailing = false;
    std::chrono::steady_clock::time_point m_noWriteUntil{};
};
