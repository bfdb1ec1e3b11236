#pragma once

#include "core/NetworkSettings.h"

#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

class SettingsFile;

// The addresses of the network settings as sockets use them: what a listen address and an allow
// entry mean, and the settings read from the file with the values that cannot be used left out.
namespace NetworkAddress {

// An address and port to listen on.
struct Listen
{
    QHostAddress address;
    quint16 port = 0;

    // As written in the settings: 127.0.0.1:7000, [::1]:7000.
    QString text() const;
};

// A network of the allow list: an address and how many leading bits must match.
using Network = std::pair<QHostAddress, int>;

// Parses a listen address; a port of 0 (any free port, for tests) only when `anyPort` is set.
// On failure `problem` says what is wrong with the text, without naming it.
std::optional<Listen> parseListen(const QString &text, QString *problem = nullptr, bool anyPort = false);
// Parses one allow entry: an address (all bits must match) or address/prefix length.
std::optional<Network> parseAllowEntry(const QString &text);
// Whether `source` lies in one of `networks`; an IPv4-mapped IPv6 address is taken as the IPv4
// address it carries.
bool allows(const QList<Network> &networks, const QHostAddress &source);
// The address as it is shown and compared: IPv4-mapped IPv6 addresses become IPv4.
QHostAddress plain(const QHostAddress &address);
// Where a command came from, as logs and the handler name it: "udp 127.0.0.1:5555", "tcp [::1]:40000".
QString sourceText(const QString &transport, const QHostAddress &plain, quint16 port);

// Parses an address to send to: a listen address (parseListen) that names one host, not every address.
std::optional<Listen> parseTarget(const QString &text, QString *problem = nullptr);
// Where plays are told over OSC ([Network] OscFeedback); nothing when it is off, or when it cannot be
// used, which is named in `problems`.
std::optional<Listen> feedbackTarget(const SettingsFile &file, QStringList *problems = nullptr);

// The Network group of `file`. Values that cannot be read are named in `problems` and never widen
// what is open: a bad listen address leaves its transport off, a bad allow entry is left out.
NetworkSettings load(const SettingsFile &file, QStringList *problems = nullptr);

} // namespace NetworkAddress
