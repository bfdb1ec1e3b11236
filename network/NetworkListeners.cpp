/*
 * Holds the three listening sockets and keeps trying the wanted ones that fail. open() records
 * what is wanted and calls openMissing(), which tries each transport not yet open, keeps in
 * m_unopened why each one failed, and runs the retry timer while that map is not empty. Opened
 * sockets only emit datagramsArrived() or connectionsWaiting() with themselves as argument;
 * reading is left to the input.
 */
#include "network/NetworkListeners.h"

#include "core/Logging.h"

#include <QTcpServer>
#include <QUdpSocket>

NetworkListeners::NetworkListeners(QObject *parent) : QObject(parent)
{
    m_retry.setInterval(kDefaultRetryInterval);
    connect(&m_retry, &QTimer::timeout, this, &NetworkListeners::openMissing);
}

NetworkListeners::~NetworkListeners()
{
    // No signal reaches an owner that is being destroyed.
    blockSignals(true);
    close();
}

void NetworkListeners::setRetryInterval(std::chrono::milliseconds interval)
{
    m_retry.setInterval(interval);
}

quint16 NetworkListeners::udpPort() const
{
    return m_udp ? m_udp->localPort() : 0;
}

quint16 NetworkListeners::tcpPort() const
{
    return m_tcp ? m_tcp->serverPort() : 0;
}

quint16 NetworkListeners::oscPort() const
{
    return m_osc ? m_osc->localPort() : 0;
}

bool NetworkListeners::isListening() const
{
    return m_udp || m_osc || m_tcp;
}

QString NetworkListeners::label(Transport transport)
{
    switch (transport) {
    case Transport::Udp:
        return QStringLiteral("UDP");
    case Transport::Osc:
        return QStringLiteral("OSC");
    case Transport::Tcp:
        return QStringLiteral("TCP");
    }
    // Reached only by a value outside the enum.
    return {};
}

void NetworkListeners::open(const QMap<Transport, NetworkAddress::Listen> &wanted)
{
    close();
    m_wanted = wanted;
    openMissing();
}

void NetworkListeners::openMissing()
{
    bool changed = false;
    for (auto wanted = m_wanted.cbegin(); wanted != m_wanted.cend(); ++wanted) {
        const Transport transport = wanted.key();
        if ((transport == Transport::Udp && m_udp) || (transport == Transport::Osc && m_osc)
            || (transport == Transport::Tcp && m_tcp))
            continue;
        const QString why = openListener(transport, wanted.value());
        if (why.isEmpty()) {
            // An opened listener drops its reason; changed is set only when there was one to drop.
            changed = m_unopened.remove(transport) > 0 || changed;
            continue;
        }
        // The interval is shown in seconds: 3000 ms as 3, 1500 ms as 1.5.
        const QString problem = QStringLiteral("%1 %2 cannot be opened: %3; it is tried again every %4 s")
                                    .arg(label(transport), wanted.value().text(), why)
                                    .arg(double(m_retry.interval()) / 1000.0);
        // A retry that fails for the same reason logs and signals nothing, so a port held by
        // another program is named once, not at every interval.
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
        Q_EMIT unopenedChanged();
}

QString NetworkListeners::openListener(Transport transport, const NetworkAddress::Listen &listen)
{
    quint16 port = 0;
    if (transport == Transport::Tcp) {
        // Parented to this; a server that fails to listen is deleted at once and m_tcp stays null.
        auto *tcp = new QTcpServer(this);
        if (!tcp->listen(listen.address, listen.port)) {
            const QString why = tcp->errorString();
            delete tcp;
            return why;
        }
        m_tcp = tcp;
        connect(tcp, &QTcpServer::newConnection, this, [this, tcp] { Q_EMIT connectionsWaiting(tcp); });
        port = tcp->serverPort();
    } else {
        const NetworkPackets::Kind kind =
            transport == Transport::Osc ? NetworkPackets::Kind::Osc : NetworkPackets::Kind::Plain;
        auto *udp = new QUdpSocket(this);
        // Not shared: a second program on the same port would take some of the datagrams.
        if (!udp->bind(listen.address, listen.port, QAbstractSocket::DontShareAddress)) {
            const QString why = udp->errorString();
            delete udp;
            return why;
        }
        (kind == NetworkPackets::Kind::Osc ? m_osc : m_udp) = udp;
        connect(udp, &QUdpSocket::readyRead, this, [this, udp, kind] { Q_EMIT datagramsArrived(udp, kind); });
        port = udp->localPort();
    }
    // The bound port is logged, so port 0 shows the port the system chose.
    qCInfo(lcNetwork).noquote() << "listening for" << label(transport) << "commands on"
                                << NetworkAddress::Listen{listen.address, port}.text();
    return {};
}

void NetworkListeners::close()
{
    for (QUdpSocket **udp : {&m_udp, &m_osc}) {
        // Disconnected first, so a socket waiting for deleteLater emits nothing more to the input.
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
    m_retry.stop();
    // m_wanted is cleared too, so a retry after close() has nothing to open.
    m_wanted.clear();
    m_unopened.clear();
}
