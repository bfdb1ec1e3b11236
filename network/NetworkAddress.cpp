/*
 * Reads and writes the address forms used in the [Network] settings: listen addresses
 * ("a.b.c.d:port" or "[v6]:port"), send targets, and allow entries with an optional prefix length.
 * The parsers return std::nullopt on bad text and can also give the reason. load gathers the
 * settings into NetworkSettings and turns each bad value into a line in problems, with its
 * fallback: a bad listen value turns that listener off, a bad allow entry is left out, and a bad
 * rate keeps the default. plain and allows treat an IPv4-mapped IPv6 sender as its IPv4 address
 * when matching the allow list.
 */
#include "network/NetworkAddress.h"

#include "core/SettingsFile.h"

namespace {
bool allDigits(QStringView text)
{
    if (text.isEmpty())
        return false;
    for (const QChar c : text) {
        // Only ASCII digits count. Signs, spaces and digits of other scripts are rejected,
        // whatever toUInt would make of them.
        if (c < u'0' || c > u'9')
            return false;
    }
    return true;
}

// An IPv4 address written in full (four decimal parts), as QHostAddress writes it back; Qt alone
// would also take "127.1" or "0x7f.1".
std::optional<QHostAddress> ipv4(const QString &text)
{
    const QHostAddress address(text);
    // Whatever spellings Qt accepts, only text equal to the address's own written form passes.
    if (address.protocol() != QAbstractSocket::IPv4Protocol || address.toString() != text)
        return std::nullopt;
    return address;
}

std::optional<QHostAddress> ipv6(const QString &text)
{
    const QHostAddress address(text);
    // No written-form comparison is made here, so any spelling Qt reads as IPv6 is taken,
    // compressed or not.
    if (address.protocol() != QAbstractSocket::IPv6Protocol)
        return std::nullopt;
    return address;
}

QString listenValue(const SettingsFile &file, const QString &key, QStringList *problems)
{
    const QVariant stored = file.value(SettingsFile::kNetworkGroup, key);
    // A missing or blank key means the listener is off and is not reported as a problem.
    if (!stored.isValid())
        return {};
    const QString text = SettingsFile::text(stored).trimmed();
    if (text.isEmpty())
        return {};
    QString why;
    if (!NetworkAddress::parseListen(text, &why)) {
        if (problems)
            *problems << QStringLiteral("%1=%2 in [Network] of %3 cannot be listened on: %4; it stays off.")
                             .arg(key, text, file.fileHolding(SettingsFile::kNetworkGroup, key), why);
        // An empty string is how the caller gets "off", both for a bad value and for none.
        return {};
    }
    return text;
}
} // namespace

namespace NetworkAddress {

QString Listen::text() const
{
    // Written as [::] so that parseListen reads it back as Any and not as AnyIPv6.
    if (address == QHostAddress(QHostAddress::Any))
        return QStringLiteral("[::]:%1").arg(port);
    // IPv6 text holds colons, so brackets separate it from the port, the same form parseListen
    // expects.
    if (address.protocol() == QAbstractSocket::IPv6Protocol)
        return QStringLiteral("[%1]:%2").arg(address.toString()).arg(port);
    return QStringLiteral("%1:%2").arg(address.toString()).arg(port);
}

std::optional<Listen> parseListen(const QString &text, QString *problem, bool anyPort)
{
    const auto fail = [problem](const QString &why) -> std::optional<Listen> {
        if (problem)
            *problem = why;
        return std::nullopt;
    };
    const QString trimmed = text.trimmed();
    QString host;
    QString portText;
    Listen listen;
    if (trimmed.startsWith(u'[')) {
        // For "[fe80::1]:9000", close is 8, host becomes "fe80::1" and the port text becomes
        // "9000". "[::1]9000" has no "]:" and fails.
        const qsizetype close = trimmed.indexOf(QStringLiteral("]:"));
        if (close < 0)
            return fail(QStringLiteral("an IPv6 address is written [address]:port"));
        host = trimmed.mid(1, close - 1);
        portText = trimmed.mid(close + 2);
        const auto address = ipv6(host);
        if (!address)
            return fail(QStringLiteral("%1 is not an IPv6 address").arg(host));
        // [::] takes IPv4 senders as well, as a listener on all addresses does elsewhere.
        listen.address = *address == QHostAddress(QHostAddress::AnyIPv6) ? QHostAddress(QHostAddress::Any) : *address;
    } else {
        const qsizetype colon = trimmed.lastIndexOf(u':');
        if (colon < 0)
            return fail(QStringLiteral("the port is missing (address:port)"));
        host = trimmed.left(colon);
        portText = trimmed.mid(colon + 1);
        if (host.contains(u':'))
            return fail(QStringLiteral("an IPv6 address is written [address]:port"));
        const auto address = ipv4(host);
        if (!address)
            return fail(QStringLiteral("%1 is not an IPv4 address").arg(host));
        listen.address = *address;
    }
    const uint port = portText.toUInt();
    // The digit check catches text toUInt turns into 0, and the length check stops runs like
    // "000080". Port 0 passes only when anyPort is set.
    if (!allDigits(portText) || portText.size() > 5 || port > 65535 || (port == 0 && !anyPort))
        return fail(QStringLiteral("the port must be a number from 1 to 65535"));
    listen.port = quint16(port);
    return listen;
}

std::optional<Network> parseAllowEntry(const QString &text)
{
    const qsizetype slash = text.indexOf(u'/');
    const QString host = slash < 0 ? text : text.left(slash);
    std::optional<QHostAddress> address = host.contains(u':') ? ipv6(host) : ipv4(host);
    if (!address)
        return std::nullopt;
    const int bits = address->protocol() == QAbstractSocket::IPv4Protocol ? 32 : 128;
    // An address with no slash stands for itself alone: a full-length prefix of 32 or 128 bits.
    if (slash < 0)
        return Network{*address, bits};
    const QString lengthText = text.mid(slash + 1);
    const int length = lengthText.toInt();
    // A trailing "/" with nothing after it fails the digit check. "/33" on an IPv4 address fails
    // the length check. Host bits beyond the prefix are not checked.
    if (!allDigits(lengthText) || lengthText.size() > 3 || length > bits)
        return std::nullopt;
    return Network{*address, length};
}

QHostAddress plain(const QHostAddress &address)
{
    bool mapped = false;
    const quint32 ipv4Address = address.toIPv4Address(&mapped);
    if (mapped && address.protocol() == QAbstractSocket::IPv6Protocol)
        return QHostAddress(ipv4Address);
    return address;
}

QString sourceText(const QString &transport, const QHostAddress &plain, quint16 port)
{
    return transport + u' ' + Listen{plain, port}.text();
}

bool allows(const QList<Network> &networks, const QHostAddress &source)
{
    const QHostAddress address = plain(source);
    for (const Network &network : networks) {
        // Both forms are tried, so a mapped IPv6 sender matches an IPv4 entry, and an entry
        // written as a mapped IPv6 network still matches the sender as received.
        if (address.isInSubnet(network) || source.isInSubnet(network))
            return true;
    }
    return false;
}

std::optional<Listen> parseTarget(const QString &text, QString *problem)
{
    std::optional<Listen> target = parseListen(text, problem);
    if (target && (target->address == QHostAddress(QHostAddress::Any)
                   || target->address == QHostAddress(QHostAddress::AnyIPv4))) {
        if (problem)
            *problem = QStringLiteral("%1 stands for every address of this computer, not one to send to (127.0.0.1 "
                                      "for this computer)")
                           .arg(target->address == QHostAddress(QHostAddress::Any) ? QStringLiteral("[::]")
                                                                                   : QStringLiteral("0.0.0.0"));
        return std::nullopt;
    }
    return target;
}

std::optional<Listen> feedbackTarget(const SettingsFile &file, QStringList *problems)
{
    const QVariant stored = file.value(SettingsFile::kNetworkGroup, SettingsFile::kOscFeedback);
    const QString text = stored.isValid() ? SettingsFile::text(stored).trimmed() : QString();
    // A missing or blank OscFeedback turns feedback off and reports nothing.
    if (text.isEmpty())
        return std::nullopt;
    QString why;
    std::optional<Listen> target = parseTarget(text, &why);
    if (!target && problems) {
        *problems << QStringLiteral("OscFeedback=%1 in [Network] of %2 cannot be sent to: %3; plays are not told "
                                    "over OSC. Write host:port, e.g. 192.168.1.20:9000.")
                         .arg(text, file.fileHolding(SettingsFile::kNetworkGroup, SettingsFile::kOscFeedback), why);
    }
    // A value that cannot be parsed also returns nullopt, so feedback is off, and it is reported
    // only when problems is given.
    return target;
}

NetworkSettings load(const SettingsFile &file, QStringList *problems)
{
    NetworkSettings settings;
    settings.udp = listenValue(file, SettingsFile::kUdp, problems);
    settings.tcp = listenValue(file, SettingsFile::kTcp, problems);
    settings.osc = listenValue(file, SettingsFile::kOsc, problems);

    const QVariant allow = file.value(SettingsFile::kNetworkGroup, SettingsFile::kAllow);
    // A present Allow key replaces the default list completely. If all of its entries are bad, the
    // list stays empty rather than falling back to the default.
    if (allow.isValid()) {
        settings.allow.clear();
        for (const QString &entry : NetworkSettings::splitAllow(SettingsFile::text(allow))) {
            if (parseAllowEntry(entry)) {
                // The entry is checked here but kept as the text that was written.
                settings.allow << entry;
            } else if (problems) {
                *problems << QStringLiteral("Allow entry %1 in [Network] of %2 is neither an address nor a network "
                                            "(192.168.1.0/24, 10.0.0.7, ::1, fe80::/10); it is left out.")
                                 .arg(entry, file.fileHolding(SettingsFile::kNetworkGroup, SettingsFile::kAllow));
            }
        }
    }

    const QVariant rate = file.value(SettingsFile::kNetworkGroup, SettingsFile::kMaxPerSecond);
    if (rate.isValid()) {
        bool ok = false;
        const int value = SettingsFile::text(rate).trimmed().toInt(&ok);
        // A value of 0, a negative number or non-numeric text keeps kDefaultMaxPerSecond. For
        // example, "0" is reported and the default is used.
        if (ok && value > 0) {
            settings.maxPerSecond = value;
        } else if (problems) {
            *problems << QStringLiteral("MaxPerSecond=%1 in [Network] of %2 is not a positive whole number; %3 is "
                                        "used.")
                             .arg(SettingsFile::text(rate),
                                  file.fileHolding(SettingsFile::kNetworkGroup, SettingsFile::kMaxPerSecond))
                             .arg(NetworkSettings::kDefaultMaxPerSecond);
        }
    }
    return settings;
}

} // namespace NetworkAddress
