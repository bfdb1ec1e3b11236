#pragma once

#include "core/Framing.h"
#include "core/ShowSettings.h"
#include "show/FrameStore.h"
#include "show/ShowAction.h"

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QList>
#include <QSize>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QThreadPool;

// A picture ready for the screen, a clip ready to play, or why there is none.
struct PreparedPicture
{
    QImage image;
    QString error;
    // Where it came from this time: decoded from the picture's bytes, or read as a frame prepared earlier.
    bool fromFrameStore = false;
    // A BODY holding a clip: the file its bytes were written to, in the frame store's folder.
    QString video{};

    bool isVideo() const { return !video.isEmpty(); }
    bool isValid() const { return !image.isNull() || isVideo(); }
};

// Pictures decoded and scaled to the screen ahead of time, so that showing one is a copy of pixels.
// Two levels: in memory, entries keyed by picture and held within a byte budget, the least recently
// used going first; and, when a FrameStore is given, on disk, where every picture of the catalogue is
// prepared once per screen size and kept across restarts. A picture in neither is read from the
// catalogue and decoded. Warming and prefetching run on worker threads of the cache's own; lookups are
// for any thread.
//
// The screen has a lane of its own: while a picture is prepared for the screen (get()), warming starts
// no new work, its reads wait behind the screen's, and its workers pause where they are (between their
// steps, and every few KB of a decode or MiB of a frame's write); the screen's frame is written to disk afterwards, by warming. Letting go of a cache never
// waits for its workers: one inside a read from a server that does not answer finishes, or is
// abandoned, on its own thread.
class PictureCache final
{
public:
    static constexpr qint64 kDefaultBudget = ShowSettings::kDefaultPictureBudget;
    // What warming may take beside the budget while it decodes: one worker per core, fewer when the
    // pictures are prepared for a large screen.
    static constexpr qint64 kWarmingMemory = qint64(128) << 20;

    // A picture larger than this is told by its first bytes before it is read: a clip is then copied
    // into the frame store kClipPiece bytes at a time, never held whole in memory.
    static constexpr qint64 kClipInPiecesAbove = qint64(16) << 20;
    static constexpr qint64 kClipPiece = qint64(16) << 20;

    // What one picture prepared at `size` takes of the budget: 32 bits a pixel, the backing
    // store's own format, whatever the picture's.
    static constexpr qint64 costAt(QSize size) { return qint64(size.width()) * size.height() * 4; }

    // `workers` 0: one fewer than the machine has cores, at least one, for prefetching; warming has
    // every core at idle priority, as far as kWarmingMemory allows.
    explicit PictureCache(qint64 budgetBytes = kDefaultBudget, int workers = 0,
                          std::shared_ptr<FrameStore> frames = {});
    // Returns at once: work under way is dropped as it finishes, on the workers' threads.
    ~PictureCache();
    Q_DISABLE_COPY_MOVE(PictureCache)

    // Size every entry is prepared at, the colour behind transparent pictures and beside fitted ones, and
    // how pictures are laid on the size; a change empties the memory level and returns true.
    bool setTarget(QSize size, const QColor &background, const Framing &framing = {});
    QSize targetSize() const;

    // The prepared picture when it is in memory, marked as just used.
    std::optional<PreparedPicture> find(const PictureRef &picture);
    // The prepared picture: from memory, else from disk, else read and decoded here and now, ahead of
    // any warming.
    PreparedPicture get(const PictureRef &picture);

    // Prepares the pictures in the background: into memory as long as the budget has room, the rest
    // onto disk when there is a FrameStore. Memory room is taken in this order before any decoding
    // starts, so the pictures kept are the first ones that fit, however many workers there are and
    // whichever finishes first. A picture that cannot be prepared is logged once for its version.
    void warm(const QList<PictureRef> &pictures);
    // Prepares one picture in the background ahead of any warming: it is about to be shown.
    void prefetch(const PictureRef &picture);
    // Keeps only what belongs to `pictures`: every other entry, queued warming and remembered problem
    // goes. An entry of a picture let go whose version one of `pictures` has (the same bytes, from a
    // newer moment of the catalogue) is kept for that one.
    void retain(const QList<PictureRef> &pictures);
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
    // Called whenever warming's progress moves, on whichever thread moved it and while the cache's lock
    // is held: it may only hand the news on (post an event), never call the cache.
    void setProgressHandler(std::function<void()> handler);

    // Drops every entry and every queued background task.
    void clear();

    qint64 budget() const;
    qint64 usedBytes() const;
    int count() const;
    FrameStore *frameStore() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
    std::unique_ptr<QThreadPool> m_pool;     // prefetching: a picture about to be shown
    std::unique_ptr<QThreadPool> m_warmPool; // warming, at idle priority
};
