#pragma once

#include "core/NetworkSettings.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QQueue>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

class QTcpServer;
class QTcpSocket;
class QUdpSocket;
class ComDataPacket;

// A command that came over the network.
struct NetworkCommand
{
    // The packet's text trimmed as ComDataPacket::trimmed trims one from the serial line.
    QString code;
    // Where it came from: "udp 127.0.0.1:5555", "tcp [::1]:40000", "osc 10.0.0.7:9000".
    QString source;
    // Sends the answer back to the sender (a line on TCP, a /kestrova/reply message for OSC); empty
    // for plain UDP. It may be run at once or later; once the connection or socket is gone the
    // answer is dropped.
    std::function<void(const QString &answer)> reply;
};

// Listens for commands on UDP, TCP and OSC over UDP as the network settings say, takes them only
// from allowed source addresses and at most MaxPerSecond a second from each, and hands them one at a
// time, in arrival order, to the command handler from the event loop (never inside a socket's own
// signal). What a command does and what it answers is the handler's business.
class NetworkInput final : public QObject
{
    Q_OBJECT

public:
    using CommandHandler = std::function<void(const NetworkCommand &command)>;
    // Milliseconds on a clock that never goes back; tests give their own.
    using Clock = std::function<qint64()>;

    enum class DatagramKind { Plain, Osc };

    // What one datagram holds.
    struct Decoded
    {
        enum class Type { Command, Hide, Show, Ignored };
        Type type = Type::Ignored;
        QString text; // the command's code, or why the datagram is ignored
    };

    static constexpr qsizetype kMaxDatagramBytes = 64 * 1024;
    // A connection that sends this much without completing a packet is closed.
    static constexpr qsizetype kMaxUnframedBytes = 64 * 1024;
    // Answers waiting to be sent on a connection whose peer does not read: beyond this it is closed.
    static constexpr qint64 kMaxUnsentBytes = 256 * 1024;
    static constexpr int kMaxConnections = 64;
    static constexpr qint64 kIdleTimeoutMs = 10 * 60 * 1000;
    static constexpr int kIdleCheckMs = 15 * 1000;
    // Commands waiting for the handler, from all sources together; beyond it new ones are dropped.
    static constexpr qsizetype kMaxQueued = 4096;
    // The same kind of trouble from the same source is logged at most once in this time.
    static constexpr qint64 kLogIntervalMs = 60 * 1000;

    static inline const QString kLimitedAnswer = QStringLiteral("limited");

    explicit NetworkInput(QObject *parent = nullptr);
    ~NetworkInput() override;
    Q_DISABLE_COPY_MOVE(NetworkInput)

    // Opens what the settings name (stopping what was open before); returns what could not be
    // opened or used, each also logged. What opened works. A port of 0 takes any free port.
    QStringList start(const NetworkSettings &settings);
    // Closes every socket and connection; commands not yet handled are dropped.
    void stop();
    bool isListening() const;

    void setCommandHandler(CommandHandler handler);
    void setClock(Clock clock);

    // The ports bound, 0 when the transport is off.
    quint16 udpPort() const;
    quint16 tcpPort() const;
    quint16 oscPort() const;
    int connectionCount() const;

    // Closes the connections that sent nothing for kIdleTimeoutMs; a timer runs it every kIdleCheckMs.
    void closeIdleConnections();

    // The commands, or the hide/show request, or why it is ignored, in one datagram of the kind.
    static QList<Decoded> decodeDatagram(QByteArrayView datagram, DatagramKind kind);
    // The OSC message /kestrova/reply with the answer as its one string argument.
    static QByteArray oscReply(const QString &answer);

Q_SIGNALS:
    // /kestrova/hide and /kestrova/show over OSC, from the event loop like commands.
    void hideRequested();
    void showRequested();

private:
    struct Connection;
    struct Bucket
    {
        double tokens = 0;
        qint64 at = 0;
    };
    struct Pending
    {
        Decoded::Type type = Decoded::Type::Command;
        NetworkCommand command;
    };

    // Opens one listener as `text` says (empty: none): `open` makes it on the parsed address and gives
    // its port, or nullopt with the reason in `why`. What could not be opened, or nothing.
    QString openListener(
        const QString &name, const QString &text,
        const std::function<std::optional<quint16>(const NetworkSettings::ListenAddress &, QString &why)> &open);
    QString openUdp(DatagramKind kind, const QString &text);
    QString openTcp(const QString &text);
    void readDatagrams(QUdpSocket *socket, DatagramKind kind);
    void acceptConnections();
    void readConnection(QTcpSocket *socket);
    void closeConnection(QTcpSocket *socket, const QString &why);
    // Whether `address` may send; `sender` is its plain form as text, the key of everything kept per sender.
    bool admit(const QHostAddress &address, const QString &sender, const QString &transport);
    bool takeToken(const QString &sender);
    // A command or request from `sender`, queued for the handler unless it is beyond the sender's rate
    // or too many wait; a sender that waits for an answer is then answered "limited".
    void offer(Pending pending, const QString &sender);
    void scheduleDispatch();
    void dispatch();
    void logLimited(const QString &kind, const QString &source, const QString &message);
    static QString sourceText(const QString &transport, const QHostAddress &plain, quint16 port);

    Clock m_clock;
    CommandHandler m_handler;
    QList<NetworkSettings::Network> m_allow;
    int m_maxPerSecond = NetworkSettings::kDefaultMaxPerSecond;
    QUdpSocket *m_udp = nullptr;
    QUdpSocket *m_osc = nullptr;
    QTcpServer *m_tcp = nullptr;
    QHash<QTcpSocket *, std::shared_ptr<Connection>> m_connections;
    QTimer m_idleCheck;
    QQueue<Pending> m_queue;
    bool m_dispatchScheduled = false;
    bool m_dispatching = false;
    QHash<QString, Bucket> m_buckets;
    QHash<QString, qint64> m_logged; // kind + source -> when last logged
    QSet<QString> m_seen;            // source addresses already in touch
};
