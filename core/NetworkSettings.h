#pragma once

#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

class SettingsFile;

// Where commands may also come from besides the serial line: the Network group of the settings
// file. Each transport listens on an address such as 127.0.0.1:7000, 0.0.0.0:7000, [::1]:7000 or
// [::]:7000; an empty text leaves it off, which is the default for all three.
struct NetworkSettings
{
    // An address and port to listen on.
    struct ListenAddress
    {
        QHostAddress address;
        quint16 port = 0;

        // As written in the settings: 127.0.0.1:7000, [::1]:7000.
        QString text() const;
    };

    // A network of the allow list: an address and how many leading bits must match.
    using Network = std::pair<QHostAddress, int>;

    static constexpr int kDefaultMaxPerSecond = 50;

    QString udp; // plain "<CODE>" packets in datagrams
    QString tcp; // "<CODE>" packets on connections, each answered with a line
    QString osc; // OSC messages over UDP
    // Addresses and networks that may send commands: 192.168.1.0/24, 10.0.0.7, ::1, fe80::/10.
    QStringList allow = defaultAllow();
    // Commands taken from one source address per second, and at most at once.
    int maxPerSecond = kDefaultMaxPerSecond;

    // Loopback only: 127.0.0.0/8 and ::1 (an IPv4-mapped IPv6 loopback address counts too).
    static QStringList defaultAllow();

    // Values that cannot be read are named in `problems` and never widen what is open: a bad
    // listen address leaves its transport off, a bad allow entry is left out.
    static NetworkSettings load(const SettingsFile &file, QStringList *problems = nullptr);
    // Sets every value; the caller commits.
    void store(SettingsFile &file) const;

    // Parses a listen address; a port of 0 (any free port, for tests) only when `anyPort` is set.
    // On failure `problem` says what is wrong with the text, without naming it.
    static std::optional<ListenAddress> parseListen(const QString &text, QString *problem = nullptr,
                                                    bool anyPort = false);
    // Parses one allow entry: an address (all bits must match) or address/prefix length.
    static std::optional<Network> parseAllowEntry(const QString &text);
    // Splits an allow value at commas and blanks.
    static QStringList splitAllow(const QString &text);
    // Whether `source` lies in one of `networks`; an IPv4-mapped IPv6 address is taken as the
    // IPv4 address it carries.
    static bool allows(const QList<Network> &networks, const QHostAddress &source);
    // The address as it is shown and compared: IPv4-mapped IPv6 addresses become IPv4.
    static QHostAddress plain(const QHostAddress &address);
};
