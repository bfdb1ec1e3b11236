#pragma once

#include "core/NetworkSettings.h"
#include "network/Admission.h"
#include "network/LogThrottle.h"
#include "network/NetworkCommand.h"
#include "network/NetworkListeners.h"
#include "network/TcpSessions.h"
#include "protocol/NetworkPackets.h"

#include <QObject>
#include <QQueue>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <functional>

class QTcpServer;
class QUdpSocket;

// Listens for commands on UDP, TCP and OSC over UDP as the network settings say, takes them only
// from allowed source addresses and at most MaxPerSecond a second from each (and a few times that
// from all together), and hands them one at a time, in arrival order, to the command handler from
// the event loop (never inside a socket's own signal). What a command does and what it answers is
// the handler's business.
//
// What a sender can make it do is bounded: a packet is held to the line's length, each turn of the
// event loop reads a bounded number of datagrams and bytes, what is kept per source is bounded and
// found in constant time (a sender that changes its address on every datagram gains nothing: new
// sources are taken at a bounded rate), a source holds a bounded share of the connections, and
// trouble is logged a few lines a minute. A listener that cannot be opened is tried again until it
// opens.
//
// The parts: NetworkListeners (the sockets, opened and retried), Admission (allow list and rates),
// TcpSessions (the connections) and NetworkPackets (what the bytes hold); this class reads the
// datagrams, queues the commands and hands them on.
class NetworkInput final : public QObject
{
    Q_OBJECT

public:
    using CommandHandler = std::function<void(const NetworkCommand &command)>;
    using Clock = NetworkClock::Clock;

    static constexpr qsizetype kMaxDatagramBytes = 64 * 1024;
    static constexpr int kIdleCheckMs = 15 * 1000;
    // Commands waiting for the handler, from all sources together; beyond it new ones are dropped.
    static constexpr qsizetype kMaxQueued = 4096;
    // Datagrams read from one socket in one turn of the event loop before the rest waits for the next.
    static constexpr int kDatagramsPerTurn = 64;

    static inline const QString kLimitedAnswer = QStringLiteral("limited");

    explicit NetworkInput(QObject *parent = nullptr);
    ~NetworkInput() override;
    Q_DISABLE_COPY_MOVE(NetworkInput)

    // Opens what the settings name (stopping what was open before); returns what could not be
    // opened or used, each also logged. What opened works; what could not be opened is tried again
    // every retry interval until it opens. A port of 0 takes any free port.
    QStringList start(const NetworkSettings &settings);
    // Closes every socket and connection; commands not yet handled are dropped.
    void stop();
    bool isListening() const { return m_listeners.isListening(); }
    // What stands in the way of the settings now: values that cannot be used and listeners not open.
    // problemsChanged() tells when it changes.
    QStringList problems() const;

    void setCommandHandler(CommandHandler handler);
    void setClock(Clock clock);
    void setRetryInterval(std::chrono::milliseconds interval);

    // The ports bound, 0 when the transport is off.
    quint16 udpPort() const { return m_listeners.udpPort(); }
    quint16 tcpPort() const { return m_listeners.tcpPort(); }
    quint16 oscPort() const { return m_listeners.oscPort(); }
    int connectionCount() const { return m_sessions.count(); }

    // Closes the connections that sent nothing for TcpSessions::kIdleTimeoutMs.
    void closeIdleConnections() { m_sessions.closeIdle(); }
    // Closes idle connections and logs how often each kind of trouble was left out of the log in a
    // minute that is over; a timer runs it every kIdleCheckMs while the input listens.
    void housekeeping();
    // Source addresses whose limits are kept now: Admission::kMaxSources at most.
    qsizetype sourceCount() const { return m_admission.sourceCount(); }

Q_SIGNALS:
    // /kestrova/hide and /kestrova/show over OSC, from the event loop like commands.
    void hideRequested();
    void showRequested();
    void problemsChanged(const QStringList &problems);

private:
    struct Pending
    {
        NetworkPackets::Decoded::Type type = NetworkPackets::Decoded::Type::Command;
        NetworkCommand command;
    };

    void readDatagrams(QUdpSocket *socket, NetworkPackets::Kind kind);
    void acceptConnections(QTcpServer *server);
    // A command or request from `source`, queued for the handler unless it is beyond the source's
    // rate or all sources' or too many wait; a sender that waits for an answer is then answered "limited".
    void offer(Pending pending, SourceTable::Source &source);
    void scheduleDispatch();
    void dispatch();

    Clock m_clock;
    CommandHandler m_handler;
    QStringList m_settingsProblems;
    LogThrottle m_ignoredLog; // datagrams and packets ignored, over every transport
    Admission m_admission;
    NetworkListeners m_listeners;
    TcpSessions m_sessions;
    QTimer m_idleCheck;
    QQueue<Pending> m_queue;
    bool m_dispatchScheduled = false;
    bool m_dispatching = false;
};
