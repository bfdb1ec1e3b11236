#pragma once

// A notification socket as systemd opens one for a Type=notify service, for tests of the program's
// reports to systemd: the library's and the built program's.

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QMutex>
#include <QMutexLocker>
#include <QString>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace TestSupport {

struct Datagram
{
    qint64 atMs = 0; // on NotifySocket::now()'s clock
    QByteArray text;
};

inline sockaddr_un addressOf(const QByteArray &path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::copy_n(path.constData(), std::min<qsizetype>(path.size(), sizeof address.sun_path - 1), address.sun_path);
    return address;
}

// A notification socket as systemd opens one for a Type=notify service. A thread of its own takes
// each datagram as it arrives and notes when, so the times stay true while the test's event loop
// is blocked.
class NotifySocket
{
public:
    explicit NotifySocket(const QString &path) : m_path(QFile::encodeName(path))
    {
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_un address = addressOf(m_path);
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
            return;
        m_reader = std::thread([this] { read(); });
    }

    ~NotifySocket()
    {
        m_stop = true;
        if (m_reader.joinable())
            m_reader.join();
        if (m_fd >= 0)
            ::close(m_fd);
    }

    bool isListening() const { return m_reader.joinable(); }

    qint64 now() const
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_start)
            .count();
    }

    // Everything received so far. A marker of the test's own goes through the socket first: the
    // socket keeps the order of datagrams, so once the reader has it, it has all that came before.
    QList<Datagram> drain()
    {
        const QByteArray marker = "test marker " + QByteArray::number(++m_markers);
        const int sender = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_un address = addressOf(m_path);
        const bool sent = ::sendto(sender, marker.constData(), size_t(marker.size()), 0,
                                   reinterpret_cast<const sockaddr *>(&address), sizeof address)
                          == marker.size();
        ::close(sender);
        if (!sent)
            return {};
        const auto markerIn = [&] {
            QMutexLocker lock(&m_mutex);
            return std::any_of(m_received.cbegin(), m_received.cend(),
                               [&](const Datagram &datagram) { return datagram.text == marker; });
        };
        if (!QTest::qWaitFor(markerIn, 10000))
            return {};
        QMutexLocker lock(&m_mutex);
        QList<Datagram> received;
        for (const Datagram &datagram : std::as_const(m_received)) {
            if (!datagram.text.startsWith("test marker "))
                received.append(datagram);
        }
        return received;
    }

private:
    void read()
    {
        char buffer[4096];
        while (!m_stop) {
            pollfd watched{m_fd, POLLIN, 0};
            if (::poll(&watched, 1, 50) <= 0)
                continue;
            const ssize_t length = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (length < 0)
                continue;
            const qint64 at = now();
            QMutexLocker lock(&m_mutex);
            m_received.append({at, QByteArray(buffer, length)});
        }
    }

    const QByteArray m_path;
    const std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
    int m_fd = -1;
    int m_markers = 0;
    std::atomic<bool> m_stop{false};
    QMutex m_mutex;
    QList<Datagram> m_received;
    std::thread m_reader;
};

} // namespace TestSupport
