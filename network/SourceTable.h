#pragma once

#include "network/TokenBucket.h"

#include <QHash>
#include <QHostAddress>

#include <list>
#include <memory>

// What the network input keeps about each source address it takes commands from, for as many
// sources as it was made for: when it is full, the source heard from least recently is forgotten.
// Finding, adding and forgetting cost the same however many sources are kept, so a sender that
// changes its address on every datagram costs no more than one that does not.
class SourceTable final
{
public:
    struct Source
    {
        QHostAddress address; // plain: an IPv4-mapped IPv6 address is kept as IPv4
        TokenBucket commands;
    };

    explicit SourceTable(qsizetype capacity);

    // The source, now the one heard from most recently; null when it is not kept.
    std::shared_ptr<Source> find(const QHostAddress &address);
    // Keeps a source (one kept already is only found), forgetting the least recently heard one when the table is full.
    // Whoever holds a forgotten source (a connection) may go on using it.
    std::shared_ptr<Source> add(const QHostAddress &address, const TokenBucket &commands);
    qsizetype size() const { return m_index.size(); }
    void clear();

private:
    using Order = std::list<std::shared_ptr<Source>>; // most recently heard first
    qsizetype m_capacity;
    Order m_order;
    QHash<QHostAddress, Order::iterator> m_index;
};
