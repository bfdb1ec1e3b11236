/*
 * Keeps sources in a list ordered from most to least recently heard, with a hash from address to
 * list position. find() moves a source to the front, and add() drops the one at the back when the
 * table is full.
 */
#include "network/SourceTable.h"

SourceTable::SourceTable(qsizetype capacity) : m_capacity(std::max<qsizetype>(1, capacity))
{
    m_index.reserve(m_capacity);
}

std::shared_ptr<SourceTable::Source> SourceTable::find(const QHostAddress &address)
{
    const auto found = m_index.constFind(address);
    if (found == m_index.cend())
        return nullptr;
    // splice moves the node without invalidating iterators, so m_index stays right.
    m_order.splice(m_order.begin(), m_order, *found);
    return m_order.front();
}

std::shared_ptr<SourceTable::Source> SourceTable::add(const QHostAddress &address, const TokenBucket &commands)
{
    if (std::shared_ptr<Source> kept = find(address))
        return kept;
    if (m_index.size() >= m_capacity) {
        m_index.remove(m_order.back()->address);
        m_order.pop_back();
    }
    m_order.push_front(std::make_shared<Source>(Source{address, commands}));
    m_index.insert(address, m_order.begin());
    return m_order.front();
}

void SourceTable::clear()
{
    m_index.clear();
    m_order.clear();
}
