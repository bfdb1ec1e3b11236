/*
 * Owns the accepted connections, one Session per socket. add() first makes room, then builds the
 * session with its reply function and reads what already arrived. read() takes bounded chunks per
 * turn, feeds the framer and hands each packet to the offer callback with the connection's limits.
 * close() is the one way out: it takes the session from the map, notes the reason in the throttled
 * log and aborts the socket. The ignored log belongs to the caller, which uses it for datagrams
 * too.
 */
#include "network/TcpSessions.h"

#include <QPointer>
#include <QTcpSocket>

#include <algorithm>

namespace {
// What a connection's socket buffers, and what is read from it at a time.
constexpr qsizetype kConnectionBuffer = 16 * 1024;
constexpr qsizetype kReadChunk = 1024;
} // namespace

struct TcpSessions::Session
{
    QString source;
    QHostAddress address; // the peer's, plain
    // The peer's limits, held for the connection's life even when the table forgets the address.
    std::shared_ptr<SourceTable::Source> limits;
    std::function<void(const QString &answer)> reply;
    NetworkPackets::Stream packets;
    qint64 lastData = 0;
    // Higher is newer; it breaks ties when choosing which connection to close.
    quint64 made = 0; // the how-manieth connection it is, to tell the newest
    // Set while a queued read waits, so a busy connection has at most one queued.
    bool readScheduled = false;
};

TcpSessions::TcpSessions(NetworkClock::Clock clock, LogThrottle &ignoredLog, QObject *parent)
    : QObject(parent),
      m_clock(std::move(clock)),
      m_ignoredLog(ignoredLog),
      m_closedLog(LogThrottle::Level::Warning, [](qint64 count) {
          return QStringLiteral("%1 more connections were closed within a minute: to make room for new ones, "
                                "idle, sending without end or not reading their answers")
              .arg(count);
      })
{
}

TcpSessions::~TcpSessions()
{
    closeAll();
}

void TcpSessions::add(QTcpSocket *socket, const QHostAddress &plain, std::shared_ptr<SourceTable::Source> limits)
{
    // Room is made before the new socket is in the map, so the counts cover only the connections
    // already held.
    makeRoomFor(plain);
    auto session = std::make_shared<Session>();
    session->address = plain;
    session->limits = std::move(limits);
    session->source = NetworkAddress::sourceText(QStringLiteral("tcp"), plain, socket->peerPort());
    session->lastData = m_clock();
    session->made = ++m_made;
    // Called now or from a later dispatch: the QPointer and the state check make it do nothing
    // once the socket is gone or aborted.
    session->reply = [this, replySocket = QPointer<QTcpSocket>(socket), source = session->source](const QString &answer) {
        if (!replySocket || replySocket->state() != QAbstractSocket::ConnectedState)
            return;
        // An answer that would queue behind more than kMaxUnsentBytes unsent closes the connection
        // instead of growing its buffer.
        if (replySocket->bytesToWrite() > kMaxUnsentBytes) {
            close(replySocket, QStringLiteral("%1 closed: it does not read its answers").arg(source));
            return;
        }
        replySocket->write(answer.toUtf8() + '\n');
    };
    // Reparented from the server, so the connection outlives the server when the listeners close.
    socket->setParent(this);
    socket->setReadBufferSize(kConnectionBuffer);
    m_sessions.insert(socket, session);
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read(socket); });
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] { close(socket, {}); });
    // Bytes that came before readyRead was connected would otherwise wait for the next ones.
    read(socket); // what came with the connection
}

void TcpSessions::makeRoomFor(const QHostAddress &address)
{
    struct Held
    {
        int count = 0;
        quint64 newest = 0; // the latest connection's number
    };
    QHash<QHostAddress, Held> held;
    for (const std::shared_ptr<Session> &session : std::as_const(m_sessions)) {
        Held &source = held[session->address];
        ++source.count;
        source.newest = std::max(source.newest, session->made);
    }
    const int own = held.value(address).count;
    QHostAddress victim;
    // A source at its own limit loses one of its own connections; otherwise, with every slot
    // taken, the source holding the most does. With A holding 3 (newest #5) and B holding 3
    // (newest #9), B loses one.
    if (own >= kMaxConnectionsPerSource) {
        victim = address;
    } else if (m_sessions.size() >= kMaxConnections) {
        // The source that holds the most goes first; of several, the one that came last, so that a
        // desk connected for long is the last to lose its connection to a crowd of newcomers.
        const auto most = std::max_element(held.cbegin(), held.cend(), [](const Held &a, const Held &b) {
            return a.count != b.count ? a.count < b.count : a.newest < b.newest;
        });
        victim = most.key();
    } else {
        return;
    }
    QTcpSocket *idlest = nullptr;
    const Session *idlestSession = nullptr;
    for (auto it = m_sessions.cbegin(); it != m_sessions.cend(); ++it) {
        const Session &session = **it;
        if (session.address != victim)
            continue;
        // The least recently heard connection goes; of equal ones, the older, with the lower made.
        if (!idlestSession || session.lastData < idlestSession->lastData
            || (session.lastData == idlestSession->lastData && session.made < idlestSession->made)) {
            idlest = it.key();
            idlestSession = &session;
        }
    }
    if (!idlest)
        return;
    const QString why =
        own >= kMaxConnectionsPerSource
            ? QStringLiteral("%1 closed, idle the longest of its source's: one source may hold %2 connections")
                  .arg(idlestSession->source)
                  .arg(kMaxConnectionsPerSource)
            : QStringLiteral("%1 closed, idle the longest of the source that holds the most: %2 connections are open")
                  .arg(idlestSession->source)
                  .arg(kMaxConnections);
    close(idlest, why);
}

void TcpSessions::read(QTcpSocket *socket)
{
    const auto found = m_sessions.constFind(socket);
    if (found == m_sessions.cend())
        return;
    // The copy keeps the session alive for the rest of the call, even when close() takes it from
    // the map mid-loop.
    const std::shared_ptr<Session> session = *found;
    // Cleared first, so this call may queue the next read itself.
    session->readScheduled = false;
    qsizetype readNow = 0;
    int packetsNow = 0;
    while (socket->bytesAvailable() > 0) {
        if (readNow >= kConnectionBytesPerTurn || packetsNow >= kConnectionPacketsPerTurn) {
            // The rest in a later turn: a busy connection cannot hold up the other sockets.
            if (!session->readScheduled) {
                session->readScheduled = true;
                QMetaObject::invokeMethod(
                    this,
                    [this, later = QPointer<QTcpSocket>(socket)] {
                        if (later)
                            read(later);
                    },
                    Qt::QueuedConnection);
            }
            return;
        }
        const QByteArray chunk = socket->read(kReadChunk);
        if (chunk.isEmpty())
            break;
        readNow += chunk.size();
        // Idleness counts from the last chunk read, not from the last complete packet.
        session->lastData = m_clock();
        const QList<NetworkPackets::Decoded> items = session->packets.feed(chunk);
        // Checked after every chunk, so a sender that never ends a packet is closed as soon as the
        // framer holds more than kMaxUnframedBytes.
        if (session->packets.unframed() > kMaxUnframedBytes) {
            close(socket, QStringLiteral("%1 closed: more than %2 bytes without a complete packet")
                              .arg(session->source)
                              .arg(kMaxUnframedBytes));
            return;
        }
        packetsNow += int(items.size());
        for (const NetworkPackets::Decoded &item : items) {
            if (item.type == NetworkPackets::Decoded::Type::Ignored) {
                // Unanswered, as the framer drops a packet longer than its buffer unanswered.
                m_ignoredLog.note(m_clock(), session->address,
                                  [&] { return QStringLiteral("%1: ignored %2").arg(session->source, item.text); });
            } else if (m_offer) {
                // No transition time comes over TCP.
                m_offer({item.text, session->source, session->reply, std::nullopt}, *session->limits);
            }
            if (!m_sessions.contains(socket))
                return; // closed while answering
        }
    }
}

void TcpSessions::close(QTcpSocket *socket, const QString &why)
{
    // take() removes the session first, so a second close of the same socket returns here.
    const std::shared_ptr<Session> session = m_sessions.take(socket);
    if (!session)
        return;
    // A sender that reconnects and misbehaves again and again is named once a minute.
    if (!why.isEmpty())
        m_closedLog.note(m_clock(), session->address, [&] { return why; });
    // Disconnected before abort(), so any disconnected signal it raises does not come back into
    // close().
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
}

void TcpSessions::closeAll()
{
    // The keys are copied, since close() changes the map.
    const QList<QTcpSocket *> sockets = m_sessions.keys();
    for (QTcpSocket *socket : sockets)
        close(socket, {});
}

void TcpSessions::closeIdle()
{
    const qint64 now = m_clock();
    QList<QTcpSocket *> idle;
    // Collected first and closed after, so the map is not changed while it is walked.
    for (auto it = m_sessions.cbegin(); it != m_sessions.cend(); ++it) {
        if (now - it.value()->lastData >= kIdleTimeoutMs)
            idle << it.key();
    }
    for (QTcpSocket *socket : std::as_const(idle)) {
        close(socket, QStringLiteral("%1 closed: nothing received for %2 minutes")
                          .arg(m_sessions.value(socket)->source)
                          .arg(kIdleTimeoutMs / 60000));
    }
}
