/*
 * Keeps an in-memory account of the frame and clip files in one folder: the bytes of each, a
 * counter-based order of last use, and a writing flag that keeps a file being saved out of
 * eviction. scan() fills the account at start from modification times, removes stale temporaries
 * and trims frames beyond the limit. reserve() and finish() bracket each write: reserve() evicts
 * the least recently used entries, and both put entries back when a write cannot fit or fails.
 * touch(), forget() and drop() keep the account in step with loads, misses and removals. Changes
 * to the map go through take() and erase() under m_mutex, so m_used moves with the entries.
 */
#include "show/FrameIndex.h"

#include "show/FrameFile.h"

#include <QMutexLocker>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// scan() keeps only this many content files, the most recently modified ones.
constexpr int kMaxRemembered = 10000;
// A temporary file whose modification time is more than this many seconds old is removed by
// scan().
constexpr auto kStaleTemporary = 60s;
// Length of the pause that pauseWrites() starts, measured on m_now.
constexpr auto kNoWriteAfterSpaceFailure = 30s;
// Free room on the disk that frames never take: 1 GiB, or a twentieth of the disk when that is more.
constexpr qint64 kKeepFreeAtLeast = qint64(1) << 30;

} // namespace

FrameIndex::FrameIndex(QByteArray folder, qint64 limit, Clock now)
    : m_folder(std::move(folder)),
      m_limit(limit),
      m_now(std::move(now))
{
}

QByteArray FrameIndex::pathOf(const QByteArray &name) const
{
    return m_folder + '/' + name;
}

// Lists the folder once, sorts the frames by modification time, and hands out lastUse values from
// m_clock in that order. Only regular files with a frame, clip or content name are counted.
int FrameIndex::scan()
{
    DIR *dir = ::opendir(m_folder.constData());
    if (!dir)
        return errno;
    struct Found
    {
        QByteArray name;
        qint64 bytes;
        timespec modified;
    };
    std::vector<Found> frames;
    std::vector<Found> contents;
    // Wall-clock time, because it is compared with st_mtim, which is wall-clock time too.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const int dirFd = ::dirfd(dir);
    while (const dirent *entry = ::readdir(dir)) {
        const char *name = entry->d_name;
        // Clips count against the limit and go by last use as frames do.
        const bool frame = FrameFile::isName(name, FrameFile::kFrameSuffix) || FrameFile::isName(name, FrameFile::kVideoSuffix);
        const bool content = FrameFile::isName(name, FrameFile::kContentSuffix);
        const bool temporary = std::strstr(name, FrameFile::kTemporaryMark) != nullptr;
        if (!frame && !content && !temporary)
            continue;
        struct stat status;
        // A link is examined itself and not followed, so it fails S_ISREG below and is never
        // counted.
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

    // Oldest first; equal seconds fall back to nanoseconds and then to the name, so the order does
    // not depend on the listing.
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
    {
        const QMutexLocker lock(&m_mutex);
        // Sorted order gives the oldest file the lowest lastUse: frames modified at 10, 20 and 30
        // s get 1, 2 and 3.
        for (size_t i = first; i < frames.size(); ++i)
            take(frames[i].name, Entry{frames[i].bytes, ++m_clock, false});
    }
    if (contents.size() > size_t(kMaxRemembered)) {
        std::sort(contents.begin(), contents.end(), older);
        // With 10,005 content files, i runs from 0 to 4: the five oldest go and 10,000 stay.
        for (size_t i = 0; i + kMaxRemembered < contents.size(); ++i)
            ::unlink(pathOf(contents[i].name).constData());
    }
    return 0;
}

std::optional<qint64> FrameIndex::roomForWrites() const
{
    {
        const QMutexLocker lock(&m_mutex);
        // During the pause the answer is nullopt, without asking the disk.
        if (m_now() < m_noWriteUntil)
            return std::nullopt;
    }
    qint64 limit = m_limit;
    struct statvfs disk = {};
    if (::statvfs(m_folder.constData(), &disk) == 0) {
        const qint64 available = qint64(disk.f_bavail) * qint64(disk.f_frsize);
        const qint64 keepFree = std::max(kKeepFreeAtLeast, qint64(disk.f_blocks) * qint64(disk.f_frsize) / 20);
        const QMutexLocker lock(&m_mutex);
        // Example: limit 50 GiB, 8 GiB used, 6 GiB available, 100 GiB disk, so 5 GiB kept free:
        // min(50, 8 + 6 − 5) = 9 GiB. The result can fall below m_used, or below zero. If statvfs
        // fails, m_limit alone applies.
        limit = std::min(limit, m_used + available - keepFree);
    }
    return limit;
}

void FrameIndex::pauseWrites()
{
    const QMutexLocker lock(&m_mutex);
    m_noWriteUntil = m_now() + kNoWriteAfterSpaceFailure;
}

bool FrameIndex::reserve(const QByteArray &name, qint64 bytes, qint64 limit, Reservation &reservation)
{
    std::vector<std::pair<QByteArray, Entry>> victims;
    const QMutexLocker lock(&m_mutex);
    // The frame's own entry leaves the account so its old bytes are not counted twice. It is kept
    // in the reservation so it can be restored.
    if (const auto it = m_frames.find(name); it != m_frames.end()) {
        if (it->writing)
            return false; // the same frame is being written by another thread
        reservation.previous = *it;
        erase(it);
    }
    while (m_used + bytes > limit) {
        auto oldest = m_frames.end();
        // Each round scans the whole map for the lowest lastUse among entries not being written.
        for (auto it = m_frames.begin(); it != m_frames.end(); ++it) {
            if (!it->writing && (oldest == m_frames.end() || it->lastUse < oldest->lastUse))
                oldest = it;
        }
        if (oldest == m_frames.end())
            break;
        // Victims are only taken out of the account here; their files are removed only once the
        // reservation succeeds.
        victims.emplace_back(oldest.key(), *oldest);
        erase(oldest);
    }
    if (m_used + bytes > limit) {
        // Frames being written by other threads fill the limit: everything stays as it was.
        if (reservation.previous)
            victims.emplace_back(name, *std::exchange(reservation.previous, std::nullopt));
        // The previous entry is restored along with the victims, so a refusal leaves the map and
        // m_used as they were.
        for (const auto &[victim, entry] : victims)
            take(victim, entry);
        return false;
    }
    // Marked as writing, so no other reserve() evicts it and no forget() or drop() removes it
    // before finish().
    take(name, Entry{bytes, ++m_clock, true});
    reservation.reserved = true;
    // Files are unlinked while the lock is held, as the class comment requires for every removal.
    for (const auto &victim : victims)
        ::unlink(pathOf(victim.first).constData());
    return true;
}

void FrameIndex::finish(const QByteArray &name, const Reservation &reservation, bool written)
{
    if (!reservation.reserved)
        return;
    const QMutexLocker lock(&m_mutex);
    const auto it = m_frames.find(name);
    if (it == m_frames.end())
        return;
    // A successful write clears the flag and becomes the most recently used.
    if (written) {
        it->writing = false;
        it->lastUse = ++m_clock;
        return;
    }
    // A failed write gives back its room and restores the entry of the file still on disk, if
    // there was one.
    erase(it);
    if (reservation.previous) // the file written before is still there
        take(name, *reservation.previous);
}

void FrameIndex::touch(const QByteArray &name, int fd, qint64 bytes, bool setTime)
{
    // The modification time is the last use, for the order of eviction after a restart.
    if (setTime)
        ::futimens(fd, nullptr);
    const QMutexLocker lock(&m_mutex);
    const auto it = m_frames.find(name);
    // Not in the account: the file is taken in only while it still has a link on disk, checked on
    // the open descriptor.
    if (it == m_frames.end()) {
        // Removed since it was opened, by this index's eviction or by another process, it stays out.
        struct stat status;
        if (::fstat(fd, &status) == 0 && status.st_nlink > 0)
            take(name, Entry{bytes, ++m_clock, false});
    } else if (!it->writing) {
        // An entry being written keeps its lastUse; finish() sets it once the write ends.
        it->lastUse = ++m_clock;
    }
}

void FrameIndex::forget(const QByteArray &name)
{
    const QMutexLocker lock(&m_mutex);
    const auto it = m_frames.find(name);
    // An entry being written stays: its file may not be in place yet.
    if (it == m_frames.end() || it->writing)
        return;
    // A save of this object may have renamed its frame into place since the miss.
    struct stat status;
    if (::lstat(pathOf(name).constData(), &status) == 0)
        return;
    // Leaves the account only when nothing is at the path.
    erase(it);
}

void FrameIndex::drop(const QByteArray &name, const std::function<bool()> &remove)
{
    const QMutexLocker lock(&m_mutex);
    // The file is removed under the index lock, and the entry goes only when remove() reports
    // success and no write holds it.
    if (!remove())
        return;
    if (const auto it = m_frames.find(name); it != m_frames.end() && !it->writing)
        erase(it);
}

qint64 FrameIndex::usedBytes() const
{
    const QMutexLocker lock(&m_mutex);
    return m_used;
}

int FrameIndex::frameCount() const
{
    const QMutexLocker lock(&m_mutex);
    return int(m_frames.size());
}

void FrameIndex::take(const QByteArray &name, Entry entry)
{
    // take() and erase() are the only places that change m_used, each by the entry's bytes.
    m_used += entry.bytes;
    m_frames.insert(name, entry);
}

void FrameIndex::erase(QHash<QByteArray, Entry>::iterator it)
{
    m_used -= it->bytes;
    m_frames.erase(it);
}
