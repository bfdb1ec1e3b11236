#include "network/NetworkInput.h"

#include "core/Logging.h"
#include "serial/ComDataPacket.h"

#include <QNetworkDatagram>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>

#include <lo/lo.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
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
    // liblo wants writable memory; it copies what it keeps.
    QByteArray bytes(datagram.data(), datagram.size());
    int result = 0;
    const std::unique_ptr<void, void (*)(void *)> message(
        lo_message_deserialise(bytes.data(), size_t(bytes.size()), &result),
        [](void *m) { lo_message_free(static_cast<lo_message>(m)); });
    if (!message)
        return {ignored(QStringLiteral("not an OSC message (liblo error %1)").arg(result))};
    const auto m = static_cast<lo_message>(message.get());
    // The address pattern leads the datagram; liblo checked it ends within it.
    const QByteArray path(bytes.constData(), qstrnlen(bytes.constData(), size_t(bytes.size())));
    const char *types = lo_message_get_types(m);
    const QByteArrayView typeTags(types ? types : "");
    const int argc = lo_message_get_argc(m);
    if (path == NetworkInput::kOscCommandPath) {
        if (argc != 1 || typeTags != "s")
            return {ignored(
                QStringLiteral("%1 needs one string argument, not \"%2\"").arg(QLatin1String(path), shown(typeTags)))};
        const lo_arg *const *argv = lo_message_get_argv(m);
        // One character per byte, as from the serial line: a code arrives the same either way.
        return {{NetworkInput::Decoded::Type::Command, ComDataPacket::trimmed(QString::fromLatin1(&argv[0]->s))}};
    }
    if (path == NetworkInput::kOscHidePath || path == NetworkInput::kOscShowPath) {
        if (argc != 0)
            return {ignored(QStringLiteral("%1 takes no arguments").arg(QLatin1String(path)))};
        return {
            {path == NetworkInput::kOscHidePath ? NetworkInput::Decoded::Type::Hide : NetworkInput::Decoded::Type::Show,
             {}}};
    }
    return {ignored(QStringLiteral("unknown OSC address %1").arg(shown(path)))};
}
} // namespace

struct NetworkInput::Connection
{
    QString source;
    QHostAddress address;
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

    problems << openUdp(m_udp, settings.udp, QStringLiteral("UDP"));
    problems << openUdp(m_osc, settings.osc, QStringLiteral("OSC"));
    if (!settings.tcp.isEmpty()) {
        QString why;
        const auto listen = NetworkSettings::parseListen(settings.tcp, &why, true);
        if (listen) {
            m_tcp = new QTcpServer(this);
            if (m_tcp->listen(listen->address, listen->port)) {
                connect(m_tcp, &QTcpServer::newConnection, this, &NetworkInput::acceptConnections);
                m_idleCheck.start();
                qCInfo(lcNetwork).noquote()
                    << "listening for TCP commands on"
                    << NetworkSettings::ListenAddress{listen->address, m_tcp->serverPort()}.text();
            } else {
                why = m_tcp->errorString();
                delete m_tcp;
                m_tcp = nullptr;
            }
        }
        if (!m_tcp)
            problems << QStringLiteral("TCP %1 cannot be opened: %2").arg(settings.tcp, why);
    }
    problems.removeAll(QString());
    if (isListening() && m_allow.isEmpty())
        problems << QStringLiteral("no source address is allowed: every command over the network is refused");
    for (const QString &problem : std::as_const(problems))
        qCWarning(lcNetwork).noquote() << problem;
    return problems;
}

QString NetworkInput::openUdp(QUdpSocket *&socket, const QString &text, const QString &name)
{
    if (text.isEmpty())
        return {};
    QString why;
    const auto listen = NetworkSettings::parseListen(text, &why, true);
    if (!listen)
        return QStringLiteral("%1 %2 cannot be opened: %3").arg(name, text, why);
    auto *udp = new QUdpSocket(this);
    // Not shared: a second program on the same port would take some of the datagrams.
    if (!udp->bind(listen->address, listen->port, QAbstractSocket::DontShareAddress)) {
        why = udp->errorString();
        delete udp;
        return QStringLiteral("%1 %2 cannot be opened: %3").arg(name, text, why);
    }
    socket = udp;
    const DatagramKind kind = &socket == &m_osc ? DatagramKind::Osc : DatagramKind::Plain;
    connect(udp, &QUdpSocket::readyRead, this, [this, udp, kind] { readDatagrams(udp, kind); });
    qCInfo(lcNetwork).noquote() << "listening for" << name << "commands on"
                                << NetworkSettings::ListenAddress{listen->address, udp->localPort()}.text();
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
    m_queue.clear();
}

QString NetworkInput::sourceText(const QString &transport, const QHostAddress &address, quint16 port)
{
    const QHostAddress plain = NetworkSettings::plain(address);
    if (plain.protocol() == QAbstractSocket::IPv6Protocol)
        return QStringLiteral("%1 [%2]:%3").arg(transport, plain.toString()).arg(port);
    return QStringLiteral("%1 %2:%3").arg(transport, plain.toString()).arg(port);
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

bool NetworkInput::admit(const QHostAddress &address, const QString &transport)
{
    const QString plain = NetworkSettings::plain(address).toString();
    if (!NetworkSettings::allows(m_allow, address)) {
        logLimited(QStringLiteral("refused"), plain,
                   QStringLiteral("%1 from %2 refused: the address is not in the allow list").arg(transport, plain));
        return false;
    }
    if (!m_seen.contains(plain)) {
        if (m_seen.size() >= kMaxRemembered)
            m_seen.clear();
        m_seen.insert(plain, true);
        qCInfo(lcNetwork).noquote() << "first contact from" << plain << "over" << transport;
    }
    return true;
}

bool NetworkInput::takeToken(const QHostAddress &address)
{
    const qint64 now = m_clock();
    const QString key = NetworkSettings::plain(address).toString();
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
    const lo_message message = lo_message_new();
    lo_message_add_string(message, answer.toUtf8().constData());
    size_t size = 0;
    void *data = lo_message_serialise(message, kOscReplyPath.constData(), nullptr, &size);
    QByteArray bytes(static_cast<const char *>(data), qsizetype(data ? size : 0));
    std::free(data);
    lo_message_free(message);
    return bytes;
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
        if (!admit(from, transport))
            continue;
        const QString source = sourceText(transport, from, port);
        if (tooLarge) {
            logLimited(
                QStringLiteral("large"), source,
                QStringLiteral("%1: a datagram larger than %2 bytes dropped").arg(source).arg(kMaxDatagramBytes));
            continue;
        }
        const QPointer<QUdpSocket> replySocket(socket);
        const auto reply = [replySocket, from, port](const QString &answer) {
            if (replySocket && replySocket->state() == QAbstractSocket::BoundState)
                replySocket->writeDatagram(oscReply(answer), from, port);
        };
        for (const Decoded &item : decodeDatagram(datagram.data(), kind)) {
            if (item.type == Decoded::Type::Ignored) {
                logLimited(QStringLiteral("ignored"), source, QStringLiteral("%1: ignored %2").arg(source, item.text));
                continue;
            }
            if (!takeToken(from)) {
                if (kind == DatagramKind::Osc && item.type == Decoded::Type::Command)
                    reply(kLimitedAnswer);
                continue;
            }
            Pending pending{item.type, {item.text, source, {}}};
            if (kind == DatagramKind::Osc)
                pending.command.reply = reply;
            enqueue(std::move(pending));
        }
    }
}

void NetworkInput::acceptConnections()
{
    while (m_tcp && m_tcp->hasPendingConnections()) {
        QTcpSocket *socket = m_tcp->nextPendingConnection();
        if (!socket)
            break;
        if (!admit(socket->peerAddress(), QStringLiteral("tcp"))) {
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
        connection->address = socket->peerAddress();
        connection->source = sourceText(QStringLiteral("tcp"), socket->peerAddress(), socket->peerPort());
        connection->lastData = now;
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
        const QPointer<QTcpSocket> replySocket(socket);
        const auto reply = [this, replySocket](const QString &answer) {
            if (!replySocket || replySocket->state() != QAbstractSocket::ConnectedState)
                return;
            if (replySocket->bytesToWrite() > kMaxUnsentBytes) {
                closeConnection(replySocket, QStringLiteral("%1 closed: it does not read its answers")
                                                 .arg(sourceText(QStringLiteral("tcp"), replySocket->peerAddress(),
                                                                 replySocket->peerPort())));
                return;
            }
            replySocket->write(answer.toUtf8() + '\n');
        };
        for (const QString &code : std::as_const(connection->arrived)) {
            if (!takeToken(connection->address)) {
                reply(kLimitedAnswer);
                continue;
            }
            enqueue({Decoded::Type::Command, {code, connection->source, reply}});
        }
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

void NetworkInput::enqueue(Pending pending)
{
    if (m_queue.size() >= kMaxQueued) {
        logLimited(QStringLiteral("queue"), {},
                   QStringLiteral("%1 commands wait for the handler: newer ones are dropped").arg(kMaxQueued));
        // A sender that waits for an answer is told, as one beyond its own rate is.
        if (pending.command.reply)
            pending.command.reply(kLimitedAnswer);
        return;
    }
    m_queue.enqueue(std::move(pending));
    if (!m_dispatchScheduled) {
        m_dispatchScheduled = true;
        QMetaObject::invokeMethod(this, &NetworkInput::dispatch, Qt::QueuedConnection);
    }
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
            if (!input.m_queue.isEmpty() && !input.m_dispatchScheduled) {
                input.m_dispatchScheduled = true;
                QMetaObject::invokeMethod(&input, &NetworkInput::dispatch, Qt::QueuedConnection);
            }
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
