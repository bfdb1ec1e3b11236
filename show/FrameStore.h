#pragma once

#include "show/FrameFile.h"
#include "show/FrameIndex.h"
#include "show/FrameStoreLog.h"

#include <QByteArray>
#include <QHash>
#include <QImage>
#include <QMutex>
#include <QSize>
#include <QString>

#include <exception>
#include <functional>
#include <optional>

struct stat;

// Frames prepared for the screen, kept on disk so that a picture is prepared once per screen size and
// the work survives restarts. Keyed by the picture's content, the frame's size and the background colour.
// Bounded in size: the least recently used frames go first (FrameIndex). Safe to call from any thread.
//
// The folder holds frames, remembered contents and files being written, all of them the user's own (0600
// in a 0700 folder), in the formats FrameFile describes. A frame's modification time is its last use:
// loading a frame touches it, and the next start orders frames by it. A temporary file a crashed writer
// left behind is removed by the next FrameStore on the folder once it is a minute old.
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
    using Key = FrameKey;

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

    // A clip's bytes kept as a file of their own, named by `content` (a contentHash() of `bytes`), within the
    // same limit as the frames: the file's path, or empty when it cannot be written (logged once).
    QString saveVideo(const QByteArray &content, const QByteArray &bytes);
    // Gives the `length` bytes of a clip from `offset`, or fewer at its end; throws when it cannot.
    using PieceReader = std::function<QByteArray(qint64 offset, qint64 length)>;
    // A clip of `size` bytes kept as saveVideo() keeps it, its bytes read `piece` bytes at a time by `read`
    // (with `pause`, when given, called before each): hashed as they are written to a temporary file,
    // which is renamed to the clip's name once whole, so that no more than a piece is held in memory.
    // Room for `size` is taken before the first read. `content` is set to the bytes' contentHash(); a
    // file already there with that content is used, and the one written goes. The file's path, or empty
    // when it cannot be written (logged once). A read that throws, or bytes other than `size` in all
    // (KestrovaError), throw here; a failure leaves no file and takes no room.
    QString saveVideoInPieces(qint64 size, qint64 piece, const PieceReader &read, QByteArray &content,
                              const std::function<void()> &pause = {});
    // The path of the clip with `content` when its file is there, the user's own and whole (its bytes hash
    // to its name), marked as just used; empty otherwise (a damaged file is removed and logged). Its bytes
    // are hashed at the first lookup, and again only once the file is not as it was then (see CheckedFile).
    QString videoFile(const QByteArray &content);
    // Opens a clip file for reading as videoFile() found it (no link followed, the user's own regular
    // file); -1 when it cannot.
    static int openVideo(const QString &path);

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
    template<typename Result, typename Work>
    Result guarded(Result fallback, Work &&work);
    QByteArray pathOf(const QByteArray &name) const;
    bool ensureFolder();
    bool takes(const Key &key, const QImage &frame);
    // Opens the frame of `key`; a missing file is forgotten, a damaged one discarded. True when it is whole.
    bool openWhole(const Key &key, const QByteArray &name, FrameFile::Opened &opened);
    // Removes a damaged file, unless it has been replaced since `opened` was opened.
    void discard(const QByteArray &name, const char *why, const FrameFile::Opened &opened);
    // A clip file as it was when its bytes were last found to hash to its name. Any write, truncation,
    // replacement, chmod or setting of its times changes one of these (the change time cannot be set
    // back from user space), so while all are the same the bytes need no hashing again. Not caught: a
    // change within the same tick of the file system's clock as the lookup that remembered it.
    struct CheckedFile
    {
        quint64 device = 0;
        quint64 inode = 0;
        qint64 size = 0;
        qint64 modified = 0; // ns since the epoch
        qint64 changed = 0;  // ns since the epoch
        bool operator==(const CheckedFile &) const = default;
    };
    static CheckedFile checkedFile(const struct stat &status);
    // Whether a clip file found as it was is nevertheless checked in full and marked used on disk.
    static bool dueForUse(const struct stat &status);
    // Whether the clip file `name`, now `status`, is as it was when its bytes were last found whole.
    bool checkedStill(const QByteArray &name, const struct stat &status) const;
    void rememberChecked(const QByteArray &name, int fd);
    void forgetChecked(const QByteArray &name);
    // Writes the clip of `size` that `read` gives into the new file `temporary` and hashes it into
    // `content`; 0, or the errno of the failure. An exception of `read`, or a KestrovaError for bytes other
    // than `size`, lands in `thrown`.
    int writePieces(const QByteArray &temporary, qint64 size, qint64 piece, const PieceReader &read,
                    const std::function<void()> &pause, QByteArray &content, std::exception_ptr &thrown);
    // 0, or the errno of the failure.
    int writeFile(const QByteArray &name, const std::function<bool(int)> &body);
    void noteWrite(const QByteArray &name, int error);

    const QString m_folder;
    const QByteArray m_nativeFolder;
    const qint64 m_limit;
    bool m_usable = false;
    FrameIndex m_index;
    FrameStoreLog m_log;
    mutable QMutex m_checkedMutex;
    QHash<QByteArray, CheckedFile> m_checked; // clip files by name
};
