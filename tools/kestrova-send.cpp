// kestrova-send: sends framed commands "<CODE>" to a serial port, as the show's device does.
//   kestrova-send [--baud N] [--delay MS] PORT CODE...
//   kestrova-send [--baud N] [--delay MS] --interactive PORT [CODE...]
// The line settings are the stored ones (the port name excepted); --baud replaces the rate.
// Exit status: 0 sent, 1 the port or the stored settings failed, 2 wrong arguments.

#include "serial/ComDataPacket.h"
#include "serial/ComPort.h"
#include "core/KestrovaError.h"
#include "core/Logging.h"
#include "core/PortSettingsStore.h"
#include "core/SettingsFile.h"

#include <QCoreApplication>
#include <QFile>
#include <QLoggingCategory>
#include <QThread>

#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>

#include <unistd.h>

namespace {

constexpr int kSent = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

const char kUsageLine[] = "usage: kestrova-send [--baud N] [--delay MS] [--interactive] PORT CODE...\n";
const char kHelpText[] = "Sends each CODE as \"<CODE>\" to PORT (ttyUSB0, /dev/serial/by-id/...) with the\n"
                         "stored line settings; --baud replaces the stored rate, --delay waits MS\n"
                         "milliseconds between commands. --interactive then reads more codes from\n"
                         "standard input, one a line, and sends each as it comes, until the input ends.\n";

int fail(int status, const QString &message)
{
    std::fprintf(stderr, "kestrova-send: %s\n", message.toLocal8Bit().constData());
    if (status == kUsage)
        std::fputs(kUsageLine, stderr);
    return status;
}

// What the line would carry for `code`, or why it cannot be sent.
std::optional<QByteArray> framed(const QByteArray &code, QString *problem)
{
    // The framer's own markers, as the bytes the line carries.
    const char start = ComDataPacket::kStartMarker.toLatin1();
    const char stop = ComDataPacket::kStopMarker.toLatin1();
    if (code.contains(stop)) {
        *problem = QStringLiteral("a command code cannot hold '%1': %2")
                       .arg(QString(ComDataPacket::kStopMarker), QString::fromLocal8Bit(code));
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

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    Logging::install();
    // Every failure ends up in the one error line below; QT_LOGGING_RULES shows the port's log.
    if (qEnvironmentVariableIsEmpty("QT_LOGGING_RULES"))
        QLoggingCategory::setFilterRules(QStringLiteral("kestrova.*=false"));

    // Codes are taken from argv as bytes: each byte goes on the wire as it is.
    std::optional<qint64> baud;
    qint64 delayMs = 0;
    bool interactive = false;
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
        const bool isBaud = std::strcmp(option, "--baud") == 0;
        const bool isDelay = std::strcmp(option, "--delay") == 0;
        if (!isBaud && !isDelay)
            return fail(kUsage, QStringLiteral("unknown option %1").arg(QString::fromLocal8Bit(option)));
        if (index + 1 >= argc)
            return fail(kUsage, QStringLiteral("%1 needs a number").arg(QString::fromLocal8Bit(option)));
        qint64 value = 0;
        if (!parseNumber(argv[++index], isBaud ? 1 : 0, value)) {
            return fail(kUsage, QStringLiteral("%1 needs a number of %2 or more, not '%3'")
                                    .arg(QString::fromLocal8Bit(option), QString::number(isBaud ? 1 : 0),
                                         QString::fromLocal8Bit(argv[index])));
        }
        if (isBaud)
            baud = value;
        else
            delayMs = value;
    }
    if (argc - index < (interactive ? 1 : 2))
        return fail(kUsage, interactive ? QStringLiteral("a port is needed")
                                        : QStringLiteral("a port and at least one command code are needed"));
    const QString portName = QString::fromLocal8Bit(argv[index++]);
    QList<QByteArray> packets;
    for (; index < argc; ++index) {
        QString problem;
        const std::optional<QByteArray> packet = framed(QByteArray(argv[index]), &problem);
        if (!packet)
            return fail(kUsage, problem);
        packets << *packet;
    }

    try {
        PortSettings settings;
        PortSettingsStore::load(settings, SettingsFile());
        settings.port = portName;
        if (baud) {
            const QString rate = QString::number(*baud);
            if (PortSettings::baudRateNames().contains(rate)) {
                settings.baudRate = rate;
            } else {
                settings.baudRate = QStringLiteral("Custom");
                settings.customBaudRate = qint32(*baud);
            }
        }
        ComPort port;
        port.setSettings(settings);
        port.open();
        bool first = true;
        const auto send = [&](const QByteArray &packet) {
            if (!first && delayMs > 0)
                QThread::msleep(static_cast<unsigned long>(delayMs));
            first = false;
            port.write(packet);
        };
        for (const QByteArray &packet : std::as_const(packets))
            send(packet);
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
            QString problem;
            const std::optional<QByteArray> packet = framed(line, &problem);
            if (!packet) {
                status = fail(kFailed, problem);
                continue;
            }
            send(*packet);
            if (terminal)
                std::printf("sent %s\n", packet->constData());
        }
        return status;
    } catch (const KestrovaError &error) {
        return fail(kFailed, error.message());
    }
}
