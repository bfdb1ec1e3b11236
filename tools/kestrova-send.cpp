// kestrova-send: sends framed commands "<CODE>" to a serial port, as the show's device does, or to
// the program's network input.
//   kestrova-send [--config FILE] [--baud N] [--delay MS] [--interactive] PORT CODE...
//   kestrova-send [--delay MS] [--interactive] udp://HOST:PORT CODE...
//   kestrova-send [--delay MS] [--wait MS] [--interactive] tcp://HOST:PORT CODE...
//   kestrova-send [--delay MS] [--wait MS] [--interactive] [--hide | --show] osc://HOST:PORT [CODE...]
// On a port the line settings are the stored ones (the port name excepted), of the user's settings
// or of FILE; --baud replaces the rate. A PORT with a slash is a path, relative to the current folder
// unless it starts with one; a name without one is a device in /dev.
// Over TCP and OSC the program's answer to each command is printed as "CODE: answer".
// Exit status: 0 sent, 1 the port, the address, the connection or the stored settings failed,
// 2 wrong arguments.

#include "core/KestrovaError.h"
#include "core/Logging.h"
#include "core/PortSettingsStore.h"
#include "core/SettingsFile.h"
#include "core/Version.h"
#include "protocol/Osc.h"
#include "protocol/PacketFramer.h"
#include "serial/ComPort.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QHostInfo>
#include <QLoggingCategory>
#include <QNetworkDatagram>
#include <QTcpSocket>
#include <QThread>
#include <QUdpSocket>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <limits>
#include <memory>
#include <optional>

#include <unistd.h>

namespace {

constexpr int kSent = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

// How long a TCP connection may take to open, and the program to answer one command unless --wait says.
constexpr int kStreamTimeoutMs = 5000;
// How long an OSC command waits for its reply before the next one goes, unless --wait says.
constexpr int kOscReplyTimeoutMs = 2000;
// An answer line longer than this is not one the program sends.
constexpr qsizetype kMaxAnswerBytes = 64 * 1024;

const char kUsageLine[] =
    "usage: kestrova-send [--config FILE] [--baud N] [--delay MS] [--wait MS] [--interactive] [--hide|--show] "
    "PORT|ADDRESS CODE...\n";
const char kHelpText[] = "Sends each CODE as \"<CODE>\" to PORT (ttyUSB0 in /dev, or a path: /dev/serial/by-id/...,\n"
                         "./line) with the stored line settings, or to the program's network input at ADDRESS:\n"
                         "  udp://HOST:PORT  one datagram a code\n"
                         "  tcp://HOST:PORT  one connection; prints the program's answer to each code\n"
                         "                   as \"CODE: answer\" (matched action IDs, none, queued, busy, limited),\n"
                         "                   and fails when one does not come within 5 s\n"
                         "  osc://HOST:PORT  one OSC message /kestrova/command a code; prints the answer,\n"
                         "                   or says when none came within 2 s and goes on\n"
                         "HOST is a name, an IPv4 address or an IPv6 address in brackets ([::1]).\n"
                         "  --config FILE   the line settings of the settings file FILE, as kestrova --config\n"
                         "                  reads them, instead of the user's (ports only)\n"
                         "  --baud N        send at N bits per second instead of the stored rate (ports only)\n"
                         "  --delay MS      wait MS milliseconds between commands\n"
                         "  --wait MS       wait MS milliseconds for each answer instead of 5 s (tcp://)\n"
                         "                  or 2 s (osc://)\n"
                         "  --interactive   then read more codes from standard input, one a line, and send\n"
                         "                  each as it comes, until the input ends\n"
                         "  --hide, --show  send /kestrova/hide or /kestrova/show first (osc:// only)\n"
                         "  --help, --version\n";

// "5 s" for whole seconds, "300 ms" otherwise.
QString duration(int ms)
{
    return ms % 1000 == 0 ? QStringLiteral("%1 s").arg(ms / 1000) : QStringLiteral("%1 ms").arg(ms);
}

void writeOut(const QByteArray &bytes)
{
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

void warn(const QString &message)
{
    std::fprintf(stderr, "kestrova-send: %s\n", message.toLocal8Bit().constData());
}

int fail(int status, const QString &message)
{
    warn(message);
    if (status == kUsage)
        std::fputs(kUsageLine, stderr);
    return status;
}

// What the line would carry for `code`, or why it cannot be sent.
std::optional<QByteArray> framed(const QByteArray &code, QString *problem)
{
    // The framer's own markers, as the bytes the line carries.
    const char start = PacketFramer::kStartMarker.toLatin1();
    const char stop = PacketFramer::kStopMarker.toLatin1();
    if (code.contains(stop)) {
        *problem = QStringLiteral("a command code cannot hold '%1': %2")
                       .arg(QString(PacketFramer::kStopMarker), QString::fromLocal8Bit(code));
        return std::nullopt;
    }
    return start + code + stop;
}

bool parseNumber(const char *text, qint64 minimum, qint64 &value)
{
    bool ok = false;
    value = QByteArray(text).toLongLong(&ok);
    return ok && value >= minimum && value <= std::numeric_limits<qint32>::max();
}

// A network target as written on the command line.
struct Address
{
    enum class Kind { Udp, Tcp, Osc };
    Kind kind = Kind::Udp;
    QString host; // a name or an address, without brackets
    quint16 port = 0;
    QString name; // HOST:PORT as written, for messages
};

// The address `target` names; nullopt with an empty `problem` when it is a port, not an address,
// and nullopt with the reason when it is an address written wrong.
std::optional<Address> parseAddress(const QString &target, QString *problem)
{
    const qsizetype schemeEnd = target.indexOf(QLatin1String("://"));
    if (schemeEnd < 0)
        return std::nullopt;
    const QString scheme = target.left(schemeEnd).toLower();
    Address address;
    if (scheme == QLatin1String("udp")) {
        address.kind = Address::Kind::Udp;
    } else if (scheme == QLatin1String("tcp")) {
        address.kind = Address::Kind::Tcp;
    } else if (scheme == QLatin1String("osc")) {
        address.kind = Address::Kind::Osc;
    } else {
        *problem = QStringLiteral("unknown scheme '%1' in %2: use udp://, tcp:// or osc://")
                       .arg(target.left(schemeEnd), target);
        return std::nullopt;
    }
    const QString form = scheme + QStringLiteral("://HOST:PORT");
    address.name = target.mid(schemeEnd + 3);
    QString portText;
    if (address.name.startsWith(QLatin1Char('['))) {
        const qsizetype close = address.name.indexOf(QLatin1Char(']'));
        if (close < 0) {
            *problem = QStringLiteral("%1: '[' opens an IPv6 address that ']' does not close").arg(target);
            return std::nullopt;
        }
        address.host = address.name.mid(1, close - 1);
        const QHostAddress literal(address.host);
        if (literal.protocol() != QAbstractSocket::IPv6Protocol) {
            *problem = QStringLiteral("%1: '%2' is not an IPv6 address").arg(target, address.host);
            return std::nullopt;
        }
        const QString rest = address.name.mid(close + 1);
        if (!rest.startsWith(QLatin1Char(':'))) {
            *problem = QStringLiteral("%1 needs a port: %2").arg(target, form);
            return std::nullopt;
        }
        portText = rest.mid(1);
    } else {
        const qsizetype colon = address.name.lastIndexOf(QLatin1Char(':'));
        if (colon < 0) {
            *problem = QStringLiteral("%1 needs a port: %2").arg(target, form);
            return std::nullopt;
        }
        address.host = address.name.left(colon);
        portText = address.name.mid(colon + 1);
        if (address.host.contains(QLatin1Char(':'))) {
            *problem = QStringLiteral("%1: an IPv6 address goes in brackets, as in %2://[%3]:%4")
                           .arg(target, scheme, address.host, portText);
            return std::nullopt;
        }
    }
    if (address.host.isEmpty()) {
        *problem = QStringLiteral("%1 needs a host: %2").arg(target, form);
        return std::nullopt;
    }
    const bool digits = !portText.isEmpty() && portText.size() <= 5
                        && std::all_of(portText.begin(), portText.end(), [](QChar c) { return c.isDigit(); });
    const uint port = digits ? portText.toUInt() : 0;
    if (port < 1 || port > 65535) {
        *problem = QStringLiteral("%1: the port must be a number from 1 to 65535, not '%2'").arg(target, portText);
        return std::nullopt;
    }
    address.port = quint16(port);
    return address;
}

// The addresses to try for `address`, IPv4 first: a listener on 0.0.0.0 hears those, and so
// does one on [::]. Throws KestrovaError when a name does not resolve.
QList<QHostAddress> resolve(const Address &address)
{
    const QHostAddress literal(address.host);
    if (!literal.isNull())
        return {literal};
    const QHostInfo info = QHostInfo::fromName(address.host);
    QList<QHostAddress> found = info.addresses();
    if (info.error() != QHostInfo::NoError || found.isEmpty()) {
        const QString reason = info.error() != QHostInfo::NoError ? info.errorString() : QStringLiteral("no address");
        throw KestrovaError(QStringLiteral("cannot find the host %1: %2").arg(address.host, reason));
    }
    std::stable_partition(found.begin(), found.end(),
                          [](const QHostAddress &a) { return a.protocol() == QAbstractSocket::IPv4Protocol; });
    return found;
}

// Where the commands go. Each send throws KestrovaError when the command could not go or the
// target failed; the run ends there.
class Target
{
public:
    virtual ~Target() = default;
    // `code` as given, `packet` as "<CODE>".
    virtual void send(const QByteArray &code, const QByteArray &packet) = 0;
    // True when each command's answer is printed, so sending it needs no word of its own.
    virtual bool answers() const { return false; }
};

class SerialTarget final : public Target
{
public:
    SerialTarget(const QString &portName, std::optional<qint64> baud, const SettingsFile::Location &location)
    {
        PortSettings settings;
        PortSettingsStore::load(settings, SettingsFile(location));
        // As a shell user means it: a path is taken from where the command runs.
        settings.port = portName.contains(u'/') ? QDir::cleanPath(QFileInfo(portName).absoluteFilePath()) : portName;
        if (baud) {
            const QString rate = QString::number(*baud);
            if (PortSettings::baudRateNames().contains(rate)) {
                settings.baudRate = rate;
            } else {
                settings.baudRate = QStringLiteral("Custom");
                settings.customBaudRate = qint32(*baud);
            }
        }
        m_port.setSettings(settings);
        m_port.open();
    }

    void send(const QByteArray &, const QByteArray &packet) override { m_port.write(packet); }

private:
    ComPort m_port;
};

// One datagram a command.
class UdpTarget : public Target
{
public:
    explicit UdpTarget(const Address &address) : m_name(address.name), m_port(address.port)
    {
        m_host = resolve(address).constFirst();
        // Bound at once: an OSC reply comes back to this socket's port.
        const QHostAddress any(m_host.protocol() == QAbstractSocket::IPv6Protocol ? QHostAddress::AnyIPv6
                                                                                  : QHostAddress::AnyIPv4);
        if (!m_socket.bind(any))
            throw KestrovaError(QStringLiteral("cannot open a socket for %1: %2").arg(m_name, m_socket.errorString()));
    }

    void send(const QByteArray &, const QByteArray &packet) override { sendDatagram(packet); }

protected:
    void sendDatagram(const QByteArray &datagram)
    {
        if (m_socket.writeDatagram(datagram, m_host, m_port) != datagram.size())
            throw KestrovaError(QStringLiteral("cannot send to %1: %2").arg(m_name, m_socket.errorString()));
    }

    QString m_name;
    QHostAddress m_host;
    quint16 m_port;
    QUdpSocket m_socket;
};

// An OSC message with at most one string argument.
QByteArray oscMessage(const QByteArray &path, const std::optional<QByteArray> &argument = std::nullopt)
{
    QByteArray bytes = Osc::message(path, argument);
    if (bytes.isEmpty())
        throw KestrovaError(QStringLiteral("cannot build the OSC message %1").arg(QLatin1String(path)));
    return bytes;
}

// The text of a /kestrova/reply message with one string argument; nullopt for anything else.
std::optional<QByteArray> oscReplyText(const QByteArray &datagram)
{
    const std::optional<Osc::Message> message = Osc::decode(datagram);
    if (!message || message->path != Osc::kReplyPath)
        return std::nullopt;
    return message->string;
}

// One OSC message /kestrova/command a command, then its /kestrova/reply, sent back to this
// socket. A command without a reply is said and the next one goes.
class OscTarget final : public UdpTarget
{
public:
    OscTarget(const Address &address, int answerWaitMs) : UdpTarget(address), m_answerWaitMs(answerWaitMs) {}

    void send(const QByteArray &code, const QByteArray &) override
    {
        // A reply that came too late for the command before belongs to none.
        while (m_socket.hasPendingDatagrams())
            m_socket.receiveDatagram();
        sendDatagram(oscMessage(Osc::kCommandPath, code));
        const QDeadlineTimer deadline(m_answerWaitMs);
        while (m_socket.hasPendingDatagrams() || m_socket.waitForReadyRead(int(deadline.remainingTime()))) {
            while (m_socket.hasPendingDatagrams()) {
                if (const std::optional<QByteArray> answer = oscReplyText(m_socket.receiveDatagram().data())) {
                    writeOut(code + ": " + *answer + '\n');
                    return;
                }
            }
            if (deadline.hasExpired())
                break;
        }
        warn(QStringLiteral("no answer from %1 within %2 to %3")
                 .arg(m_name, duration(m_answerWaitMs), QString::fromLocal8Bit(code)));
    }

    bool answers() const override { return true; }

    // A message without arguments (/kestrova/hide, /kestrova/show); nothing answers it.
    void sendSignal(const QByteArray &path) { sendDatagram(oscMessage(path)); }

private:
    const int m_answerWaitMs;
};

// One connection; each command's answer is one line.
class TcpTarget final : public Target
{
public:
    TcpTarget(const Address &address, int answerWaitMs) : m_name(address.name), m_answerWaitMs(answerWaitMs)
    {
        QString reason;
        for (const QHostAddress &host : resolve(address)) {
            m_socket.connectToHost(host, address.port);
            if (m_socket.waitForConnected(kStreamTimeoutMs))
                return;
            reason = m_socket.error() == QAbstractSocket::SocketTimeoutError
                         ? QStringLiteral("no connection within %1 s").arg(kStreamTimeoutMs / 1000)
                         : m_socket.errorString();
            m_socket.abort();
        }
        throw KestrovaError(QStringLiteral("cannot connect to %1: %2").arg(m_name, reason));
    }

    void send(const QByteArray &code, const QByteArray &packet) override
    {
        const QDeadlineTimer deadline(m_answerWaitMs);
        if (m_socket.write(packet) != packet.size())
            throw KestrovaError(QStringLiteral("cannot send to %1: %2").arg(m_name, m_socket.errorString()));
        qsizetype end;
        while ((end = m_received.indexOf('\n')) < 0) {
            if (m_received.size() > kMaxAnswerBytes) {
                throw KestrovaError(
                    QStringLiteral("%1 answered %2 with more than %3 KiB and no end of line")
                        .arg(m_name, QString::fromLocal8Bit(code), QString::number(kMaxAnswerBytes / 1024)));
            }
            const bool ready = m_socket.waitForReadyRead(int(deadline.remainingTime()));
            m_received += m_socket.readAll();
            if (ready || m_received.contains('\n'))
                continue;
            if (m_socket.error() == QAbstractSocket::SocketTimeoutError || deadline.hasExpired()) {
                throw KestrovaError(
                    QStringLiteral("no answer from %1 within %2 to %3")
                        .arg(m_name, duration(m_answerWaitMs), QString::fromLocal8Bit(code)));
            }
            if (m_socket.error() == QAbstractSocket::RemoteHostClosedError) {
                throw KestrovaError(QStringLiteral("%1 closed the connection before answering %2")
                                        .arg(m_name, QString::fromLocal8Bit(code)));
            }
            throw KestrovaError(QStringLiteral("lost the connection to %1: %2").arg(m_name, m_socket.errorString()));
        }
        writeOut(code + ": " + m_received.left(end) + '\n');
        m_received.remove(0, end + 1);
    }

    bool answers() const override { return true; }

private:
    QString m_name;
    const int m_answerWaitMs;
    QTcpSocket m_socket;
    QByteArray m_received;
};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    Logging::install();
    // Every failure ends up in the one error line below; QT_LOGGING_RULES shows the port's log.
    if (qEnvironmentVariableIsEmpty("QT_LOGGING_RULES"))
        QLoggingCategory::setFilterRules(QStringLiteral("kestrova.*=false"));
    // A peer that goes away is an error line, not a silent end.
    std::signal(SIGPIPE, SIG_IGN);

    // Codes are taken from argv as bytes: each byte goes on the wire as it is.
    std::optional<qint64> baud;
    QString config;
    qint64 delayMs = 0;
    std::optional<qint64> answerWaitMs;
    bool interactive = false;
    const QByteArray *signalPath = nullptr;
    int index = 1;
    for (; index < argc && argv[index][0] == '-' && argv[index][1] == '-'; ++index) {
        const char *option = argv[index];
        if (std::strcmp(option, "--") == 0) {
            ++index;
            break;
        }
        if (std::strcmp(option, "--help") == 0) {
            std::fputs(kUsageLine, stdout);
            std::fputs(kHelpText, stdout);
            return kSent;
        }
        if (std::strcmp(option, "--version") == 0) {
            std::printf("kestrova-send %s\n", KESTROVA_VERSION);
            return kSent;
        }
        if (std::strcmp(option, "--interactive") == 0) {
            interactive = true;
            continue;
        }
        if (std::strcmp(option, "--config") == 0 || std::strncmp(option, "--config=", 9) == 0) {
            const char *value = option[8] == '=' ? option + 9 : (index + 1 < argc ? argv[++index] : "");
            if (*value == '\0')
                return fail(kUsage, QStringLiteral("--config needs a settings file"));
            config = QFileInfo(QString::fromLocal8Bit(value)).absoluteFilePath();
            if (const QString reason = SettingsFile::unusableReason(config); !reason.isEmpty())
                return fail(kUsage, reason);
            continue;
        }
        if (std::strcmp(option, "--hide") == 0 || std::strcmp(option, "--show") == 0) {
            const QByteArray *path = option[2] == 'h' ? &Osc::kHidePath : &Osc::kShowPath;
            if (signalPath && signalPath != path)
                return fail(kUsage, QStringLiteral("--hide and --show cannot go together"));
            signalPath = path;
            continue;
        }
        const bool isBaud = std::strcmp(option, "--baud") == 0;
        const bool isDelay = std::strcmp(option, "--delay") == 0;
        const bool isWait = std::strcmp(option, "--wait") == 0;
        if (!isBaud && !isDelay && !isWait)
            return fail(kUsage, QStringLiteral("unknown option %1").arg(QString::fromLocal8Bit(option)));
        if (index + 1 >= argc)
            return fail(kUsage, QStringLiteral("%1 needs a number").arg(QString::fromLocal8Bit(option)));
        qint64 value = 0;
        const qint64 least = isDelay ? 0 : 1;
        if (!parseNumber(argv[++index], least, value) || (isWait && value > std::numeric_limits<int>::max())) {
            return fail(kUsage, QStringLiteral("%1 needs a number of %2 or more, not '%3'")
                                    .arg(QString::fromLocal8Bit(option), QString::number(least),
                                         QString::fromLocal8Bit(argv[index])));
        }
        if (isBaud)
            baud = value;
        else if (isDelay)
            delayMs = value;
        else
            answerWaitMs = value;
    }
    const QString needed = QStringLiteral("a port or address and at least one command code are needed");
    if (index >= argc)
        return fail(kUsage, interactive || signalPath ? QStringLiteral("a port or address is needed") : needed);
    const QString targetName = QString::fromLocal8Bit(argv[index++]);
    QString problem;
    const std::optional<Address> address = parseAddress(targetName, &problem);
    if (!problem.isEmpty())
        return fail(kUsage, problem);
    if (signalPath && (!address || address->kind != Address::Kind::Osc))
        return fail(kUsage, QStringLiteral("--hide and --show go to osc:// addresses only"));
    if (answerWaitMs && (!address || address->kind == Address::Kind::Udp))
        return fail(kUsage, QStringLiteral("--wait is for tcp:// and osc:// addresses only: nothing else answers"));
    if (baud && address)
        return fail(kUsage, QStringLiteral("--baud is for serial ports only"));
    if (!config.isEmpty() && address)
        return fail(kUsage, QStringLiteral("--config is for serial ports only"));
    if (index >= argc && !interactive && !signalPath)
        return fail(kUsage, needed);
    QList<std::pair<QByteArray, QByteArray>> codes; // each code and its packet
    for (; index < argc; ++index) {
        const QByteArray code(argv[index]);
        const std::optional<QByteArray> packet = framed(code, &problem);
        if (!packet)
            return fail(kUsage, problem);
        codes.append({code, *packet});
    }

    try {
        std::unique_ptr<Target> target;
        OscTarget *osc = nullptr;
        if (!address) {
            target = std::make_unique<SerialTarget>(targetName, baud, SettingsFile::locationFor(config));
        } else if (address->kind == Address::Kind::Udp) {
            target = std::make_unique<UdpTarget>(*address);
        } else if (address->kind == Address::Kind::Tcp) {
            target = std::make_unique<TcpTarget>(*address, int(answerWaitMs.value_or(kStreamTimeoutMs)));
        } else {
            auto oscTarget = std::make_unique<OscTarget>(*address, int(answerWaitMs.value_or(kOscReplyTimeoutMs)));
            osc = oscTarget.get();
            target = std::move(oscTarget);
        }
        bool first = true;
        const auto pause = [&] {
            if (!first && delayMs > 0)
                QThread::msleep(static_cast<unsigned long>(delayMs));
            first = false;
        };
        if (signalPath) {
            pause();
            osc->sendSignal(*signalPath);
        }
        for (const auto &[code, packet] : std::as_const(codes)) {
            pause();
            target->send(code, packet);
        }
        if (!interactive)
            return kSent;
        // One code a line; a line that cannot be sent is said and the next one read.
        const bool terminal = ::isatty(STDIN_FILENO) != 0;
        int status = kSent;
        QFile input;
        if (!input.open(stdin, QIODevice::ReadOnly))
            return fail(kFailed, QStringLiteral("cannot read standard input"));
        for (;;) {
            if (terminal) {
                std::fputs("code> ", stdout);
                std::fflush(stdout);
            }
            QByteArray line = input.readLine();
            if (line.isEmpty())
                break;
            while (line.endsWith('\n') || line.endsWith('\r'))
                line.chop(1);
            if (line.isEmpty())
                continue;
            const std::optional<QByteArray> packet = framed(line, &problem);
            if (!packet) {
                status = fail(kFailed, problem);
                continue;
            }
            pause();
            target->send(line, *packet);
            if (terminal && !target->answers())
                std::printf("sent %s\n", packet->constData());
        }
        return status;
    } catch (const KestrovaError &error) {
        return fail(kFailed, error.message());
    }
}
