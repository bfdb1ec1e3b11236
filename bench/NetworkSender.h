#pragma once

// A sender of commands on loopback for the benchmarks, on plain sockets so that a send returns once
// the kernel has the bytes (as a write on the device end of a pseudo-terminal does) and so that it
// may run on a thread of its own.

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>
#include <QStringList>

#include "protocol/Osc.h"
#include "tests/support/CoreSupport.h"

#include <optional>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace BenchSupport {

inline sockaddr_in loopback(quint16 port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Datagrams the kernel dropped for the UDP socket bound to 127.0.0.1:`port` because its receive
// buffer was full (the last column of /proc/net/udp); -1 when the socket is not listed.
inline qint64 udpDrops(quint16 port)
{
    const QList<QByteArray> socket = TestSupport::loopbackUdpSocket(port);
    return socket.isEmpty() ? -1 : socket.last().toLongLong();
}

// Sends "<CODE>" packets in datagrams (UDP) or on a connection (TCP), or /kestrova/command "CODE"
// messages (OSC), to a port on 127.0.0.1, and reads what comes back.
class LoopbackSender
{
public:
    enum class Kind { Udp, Tcp, Osc };

    LoopbackSender(Kind kind, quint16 port) : m_kind(kind), m_port(port) {}
    ~LoopbackSender() { close(); }
    LoopbackSender(const LoopbackSender &) = delete;
    LoopbackSender &operator=(const LoopbackSender &) = delete;

    // Connects (a datagram socket too: it then hears only the port's answers); false when it failed.
    bool open()
    {
        close();
        m_fd = ::socket(AF_INET, m_kind == Kind::Tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
        if (m_fd < 0)
            return false;
        if (m_kind == Kind::Tcp) {
            const int on = 1; // each command leaves at once, as a controller's would
            ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        }
        const sockaddr_in address = loopback(m_port);
        if (::connect(m_fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
            close();
            return false;
        }
        return true;
    }

    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        m_pending.clear();
    }

    // What one command with `code` is on the wire.
    QByteArray packet(const QByteArray &code) const
    {
        if (m_kind != Kind::Osc)
            return '<' + code + '>';
        return Osc::message(Osc::kCommandPath, code);
    }

    // Sends a packet made by packet(); returns once the kernel has all of it (a connection may
    // block while the receiver does not read); false when it failed.
    bool send(const QByteArray &bytes)
    {
        qsizetype done = 0;
        while (done < bytes.size()) {
            const ssize_t sent = ::send(m_fd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent < 0 && errno == ECONNREFUSED && m_kind != Kind::Tcp)
                return true; // an earlier datagram found nobody listening; this one went
            if (sent <= 0)
                return false;
            done += sent;
        }
        return true;
    }

    // The answers that arrived, waiting up to `waitMs` for the first: lines on TCP, the string of each
    // /kestrova/reply message for OSC; nothing for UDP.
    QStringList answers(int waitMs = 0)
    {
        QStringList found;
        if (m_kind == Kind::Udp || m_fd < 0)
            return found;
        pollfd ready{m_fd, POLLIN, 0};
        int timeout = waitMs;
        while (::poll(&ready, 1, timeout) > 0 && (ready.revents & POLLIN)) {
            timeout = 0;
            char buffer[65536];
            const ssize_t got = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got <= 0)
                break;
            if (m_kind == Kind::Tcp) {
                m_pending.append(buffer, qsizetype(got));
                qsizetype end = 0;
                while ((end = m_pending.indexOf('\n')) >= 0) {
                    found << QString::fromUtf8(m_pending.left(end));
                    m_pending.remove(0, end + 1);
                }
            } else {
                found << oscString(buffer, int(got));
            }
        }
        return found;
    }

    int descriptor() const { return m_fd; }

private:
    static QString oscString(const char *data, int size)
    {
        const std::optional<Osc::Message> message = Osc::decode(QByteArrayView(data, size));
        if (!message)
            return QStringLiteral("(not an OSC message)");
        return message->string ? QString::fromUtf8(*message->string) : QStringLiteral("(no string)");
    }

    const Kind m_kind;
    const quint16 m_port;
    int m_fd = -1;
    QByteArray m_pending; // the start of a line not yet complete
};

} // namespace BenchSupport
