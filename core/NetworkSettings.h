#pragma once

#include <QString>
#include <QStringList>

class SettingsFile;

// Where commands may also come from besides the serial line: the Network group of the settings
// file. Each transport listens on an address such as 127.0.0.1:7000, 0.0.0.0:7000, [::1]:7000 or
// [::]:7000; an empty text leaves it off, which is the default for all three. The values as text:
// what they mean to a socket, and the reading of the file that checks them, are NetworkAddress's.
struct NetworkSettings
{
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

    // Sets every value; the caller commits.
    void store(SettingsFile &file) const;

    // Splits an allow value at commas and blanks.
    static QStringList splitAllow(const QString &text);
};
