/*
 * Turns the listeners' signals into queued commands. start() parses the allow list and listen
 * addresses, resets Admission and opens NetworkListeners, whose datagramsArrived and
 * connectionsWaiting signals lead to readDatagrams() and acceptConnections(). Each datagram is
 * admitted per sender and decoded, and each of its items goes to offer(); connections go to
 * TcpSessions, whose packets come back to offer() through the callback set in the constructor.
 * offer() checks the rates and the queue's room, and dispatch() hands on one queued item per pass
 * of the event loop. Admission and TcpSessions get the same clock, and TcpSessions writes into
 * this class's ignored log.
 */
#include "network/NetworkInput.h"

#include "core/Logging.h"

#include <QNetworkDatagram>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>

#include <algorithm>
#include <exception>

namespace {
QString transportName(NetworkPackets::Kind kind)
{
    return kind == NetworkPackets::Kind::Osc ? QStringLiteral("osc") : QStringLiteral("udp");
}
} // namespace

// m_clock and m_ignoredLog are declared before m_admission and m_sessions, which are built from
// them; moving those fields below them would hand the parts unbuilt objects.
NetworkInput::NetworkInput(QObject *parent)
    : QObject(parent),
      m_clock(&NetworkClock::steadyNow),
      m_ignoredLog(LogThrottle::Level::Warning,
                   [](qint64 count) {
                       return QStringLiteral("%1 more datagrams or packets were ignored within a minute").arg(count);
                   }),
      m_admission(m_clock),
      m_sessions(m_clock, m_ignoredLog)
{
    m_idleCheck.setInterval(kIdleCheckMs);
    connect(&m_idleCheck, &QTimer::timeout, this, &NetworkInput::housekeeping);
    connect(&m_listeners, &NetworkListeners::datagramsArrived, this, &NetworkInput::readDatagrams);
    connect(&m_listeners, &NetworkListeners::connectionsWaiting, this, &NetworkInput::acceptConnections);
    connect(&m_listeners, &NetworkListeners::unopenedChanged, this, [this] { Q_EMIT problemsChanged(problems()); });
    // Whatever a connection sends is queued as a command: TcpSessions passes no type, so a TCP
    // packet never raises hideRequested() or showRequested().
    m_sessions.setOffer([this](const NetworkCommand &command, SourceTable::Source &limits) {
        offer({NetworkPackets::Decoded::Type::Command, command}, limits);
    });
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
    m_clock = clock;
    m_admission.setClock(clock);
    m_sessions.setClock(std::move(clock));
}

void NetworkInput::setRetryInterval(std::chrono::milliseconds interval)
{
    m_listeners.setRetryInterval(interval);
}

QStringList NetworkInput::problems() const
{
    return m_settingsProblems + m_listeners.unopened();
}

QStringList NetworkInput::start(const NetworkSettings &settings)
{
    // stop() empties the queue and the source table and emits problemsChanged({}) if problems were
    // shown, so nothing from the old settings is handed on after this.
    stop();
    m_settingsProblems.clear();
    QList<NetworkAddress::Network> allow;
    for (const QString &entry : settings.allow) {
        // An entry that does not parse is left out, so a typo narrows what is let in rather than
        // widening it.
        if (const auto network = NetworkAddress::parseAllowEntry(entry))
            allow << *network;
        else
            m_settingsProblems
                << QStringLiteral("the allow entry %1 is neither an address nor a network; it is left out").arg(entry);
    }
    m_admission.reset(allow, settings.maxPerSecond);

    using Transport = NetworkListeners::Transport;
    QMap<Transport, NetworkAddress::Listen> wanted;
    const std::pair<Transport, QString> asked[] = {
        {Transport::Udp, settings.udp}, {Transport::Osc, settings.osc}, {Transport::Tcp, settings.tcp}};
    for (const auto &[transport, text] : asked) {
        if (text.isEmpty())
            continue;
        QString why;
        // Port 0 is accepted here, so a test can take any free port and read it back from
        // udpPort() and the like.
        if (const auto listen = NetworkAddress::parseListen(text, &why, true))
            wanted.insert(transport, *listen);
        else
            m_settingsProblems << QStringLiteral("%1 %2 cannot be opened: %3")
                                      .arg(NetworkListeners::label(transport), text, why);
    }
    if (!wanted.isEmpty() && allow.isEmpty())
        m_settingsProblems << QStringLiteral("no source address is allowed: every command over the network is refused");
    for (const QString &problem : std::as_const(m_settingsProblems))
        qCWarning(lcNetwork).noquote() << problem;
    m_listeners.open(wanted);
    if (!wanted.isEmpty())
        m_idleCheck.start();
    // The settings problems are in place before open(), so when a listener fails, its
    // unopenedChanged() has already carried them; they must be told here only when every listener
    // opened.
    if (!m_settingsProblems.isEmpty() && m_listeners.unopened().isEmpty())
        Q_EMIT problemsChanged(problems()); // the listeners told only what they changed
    return problems();
}

void NetworkInput::stop()
{
    const bool hadProblems = !problems().isEmpty();
    m_listeners.close();
    m_sessions.closeAll();
    m_idleCheck.stop();
    m_queue.clear();
    m_admission.forgetSources();
    const qint64 now = m_clock();
    // The throttled logs are flushed at the current time before their counts are reset, so a
    // restart begins them afresh.
    m_admission.flushLogs(now);
    m_ignoredLog.flush(now);
    m_sessions.flushLog(now);
    m_admission.resetLogs();
    m_ignoredLog.reset();
    m_sessions.resetLog();
    m_settingsProblems.clear();
    if (hadProblems)
        Q_EMIT problemsChanged({});
}

void NetworkInput::housekeeping()
{
    m_sessions.closeIdle();
    const qint64 now = m_clock();
    m_admission.flushLogs(now);
    m_ignoredLog.flush(now);
    m_sessions.flushLog(now);
}

void NetworkInput::readDatagrams(QUdpSocket *socket, NetworkPackets::Kind kind)
{
    const QString transport = transportName(kind);
    // The rest waits for the next turn: the socket is still readable then, and says so again.
    for (int read = 0; read < kDatagramsPerTurn && socket->hasPendingDatagrams(); ++read) {
        const qint64 size = socket->pendingDatagramSize();
        const bool tooLarge = size > kMaxDatagramBytes;
        // A datagram over kMaxDatagramBytes is still received, with a maximum of 0, so it leaves
        // the socket's queue without being copied: a 70000-byte datagram is read as empty data
        // and, if its sender is let in, only logged. A negative pending size is read as 0.
        const QNetworkDatagram datagram = socket->receiveDatagram(tooLarge ? 0 : std::max<qint64>(size, 0));
        if (!datagram.isValid())
            break;
        const QHostAddress plain = NetworkAddress::plain(datagram.senderAddress());
        // Null when the sender is not let in; its datagram is dropped with nothing logged here,
        // even one that is too large.
        const std::shared_ptr<SourceTable::Source> sender = m_admission.admit(plain, transport);
        if (!sender)
            continue;
        const quint16 port = quint16(datagram.senderPort());
        if (tooLarge) {
            m_ignoredLog.note(m_clock(), plain, [&] {
                return QStringLiteral("%1: a datagram larger than %2 bytes dropped")
                    .arg(NetworkAddress::sourceText(transport, plain, port))
                    .arg(kMaxDatagramBytes);
            });
            continue;
        }
        const QList<NetworkPackets::Decoded> items = NetworkPackets::decodeDatagram(datagram.data(), kind);
        if (items.isEmpty())
            continue;
        const QString source = NetworkAddress::sourceText(transport, plain, port);
        // OSC senders hear the answer to each command; plain datagrams get none.
        std::function<void(const QString &)> reply;
        // The reply goes to the sender's address as the socket received it, not its plain form;
        // the QPointer and the bound-state check make a reply after stop() do nothing.
        if (kind == NetworkPackets::Kind::Osc) {
            reply = [replySocket = QPointer<QUdpSocket>(socket), from = datagram.senderAddress(),
                     port](const QString &answer) {
                if (replySocket && replySocket->state() == QAbstractSocket::BoundState)
                    replySocket->writeDatagram(NetworkPackets::oscReply(answer), from, port);
            };
        }
        for (const NetworkPackets::Decoded &item : items) {
            if (item.type == NetworkPackets::Decoded::Type::Ignored) {
                m_ignoredLog.note(m_clock(), plain,
                                  [&] { return QStringLiteral("%1: ignored %2").arg(source, item.text); });
                continue;
            }
            // Only commands carry the reply: hide and show are never answered, not even with
            // kLimitedAnswer.
            offer({item.type,
                   {item.text, source, item.type == NetworkPackets::Decoded::Type::Command ? reply : nullptr,
                    item.transitionMs}},
                  *sender);
        }
    }
}

void NetworkInput::acceptConnections(QTcpServer *server)
{
    // As many as wait: the server keeps at most maxPendingConnections() of them.
    while (server->hasPendingConnections()) {
        QTcpSocket *socket = server->nextPendingConnection();
        if (!socket)
            break;
        const QHostAddress plain = NetworkAddress::plain(socket->peerAddress());
        std::shared_ptr<SourceTable::Source> limits = m_admission.admit(plain, QStringLiteral("tcp"));
        if (!limits) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // TcpSessions takes the socket and the source's limits; the limits stay with the
        // connection even if the table forgets the address.
        m_sessions.add(socket, plain, std::move(limits));
    }
}

void NetworkInput::offer(Pending pending, SourceTable::Source &source)
{
    // Admission::take is told whether the queue already holds kMaxQueued items, and it decides; on
    // refusal a sender that waits for an answer hears kLimitedAnswer at once, and the item is
    // gone.
    if (!m_admission.take(source, m_queue.size() >= kMaxQueued, kMaxQueued)) {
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
    // Queued, so the handler never runs inside a socket's signal or inside offer().
    QMetaObject::invokeMethod(this, &NetworkInput::dispatch, Qt::QueuedConnection);
}

void NetworkInput::dispatch()
{
    m_dispatchScheduled = false;
    // m_dispatching stops a dispatch that runs while another is still in the handler, as one run
    // by a nested event loop; the outer one's Running schedules the next.
    if (m_dispatching || m_queue.isEmpty())
        return;
    const Pending pending = m_queue.dequeue();
    // Running's destructor clears m_dispatching and schedules the next item whether the handler
    // returns or throws.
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
        case NetworkPackets::Decoded::Type::Command:
            if (m_handler)
                m_handler(pending.command);
            break;
        case NetworkPackets::Decoded::Type::Hide:
            Q_EMIT hideRequested();
            break;
        case NetworkPackets::Decoded::Type::Show:
            Q_EMIT showRequested();
            break;
        // Ignored items are logged and dropped before offer(), so none reaches the queue.
        case NetworkPackets::Decoded::Type::Ignored:
            break;
        }
    } catch (const std::exception &error) {
        qCCritical(lcNetwork).noquote()
            << "the command from" << pending.command.source << "failed:" << QString::fromLocal8Bit(error.what());
    }
}
