#pragma once

#include "core/PortSettings.h"

#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <optional>

// The serial device as Linux shows it: where a port name lives, what the driver accepts
// as line settings, why an open fails, and the line's error counters.
namespace SerialLine {

// Where udev keeps a link for each USB serial adapter, named after its maker, model and serial
// number: the name stays when the adapter becomes ttyUSB1 after a reboot or a replug.
inline const QString kByIdFolder = QStringLiteral("/dev/serial/by-id");

// The link in `byIdFolder` that leads to the device `port` names now, as a full path; empty when
// none does (a built-in UART, an adapter udev names no link for). The first by name when several do.
QString stableName(const QString &port, const QString &byIdFolder = kByIdFolder);

// The serial ports present now, as QSerialPortInfo reports them. An adapter that has a link in
// `byIdFolder` is offered under that link, whose name stays when the adapter becomes another ttyUSB,
// with its description and the device it is now.
QList<SerialPortEntry> availablePorts(const QString &byIdFolder = kByIdFolder);

// For a port name that is a link (a by-id name), the device it leads to now; empty otherwise.
QString linkedDevice(const QString &path);

// 0 when the settings can be given to a device at all, EINVAL when not: unknown names, a rate
// of 0 or less, 1.5 stop bits with other than 5 data bits, 2 stop bits with 5 data bits,
// DSR output flow, DTR handshaking, RTS toggling, CTS output flow without RTS handshaking (or
// the reverse), which Linux drives only together.
int check(const PortSettings &settings);

// Gives the device the rate, data bits, parity, stop bits, flow control and the fixed line
// parameters in one call, then reads them back: a driver that silently keeps other values
// refuses them (EINVAL), as one that fails the call does with its own code. On failure the
// device keeps the line settings it had. Then sets DTR and RTS where the device has them.
// Returns 0 or the system error code.
int apply(int fd, const PortSettings &settings);

// The system error code that opening the device gives now, 0 when it would open as a serial
// device. Something that opens but is no terminal (/dev/null, a regular file, a FIFO) gives
// ENOTTY: QSerialPort refuses it only after taking its lock, which would otherwise read as busy.
int openError(const QString &path);

// What follows "Unable to open com port (Error: N)" for the operator: why, and what to do.
// Empty when there is nothing to add. For ENOENT it names the port that is not there (and, for a
// link, where it leads); for EBUSY the lock file that holds the port and the process written in it.
QString openErrorHint(const QString &path, int code);

// The serial-port lock file (UUCP style, "LCK..ttyUSB0", as QSerialPort and minicom take it)
// that exists for the device, or an empty string when none does.
QString lockFilePath(const QString &path);

// For a device that refuses the account (EACCES): who owns it and how to get access, e.g.
// "/dev/ttyUSB0 belongs to group 'dialout': add your account with
// `sudo usermod -aG dialout alice` and log in again". Empty when the device cannot be examined.
QString accessHint(const QString &path);

// True when the line hung up: the device was unplugged or the other end of a pseudo-terminal
// closed. Reads of such a line return end of file at once, for ever.
bool hungUp(int fd);

// Writes every byte, waiting for the device up to timeoutMs, then waits until the driver has
// sent them. Returns 0 or the system error code (ETIMEDOUT when the device took too long).
int writeAll(int fd, QByteArrayView bytes, int timeoutMs);

// The driver's error counters, for drivers that keep them (UARTs, most USB adapters; not
// pseudo-terminals).
struct ErrorCounts
{
    int frame = 0;
    int overrun = 0;
    int bufferOverrun = 0;
    int breaks = 0;
    int parity = 0;
    bool operator==(const ErrorCounts &) const = default;
};
std::optional<ErrorCounts> errorCounts(int fd);

// The line errors that happened between two readings, e.g. "framing error, overrun"; empty when
// none counts. Parity errors never count: parity is never checked on input.
QString lineErrors(const ErrorCounts &before, const ErrorCounts &after);

} // namespace SerialLine
