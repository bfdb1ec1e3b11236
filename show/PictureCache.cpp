#include "show/PictureCache.h"

#include "core/KestrovaError.h"
#include "core/Logging.h"
#include "show/FrameStore.h"
#include "show/PicturePreparer.h"

#include <QThread>

#include <algorithm>

PictureCache::PictureCache(qint64 budgetBytes, int workers, std::shared_ptr<FrameStore> frames)
    : m_budget(std::max<qint64>(0, budgetBytes)),
      m_frames(std::move(frames)),
      m_automaticWorkers(workers <= 0)
{
    // Leave a core to the user-interface thread.
    m_pool.setMaxThreadCount(workers > 0 ? workers : std::max(1, QThread::idealThreadCount() - 1));
    m_pool.setObjectName(QStringLiteral("picture preparation"));
    // Warming runs below everything else, so it may have every core.
    m_warmPool.setMaxThreadCount(workers > 0 ? workers : std::max(1, QThread::idealThreadCount()));
    m_warmPool.setObjectName(QStringLiteral("picture warming"));
}

PictureCache::~PictureCache()
{
    ++m_generation;
    m_pool.clear();
    m_warmPool.clear();
    m_pool.waitForDone();
    m_warmPool.waitForDone();
}

bool PictureCache::setTarget(QSize size, const QColor &background)
{
    QMutexLocker lock(&m_mutex);
    if (size == m_size && background == m_background)
        return false;
    m_size = size;
    m_background = background;
    resetWarming();
    if (m_automaticWorkers) {
        // Each worker holds a picture's bytes, its decoded pixels and the frame being made, some two and
        // a half frames: the workers together stay within kWarmingMemory beside the budget.
        const qint64 perWorker = std::max<qint64>(1, costAt(size) * 5 / 2);
        m_warmPool.setMaxThreadCount(
            int(std::clamp<qint64>(kWarmingMemory / perWorker, 1, std::max(1, QThread::idealThreadCount()))));
    }
    return true;
}

void PictureCache::resetWarming()
{
    m_entries.clear();
    m_pending.clear();
    m_warmQueue.clear();
    m_used = 0;
    m_reserved = 0;
    m_progress = {};
    ++m_generation;
    m_pool.clear();
    m_warmPool.clear();
}

QSize PictureCache::targetSize() const
{
    QMutexLocker lock(&m_mutex);
    return m_size;
}

std::optional<PreparedPicture> PictureCache::find(const PictureRef &picture)
{
    if (!picture)
        return std::nullopt;
    QMutexLocker lock(&m_mutex);
    const auto entry = m_entries.find(picture.get());
    if (entry == m_entries.end())
        return std::nullopt;
    entry->lastUse = ++m_useClock;
    return entry->prepared;
}

PreparedPicture PictureCache::get(const PictureRef &picture)
{
    if (std::optional<PreparedPicture> warm = find(picture))
        return *warm;
    if (!picture)
        return {QImage(), QStringLiteral("no picture data")};
    QSize size;
    QColor background;
    quint64 generation = 0;
    QImage recycled;
    {
        QMutexLocker lock(&m_mutex);
        size = m_size;
        background = m_background;
        generation = m_generation;
        // The picture this one pushes out of memory goes now and lends it its pixels' memory.
        const qint64 cost = costAt(size);
        if (cost <= m_budget && m_used + cost > m_budget && !m_entries.isEmpty()) {
            auto oldest = std::min_element(m_entries.begin(), m_entries.end(),
                                           [](const Entry &a, const Entry &b) { return a.lastUse < b.lastUse; });
            m_used -= oldest->prepared.image.sizeInBytes();
            recycled = std::move(oldest->prepared.image);
            m_entries.erase(oldest);
        }
    }
    const PreparedPicture prepared = prepare(*picture, size, background, std::move(recycled));
    store(picture, prepared, generation, true);
    return prepared;
}

void PictureCache::warm(const QList<PictureRef> &pictures)
{
    {
        QMutexLocker lock(&m_mutex);
        for (const PictureRef &picture : pictures) {
            if (picture) {
                m_warmQueue.append(picture);
                ++m_progress.total;
            }
        }
    }
    pumpWarming();
}

PictureCache::Progress PictureCache::warmingProgress() const
{
    QMutexLocker lock(&m_mutex);
    return m_progress;
}

void PictureCache::warmed(quint64 generation, bool ok)
{
    QMutexLocker lock(&m_mutex);
    if (generation != m_generation)
        return;
    ++m_progress.done;
    if (!ok)
        ++m_progress.failed;
}

void PictureCache::pumpWarming()
{
    QMutexLocker lock(&m_mutex);
    const qint64 cost = costAt(m_size);
    while (!m_warmQueue.isEmpty()) {
        const PictureRef picture = m_warmQueue.constFirst();
        if (m_entries.contains(picture.get()) || m_pending.contains(picture.get())) {
            m_warmQueue.removeFirst();
            ++m_progress.done;
            continue;
        }
        const quint64 generation = m_generation;
        if (m_used + m_reserved + cost > m_budget) {
            if (m_frames) {
                // Memory is spent: the rest is prepared onto disk, where a command finds it in a few
                // milliseconds, and memory keeps what it holds.
                m_warmQueue.removeFirst();
                startWarming(generation, [this, picture, generation](QSize size, const QColor &background) {
                    warmed(generation, prepareOnDisk(*picture, size, background));
                });
                continue;
            }
            // Warming stops adding once the budget is spent: it would only push out what it made.
            // Room may come back only from a warming task that fails; with none left, warming is over.
            if (m_reserved == 0) {
                m_progress.done += m_warmQueue.size();
                m_warmQueue.clear();
            }
            return;
        }
        m_warmQueue.removeFirst();
        m_pending.insert(picture.get());
        m_reserved += cost;
        startWarming(generation, [this, picture, generation, cost](QSize size, const QColor &background) {
            // A failure is stored too; it is logged, with the action, when the picture is to be shown.
            const PreparedPicture prepared = prepare(*picture, size, background);
            store(picture, prepared, generation, false, cost);
            warmed(generation, prepared.isValid());
            // A failure takes no room: the next picture in line may have it.
            pumpWarming();
        });
    }
}

void PictureCache::startWarming(quint64 generation, std::function<void(QSize, const QColor &)> work)
{
    m_warmPool.start(
        [this, generation, work = std::move(work)] {
            QThread::currentThread()->setPriority(QThread::IdlePriority);
            QSize size;
            QColor background;
            if (target(generation, size, background))
                work(size, background);
        },
        0);
}

void PictureCache::prefetch(const PictureRef &picture)
{
    if (!picture)
        return;
    quint64 generation = 0;
    {
        QMutexLocker lock(&m_mutex);
        if (m_entries.contains(picture.get()) || m_pending.contains(picture.get()))
            return;
        m_pending.insert(picture.get());
        generation = m_generation;
    }
    m_pool.start(
        [this, picture, generation] {
            QSize size;
            QColor background;
            if (!target(generation, size, background))
                return;
            // A failure is stored too; it is logged, with the action, when the picture is to be shown.
            store(picture, prepare(*picture, size, background), generation, true);
        },
        1);
}

bool PictureCache::waitForBackground(int msecs)
{
    QDeadlineTimer deadline(msecs);
    // Warming hands on work as it finishes, so both pools are waited for until both are idle.
    for (;;) {
        if (!m_pool.waitForDone(int(std::max<qint64>(0, deadline.remainingTime()))))
            return false;
        if (!m_warmPool.waitForDone(int(std::max<qint64>(0, deadline.remainingTime()))))
            return false;
        if (m_pool.activeThreadCount() == 0 && m_warmPool.activeThreadCount() == 0)
            return true;
    }
}

void PictureCache::clear()
{
    QMutexLocker lock(&m_mutex);
    resetWarming();
}

qint64 PictureCache::usedBytes() const
{
    QMutexLocker lock(&m_mutex);
    return m_used;
}

int PictureCache::count() const
{
    QMutexLocker lock(&m_mutex);
    return int(m_entries.size());
}

bool PictureCache::target(quint64 generation, QSize &size, QColor &background) const
{
    QMutexLocker lock(&m_mutex);
    if (generation != m_generation)
        return false; // the target changed since the task was queued: its work is no longer wanted
    size = m_size;
    background = m_background;
    return true;
}

std::optional<FrameStore::Key> PictureCache::keyByVersion(const StoredPicture &picture, QSize size,
                                                          const QColor &background) const
{
    if (picture.version.isEmpty())
        return std::nullopt;
    const std::optional<QByteArray> content = m_frames->contentOf(picture.version);
    if (!content)
        return std::nullopt;
    return FrameStore::Key{*content, size, background.rgba()};
}

FrameStore::Key PictureCache::keyByContent(const StoredPicture &picture, const QByteArray &bytes, QSize size,
                                           const QColor &background) const
{
    const QByteArray content = FrameStore::contentHash(bytes);
    if (!picture.version.isEmpty())
        m_frames->rememberContent(picture.version, content);
    return {content, size, background.rgba()};
}

PreparedPicture PictureCache::prepare(const StoredPicture &picture, QSize size, const QColor &background,
                                      QImage recycled) const
{
    try {
        if (!m_frames || size.isEmpty())
            return {PicturePreparer::prepare(picture.read(), size, background), QString()};
        const std::optional<FrameStore::Key> known = keyByVersion(picture, size, background);
        if (known) {
            if (std::optional<QImage> frame = m_frames->load(*known, std::move(recycled)))
                return {std::move(*frame), QString(), true};
        }
        const QByteArray bytes = picture.read();
        if (bytes.isEmpty())
            return {PicturePreparer::prepare(bytes, size, background), QString()};
        // The same bytes may be on disk under another version (a catalogue restored from a backup).
        const FrameStore::Key key = keyByContent(picture, bytes, size, background);
        if (!known || known->content != key.content) {
            if (std::optional<QImage> frame = m_frames->load(key))
                return {std::move(*frame), QString(), true};
        }
        QImage image = PicturePreparer::prepare(bytes, size, background);
        m_frames->save(key, image);
        return {std::move(image), QString()};
    } catch (const KestrovaError &error) {
        return {QImage(), error.message()};
    }
}

bool PictureCache::prepareOnDisk(const StoredPicture &picture, QSize size, const QColor &background) const
{
    if (size.isEmpty())
        return false;
    const std::optional<FrameStore::Key> known = keyByVersion(picture, size, background);
    if (known && m_frames->contains(*known))
        return true;
    try {
        const QByteArray bytes = picture.read();
        const FrameStore::Key key = keyByContent(picture, bytes, size, background);
        if (m_frames->contains(key))
            return true;
        m_frames->save(key, PicturePreparer::prepare(bytes, size, background));
        return true;
    } catch (const KestrovaError &error) {
        qCWarning(lcShow).noquote()
            << "action" << picture.actionId << "- picture cannot be prepared:" << error.message();
        return false;
    }
}

void PictureCache::store(const PictureRef &picture, const PreparedPicture &prepared, quint64 generation, bool evict,
                         qint64 reserved)
{
    QMutexLocker lock(&m_mutex);
    if (generation != m_generation)
        return;
    // The room promised is given back in the same step as the entry takes it, so no other warming
    // task can be handed this room meanwhile.
    m_reserved -= reserved;
    m_pending.remove(picture.get());
    if (m_entries.contains(picture.get()))
        return;
    const qint64 cost = prepared.image.sizeInBytes();
    if (cost > m_budget)
        return;
    if (m_used + cost > m_budget) {
        if (!evict)
            return;
        evictUntilRoomFor(cost);
    }
    m_entries.insert(picture.get(), Entry{picture, prepared, ++m_useClock});
    m_used += cost;
}

void PictureCache::evictUntilRoomFor(qint64 cost)
{
    while (m_used + cost > m_budget && !m_entries.isEmpty()) {
        auto oldest = std::min_element(m_entries.begin(), m_entries.end(),
                                       [](const Entry &a, const Entry &b) { return a.lastUse < b.lastUse; });
        m_used -= oldest->prepared.image.sizeInBytes();
        m_entries.erase(oldest);
    }
}
