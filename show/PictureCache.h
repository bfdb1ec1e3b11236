#pragma once

#include "show/FrameStore.h"
#include "show/RImage.h"

#include <QByteArray>
#include <QColor>
#include <QHash>
#include <QImage>
#include <QMutex>
#include <QSet>
#include <QSize>
#include <QString>
#include <QThreadPool>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

// A picture ready for the screen, or why there is none.
struct PreparedPicture
{
    QImage image;
    QString error;
    // Where it came from this time: decoded from the picture's bytes, or read as a frame prepared earlier.
    bool fromFrameStore = false;

    bool isValid() const { return !image.isNull(); }
};

// Pictures decoded and scaled to the screen ahead of time, so that showing one is a copy of pixels.
// Two levels: in memory, entries keyed by picture and held within a byte budget, the least recently
// used going first; and, when a FrameStore is given, on disk, where every picture of the catalogue is
// prepared once per screen size and kept across restarts. A picture in neither is read from the
// catalogue and decoded. Warming and prefetching run on worker threads of the cache's own; lookups are
// for any thread.
class PictureCache final
{
public:
    static constexpr qint64 kDefaultBudget = qint64(512) << 20;
    // What warming may take beside the budget while it decodes: one worker per core, fewer when the
    // pictures are prepared for a large screen.
    static constexpr qint64 kWarmingMemory = qint64(128) << 20;

    // What one picture prepared at `size` takes of the budget: 32 bits a pixel, the backing
    // store's own format, whatever the picture's.
    static constexpr qint64 costAt(QSize size) { return qint64(size.width()) * size.height() * 4; }

    // `workers` 0: one fewer than the machine has cores, at least one, for prefetching; warming has
    // every core at idle priority, as far as kWarmingMemory allows.
    explicit PictureCache(qint64 budgetBytes = kDefaultBudget, int workers = 0,
                          std::shared_ptr<FrameStore> frames = {});
    ~PictureCache();
    Q_DISABLE_COPY_MOVE(PictureCache)

    // Size every entry is scaled to and the colour behind transparent pictures; a change empties the
    // memory level and returns true.
    bool setTarget(QSize size, const QColor &background);
    QSize targetSize() const;

    // The prepared picture when it is in memory, marked as just used.
    std::optional<PreparedPicture> find(const PictureRef &picture);
    // The prepared picture: from memory, else from disk, else read and decoded here and now.
    PreparedPicture get(const PictureRef &picture);

    // Prepares the pictures in the background: into memory as long as the budget has room, the rest
    // onto disk when there is a FrameStore. Memory room is taken in this order before any decoding
    // starts, so the pictures kept are the first ones that fit, however many workers there are and
    // whichever finishes first.
    void warm(const QList<PictureRef> &pictures);
    // Prepares one picture in the background ahead of any warming: it is about to be shown.
    void prefetch(const PictureRef &picture);
    // Waits until no background work is left; false when it timed out.
    bool waitForBackground(int msecs);

    // How far warming is: pictures dealt with (prepared, found prepared, or failed) of those handed to
    // it since the last change of target.
    struct Progress
    {
        qsizetype done = 0;
        qsizetype total = 0;
        qsizetype failed = 0;
    };
    Progress warmingProgress() const;

    // Drops every entry and every queued background task.
    void clear();

    qint64 budget() const { return m_budget; }
    qint64 usedBytes() const;
    int count() const;
    FrameStore *frameStore() const { return m_frames.get(); }

private:
    // The size and background that a task queued in `generation` prepares for; false when the
    // target has changed since.
    bool target(quint64 generation, QSize &size, QColor &background) const;
    struct Entry
    {
        PictureRef picture; // keeps the key's address from being reused while the entry lives
        PreparedPicture prepared;
        quint64 lastUse = 0;
    };

    // From disk, else read, decoded and kept on disk.
    // `recycled`: memory for the frame read from disk (see FrameStore::load).
    PreparedPicture prepare(const StoredPicture &picture, QSize size, const QColor &background,
                            QImage recycled = {}) const;
    // The frame's key on disk when the picture's version tells its content without reading it.
    std::optional<FrameStore::Key> keyByVersion(const StoredPicture &picture, QSize size,
                                                const QColor &background) const;
    // The frame's key from the picture's bytes; the content is remembered for the picture's version.
    FrameStore::Key keyByContent(const StoredPicture &picture, const QByteArray &bytes, QSize size,
                                 const QColor &background) const;
    // Makes sure the frame is on disk; false when the picture cannot be prepared.
    bool prepareOnDisk(const StoredPicture &picture, QSize size, const QColor &background) const;
    // Stores a result made for `generation`; a result for an outdated target is dropped. `reserved` is
    // the room that warming promised to it.
    void store(const PictureRef &picture, const PreparedPicture &prepared, quint64 generation, bool evict,
               qint64 reserved = 0);
    void evictUntilRoomFor(qint64 cost);
    // Hands queued warming to the workers while the budget, less what they will take, has room, and
    // the rest to the disk level.
    void pumpWarming();
    void warmed(quint64 generation, bool ok);
    // Runs `work` on a warming worker at idle priority, with the target of `generation` unless it changed.
    void startWarming(quint64 generation, std::function<void(QSize, const QColor &)> work);
    void resetWarming();

    const qint64 m_budget;
    const std::shared_ptr<FrameStore> m_frames;
    const bool m_automaticWorkers;
    mutable QMutex m_mutex;
    QSize m_size;
    QColor m_background;
    QHash<const StoredPicture *, Entry> m_entries;
    QSet<const StoredPicture *> m_pending;
    QList<PictureRef> m_warmQueue;
    qint64 m_used = 0;
    qint64 m_reserved = 0; // budget promised to warming tasks not yet stored
    quint64 m_useClock = 0;
    Progress m_progress;
    std::atomic<quint64> m_generation{0};
    QThreadPool m_pool;     // prefetching: a picture about to be shown
    QThreadPool m_warmPool; // warming, at idle priority
};
