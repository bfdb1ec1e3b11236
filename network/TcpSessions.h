#pragma once

#include "network/LogThrottle.h"
#include "network/NetworkAddress.h"
#include "network/NetworkCommand.h"
#include "network/SourceTable.h"
#include "protocol/NetworkPackets.h"

#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QTcpSocket;

// The TCP connections commands come on: each read a bounded amount a turn of the event loop, its
// bytes cut into packets as the line cuts them, each command answered with a line. A connection is
// closed when it sends without end, does not read its answers, stays idle too long, or when its
// source (or all sources) would hold more than their share; each such closing is logged a few
// lines a minute.
class TcpSessions final : public QObject
{
    Q_OBJECT

public:
    // A connection that sends this much without completing a packet is closed.
    static constexpr qsizetype kMaxUnframedBytes = 64 * 1024;
    // Answers waiting to be sent on a connection whose peer does not read: beyond this it is closed.
    static constexpr qint64 kMaxUnsentBytes = 256 * 1024;
    static constexpr int kMaxConnections = 64;
    // Connections from one source address: a new one beyond this closes that source's idlest.
    static constexpr int kMaxConnectionsPerSource = 8;
    static constexpr qint64 kIdleTimeoutMs = 10 * 60 * 1000;
    // Work done for one connection in one turn of the event loop before the rest waits for the next
    // turn: bytes read, and the packets they hold (reading stops once either is reached).
    static constexpr qsizetype kConnectionBytesPerTurn = 16 * 1024;
    static constexpr int kConnectionPacketsPerTurn = 256;

    // A command from a connection, with the limits of its source.
    using Offer = std::function<void(const NetworkCommand &command, SourceTable::Source &limits)>;

    // Ignored packets are noted in `ignoredLog`, shared with the datagrams.
    TcpSessions(NetworkClock::Clock clock, LogThrottle &ignoredLog, QObject *parent = nullptr);
    ~TcpSessions() override;
    Q_DISABLE_COPY_MOVE(TcpSessions)

    void setClock(NetworkClock::Clock clock) { m_clock = std::move(clock); }
    void setOffer(Offer offer) { m_offer = std::move(offer); }

    // Takes a connection from `plain`, whose source may send with `limits`, after making room for
    // it, and reads what came with it.
    void add(QTcpSocket *socket, const QHostAddress &plain, std::shared_ptr<SourceTable::Source> limits);
    // Closes every connection without a word.
    void closeAll();
    // Closes the connections that sent nothing for kIdleTimeoutMs.
    void closeIdle();
    int count() const { return int(m_sessions.size()); }

    void flushLog(qint64 now) { m_closedLog.flush(now); }
    void resetLog() { m_closedLog.reset(); }

private:
    struct Session;

    // Closes a connection to make room for one more from `address`, when one source or all would
    // hold too many.
    void makeRoomFor(const QHostAddress &address);
    void read(QTcpSocket *socket);
    void close(QTcpSocket *socket, const QString &why);

    NetworkClock::Clock m_clock;
    LogThrottle &m_ignoredLog;
    Offer m_offer;
    QHash<QTcpSocket *, std::shared_ptr<Session>> m_sessions;
    quint64 m_made = 0;
    LogThrottle m_closedLog;
};
