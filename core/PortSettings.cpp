/*
 * Gives the fixed option texts that stored and typed port values are matched against, and turns
 * the serial line's flow-control flags into a name and back. matchName maps any spelling to the
 * canonical text, so what is stored, shown and applied stays one text. flowControl reads four
 * flags to pick a name, and setFlowControl writes those same four flags from a name. devicePath
 * and sameDevice turn port names into device paths and compare them on the file system.
 */
#include "core/PortSettings.h"

#include <QFileInfo>

const QStringList &PortSettings::baudRateNames()
{
    // Each list is built once, on the first call, and shared by reference afterwards; "Custom"
    // means the rate is taken from customBaudRate.
    static const QStringList names = {
        QStringLiteral("Custom"), QStringLiteral("110"),    QStringLiteral("300"),    QStringLiteral("600"),
        QStringLiteral("1200"),   QStringLiteral("2400"),   QStringLiteral("4800"),   QStringLiteral("9600"),
        QStringLiteral("14400"),  QStringLiteral("19200"),  QStringLiteral("38400"),  QStringLiteral("56000"),
        QStringLiteral("57600"),  QStringLiteral("115200"), QStringLiteral("128000"), QStringLiteral("256000"),
    };
    return names;
}

const QStringList &PortSettings::dataBitsNames()
{
    static const QStringList names = {QStringLiteral("5"), QStringLiteral("6"), QStringLiteral("7"),
                                      QStringLiteral("8")};
    return names;
}

const QStringList &PortSettings::stopBitsNames()
{
    static const QStringList names = {QStringLiteral("1"), QStringLiteral("1.5"), QStringLiteral("2")};
    return names;
}

const QStringList &PortSettings::parityNames()
{
    static const QStringList names = {QStringLiteral("None"), QStringLiteral("Odd"), QStringLiteral("Even"),
                                      QStringLiteral("Mark"), QStringLiteral("Space")};
    return names;
}

const QStringList &PortSettings::flowControlNames()
{
    static const QStringList names = {QStringLiteral("Hardware"), QStringLiteral("Software"), QStringLiteral("None"),
                                      QStringLiteral("Custom")};
    return names;
}

// The first case-insensitive match wins, so "even" gives "Even"; an empty result means no match,
// and callers then use their fallback.
QString PortSettings::matchName(const QStringList &names, const QString &text)
{
    for (const QString &name : names) {
        if (name.compare(text, Qt::CaseInsensitive) == 0)
            return name;
    }
    return {};
}

// Only RTS, CTS and the two XON/XOFF flags decide the name, never DSR or DTR: RTS Handshake with
// CTS plus XON/XOFF in gives "Custom".
QString PortSettings::flowControl() const
{
    if (controlRTS == ControlLine::Handshake && outCTSFlow && !xonXoffIn && !xonXoffOut)
        return QStringLiteral("Hardware");
    if (controlRTS == ControlLine::Disable && !outCTSFlow && xonXoffIn && xonXoffOut)
        return QStringLiteral("Software");
    if (controlRTS == ControlLine::Disable && !outCTSFlow && !xonXoffIn && !xonXoffOut)
        return QStringLiteral("None");
    return QStringLiteral("Custom");
}

void PortSettings::setFlowControl(const QString &name)
{
    const QString canonical = matchName(flowControlNames(), name);
    // An unknown name or "Custom" leaves every flag as it is, so flags set elsewhere survive
    // loading.
    if (canonical.isEmpty() || canonical == QLatin1String("Custom"))
        return;
    // All four flags are cleared first, so choosing "Hardware" after "Software" drops XON/XOFF.
    controlRTS = ControlLine::Disable;
    outCTSFlow = false;
    xonXoffIn = false;
    xonXoffOut = false;
    if (canonical == QLatin1String("Hardware")) {
        controlRTS = ControlLine::Handshake;
        outCTSFlow = true;
    } else if (canonical == QLatin1String("Software")) {
        xonXoffIn = true;
        xonXoffOut = true;
    }
}

qint32 PortSettings::effectiveBaudRate() const
{
    if (baudRate == QLatin1String("Custom"))
        return customBaudRate;
    // A rate that is not a number reads as 0.
    return baudRate.toInt();
}

QString PortSettings::devicePath(const QString &port)
{
    // "ttyUSB0" becomes "/dev/ttyUSB0", while "/dev/ttyS0" and the empty name are returned
    // unchanged.
    if (port.isEmpty() || port.startsWith(QLatin1Char('/')))
        return port;
    return QStringLiteral("/dev/") + port;
}

bool PortSettings::sameDevice(const QString &a, const QString &b)
{
    // canonicalFilePath follows links and is empty for a path that does not exist now, so two
    // missing ports are never one device, even with equal names.
    const QString first = QFileInfo(devicePath(a)).canonicalFilePath();
    return !first.isEmpty() && first == QFileInfo(devicePath(b)).canonicalFilePath();
}
