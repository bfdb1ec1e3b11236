#include "tests/support/ShowSupport.h"

#include <atomic>

namespace TestSupport {

MemoryCatalogue::MemoryCatalogue(const QList<ActionRecord> &rows)
{
    for (const ActionRecord &row : rows)
        m_bodies.insert(row.id, row.body.value_or(QByteArray()));
}

QByteArray MemoryCatalogue::body(qint32 actionId, Lane)
{
    std::lock_guard lock(m_mutex);
    ++m_reads;
    return m_bodies.value(actionId);
}

void MemoryCatalogue::release()
{
    std::lock_guard lock(m_mutex);
    m_released = true;
}

bool MemoryCatalogue::isReleased() const
{
    std::lock_guard lock(m_mutex);
    return m_released;
}

int MemoryCatalogue::reads() const
{
    std::lock_guard lock(m_mutex);
    return m_reads;
}

ShowCatalogueRows inMemory(const QList<ActionRecord> &rows)
{
    // A version names one row's bytes in one catalogue made here: never the same in two of them, so
    // that nothing prepared for one is taken for another's.
    static std::atomic<quint64> catalogues{0};
    const QByteArray catalogue = "memory-" + QByteArray::number(++catalogues) + ':';
    ShowCatalogueRows result;
    result.source = std::make_shared<MemoryCatalogue>(rows);
    result.rows.reserve(rows.size());
    for (const ActionRecord &row : rows) {
        ShowRow shown;
        shown.action = row;
        shown.action.body.reset();
        const QByteArray bytes = row.body.value_or(QByteArray());
        shown.bodySize = bytes.size();
        if (!bytes.isEmpty())
            shown.bodyVersion = catalogue + QByteArray::number(row.id);
        result.rows.append(shown);
    }
    return result;
}

} // namespace TestSupport
