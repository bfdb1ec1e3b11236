#pragma once

#include "network/NetworkAddress.h"
#include "protocol/NetworkPackets.h"

#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <chrono>

class QTcpServer;
class QTcpSocket;
class QUdpSocket;

// The sockets the network input listens on: UDP, OSC over UDP and a TCP server, each on the address
// the settings give it. One that cannot be opened is tried again every retry interval until it opens;
// each cause is logged once. What arrives is only signalled: reading it is the input's business.
class NetworkListeners final : public QObject
{
    Q_OBJECT

public:
    enum class Transport { Udp, Osc, Tcp };

    static constexpr std::chrono::milliseconds kDefaultRetryInterval{3000};

    explicit NetworkListeners(QObject *parent = nullptr);
    ~NetworkListeners() override;
    Q_DISABLE_COPY_MOVE(NetworkListeners)

    void setRetryInterval(std::chrono::milliseconds interval);

    // Opens the listeners of `wanted` (closing what was open before); what cannot be opened is in
    // unopened() and tried again.
    void open(const QMap<Transport, NetworkAddress::Listen> &wanted);
    void close();
    bool isListening() const;
    bool wantsAny() const { return !m_wanted.isEmpty(); }
    // Why each listener that is wanted is not open yet.
    QStringList unopened() const { return m_unopened.values(); }

    // The ports bound, 0 when the transport is off.
    quint16 udpPort() const;
    quint16 tcpPort() const;
    quint16 oscPort() const;

    // "UDP", "OSC", "TCP": how the log and the network dialog name each transport.
    static QString label(Transport transport);

Q_SIGNALS:
    // The socket has datagrams of the kind to read.
    void datagramsArrived(QUdpSocket *socket, NetworkPackets::Kind kind);
    // The TCP server holds connections to take (QTcpServer::nextPendingConnection).
    void connectionsWaiting(QTcpServer *server);
    // A listener opened, or the reason one cannot be opened changed.
    void unopenedChanged();

private:
    // Opens the listener of `transport` on `listen`: empty, or why it cannot be opened.
    QString openListener(Transport transport, const NetworkAddress::Listen &listen);
    // Tries the listeners that are not open yet; logs each cause once, and each listener that opens.
    void openMissing();

    QMap<Transport, NetworkAddress::Listen> m_wanted;
    QMap<Transport, QString> m_unopened;
    QTimer m_retry;
    QUdpSocket *m_udp = nullptr;
    QUdpSocket *m_osc = nullptr;
    QTcpServer *m_tcp = nullptr;
};
