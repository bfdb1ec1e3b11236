#pragma once

#include "core/NetworkSettings.h"
#include "network/LogThrottle.h"
#include "network/NetworkAddress.h"
#include "network/SourceTable.h"
#include "network/TokenBucket.h"
#include "protocol/NetworkPackets.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QObject>
#include <QQueue>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QTcpServer;
class QTcpSocket;
class QUdpSocket;

// A command that came over the network.
struct NetworkCommand
{
    // The packet's text trimmed as a packet from the serial line is (NetworkPackets::command).
    QString code;
    // Where it came from: "udp 127.0.0.1:5555", "tcp [::1]:40000", "osc 10.0.0.7:9000".
    QString source;
    // Sends the answer back to the sender (a line on TCP, a /kestrova/reply message for OSC); empty
    // for plain UDP. It may be run at once or later; once the connection or socket is gone the
    // answer is dropped.
    std::function<void(const QString &answer)> reply;
};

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
class NetworkInput final : public QObject
{
    Q_OBJECT

public:
    using CommandHandler = std::function<void(const NetworkCommand &command)>;
    // Milliseconds on a clock that never goes back; tests give their own.
    using Clock = std::function<qint64()>;

    using DatagramKind = NetworkPackets::Kind;
    using Decoded = NetworkPackets::Decoded;

    static constexpr qsizetype kMaxDatagramBytes = 64 * 1024;
    // A connection that sends this much without completing a packet is closed.
    static constexpr qsizetype kMaxUnframedBytes = 64 * 1024;
    // Answers waiting to be sent on a connection whose peer does not read: beyond this it is closed.
    static constexpr qint64 kMaxUnsentBytes = 256 * 1024;
    static constexpr int kMaxConnections = 64;
    // Connections from one source address: a new one beyond this closes that source's idlest.
    static constexpr int kMaxConnectionsPerSource = 8;
    static constexpr qint64 kIdleTimeoutMs = 10 * 60 * 1000;
    static constexpr int kIdleCheckMs = 15 * 1000;
    // Commands waiting for the handler, from all sources together; beyond it new ones are dropped.
    static constexpr qsizetype kMaxQueued = 4096;
    // Source addresses whose limits are kept; when full, the one heard from least recently goes.
    static constexpr qsizetype kMaxSources = 1024;
    // Source addresses not kept yet that are taken a second (and at once): the rest are dropped
    // until a new one may come, so a sender that changes its address cannot dodge its limit.
    static constexpr int kNewSourcesPerSecond = 16;
    static constexpr int kNewSourcesAtOnce = 64;
    // All sources together send at most this many times MaxPerSecond a second.
    static constexpr int kAllSourcesFactor = 4;
    // Work done in one turn of the event loop before the rest waits for the next turn: datagrams read
    // from one socket; bytes read from one connection, and the packets they hold (reading stops once
    // either is reached).
    static constexpr int kDatagramsPerTurn = 64;
    static constexpr qsizetype kConnectionBytesPerTurn = 16 * 1024;
    static constexpr int kConnectionPacketsPerTurn = 256;
    static constexpr std::chrono::milliseconds kDefaultRetryInterval{3000};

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
    bool isListening() const;
    // What stands in the way of the settings now: values that cannot be used and listeners not open.
    // problemsChanged() tells when it changes.
    QStringList problems() const;

    void setCommandHandler(CommandHandler handler);
    void setClock(Clock clock);
    void setRetryInterval(std::chrono::milliseconds interval);

    // The ports bound, 0 when the transport is off.
    quint16 udpPort() const;
    quint16 tcpPort() const;
    quint16 oscPort() const;
    int connectionCount() const;

    // Closes the connections that sent nothing for kIdleTimeoutMs.
    void closeIdleConnections();
    // Closes idle connections and logs how often each kind of trouble was left out of the log in a
    // minute that is over; a timer runs it every kIdleCheckMs while the input listens.
    void housekeeping();
    // Source addresses whose limits are kept now: kMaxSources at most.
    qsizetype sourceCount() const { return m_sources.size(); }

Q_SIGNALS:
    // /kestrova/hide and /kestrova/show over OSC, from the event loop like commands.
    void hideRequested();
    void showRequested();
    void problemsChanged(const QStringList &problems);

private:
    struct Connection;
    enum class Transport { Udp, Osc, Tcp };
    struct Pending
    {
        Decoded::Type type = Decoded::Type::Command;
        NetworkCommand command;
    };

    // Opens the listener of `transport` on `listen`: empty, or why it cannot be opened.
    QString openListener(Transport transport, const NetworkAddress::Listen &listen);
    // Tries the listeners that are not open yet; logs each cause once, and each listener that opens.
    void openMissing();
    void readDatagrams(QUdpSocket *socket, DatagramKind kind);
    void acceptConnections();
    // Closes a connection to make room for one more from `address`, when one source or all would
    // hold too many.
    void makeRoomFor(const QHostAddress &address);
    void readConnection(QTcpSocket *socket);
    void closeConnection(QTcpSocket *socket, const QString &why);
    // The source `address` (plain) over `transport`, when it may send: allowed, and kept or new
    // within the rate of new sources. Null when it may not.
    std::shared_ptr<SourceTable::Source> admit(const QHostAddress &address, const QString &transport);
    // A command or request from `source`, queued for the handler unless it is beyond the source's
    // rate or all sources' or too many wait; a sender that waits for an answer is then answered "limited".
    void offer(Pending pending, SourceTable::Source &source);
    void scheduleDispatch();
    void dispatch();
    static QString sourceText(const QString &transport, const QHostAddress &plain, quint16 port);
    // "UDP", "OSC", "TCP", as the settings dialog labels them.
    static QString transportLabel(Transport transport);

    Clock m_clock;
    CommandHandler m_handler;
    QList<NetworkAddress::Network> m_allow;
    int m_maxPerSecond = NetworkSettings::kDefaultMaxPerSecond;
    // The listeners the settings ask for that are not open yet, and why.
    QMap<Transport, NetworkAddress::Listen> m_wanted;
    QMap<Transport, QString> m_unopened;
    QStringList m_settingsProblems;
    QTimer m_retry;
    QUdpSocket *m_udp = nullptr;
    QUdpSocket *m_osc = nullptr;
    QTcpServer *m_tcp = nullptr;
    QHash<QTcpSocket *, std::shared_ptr<Connection>> m_connections;
    quint64 m_connectionsMade = 0;
    QTimer m_idleCheck;
    QQueue<Pending> m_queue;
    bool m_dispatchScheduled = false;
    bool m_dispatching = false;
    SourceTable m_sources{kMaxSources};
    TokenBucket m_newSources;
    TokenBucket m_allSources;
    LogThrottle m_firstContactLog;
    LogThrottle m_refusedLog;
    LogThrottle m_newSourceLog;
    LogThrottle m_limitedLog;
    LogThrottle m_ignoredLog;
    LogThrottle m_closedLog;
};
