#include "network/NetworkInput.h"

#include "core/Logging.h"
#include "network/Osc.h"
#include "serial/ComDataPacket.h"

#include <QNetworkDatagram>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>

#include <algorithm>
#include <chrono>
#include <exception>

namespace {
// Sources and kinds of trouble remembered for the logs and the rate limit; when this many are
// remembered, the stale ones go, and a flood of new addresses cannot grow memory.
constexpr qsizetype kMaxRemembered = 4096;
constexpr qsizetype kReadChunk = 16 * 1024;

// At most the first 64 characters, control characters escaped: what a sender wrote may appear in
// a log line.
QString shown(QByteArrayView bytes)
{
    QString text;
    for (const char c : bytes.first(std::min<qsizetype>(bytes.size(), 64))) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7F)
            text += QStringLiteral("\\x%1").arg(byte, 2, 16, QLatin1Char('0'));
        else
            text += QLatin1Char(c);
    }
    if (bytes.size() > 64)
        text += QStringLiteral("...");
    return text;
}

QString transportName(NetworkInput::DatagramKind kind)
{
    return kind == NetworkInput::DatagramKind::Osc ? QStringLiteral("osc") : QStringLiteral("udp");
}

NetworkInput::Decoded ignored(const QString &why)
{
    return {NetworkInput::Decoded::Type::Ignored, why};
}

QList<NetworkInput::Decoded> decodeOsc(QByteArrayView datagram)
{
    static constexpr QByteArrayView bundle("#bundle", 8); // with its closing NUL
    if (datagram.startsWith(bundle))
        return {ignored(QStringLiteral("an OSC bundle; send each message on its own"))};
    int result = 0;
    const std::optional<Osc::Message> message = Osc::decode(datagram, &result);
    if (!message)
        return {ignored(QStringLiteral("not an OSC message (liblo error %1)").arg(result))};
    const QByteArray &path = message->path;
    if (path == Osc::kCommandPath) {
        if (!message->string)
            return {ignored(QStringLiteral("%1 needs one string argument, not \"%2\"")
                                .arg(QLatin1String(path), shown(message->typeTags)))};
        // One character per byte, as from the serial line: a code arrives the same either way.
        return {{NetworkInput::Decoded::Type::Command, ComDataPacket::trimmed(QString::fromLatin1(*message->string))}};
    }
    if (path == Osc::kHidePath || path == Osc::kShowPath) {
        if (message->argumentCount != 0)
            return {ignored(QStringLiteral("%1 takes no arguments").arg(QLatin1String(path)))};
        return {{path == Osc::kHidePath ? NetworkInput::Decoded::Type::Hide : NetworkInput::Decoded::Type::Show, {}}};
    }
    return {ignored(QStringLiteral("unknown OSC address %1").arg(shown(path)))};
}
} // namespace

struct NetworkInput::Connection
{
    QString source;
    QString sender; // the peer's address, plain, as text
    std::function<void(const QString &answer)> reply;
    ComDataPacket framer;
    QStringList arrived; // codes the framer cut out of the current read
    qint64 lastData = 0;
    qsizetype unframed = 0; // bytes since the last complete packet
};

NetworkInput::NetworkInput(QObject *parent)
    : QObject(parent),
      m_clock([] {
          using namespace std::chrono;
          return qint64(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
      })
{
    m_idleCheck.setInterval(kIdleCheckMs);
    connect(&m_idleCheck, &QTimer::timeout, this, &NetworkInput::closeIdleConnections);
}

NetworkInput::~NetworkInput()
{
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

QStringList NetworkInput::start(const NetworkSettings &settings)
{
    stop();
    QStringList problems;
    m_allow.clear();
    for (const QString &entry : settings.allow) {
        if (const auto network = NetworkSettings::parseAllowEntry(entry))
            m_allow << *network;
        else
            problems
                << QStringLiteral("the allow entry %1 is neither an address nor a network; it is left out").arg(entry);
    }
    m_maxPerSecond = std::max(1, settings.maxPerSecond);

    problems << openUdp(DatagramKind::Plain, settings.udp);
    problems << openUdp(DatagramKind::Osc, settings.osc);
    problems << openTcp(settings.tcp);
    problems.removeAll(QString());
    if (isListening() && m_allow.isEmpty())
        problems << QStringLiteral("no source address is allowed: every command over the network is refused");
    for (const QString &problem : std::as_const(problems))
        qCWarning(lcNetwork).noquote() << problem;
    return problems;
}

QString NetworkInput::openListener(
    const QString &name, const QString &text,
    const std::function<std::optional<quint16>(const NetworkSettings::ListenAddress &, QString &why)> &open)
{
    if (text.isEmpty())
        return {};
    QString why;
    const auto listen = NetworkSettings::parseListen(text, &why, true);
    const std::optional<quint16> port = listen ? open(*listen, why) : std::nullopt;
    if (!port)
        return QStringLiteral("%1 %2 cannot be opened: %3").arg(name, text, why);
    qCInfo(lcNetwork).noquote()
        << "listening for" << name << "commands on" << NetworkSettings::ListenAddress{listen->address, *port}.text();
    return {};
}

QString NetworkInput::openUdp(DatagramKind kind, const QString &text)
{
    QUdpSocket *&socket = kind == DatagramKind::Osc ? m_osc : m_udp;
    return openListener(transportName(kind).toUpper(), text,
                        [&](const NetworkSettings::ListenAddress &listen, QString &why) -> std::optional<quint16> {
                            auto *udp = new QUdpSocket(this);
                            // Not shared: a second program on the same port would take some of the datagrams.
                            if (!udp->bind(listen.address, listen.port, QAbstractSocket::DontShareAddress)) {
                                why = udp->errorString();
                                delete udp;
                                return std::nullopt;
                            }
                            socket = udp;
                            connect(udp, &QUdpSocket::readyRead, this, [this, udp, kind] { readDatagrams(udp, kind); });
                            return udp->localPort();
                        });
}

QString NetworkInput::openTcp(const QString &text)
{
    return openListener(QStringLiteral("TCP"), text,
                        [&](const NetworkSettings::ListenAddress &listen, QString &why) -> std::optional<quint16> {
                            auto *tcp = new QTcpServer(this);
                            if (!tcp->listen(listen.address, listen.port)) {
                                why = tcp->errorString();
                                delete tcp;
                                return std::nullopt;
                            }
                            m_tcp = tcp;
                            connect(tcp, &QTcpServer::newConnection, this, &NetworkInput::acceptConnections);
                            m_idleCheck.start();
                            return tcp->serverPort();
                        });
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
    m_queue.clear();
}

QString NetworkInput::sourceText(const QString &transport, const QHostAddress &plain, quint16 port)
{
    return transport + u' ' + NetworkSettings::ListenAddress{plain, port}.text();
}

void NetworkInput::logLimited(const QString &kind, const QString &source, const QString &message)
{
    const qint64 now = m_clock();
    const QString key = kind + u' ' + source;
    const auto last = m_logged.constFind(key);
    if (last != m_logged.cend() && now - *last < kLogIntervalMs)
        return;
    if (last == m_logged.cend() && m_logged.size() >= kMaxRemembered) {
        m_logged.removeIf([now](const auto &entry) { return now - entry.value() >= kLogIntervalMs; });
        if (m_logged.size() >= kMaxRemembered)
            return; // so many sources in trouble within a minute: the log has enough of them
    }
    m_logged.insert(key, now);
    qCWarning(lcNetwork).noquote() << message;
}

bool NetworkInput::admit(const QHostAddress &address, const QString &sender, const QString &transport)
{
    if (!NetworkSettings::allows(m_allow, address)) {
        logLimited(QStringLiteral("refused"), sender,
                   QStringLiteral("%1 from %2 refused: the address is not in the allow list").arg(transport, sender));
        return false;
    }
    if (!m_seen.contains(sender)) {
        if (m_seen.size() >= kMaxRemembered)
            m_seen.clear();
        m_seen.insert(sender);
        qCInfo(lcNetwork).noquote() << "first contact from" << sender << "over" << transport;
    }
    return true;
}

bool NetworkInput::takeToken(const QString &key)
{
    const qint64 now = m_clock();
    auto bucket = m_buckets.find(key);
    if (bucket == m_buckets.end()) {
        if (m_buckets.size() >= kMaxRemembered) {
            // A bucket left alone for a second is full again: the same as a new one.
            m_buckets.removeIf([now](const auto &entry) { return now - entry.value().at >= 1000; });
        }
        bucket = m_buckets.insert(key, {double(m_maxPerSecond), now});
    }
    bucket->tokens = std::min(double(m_maxPerSecond),
                              bucket->tokens + double(std::max<qint64>(0, now - bucket->at)) * m_maxPerSecond / 1000.0);
    bucket->at = now;
    if (bucket->tokens < 1.0) {
        logLimited(QStringLiteral("limited"), key,
                   QStringLiteral("commands from %1 beyond %2 a second are dropped").arg(key).arg(m_maxPerSecond));
        return false;
    }
    bucket->tokens -= 1.0;
    return true;
}

QList<NetworkInput::Decoded> NetworkInput::decodeDatagram(QByteArrayView datagram, DatagramKind kind)
{
    if (kind == DatagramKind::Osc)
        return decodeOsc(datagram);
    // A framer of its own: a packet never continues in the next datagram.
    QList<Decoded> decoded;
    ComDataPacket framer;
    framer.setPacketHandler([&decoded](const QString &packet) {
        decoded.append({Decoded::Type::Command, ComDataPacket::trimmed(packet)});
    });
    framer.feed(datagram);
    return decoded;
}

QByteArray NetworkInput::oscReply(const QString &answer)
{
    return Osc::message(Osc::kReplyPath, answer.toUtf8());
}

void NetworkInput::readDatagrams(QUdpSocket *socket, DatagramKind kind)
{
    const QString transport = transportName(kind);
    while (socket->hasPendingDatagrams()) {
        const bool tooLarge = socket->pendingDatagramSize() > kMaxDatagramBytes;
        const QNetworkDatagram datagram = socket->receiveDatagram(tooLarge ? 0 : kMaxDatagramBytes);
        if (!datagram.isValid())
            break;
        const QHostAddress from = datagram.senderAddress();
        const quint16 port = quint16(datagram.senderPort());
        const QHostAddress plain = NetworkSettings::plain(from);
        const QString sender = plain.toString();
        if (!admit(from, sender, transport))
            continue;
        const QString source = sourceText(transport, plain, port);
        if (tooLarge) {
            logLimited(
                QStringLiteral("large"), source,
                QStringLiteral("%1: a datagram larger than %2 bytes dropped").arg(source).arg(kMaxDatagramBytes));
            continue;
        }
        // OSC senders hear the answer to each command; plain datagrams get none.
        std::function<void(const QString &)> reply;
        if (kind == DatagramKind::Osc) {
            reply = [replySocket = QPointer<QUdpSocket>(socket), from, port](const QString &answer) {
                if (replySocket && replySocket->state() == QAbstractSocket::BoundState)
                    replySocket->writeDatagram(oscReply(answer), from, port);
            };
        }
        for (const Decoded &item : decodeDatagram(datagram.data(), kind)) {
            if (item.type == Decoded::Type::Ignored) {
                logLimited(QStringLiteral("ignored"), source, QStringLiteral("%1: ignored %2").arg(source, item.text));
                continue;
            }
            offer({item.type, {item.text, source, item.type == Decoded::Type::Command ? reply : nullptr}}, sender);
        }
    }
}

void NetworkInput::acceptConnections()
{
    while (m_tcp && m_tcp->hasPendingConnections()) {
        QTcpSocket *socket = m_tcp->nextPendingConnection();
        if (!socket)
            break;
        const QHostAddress plain = NetworkSettings::plain(socket->peerAddress());
        if (!admit(socket->peerAddress(), plain.toString(), QStringLiteral("tcp"))) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        const qint64 now = m_clock();
        if (m_connections.size() >= kMaxConnections) {
            const auto oldest =
                std::min_element(m_connections.cbegin(), m_connections.cend(),
                                 [](const auto &a, const auto &b) { return a->lastData < b->lastData; });
            const QString source = (*oldest)->source;
            closeConnection(oldest.key(), QStringLiteral("%1 closed, idle the longest: %2 connections are open")
                                              .arg(source)
                                              .arg(kMaxConnections));
        }
        auto connection = std::make_shared<Connection>();
        connection->sender = plain.toString();
        connection->source = sourceText(QStringLiteral("tcp"), plain, socket->peerPort());
        connection->lastData = now;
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
        Connection *raw = connection.get();
        connection->framer.setPacketHandler(
            [raw](const QString &packet) { raw->arrived << ComDataPacket::trimmed(packet); });
        socket->setParent(this);
        socket->setReadBufferSize(kReadChunk);
        m_connections.insert(socket, connection);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readConnection(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] { closeConnection(socket, {}); });
        readConnection(socket); // what came with the connection
    }
}

void NetworkInput::readConnection(QTcpSocket *socket)
{
    const auto found = m_connections.constFind(socket);
    if (found == m_connections.cend())
        return;
    const std::shared_ptr<Connection> connection = *found;
    while (socket->bytesAvailable() > 0) {
        const QByteArray chunk = socket->read(kReadChunk);
        if (chunk.isEmpty())
            break;
        connection->lastData = m_clock();
        connection->arrived.clear();
        connection->framer.feed(chunk);
        if (connection->arrived.isEmpty())
            connection->unframed += chunk.size();
        else
            connection->unframed = chunk.size() - chunk.lastIndexOf('>') - 1;
        if (connection->unframed > kMaxUnframedBytes) {
            closeConnection(socket, QStringLiteral("%1 closed: more than %2 bytes without a complete packet")
                                        .arg(connection->source)
                                        .arg(kMaxUnframedBytes));
            return;
        }
        for (const QString &code : std::as_const(connection->arrived))
            offer({Decoded::Type::Command, {code, connection->source, connection->reply}}, connection->sender);
        if (!m_connections.contains(socket))
            return; // closed while answering
    }
}

void NetworkInput::closeConnection(QTcpSocket *socket, const QString &why)
{
    if (!m_connections.remove(socket))
        return;
    if (!why.isEmpty())
        qCWarning(lcNetwork).noquote() << why;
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

void NetworkInput::offer(Pending pending, const QString &sender)
{
    bool taken = takeToken(sender);
    if (taken && m_queue.size() >= kMaxQueued) {
        logLimited(QStringLiteral("queue"), {},
                   QStringLiteral("%1 commands wait for the handler: newer ones are dropped").arg(kMaxQueued));
        taken = false;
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
