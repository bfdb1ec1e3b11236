#include "network/NetworkInput.h"

#include "core/Logging.h"

#include <QNetworkDatagram>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>

#include <algorithm>
#include <chrono>
#include <exception>

namespace {
// What a connection's socket buffers, and what is read from it at a time.
constexpr qsizetype kConnectionBuffer = 16 * 1024;
constexpr qsizetype kReadChunk = 1024;

QString transportName(NetworkInput::DatagramKind kind)
{
    return kind == NetworkInput::DatagramKind::Osc ? QStringLiteral("osc") : QStringLiteral("udp");
}
} // namespace

struct NetworkInput::Connection
{
    QString source;
    QHostAddress address; // the peer's, plain
    // The peer's limits, held for the connection's life even when the table forgets the address.
    std::shared_ptr<SourceTable::Source> limits;
    std::function<void(const QString &answer)> reply;
    NetworkPackets::Stream packets;
    qint64 lastData = 0;
    quint64 made = 0;       // the how-manieth connection it is, to tell the newest
    bool readScheduled = false;
};

NetworkInput::NetworkInput(QObject *parent)
    : QObject(parent),
      m_clock([] {
          using namespace std::chrono;
          return qint64(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
      }),
      m_firstContactLog(
          LogThrottle::Level::Info,
          [](qint64 count) {
              return QStringLiteral("%1 more sources came in touch for the first time within a minute").arg(count);
          }),
      m_refusedLog(LogThrottle::Level::Warning,
                   [](qint64 count) {
                       return QStringLiteral("%1 more datagrams and connections were refused within a minute: their "
                                             "addresses are not in the allow list")
                           .arg(count);
                   }),
      m_newSourceLog(LogThrottle::Level::Warning,
                     [](qint64 count) {
                         return QStringLiteral("%1 more datagrams and connections from new source addresses were "
                                               "dropped within a minute: more than %2 new sources a second")
                             .arg(count)
                             .arg(kNewSourcesPerSecond);
                     }),
      m_limitedLog(LogThrottle::Level::Warning,
                   [](qint64 count) {
                       return QStringLiteral("%1 more commands were dropped within a minute: beyond the rate of their "
                                             "source or of all sources together, or too many waited")
                           .arg(count);
                   }),
      m_ignoredLog(LogThrottle::Level::Warning,
                   [](qint64 count) {
                       return QStringLiteral("%1 more datagrams or packets were ignored within a minute").arg(count);
                   }),
      m_closedLog(LogThrottle::Level::Warning, [](qint64 count) {
          return QStringLiteral("%1 more connections were closed within a minute: to make room for new ones, "
                                "idle, sending without end or not reading their answers")
              .arg(count);
      })
{
    m_idleCheck.setInterval(kIdleCheckMs);
    connect(&m_idleCheck, &QTimer::timeout, this, &NetworkInput::housekeeping);
    m_retry.setInterval(kDefaultRetryInterval);
    connect(&m_retry, &QTimer::timeout, this, &NetworkInput::openMissing);
}

NetworkInput::~NetworkInput()
{
    // Its owner may be half destroyed already: it hears nothing more.
    blockSignals(true);
    stop();
}

void NetworkInput::setCommandHandler(CommandHandler handler)
{
    m_handler = std::move(handler);
}

void NetworkInput::setClock(Clock clock)
{
    m_clock = std::move(clock);
}

void NetworkInput::setRetryInterval(std::chrono::milliseconds interval)
{
    m_retry.setInterval(interval);
}

quint16 NetworkInput::udpPort() const
{
    return m_udp ? m_udp->localPort() : 0;
}

quint16 NetworkInput::tcpPort() const
{
    return m_tcp ? m_tcp->serverPort() : 0;
}

quint16 NetworkInput::oscPort() const
{
    return m_osc ? m_osc->localPort() : 0;
}

int NetworkInput::connectionCount() const
{
    return int(m_connections.size());
}

bool NetworkInput::isListening() const
{
    return m_udp || m_osc || m_tcp;
}

QStringList NetworkInput::problems() const
{
    return m_settingsProblems + m_unopened.values();
}

QStringList NetworkInput::start(const NetworkSettings &settings)
{
    stop();
    m_settingsProblems.clear();
    m_allow.clear();
    for (const QString &entry : settings.allow) {
        if (const auto network = NetworkAddress::parseAllowEntry(entry))
            m_allow << *network;
        else
            m_settingsProblems
                << QStringLiteral("the allow entry %1 is neither an address nor a network; it is left out").arg(entry);
    }
    m_maxPerSecond = std::max(1, settings.maxPerSecond);
    const qint64 now = m_clock();
    m_newSources = TokenBucket(kNewSourcesPerSecond, kNewSourcesAtOnce, now);
    const double all = double(m_maxPerSecond) * kAllSourcesFactor;
    m_allSources = TokenBucket(all, all, now);

    const std::pair<Transport, QString> asked[] = {
        {Transport::Udp, settings.udp}, {Transport::Osc, settings.osc}, {Transport::Tcp, settings.tcp}};
    for (const auto &[transport, text] : asked) {
        if (text.isEmpty())
            continue;
        QString why;
        if (const auto listen = NetworkAddress::parseListen(text, &why, true))
            m_wanted.insert(transport, *listen);
        else
            m_settingsProblems
                << QStringLiteral("%1 %2 cannot be opened: %3").arg(transportLabel(transport), text, why);
    }
    if (!m_wanted.isEmpty() && m_allow.isEmpty())
        m_settingsProblems << QStringLiteral("no source address is allowed: every command over the network is refused");
    for (const QString &problem : std::as_const(m_settingsProblems))
        qCWarning(lcNetwork).noquote() << problem;
    openMissing();
    if (!m_wanted.isEmpty())
        m_idleCheck.start();
    if (!m_settingsProblems.isEmpty() && m_unopened.isEmpty())
        Q_EMIT problemsChanged(problems()); // openMissing told only what it changed
    return problems();
}

void NetworkInput::openMissing()
{
    bool changed = false;
    for (auto wanted = m_wanted.cbegin(); wanted != m_wanted.cend(); ++wanted) {
        const Transport transport = wanted.key();
        if ((transport == Transport::Udp && m_udp) || (transport == Transport::Osc && m_osc)
            || (transport == Transport::Tcp && m_tcp))
            continue;
        const QString why = openListener(transport, wanted.value());
        if (why.isEmpty()) {
            changed = m_unopened.remove(transport) > 0 || changed;
            continue;
        }
        const QString problem = QStringLiteral("%1 %2 cannot be opened: %3; it is tried again every %4 s")
                                    .arg(transportLabel(transport), wanted.value().text(), why)
                                    .arg(double(m_retry.interval()) / 1000.0);
        if (m_unopened.value(transport) != problem) {
            m_unopened.insert(transport, problem);
            qCWarning(lcNetwork).noquote() << problem;
            changed = true;
        }
    }
    if (m_unopened.isEmpty())
        m_retry.stop();
    else if (!m_retry.isActive())
        m_retry.start();
    if (changed)
        Q_EMIT problemsChanged(problems());
}

QString NetworkInput::openListener(Transport transport, const NetworkAddress::Listen &listen)
{
    quint16 port = 0;
    if (transport == Transport::Tcp) {
        auto *tcp = new QTcpServer(this);
        if (!tcp->listen(listen.address, listen.port)) {
            const QString why = tcp->errorString();
            delete tcp;
            return why;
        }
        m_tcp = tcp;
        connect(tcp, &QTcpServer::newConnection, this, &NetworkInput::acceptConnections);
        port = tcp->serverPort();
    } else {
        const DatagramKind kind = transport == Transport::Osc ? DatagramKind::Osc : DatagramKind::Plain;
        auto *udp = new QUdpSocket(this);
        // Not shared: a second program on the same port would take some of the datagrams.
        if (!udp->bind(listen.address, listen.port, QAbstractSocket::DontShareAddress)) {
            const QString why = udp->errorString();
            delete udp;
            return why;
        }
        (kind == DatagramKind::Osc ? m_osc : m_udp) = udp;
        connect(udp, &QUdpSocket::readyRead, this, [this, udp, kind] { readDatagrams(udp, kind); });
        port = udp->localPort();
    }
    qCInfo(lcNetwork).noquote() << "listening for" << transportLabel(transport) << "commands on"
                                << NetworkAddress::Listen{listen.address, port}.text();
    return {};
}

void NetworkInput::stop()
{
    for (QUdpSocket **udp : {&m_udp, &m_osc}) {
        if (*udp) {
            (*udp)->disconnect(this);
            (*udp)->close();
            (*udp)->deleteLater();
            *udp = nullptr;
        }
    }
    if (m_tcp) {
        m_tcp->disconnect(this);
        m_tcp->close();
        m_tcp->deleteLater();
        m_tcp = nullptr;
    }
    const QList<QTcpSocket *> sockets = m_connections.keys();
    for (QTcpSocket *socket : sockets)
        closeConnection(socket, {});
    m_idleCheck.stop();
    m_retry.stop();
    m_queue.clear();
    m_sources.clear();
    const qint64 now = m_clock();
    for (LogThrottle *log :
         {&m_firstContactLog, &m_refusedLog, &m_newSourceLog, &m_limitedLog, &m_ignoredLog, &m_closedLog}) {
        log->flush(now);
        log->reset();
    }
    m_wanted.clear();
    const bool hadProblems = !problems().isEmpty();
    m_unopened.clear();
    m_settingsProblems.clear();
    if (hadProblems)
        Q_EMIT problemsChanged({});
}

QString NetworkInput::transportLabel(Transport transport)
{
    switch (transport) {
    case Transport::Udp:
        return QStringLiteral("UDP");
    case Transport::Osc:
        return QStringLiteral("OSC");
    case Transport::Tcp:
        return QStringLiteral("TCP");
    }
    return {};
}

QString NetworkInput::sourceText(const QString &transport, const QHostAddress &plain, quint16 port)
{
    return transport + u' ' + NetworkAddress::Listen{plain, port}.text();
}

std::shared_ptr<SourceTable::Source> NetworkInput::admit(const QHostAddress &address, const QString &transport)
{
    const qint64 now = m_clock();
    if (!NetworkAddress::allows(m_allow, address)) {
        m_refusedLog.note(now, address, [&] {
            return QStringLiteral("%1 from %2 refused: the address is not in the allow list")
                .arg(transport, address.toString());
        });
        return nullptr;
    }
    if (std::shared_ptr<SourceTable::Source> known = m_sources.find(address))
        return known;
    if (!m_newSources.take(now)) {
        m_newSourceLog.note(now, {}, [&] {
            return QStringLiteral("%1 from %2 dropped: more than %3 new source addresses a second")
                .arg(transport, address.toString())
                .arg(kNewSourcesPerSecond);
        });
        return nullptr;
    }
    m_firstContactLog.note(now, address, [&] {
        return QStringLiteral("first contact from %1 over %2").arg(address.toString(), transport);
    });
    return m_sources.add(address, TokenBucket(m_maxPerSecond, m_maxPerSecond, now));
}

void NetworkInput::readDatagrams(QUdpSocket *socket, DatagramKind kind)
{
    const QString transport = transportName(kind);
    // The rest waits for the next turn: the socket is still readable then, and says so again.
    for (int read = 0; read < kDatagramsPerTurn && socket->hasPendingDatagrams(); ++read) {
        const qint64 size = socket->pendingDatagramSize();
        const bool tooLarge = size > kMaxDatagramBytes;
        const QNetworkDatagram datagram = socket->receiveDatagram(tooLarge ? 0 : std::max<qint64>(size, 0));
        if (!datagram.isValid())
            break;
        const QHostAddress plain = NetworkAddress::plain(datagram.senderAddress());
        const std::shared_ptr<SourceTable::Source> sender = admit(plain, transport);
        if (!sender)
            continue;
        const quint16 port = quint16(datagram.senderPort());
        if (tooLarge) {
            m_ignoredLog.note(m_clock(), plain, [&] {
                return QStringLiteral("%1: a datagram larger than %2 bytes dropped")
                    .arg(sourceText(transport, plain, port))
                    .arg(kMaxDatagramBytes);
            });
            continue;
        }
        const QList<Decoded> items = NetworkPackets::decodeDatagram(datagram.data(), kind);
        if (items.isEmpty())
            continue;
        const QString source = sourceText(transport, plain, port);
        // OSC senders hear the answer to each command; plain datagrams get none.
        std::function<void(const QString &)> reply;
        if (kind == DatagramKind::Osc) {
            reply = [replySocket = QPointer<QUdpSocket>(socket), from = datagram.senderAddress(),
                     port](const QString &answer) {
                if (replySocket && replySocket->state() == QAbstractSocket::BoundState)
                    replySocket->writeDatagram(NetworkPackets::oscReply(answer), from, port);
            };
        }
        for (const Decoded &item : items) {
            if (item.type == Decoded::Type::Ignored) {
                m_ignoredLog.note(m_clock(), plain,
                                  [&] { return QStringLiteral("%1: ignored %2").arg(source, item.text); });
                continue;
            }
            offer({item.type, {item.text, source, item.type == Decoded::Type::Command ? reply : nullptr}}, *sender);
        }
    }
}

void NetworkInput::acceptConnections()
{
    // As many as wait: the server keeps at most maxPendingConnections() of them.
    while (m_tcp && m_tcp->hasPendingConnections()) {
        QTcpSocket *socket = m_tcp->nextPendingConnection();
        if (!socket)
            break;
        const QHostAddress plain = NetworkAddress::plain(socket->peerAddress());
        std::shared_ptr<SourceTable::Source> limits = admit(plain, QStringLiteral("tcp"));
        if (!limits) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        makeRoomFor(plain);
        auto connection = std::make_shared<Connection>();
        connection->address = plain;
        connection->limits = std::move(limits);
        connection->source = sourceText(QStringLiteral("tcp"), plain, socket->peerPort());
        connection->lastData = m_clock();
        connection->made = ++m_connectionsMade;
        connection->reply = [this, replySocket = QPointer<QTcpSocket>(socket),
                             source = connection->source](const QString &answer) {
            if (!replySocket || replySocket->state() != QAbstractSocket::ConnectedState)
                return;
            if (replySocket->bytesToWrite() > kMaxUnsentBytes) {
                closeConnection(replySocket, QStringLiteral("%1 closed: it does not read its answers").arg(source));
                return;
            }
            replySocket->write(answer.toUtf8() + '\n');
        };
        socket->setParent(this);
        socket->setReadBufferSize(kConnectionBuffer);
        m_connections.insert(socket, connection);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readConnection(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] { closeConnection(socket, {}); });
        readConnection(socket); // what came with the connection
    }
}

void NetworkInput::makeRoomFor(const QHostAddress &address)
{
    struct Held
    {
        int count = 0;
        quint64 newest = 0; // the latest connection's number
    };
    QHash<QHostAddress, Held> held;
    for (const std::shared_ptr<Connection> &connection : std::as_const(m_connections)) {
        Held &source = held[connection->address];
        ++source.count;
        source.newest = std::max(source.newest, connection->made);
    }
    const int own = held.value(address).count;
    QHostAddress victim;
    if (own >= kMaxConnectionsPerSource) {
        victim = address;
    } else if (m_connections.size() >= kMaxConnections) {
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
    const Connection *idlestConnection = nullptr;
    for (auto it = m_connections.cbegin(); it != m_connections.cend(); ++it) {
        const Connection &connection = **it;
        if (connection.address != victim)
            continue;
        if (!idlestConnection || connection.lastData < idlestConnection->lastData
            || (connection.lastData == idlestConnection->lastData && connection.made < idlestConnection->made)) {
            idlest = it.key();
            idlestConnection = &connection;
        }
    }
    if (!idlest)
        return;
    const QString why =
        own >= kMaxConnectionsPerSource
            ? QStringLiteral("%1 closed, idle the longest of its source's: one source may hold %2 connections")
                  .arg(idlestConnection->source)
                  .arg(kMaxConnectionsPerSource)
            : QStringLiteral("%1 closed, idle the longest of the source that holds the most: %2 connections are open")
                  .arg(idlestConnection->source)
                  .arg(kMaxConnections);
    closeConnection(idlest, why);
}

void NetworkInput::readConnection(QTcpSocket *socket)
{
    const auto found = m_connections.constFind(socket);
    if (found == m_connections.cend())
        return;
    const std::shared_ptr<Connection> connection = *found;
    connection->readScheduled = false;
    qsizetype readNow = 0;
    int packetsNow = 0;
    while (socket->bytesAvailable() > 0) {
        if (readNow >= kConnectionBytesPerTurn || packetsNow >= kConnectionPacketsPerTurn) {
            // The rest in a later turn: a busy connection cannot hold up the other sockets.
            if (!connection->readScheduled) {
                connection->readScheduled = true;
                QMetaObject::invokeMethod(
                    this,
                    [this, later = QPointer<QTcpSocket>(socket)] {
                        if (later)
                            readConnection(later);
                    },
                    Qt::QueuedConnection);
            }
            return;
        }
        const QByteArray chunk = socket->read(kReadChunk);
        if (chunk.isEmpty())
            break;
        readNow += chunk.size();
        connection->lastData = m_clock();
        const QList<Decoded> items = connection->packets.feed(chunk);
        if (connection->packets.unframed() > kMaxUnframedBytes) {
            closeConnection(socket, QStringLiteral("%1 closed: more than %2 bytes without a complete packet")
                                        .arg(connection->source)
                                        .arg(kMaxUnframedBytes));
            return;
        }
        packetsNow += int(items.size());
        for (const Decoded &item : items) {
            if (item.type == Decoded::Type::Ignored) {
                // Unanswered, as the framer drops a packet longer than its buffer unanswered.
                m_ignoredLog.note(m_clock(), connection->address,
                                  [&] { return QStringLiteral("%1: ignored %2").arg(connection->source, item.text); });
            } else {
                offer({Decoded::Type::Command, {item.text, connection->source, connection->reply}},
                      *connection->limits);
            }
            if (!m_connections.contains(socket))
                return; // closed while answering
        }
    }
}

void NetworkInput::closeConnection(QTcpSocket *socket, const QString &why)
{
    const std::shared_ptr<Connection> connection = m_connections.take(socket);
    if (!connection)
        return;
    // A sender that reconnects and misbehaves again and again is named once a minute.
    if (!why.isEmpty())
        m_closedLog.note(m_clock(), connection->address, [&] { return why; });
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
}

void NetworkInput::closeIdleConnections()
{
    const qint64 now = m_clock();
    QList<QTcpSocket *> idle;
    for (auto it = m_connections.cbegin(); it != m_connections.cend(); ++it) {
        if (now - it.value()->lastData >= kIdleTimeoutMs)
            idle << it.key();
    }
    for (QTcpSocket *socket : std::as_const(idle)) {
        closeConnection(socket, QStringLiteral("%1 closed: nothing received for %2 minutes")
                                    .arg(m_connections.value(socket)->source)
                                    .arg(kIdleTimeoutMs / 60000));
    }
}

void NetworkInput::housekeeping()
{
    closeIdleConnections();
    const qint64 now = m_clock();
    for (LogThrottle *log :
         {&m_firstContactLog, &m_refusedLog, &m_newSourceLog, &m_limitedLog, &m_ignoredLog, &m_closedLog})
        log->flush(now);
}

void NetworkInput::offer(Pending pending, SourceTable::Source &source)
{
    const qint64 now = m_clock();
    bool taken = source.commands.take(now);
    if (!taken) {
        m_limitedLog.note(now, source.address, [&] {
            return QStringLiteral("commands from %1 beyond %2 a second are dropped")
                .arg(source.address.toString())
                .arg(m_maxPerSecond);
        });
    } else if (!m_allSources.take(now)) {
        taken = false;
        m_limitedLog.note(now, {}, [&] {
            return QStringLiteral("commands from all sources together beyond %1 a second are dropped")
                .arg(m_maxPerSecond * kAllSourcesFactor);
        });
    } else if (m_queue.size() >= kMaxQueued) {
        taken = false;
        m_limitedLog.note(now, QHostAddress(QHostAddress::Any), [] {
            return QStringLiteral("%1 commands wait for the handler: newer ones are dropped").arg(kMaxQueued);
        });
    }
    if (!taken) {
        if (pending.command.reply)
            pending.command.reply(kLimitedAnswer);
        return;
    }
    m_queue.enqueue(std::move(pending));
    scheduleDispatch();
}

void NetworkInput::scheduleDispatch()
{
    if (m_queue.isEmpty() || m_dispatchScheduled)
        return;
    m_dispatchScheduled = true;
    QMetaObject::invokeMethod(this, &NetworkInput::dispatch, Qt::QueuedConnection);
}

void NetworkInput::dispatch()
{
    m_dispatchScheduled = false;
    if (m_dispatching || m_queue.isEmpty())
        return;
    const Pending pending = m_queue.dequeue();
    struct Running
    {
        NetworkInput &input;
        ~Running()
        {
            input.m_dispatching = false;
            // One command per pass of the event loop: sockets and timers run in between.
            input.scheduleDispatch();
        }
    };
    m_dispatching = true;
    const Running running{*this};
    try {
        switch (pending.type) {
        case Decoded::Type::Command:
            if (m_handler)
                m_handler(pending.command);
            break;
        case Decoded::Type::Hide:
            Q_EMIT hideRequested();
            break;
        case Decoded::Type::Show:
            Q_EMIT showRequested();
            break;
        case Decoded::Type::Ignored:
            break;
        }
    } catch (const std::exception &error) {
        qCCritical(lcNetwork).noquote()
            << "the command from" << pending.command.source << "failed:" << QString::fromLocal8Bit(error.what());
    }
}
