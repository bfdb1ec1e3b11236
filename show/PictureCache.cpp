#include "show/PictureCache.h"

#include "core/KestrovaError.h"
#include "show/PicturePreparer.h"

#include <QThread>

#include <algorithm>

PictureCache::PictureCache(qint64 budgetBytes, int workers) : m_budget(std::max<qint64>(0, budgetBytes))
{
    // Leave a core to the user-interface thread.
    m_pool.setMaxThreadCount(workers > 0 ? workers : std::max(1, QThread::idealThreadCount() - 1));
    m_pool.setObjectName(QStringLiteral("picture preparation"));
}

PictureCache::~PictureCache()
{
    ++m_generation;
    m_pool.clear();
    m_pool.waitForDone();
}

bool PictureCache::setTarget(QSize size, const QColor &background)
{
    QMutexLocker lock(&m_mutex);
    if (size == m_size && background == m_background)
        return false;
    m_size = size;
    m_background = background;
    m_entries.clear();
    m_pending.clear();
    m_warmQueue.clear();
    m_used = 0;
    m_reserved = 0;
    ++m_generation;
    m_pool.clear();
    return true;
}

QSize PictureCache::targetSize() const
{
    QMutexLocker lock(&m_mutex);
    return m_size;
}

std::optional<PreparedPicture> PictureCache::find(const PictureBytes &bytes)
{
    if (!bytes)
        return std::nullopt;
    QMutexLocker lock(&m_mutex);
    const auto entry = m_entries.find(bytes.get());
    if (entry == m_entries.end())
        return std::nullopt;
    entry->lastUse = ++m_useClock;
    return entry->picture;
}

PreparedPicture PictureCache::get(const PictureBytes &bytes)
{
    if (std::optional<PreparedPicture> warm = find(bytes))
        return *warm;
    if (!bytes)
        return {QImage(), QStringLiteral("no picture data")};
    QSize size;
    QColor background;
    quint64 generation = 0;
    {
        QMutexLocker lock(&m_mutex);
        size = m_size;
        background = m_background;
        generation = m_generation;
    }
    const PreparedPicture picture = prepare(*bytes, size, background);
    store(bytes, picture, generation, true);
    return picture;
}

void PictureCache::warm(const QList<PictureBytes> &pictures)
{
    {
        QMutexLocker lock(&m_mutex);
        for (const PictureBytes &bytes : pictures) {
            if (bytes)
                m_warmQueue.append(bytes);
        }
    }
    pumpWarming();
}

void PictureCache::pumpWarming()
{
    QMutexLocker lock(&m_mutex);
    const qint64 cost = costAt(m_size);
    while (!m_warmQueue.isEmpty()) {
        const PictureBytes bytes = m_warmQueue.constFirst();
        if (m_entries.contains(bytes.get()) || m_pending.contains(bytes.get())) {
            m_warmQueue.removeFirst();
            continue;
        }
        // Warming stops adding once the budget is spent: it would only push out what it made.
        if (m_used + m_reserved + cost > m_budget) {
            // Room may come back only from a warming task that fails; with none left, warming is over.
            if (m_reserved == 0)
                m_warmQueue.clear();
            return;
        }
        m_warmQueue.removeFirst();
        m_pending.insert(bytes.get());
        m_reserved += cost;
        const quint64 generation = m_generation;
        m_pool.start(
            [this, bytes, generation, cost] {
                QSize size;
                QColor background;
                if (!target(generation, size, background))
                    return;
                // A failure is stored too; it is logged, with the action, when the picture is to be shown.
                store(bytes, prepare(*bytes, size, background), generation, false, cost);
                // A failure takes no room: the next picture in line may have it.
                pumpWarming();
            },
            0);
    }
}

void PictureCache::prefetch(const PictureBytes &bytes)
{
    runInBackground(bytes, true, 1);
}

bool PictureCache::waitForBackground(int msecs)
{
    return m_pool.waitForDone(msecs);
}

void PictureCache::clear()
{
    QMutexLocker lock(&m_mutex);
    m_entries.clear();
    m_pending.clear();
    m_warmQueue.clear();
    m_used = 0;
    m_reserved = 0;
    ++m_generation;
    m_pool.clear();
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

PreparedPicture PictureCache::prepare(const QByteArray &bytes, QSize size, const QColor &background) const
{
    try {
        return {PicturePreparer::prepare(bytes, size, background), QString()};
    } catch (const KestrovaError &error) {
        return {QImage(), error.message()};
    }
}

void PictureCache::store(const PictureBytes &bytes, const PreparedPicture &picture, quint64 generation, bool evict,
                         qint64 reserved)
{
    QMutexLocker lock(&m_mutex);
    if (generation != m_generation)
        return;
    // The room promised is given back in the same step as the entry takes it, so no other warming
    // task can be handed this room meanwhile.
    m_reserved -= reserved;
    m_pending.remove(bytes.get());
    if (m_entries.contains(bytes.get()))
        return;
    const qint64 cost = picture.image.sizeInBytes();
    if (cost > m_budget)
        return;
    if (m_used + cost > m_budget) {
        if (!evict)
            return;
        evictUntilRoomFor(cost);
    }
    m_entries.insert(bytes.get(), Entry{bytes, picture, ++m_useClock});
    m_used += cost;
}

void PictureCache::evictUntilRoomFor(qint64 cost)
{
    while (m_used + cost > m_budget && !m_entries.isEmpty()) {
        auto oldest = std::min_element(m_entries.begin(), m_entries.end(),
                                       [](const Entry &a, const Entry &b) { return a.lastUse < b.lastUse; });
        m_used -= oldest->picture.image.sizeInBytes();
        m_entries.erase(oldest);
    }
}

void PictureCache::runInBackground(const PictureBytes &bytes, bool evict, int priority)
{
    if (!bytes)
        return;
    quint64 generation = 0;
    {
        QMutexLocker lock(&m_mutex);
        if (m_entries.contains(bytes.get()) || m_pending.contains(bytes.get()))
            return;
        m_pending.insert(bytes.get());
        generation = m_generation;
    }
    m_pool.start(
        [this, bytes, evict, generation] {
            QSize size;
            QColor background;
            if (!target(generation, size, background))
                return;
            // A failure is stored too; it is logged, with the action, when the picture is to be shown.
            store(bytes, prepare(*bytes, size, background), generation, evict);
        },
        priority);
}
