#pragma once

#include <QString>
#include <QStringList>

// Line settings of the serial port, as the operator chooses and stores them.
// Values are kept as their stored names ("9600", "1.5", "Even"), so that what is stored,
// shown and applied is one and the same text.
enum class ControlLine { Disable, Enable, Handshake, Toggle };

// A serial port the system knows: the name that is stored and opened, and what it is.
struct SerialPortEntry
{
    QString name;
    QString description;
};

struct PortSettings
{
    QString port = QStringLiteral("COM1");
    QString baudRate = QStringLiteral("9600");
    qint32 customBaudRate = 9600;
    QString dataBits = QStringLiteral("8");
    QString stopBits = QStringLiteral("1");
    QString parity = QStringLiteral("None");

    bool outCTSFlow = false;
    bool outDSRFlow = false;
    bool xonXoffOut = false;
    bool xonXoffIn = false;
    ControlLine controlDTR = ControlLine::Disable;
    ControlLine controlRTS = ControlLine::Disable;

    static const QStringList &baudRateNames();
    static const QStringList &dataBitsNames();
    static const QStringList &stopBitsNames();
    static const QStringList &parityNames();
    static const QStringList &flowControlNames();

    // The canonical name from `names` that equals `text` ignoring letter case, or an empty string.
    static QString matchName(const QStringList &names, const QString &text);

    // The derived flow-control name: "Hardware", "Software", "None" or "Custom".
    QString flowControl() const;
    // "Custom" changes no flag; the other names reset RTS/CTS/XON-XOFF and set their own.
    void setFlowControl(const QString &name);

    // Bits per second: the named rate, or customBaudRate for "Custom".
    qint32 effectiveBaudRate() const;

    bool operator==(const PortSettings &) const = default;

    // "ttyUSB0" is /dev/ttyUSB0; a path (/dev/serial/by-id/..., a link to a pseudo-terminal) stays
    // as it is. An empty name gives an empty path.
    static QString devicePath(const QString &port);
    // True when the two port names lead to one device now (a by-id link and the ttyUSB name it points to).
    static bool sameDevice(const QString &a, const QString &b);
};
