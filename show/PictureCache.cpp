#include "show/PictureCache.h"

#include "core/LingeringWork.h"

#include "core/KestrovaError.h"
#include "core/LogOnce.h"
#include "core/Logging.h"
#include "core/MediaKind.h"
#include "show/FrameStore.h"
#include "show/PicturePreparer.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QHash>
#include <QSet>
#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace {

using Lane = PictureSource::Lane;

} // namespace

// Everything the workers touch. They hold it, so a task that finishes after its cache was let go finds
// it still there; what it made for a cache that is gone is dropped.
struct PictureCache::State
{
    State(qint64 budgetBytes, std::shared_ptr<FrameStore> frameStore, bool automatic)
        : budget(budgetBytes),
          frames(std::move(frameStore)),
          automaticWorkers(automatic)
    {
    }

    // Who prepares a picture: the screen waiting for it (its frame is written later, by warming), a
    // worker ahead of the screen, or warming, which gives way to the screen between its steps.
    enum class Who { Screen, Ahead, Warming };

    struct Entry
    {
        PictureRef picture; // keeps the key's address from being reused while the entry lives
        PreparedPicture prepared;
        quint64 lastUse = 0;
    };
    struct Save
    {
        FrameStore::Key key;
        QImage image;
        QByteArray version; // remembered to stand for key.content
    };
    struct Job
    {
        enum class Kind { Memory, Disk, Save } kind = Kind::Memory;
        PictureRef picture;
        qint64 reserved = 0;
        Save save;
        quint64 generation = 0;
        QSize size;
        PicturePreparer::Layout layout;
    };

    const qint64 budget;
    const std::shared_ptr<FrameStore> frames;
    const bool automaticWorkers;
    // The cache's pools; they outlive every task of this state.
    QThreadPool *pool = nullptr;
    QThreadPool *warmPool = nullptr;

    mutable std::mutex mutex;
    QSize size;
    PicturePreparer::Layout layout;
    QHash<const StoredPicture *, Entry> entries;
    QSet<const StoredPicture *> pending;
    std::deque<PictureRef> warmQueue;
    std::deque<Save> saves; // frames the screen prepared, to be written by warming
    qint64 used = 0;
    qint64 reserved = 0; // budget promised to warming tasks not yet stored
    quint64 useClock = 0;
    Progress progress;
    // Told, on whichever thread, whenever progress moves; under the mutex.
    std::function<void()> progressed;
    std::atomic<quint64> generation{0};
    int warmers = 0;           // warming workers started and not yet over
    LogOncePer<QByteArray> reported; // versions of pictures whose problem was logged

    // While the screen waits for a picture, warming waits at its next step: between its steps, and within
    // a decode or a frame's write every slice of some 4 KB of a picture's bytes or 1 MiB of its pixels.
    std::mutex gateMutex;
    std::condition_variable gateOpen;
    std::atomic<int> screenWaiting{0}; // written under gateMutex; read without it on the way through

    class ScreenTurn
    {
    public:
        explicit ScreenTurn(State &state) : m_state(state)
        {
            std::lock_guard lock(m_state.gateMutex);
            ++m_state.screenWaiting;
        }
        ~ScreenTurn()
        {
            {
                std::lock_guard lock(m_state.gateMutex);
                --m_state.screenWaiting;
            }
            m_state.gateOpen.notify_all();
        }
        Q_DISABLE_COPY_MOVE(ScreenTurn)

    private:
        State &m_state;
    };

    void yieldToScreen()
    {
        if (screenWaiting.load(std::memory_order_relaxed) == 0)
            return;
        std::unique_lock lock(gateMutex);
        gateOpen.wait(lock, [this] { return screenWaiting == 0; });
    }
    // What warming hands to the decoder and the frame store, to wait at inside their work.
    const std::function<void()> warmingPause = [this] { yieldToScreen(); };

    static bool holdsNoData(const StoredPicture &picture)
    {
        return picture.bytes ? picture.bytes->isEmpty() : !picture.source || picture.size == 0;
    }

    // A picture's problem, logged once for each version of it.
    void reportOnce(const StoredPicture &picture, const QString &message)
    {
        {
            std::lock_guard lock(mutex);
            if (!picture.version.isEmpty() && !reported.note(picture.version))
                return;
        }
        qCWarning(lcShow).noquote() << "action" << picture.actionId << "- picture cannot be prepared:" << message;
    }

    std::optional<FrameStore::Key> keyByVersion(const StoredPicture &picture, QSize at, const PicturePreparer::Layout &behind) const
    {
        if (picture.version.isEmpty())
            return std::nullopt;
        const std::optional<QByteArray> content = frames->contentOf(picture.version);
        if (!content)
            return std::nullopt;
        return FrameStore::Key{*content, at, behind.background.rgba(), behind.framing.code()};
    }

    // `remember`: the picture's version is remembered to stand for this content now (a file written);
    // the screen leaves that to warming.
    FrameStore::Key keyByContent(const StoredPicture &picture, const QByteArray &bytes, QSize at, const PicturePreparer::Layout &behind,
                                 bool remember = true) const
    {
        const QByteArray content = FrameStore::contentHash(bytes);
        if (remember && !picture.version.isEmpty())
            frames->rememberContent(picture.version, content);
        return {content, at, behind.background.rgba(), behind.framing.code()};
    }

    // Writes a clip's bytes to the frame store (once: a file with its content is used as it is) and
    // remembers which content the picture's version stands for. The file's path; throws when it cannot
    // be written.
    QString keepVideo(const StoredPicture &picture, const QByteArray &bytes) const
    {
        const QByteArray content = FrameStore::contentHash(bytes);
        return kept(picture, frames->saveVideo(content, bytes), content);
    }

    // The clip file written for `picture` with `content`; throws when none could be written.
    QString kept(const StoredPicture &picture, QString file, const QByteArray &content) const
    {
        if (file.isEmpty())
            throw KestrovaError(QStringLiteral("its video cannot be written to the frame cache folder %1 "
                                               "(the log says why; free room there, or raise [Show] FrameCacheMiB)")
                                    .arg(frames->folder()));
        if (!picture.version.isEmpty())
            frames->rememberContent(picture.version, content);
        return file;
    }

    // Whether the picture is a clip too large to be read whole, told by its first bytes.
    static bool isLargeClip(const StoredPicture &picture, Lane lane)
    {
        return !picture.bytes && picture.size > kClipInPiecesAbove
               && MediaKind::isVideo(picture.readRange(0, MediaKind::kHeadBytes, lane));
    }

    // keepVideo() of a clip read a part at a time.
    QString keepVideoInPieces(const StoredPicture &picture, Lane lane, const std::function<void()> &pause) const
    {
        QByteArray content;
        QString file = frames->saveVideoInPieces(
            picture.size, kClipPiece,
            [&picture, lane](qint64 offset, qint64 length) { return picture.readRange(offset, length, lane); },
            content, pause);
        return kept(picture, std::move(file), content);
    }

    // From disk, else read, decoded and kept on disk. `recycled`: memory for the frame read from disk
    // (see FrameStore::load).
    PreparedPicture prepare(const StoredPicture &picture, QSize at, const PicturePreparer::Layout &behind, QImage recycled, Who who)
    {
        const bool warming = who == Who::Warming;
        const Lane lane = warming ? Lane::Background : Lane::Screen;
        try {
            if (holdsNoData(picture)) // nothing to read: the preparer says why
                return {PicturePreparer::prepare(QByteArray(), at, behind), QString()};
            const std::function<void()> noPause;
            const std::function<void()> &pause = warming ? warmingPause : noPause;
            if (!frames || at.isEmpty()) {
                const bool largeClip = isLargeClip(picture, lane);
                const QByteArray bytes = largeClip ? QByteArray() : picture.read(lane);
                if (largeClip || MediaKind::isVideo(bytes))
                    throw KestrovaError(QStringLiteral("it holds a video, and videos are played from the frame cache "
                                                       "folder, which this show has none of"));
                return {PicturePreparer::prepare(bytes, at, behind, pause), QString()};
            }
            const std::optional<FrameStore::Key> known = keyByVersion(picture, at, behind);
            if (known) {
                if (QString video = frames->videoFile(known->content); !video.isEmpty())
                    return {QImage(), QString(), true, std::move(video)};
                if (std::optional<QImage> frame = frames->load(*known, std::move(recycled)))
                    return {std::move(*frame), QString(), true};
            }
            if (isLargeClip(picture, lane))
                return {QImage(), QString(), false, keepVideoInPieces(picture, lane, pause)};
            const QByteArray bytes = picture.read(lane);
            if (bytes.isEmpty())
                return {PicturePreparer::prepare(bytes, at, behind), QString()};
            if (MediaKind::isVideo(bytes))
                return {QImage(), QString(), false, keepVideo(picture, bytes)};
            // The same bytes may be on disk under another version (a catalogue restored from a backup).
            const FrameStore::Key key = keyByContent(picture, bytes, at, behind, who != Who::Screen);
            if (!known || known->content != key.content) {
                if (std::optional<QImage> frame = frames->load(key)) {
                    if (who == Who::Screen && !picture.version.isEmpty())
                        frames->rememberContent(picture.version, key.content);
                    return {std::move(*frame), QString(), true};
                }
            }
            QImage image = PicturePreparer::prepare(bytes, at, behind, pause);
            if (who == Who::Screen)
                saveLater(key, image, picture.version);
            else
                frames->save(key, image, pause);
            return {std::move(image), QString()};
        } catch (const KestrovaError &error) {
            return {QImage(), error.message()};
        }
    }

    // Makes sure the frame is on disk; false when the picture cannot be prepared.
    bool prepareOnDisk(const StoredPicture &picture, QSize at, const PicturePreparer::Layout &behind)
    {
        if (at.isEmpty())
            return false;
        try {
            if (holdsNoData(picture))
                PicturePreparer::prepare(QByteArray(), at, behind); // throws why
            const std::optional<FrameStore::Key> known = keyByVersion(picture, at, behind);
            if (known && (frames->contains(*known) || !frames->videoFile(known->content).isEmpty()))
                return true;
            if (isLargeClip(picture, Lane::Background)) {
                keepVideoInPieces(picture, Lane::Background, warmingPause);
                return true;
            }
            const QByteArray bytes = picture.read(Lane::Background);
            if (MediaKind::isVideo(bytes)) {
                keepVideo(picture, bytes);
                return true;
            }
            const FrameStore::Key key = keyByContent(picture, bytes, at, behind);
            if (frames->contains(key))
                return true;
            const QImage image = PicturePreparer::prepare(bytes, at, behind, warmingPause);
            frames->save(key, image, warmingPause);
            return true;
        } catch (const KestrovaError &error) {
            reportOnce(picture, error.message());
            return false;
        }
    }

    // The size and background that a task queued in `queued` prepares for; false when the target has
    // changed since.
    bool target(quint64 queued, QSize &at, PicturePreparer::Layout &behind) const
    {
        std::lock_guard lock(mutex);
        if (queued != generation)
            return false; // the target changed since the task was queued: its work is no longer wanted
        at = size;
        behind = layout;
        return true;
    }

    // Stores a result made for `made`; a result for an outdated target is dropped. `promised` is the
    // room that warming promised to it.
    void store(const PictureRef &picture, const PreparedPicture &prepared, quint64 made, bool evict,
               qint64 promised = 0)
    {
        std::lock_guard lock(mutex);
        if (made != generation)
            return;
        // The room promised is given back in the same step as the entry takes it, so no other warming
        // task can be handed this room meanwhile.
        reserved -= promised;
        pending.remove(picture.get());
        if (entries.contains(picture.get()))
            return;
        const qint64 cost = prepared.image.sizeInBytes();
        if (cost > budget)
            return;
        if (used + cost > budget) {
            if (!evict)
                return;
            evictUntilRoomFor(cost);
        }
        entries.insert(picture.get(), Entry{picture, prepared, ++useClock});
        used += cost;
    }

    void evictUntilRoomFor(qint64 cost)
    {
        while (used + cost > budget && !entries.isEmpty()) {
            auto oldest = std::min_element(entries.begin(), entries.end(),
                                           [](const Entry &a, const Entry &b) { return a.lastUse < b.lastUse; });
            used -= oldest->prepared.image.sizeInBytes();
            entries.erase(oldest);
        }
    }

    void warmed(quint64 made, bool ok)
    {
        std::lock_guard lock(mutex);
        if (made != generation)
            return;
        ++progress.done;
        if (!ok)
            ++progress.failed;
        if (progressed)
            progressed();
    }

    void resetWarming()
    {
        entries.clear();
        pending.clear();
        warmQueue.clear();
        used = 0;
        reserved = 0;
        progress = {};
        ++generation;
    }

    void saveLater(const FrameStore::Key &key, const QImage &image, const QByteArray &version)
    {
        {
            std::lock_guard lock(mutex);
            // Commands faster than warming writes: the oldest frame waiting is not written (a later
            // Start prepares it again), so that the frames waiting stay within a quarter of what
            // warming may take beside the budget.
            const qsizetype most =
                std::max<qsizetype>(1, qsizetype(kWarmingMemory / 4 / std::max<qint64>(1, image.sizeInBytes())));
            while (qsizetype(saves.size()) >= most)
                saves.pop_front();
            saves.push_back({key, image, version});
        }
        pumpWarming();
    }

    // The next piece of warming, in queue order: memory room is promised here, before any decoding.
    // Under the mutex; false when there is none for now.
    bool takeJob(Job &job)
    {
        job.generation = generation;
        job.size = size;
        job.layout = layout;
        if (!saves.empty()) {
            job.kind = Job::Kind::Save;
            job.save = std::move(saves.front());
            saves.pop_front();
            return true;
        }
        const qint64 cost = costAt(size);
        while (!warmQueue.empty()) {
            PictureRef picture = warmQueue.front();
            if (entries.contains(picture.get()) || pending.contains(picture.get())) {
                warmQueue.pop_front();
                ++progress.done;
                if (progressed)
                    progressed();
                continue;
            }
            if (used + reserved + cost > budget) {
                if (frames) {
                    // Memory is spent: the rest is prepared onto disk, where a command finds it in a few
                    // milliseconds, and memory keeps what it holds.
                    warmQueue.pop_front();
                    job.kind = Job::Kind::Disk;
                    job.picture = std::move(picture);
                    return true;
                }
                // Warming stops adding once the budget is spent: it would only push out what it made.
                // Room may come back only from a warming task that fails; with none left, warming is over.
                if (reserved == 0) {
                    progress.done += qsizetype(warmQueue.size());
                    warmQueue.clear();
                    if (progressed)
                        progressed();
                }
                return false;
            }
            warmQueue.pop_front();
            pending.insert(picture.get());
            reserved += cost;
            job.kind = Job::Kind::Memory;
            job.picture = std::move(picture);
            job.reserved = cost;
            return true;
        }
        return false;
    }

    // Starts warming workers while there is work for more of them.
    void pumpWarming()
    {
        std::lock_guard lock(mutex);
        const int most = warmPool->maxThreadCount();
        qsizetype waiting = qsizetype(warmQueue.size() + saves.size());
        while (warmers < most && waiting > 0) {
            ++warmers;
            --waiting;
            // The state outlives its cache as long as this worker needs it.
            warmPool->start([self = self()] { self->runWarmer(); }, 0);
        }
    }

    // One warming worker: takes pieces of warming until there is none left for now.
    void runWarmer()
    {
        QThread::currentThread()->setPriority(QThread::IdlePriority);
        for (;;) {
            // No new work while the screen waits for a picture.
            yieldToScreen();
            Job job;
            {
                std::lock_guard lock(mutex);
                if (!takeJob(job)) {
                    --warmers;
                    return;
                }
            }
            switch (job.kind) {
            case Job::Kind::Save:
                if (!job.save.version.isEmpty())
                    frames->rememberContent(job.save.version, job.save.key.content);
                frames->save(job.save.key, job.save.image, warmingPause);
                break;
            case Job::Kind::Disk:
                warmed(job.generation, prepareOnDisk(*job.picture, job.size, job.layout));
                break;
            case Job::Kind::Memory: {
                // A failure is stored too; it is logged, with the action, when the picture is to be shown.
                const PreparedPicture prepared =
                    prepare(*job.picture, job.size, job.layout, QImage(), Who::Warming);
                // A failure takes no room: the next picture in line may have it.
                store(job.picture, prepared, job.generation, false, job.reserved);
                warmed(job.generation, prepared.isValid());
                break;
            }
            }
        }
    }

    std::weak_ptr<State> weakSelf;
    std::shared_ptr<State> self() const { return weakSelf.lock(); }
};

PictureCache::PictureCache(qint64 budgetBytes, int workers, std::shared_ptr<FrameStore> frames)
    : m_state(std::make_shared<State>(std::max<qint64>(0, budgetBytes), std::move(frames), workers <= 0)),
      m_pool(std::make_unique<QThreadPool>()),
      m_warmPool(std::make_unique<QThreadPool>())
{
    m_state->weakSelf = m_state;
    // Leave a core to the user-interface thread.
    m_pool->setMaxThreadCount(workers > 0 ? workers : std::max(1, QThread::idealThreadCount() - 1));
    m_pool->setObjectName(QStringLiteral("picture preparation"));
    // Warming runs below everything else, so it may have every core.
    m_warmPool->setMaxThreadCount(workers > 0 ? workers : std::max(1, QThread::idealThreadCount()));
    m_warmPool->setObjectName(QStringLiteral("picture warming"));
    m_state->pool = m_pool.get();
    m_state->warmPool = m_warmPool.get();
}

PictureCache::~PictureCache()
{
    bool saving = false;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->resetWarming();
        saving = !m_state->saves.empty();
    }
    m_pool->clear();
    // Frames the screen prepared are still written: the next Start finds them.
    if (saving)
        m_state->pumpWarming();
    if (m_pool->activeThreadCount() == 0 && m_warmPool->activeThreadCount() == 0)
        return; // nothing runs: the pools go at once
    // A worker may be inside a read that a server does not answer: the pools go once their workers are
    // over, on a thread of their own, and whatever those made goes with the state.
    std::thread([pool = std::move(m_pool), warmPool = std::move(m_warmPool), state = m_state,
                 lingering = LingeringWork()]() mutable {
        warmPool->waitForDone();
        pool->waitForDone();
        warmPool.reset();
        pool.reset();
        state.reset();
    }).detach();
}

bool PictureCache::setTarget(QSize size, const QColor &background, const Framing &framing)
{
    const PicturePreparer::Layout layout{background, framing};
    std::lock_guard lock(m_state->mutex);
    if (size == m_state->size && layout == m_state->layout)
        return false;
    m_state->size = size;
    m_state->layout = layout;
    m_state->resetWarming();
    m_pool->clear();
    if (m_state->automaticWorkers) {
        // Each worker holds a picture's bytes, its decoded pixels and the frame being made, some two and
        // a half frames: the workers together stay within kWarmingMemory beside the budget.
        const qint64 perWorker = std::max<qint64>(1, costAt(size) * 5 / 2);
        m_warmPool->setMaxThreadCount(
            int(std::clamp<qint64>(kWarmingMemory / perWorker, 1, std::max(1, QThread::idealThreadCount()))));
    }
    return true;
}

QSize PictureCache::targetSize() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->size;
}

std::optional<PreparedPicture> PictureCache::find(const PictureRef &picture)
{
    if (!picture)
        return std::nullopt;
    State &state = *m_state;
    std::lock_guard lock(state.mutex);
    const auto entry = state.entries.find(picture.get());
    if (entry == state.entries.end())
        return std::nullopt;
    if (entry->prepared.isVideo() && !QFile::exists(entry->prepared.video)) {
        // The clip's file left the frame store (evicted for room, or removed): it is written again from
        // the catalogue by whoever asks next.
        state.used -= entry->prepared.image.sizeInBytes();
        state.entries.erase(entry);
        return std::nullopt;
    }
    entry->lastUse = ++state.useClock;
    return entry->prepared;
}

PreparedPicture PictureCache::get(const PictureRef &picture)
{
    if (std::optional<PreparedPicture> warm = find(picture))
        return *warm;
    if (!picture)
        return {QImage(), QStringLiteral("no picture data")};
    State &state = *m_state;
    // The screen's turn: warming takes no new work and pauses at its next step until this is done.
    const State::ScreenTurn turn(state);
    QSize size;
    PicturePreparer::Layout layout;
    quint64 generation = 0;
    QImage recycled;
    {
        std::lock_guard lock(state.mutex);
        size = state.size;
        layout = state.layout;
        generation = state.generation;
        // The picture this one pushes out of memory goes now and lends it its pixels' memory.
        const qint64 cost = costAt(size);
        if (cost <= state.budget && state.used + cost > state.budget && !state.entries.isEmpty()) {
            auto oldest =
                std::min_element(state.entries.begin(), state.entries.end(),
                                 [](const State::Entry &a, const State::Entry &b) { return a.lastUse < b.lastUse; });
            state.used -= oldest->prepared.image.sizeInBytes();
            recycled = std::move(oldest->prepared.image);
            state.entries.erase(oldest);
        }
    }
    const PreparedPicture prepared = state.prepare(*picture, size, layout, std::move(recycled), State::Who::Screen);
    state.store(picture, prepared, generation, true);
    return prepared;
}

void PictureCache::warm(const QList<PictureRef> &pictures)
{
    {
        std::lock_guard lock(m_state->mutex);
        for (const PictureRef &picture : pictures) {
            if (picture) {
                m_state->warmQueue.push_back(picture);
                ++m_state->progress.total;
            }
        }
    }
    m_state->pumpWarming();
}

void PictureCache::setProgressHandler(std::function<void()> handler)
{
    std::lock_guard lock(m_state->mutex);
    m_state->progressed = std::move(handler);
}

PictureCache::Progress PictureCache::warmingProgress() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->progress;
}

void PictureCache::prefetch(const PictureRef &picture)
{
    if (!picture)
        return;
    quint64 generation = 0;
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->entries.contains(picture.get()) || m_state->pending.contains(picture.get()))
            return;
        m_state->pending.insert(picture.get());
        generation = m_state->generation;
    }
    m_pool->start(
        [state = m_state, picture, generation] {
            QSize size;
            PicturePreparer::Layout layout;
            if (!state->target(generation, size, layout))
                return;
            // A failure is stored too; it is logged, with the action, when the picture is to be shown.
            state->store(picture, state->prepare(*picture, size, layout, QImage(), State::Who::Ahead), generation,
                         true);
        },
        1);
}

void PictureCache::retain(const QList<PictureRef> &pictures)
{
    QSet<const StoredPicture *> kept;
    QHash<QByteArray, PictureRef> byVersion;
    kept.reserve(pictures.size());
    for (const PictureRef &picture : pictures) {
        if (!picture)
            continue;
        kept.insert(picture.get());
        if (!picture->version.isEmpty())
            byVersion.insert(picture->version, picture);
    }
    // What goes is freed once the lock is let go: a picture's last holder may be the catalogue's.
    QList<State::Entry> dropped;
    std::deque<PictureRef> unqueued;
    {
        State &state = *m_state;
        std::lock_guard lock(state.mutex);
        QList<State::Entry> inherited;
        for (auto entry = state.entries.begin(); entry != state.entries.end();) {
            if (kept.contains(entry.key())) {
                ++entry;
                continue;
            }
            const auto heir = byVersion.constFind(entry->picture->version);
            if (heir != byVersion.cend() && !state.entries.contains(heir->get())
                && !state.pending.contains(heir->get())) {
                // The same bytes in the newer moment of the catalogue: the prepared picture stays.
                State::Entry moved = std::move(*entry);
                moved.picture = *heir;
                inherited.append(std::move(moved));
                byVersion.remove(heir.key());
            } else {
                state.used -= entry->prepared.image.sizeInBytes();
                dropped.append(std::move(*entry));
            }
            entry = state.entries.erase(entry);
        }
        for (State::Entry &entry : inherited)
            state.entries.insert(entry.picture.get(), std::move(entry));
        std::deque<PictureRef> queue;
        for (PictureRef &picture : state.warmQueue) {
            if (kept.contains(picture.get())) {
                queue.push_back(std::move(picture));
            } else {
                ++state.progress.done; // dealt with: nobody will ask for it
                unqueued.push_back(std::move(picture));
            }
        }
        state.warmQueue.swap(queue);
        QSet<QByteArray> versions;
        for (const PictureRef &picture : pictures) {
            if (picture)
                versions.insert(picture->version);
        }
        state.reported.keepOnly([&versions](const QByteArray &version) { return versions.contains(version); });
    }
}

bool PictureCache::waitForBackground(int msecs)
{
    QDeadlineTimer deadline(msecs);
    // Warming hands on work as it finishes, so both pools are waited for until both are idle.
    for (;;) {
        if (!m_pool->waitForDone(int(std::max<qint64>(0, deadline.remainingTime()))))
            return false;
        if (!m_warmPool->waitForDone(int(std::max<qint64>(0, deadline.remainingTime()))))
            return false;
        if (m_pool->activeThreadCount() == 0 && m_warmPool->activeThreadCount() == 0)
            return true;
    }
}

void PictureCache::clear()
{
    std::lock_guard lock(m_state->mutex);
    m_state->resetWarming();
    m_pool->clear();
}

qint64 PictureCache::budget() const
{
    return m_state->budget;
}

qint64 PictureCache::usedBytes() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->used;
}

int PictureCache::count() const
{
    std::lock_guard lock(m_state->mutex);
    return int(m_state->entries.size());
}

FrameStore *PictureCache::frameStore() const
{
    return m_state->frames.get();
}
