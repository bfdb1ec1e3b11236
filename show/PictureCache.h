#pragma once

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
#include <memory>

using PictureBytes = std::shared_ptr<const QByteArray>;

// A picture ready for the screen, or why there is none.
struct PreparedPicture
{
    QImage image;
    QString error;

    bool isValid() const { return !image.isNull(); }
};

// Pictures decoded and scaled to the screen ahead of time, so that showing one is a copy of pixels.
// Entries are keyed by picture buffer and held within a byte budget; the least recently used go first.
// Warming and prefetching run on a worker thread of the cache's own; lookups are for any thread.
class PictureCache final
{
public:
    static constexpr qint64 kDefaultBudget = qint64(512) << 20;

    // What one picture prepared at `size` takes of the budget: 32 bits a pixel, the backing
    // store's own format, whatever the picture's.
    static constexpr qint64 costAt(QSize size) { return qint64(size.width()) * size.height() * 4; }

    // `workers` 0: one fewer than the machine has cores, at least one.
    explicit PictureCache(qint64 budgetBytes = kDefaultBudget, int workers = 0);
    ~PictureCache();
    Q_DISABLE_COPY_MOVE(PictureCache)

    // Size every entry is scaled to and the colour behind transparent pictures; a change empties the
    // cache and returns true.
    bool setTarget(QSize size, const QColor &background);
    QSize targetSize() const;

    // The prepared picture when it is warm, marked as just used.
    std::optional<PreparedPicture> find(const PictureBytes &bytes);
    // The prepared picture, decoded here and now when it is not warm.
    PreparedPicture get(const PictureBytes &bytes);

    // Prepares the pictures in the background as long as the budget has room. Room is taken in
    // this order before any decoding starts, so the pictures kept are the first ones that fit, however
    // many workers there are and whichever finishes first.
    void warm(const QList<PictureBytes> &pictures);
    // Prepares one picture in the background ahead of any warming: it is about to be shown.
    void prefetch(const PictureBytes &bytes);
    // Waits until no background work is left; false when it timed out.
    bool waitForBackground(int msecs);

    // Drops every entry and every queued background task.
    void clear();

    qint64 budget() const { return m_budget; }
    qint64 usedBytes() const;
    int count() const;

private:
    // The size and background that a task queued in `generation` prepares for; false when the
    // target has changed since.
    bool target(quint64 generation, QSize &size, QColor &background) const;
    struct Entry
    {
        PictureBytes bytes; // keeps the key's address from being reused while the entry lives
        PreparedPicture picture;
        quint64 lastUse = 0;
    };

    PreparedPicture prepare(const QByteArray &bytes, QSize size, const QColor &background) const;
    // Stores a result made for `generation`; a result for an outdated target is dropped. `reserved` is
    // the room that warming promised to it.
    void store(const PictureBytes &bytes, const PreparedPicture &picture, quint64 generation, bool evict,
               qint64 reserved = 0);
    void evictUntilRoomFor(qint64 cost);
    void runInBackground(const PictureBytes &bytes, bool evict, int priority);
    // Hands queued warming to the workers while the budget, less what they will take, has room.
    void pumpWarming();

    const qint64 m_budget;
    mutable QMutex m_mutex;
    QSize m_size;
    QColor m_background;
    QHash<const QByteArray *, Entry> m_entries;
    QSet<const QByteArray *> m_pending;
    QList<PictureBytes> m_warmQueue;
    qint64 m_used = 0;
    qint64 m_reserved = 0; // budget promised to warming tasks not yet stored
    quint64 m_useClock = 0;
    std::atomic<quint64> m_generation{0};
    QThreadPool m_pool;
};
