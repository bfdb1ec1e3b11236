#pragma once

#include <QByteArray>
#include <QHash>
#include <QMutex>

#include <chrono>
#include <functional>
#include <optional>

// What a FrameStore knows of the frames in its folder and the room they may take: the bytes of each,
// the order of their last use (the least recently used go first), and the frames being written, whose
// room is taken before a byte of them is. Safe to call from any thread.
//
// Files are removed under the index's lock (the caller's `remove` of drop() too): a load that opened a
// frame just before it went must not take it for a frame another process wrote (see touch()).
class FrameIndex final
{
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // The frames of `folder` (its name as the system takes it); `limit` bounds their total bytes; `now` is
    // the clock of the pause after a full disk.
    FrameIndex(QByteArray folder, qint64 limit, Clock now = std::chrono::steady_clock::now);
    Q_DISABLE_COPY_MOVE(FrameIndex)

    // Takes the frames of the folder into account, least recently modified as least recently used. Frames
    // beyond the limit, stale temporary files and content files beyond the 10,000 most recent go now.
    // 0, or the errno of a folder that cannot be listed.
    int scan();

    // The limit for a write now: the frames never take the disk's last 1 GiB (or twentieth, when that is
    // more); below it they take the room of their own least recently used. Nothing at all during the
    // pause after a failure for want of space.
    std::optional<qint64> roomForWrites() const;
    // A write failed for want of space: none is tried for 30 s.
    void pauseWrites();

    struct Entry
    {
        qint64 bytes = 0;
        quint64 lastUse = 0;
        bool writing = false; // being replaced by a save of this object: not to be evicted
    };
    struct Reservation
    {
        bool reserved = false;
        std::optional<Entry> previous; // the frame's entry before it is written again
    };
    // Room for a frame `name` of `bytes` within `limit`: its own earlier entry and the least recently
    // used frames not being written give way, their files removed. False, with nothing changed, when the
    // same frame is being written or frames being written fill the limit.
    bool reserve(const QByteArray &name, qint64 bytes, qint64 limit, Reservation &reservation);
    // A reserved write ended: a written frame is the most recently used; a failed one leaves the frame
    // as it was before (its file is still there).
    void finish(const QByteArray &name, const Reservation &reservation, bool written);

    // A frame was loaded from `fd`: it is the most recently used, here and, by its modification time,
    // at the next start (unless `setTime` is false: the file is left as it is). One this index does not
    // know (another process wrote it) of `bytes` is taken in, unless it has been removed since it was opened.
    void touch(const QByteArray &name, int fd, qint64 bytes, bool setTime = true);
    // A frame was found missing: it goes from the account, unless a save put it back since.
    void forget(const QByteArray &name);
    // Runs `remove` under the lock; when it removed the file, the frame goes from the account.
    void drop(const QByteArray &name, const std::function<bool()> &remove);

    qint64 usedBytes() const;
    int frameCount() const;

private:
    void take(const QByteArray &name, Entry entry);
    void erase(QHash<QByteArray, Entry>::iterator it);

    QByteArray pathOf(const QByteArray &name) const;

    const QByteArray m_folder;
    const qint64 m_limit;
    const Clock m_now;
    mutable QMutex m_mutex;
    QHash<QByteArray, Entry> m_frames; // by file name
    qint64 m_used = 0;
    quint64 m_clock = 0;
    std::chrono::steady_clock::time_point m_noWriteUntil{};
};
