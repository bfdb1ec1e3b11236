/*
 * Works with a Linux serial device beside QSerialPort. It sets line settings through the kernel's
 * termios2 ioctls, so a rate outside the standard codes can still be asked for, then reads them
 * back and restores the old ones when the driver did not take them. It also writes with a deadline
 * and reads the driver's line-error counters. When an open fails, it works out an error code and
 * an operator hint from the path: missing, no access, no terminal, or held by another program's
 * lock file. The functions keep no state; each works from a path, a descriptor or the settings
 * passed in.
 */
#include "serial/SerialLine.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSerialPortInfo>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <fcntl.h>
#include <grp.h>
#include <linux/serial.h>
#include <poll.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

// The kernel's termios2, which carries the rate as a number; glibc 2.36 does not declare it.
struct KernelTermios
{
    tcflag_t c_iflag;
    tcflag_t c_oflag;
    tcflag_t c_cflag;
    tcflag_t c_lflag;
    cc_t c_line;
    cc_t c_cc[19];
    speed_t c_ispeed;
    speed_t c_ospeed;
};
// Four 4-byte flag words, one line byte, 19 control characters and two 4-byte speeds: 16 + 1 + 19
// + 8 = 44 with no padding, since 36 is a multiple of 4.
static_assert(sizeof(KernelTermios) == 44);

// The struct's size is part of each request code, so KernelTermios must match the kernel's layout.
const unsigned long kGetTermios = _IOR('T', 0x2A, KernelTermios);
const unsigned long kSetTermios = _IOW('T', 0x2B, KernelTermios);
constexpr tcflag_t kRateAsNumber = 0010000;  // BOTHER: the rate is in c_ospeed
constexpr tcflag_t kInputRate = CBAUD << 16; // CIBAUD: zero means "same as the output rate"

constexpr cc_t kXon = 17;
constexpr cc_t kXoff = 19;

// A driver may round the rate; a UART still reads a line whose rate is this close.
constexpr double kRateTolerance = 0.02;

struct StandardRate
{
    qint32 rate;
    tcflag_t code;
};
// Rates with their own B code; any other rate is set as a number through kRateAsNumber.
constexpr StandardRate kStandardRates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

// For example 9600 gives B9600, while 10000 is not listed and gives kRateAsNumber, so the driver
// takes c_ospeed.
tcflag_t rateCode(qint32 rate)
{
    for (const StandardRate &standard : kStandardRates) {
        if (standard.rate == rate)
            return standard.code;
    }
    return kRateAsNumber;
}

// Reverse of rateCode for the read-back; an unknown code gives 0, which then fails the tolerance
// check in apply() because check() ensured a positive rate.
qint64 rateOf(const KernelTermios &tio)
{
    const tcflag_t code = tio.c_cflag & CBAUD;
    if (code == kRateAsNumber)
        return tio.c_ospeed;
    for (const StandardRate &standard : kStandardRates) {
        if (standard.code == code)
            return standard.rate;
    }
    return 0;
}

// Anything but 5, 6 or 7 gives eight bits; check() has rejected names outside dataBitsNames()
// before this runs.
tcflag_t dataBitsFlag(const QString &dataBits)
{
    if (dataBits == QLatin1String("5"))
        return CS5;
    if (dataBits == QLatin1String("6"))
        return CS6;
    if (dataBits == QLatin1String("7"))
        return CS7;
    return CS8;
}

// CMSPAR makes the parity bit stuck: with PARODD it is always 1 (Mark), without it always 0
// (Space); an unknown name means no parity.
tcflag_t parityFlags(const QString &parity)
{
    if (parity == QLatin1String("Odd"))
        return PARENB | PARODD;
    if (parity == QLatin1String("Even"))
        return PARENB;
    if (parity == QLatin1String("Mark"))
        return PARENB | CMSPAR | PARODD;
    if (parity == QLatin1String("Space"))
        return PARENB | CMSPAR;
    return 0;
}

// The bits whose read-back must equal what was asked.
constexpr tcflag_t kLineFlags = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS;
// Only the software flow bits of the input flags are compared after setting; apply() always clears
// the others.
constexpr tcflag_t kFlowInputFlags = IXON | IXOFF;

// The ioctl result is ignored, so a device without modem lines still opens.
void setModemLine(int fd, int line, bool on)
{
    // Pseudo-terminals and some adapters have no modem lines: nothing to set there.
    ::ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &line);
}

// Where serial-port lock files are looked for, in QSerialPort's order.
constexpr const char *kLockFolders[] = {"/var/lock", "/etc/locks", "/var/spool/locks",  "/var/spool/uucp",
                                        "/tmp",      "/var/tmp",   "/var/lock/lockdev", "/run/lock"};

// Falls back to the numeric uid when the account database has no entry.
QString userName(uid_t uid)
{
    if (const passwd *account = ::getpwuid(uid))
        return QString::fromLocal8Bit(account->pw_name);
    return QString::number(uid);
}

// What a path that opens but is no terminal is, for the operator.
QString kindOf(const QString &path)
{
    struct stat info
    {
    };
    // A failed stat still gives a text, so the ENOTTY hint always names something; character
    // devices that are no terminal end in the last case.
    if (::stat(QFile::encodeName(path).constData(), &info) == -1)
        return QStringLiteral("no terminal");
    if (S_ISREG(info.st_mode))
        return QStringLiteral("a regular file");
    if (S_ISFIFO(info.st_mode))
        return QStringLiteral("a FIFO");
    if (S_ISSOCK(info.st_mode))
        return QStringLiteral("a socket");
    if (S_ISBLK(info.st_mode))
        return QStringLiteral("a block device");
    return QStringLiteral("a device that is no terminal");
}

// The process a lock file names: QLockFile writes "PID\nprogram\nhost\n", UUCP tools (minicom,
// picocom) the PID alone, padded to ten characters. 0 when there is none.
qint64 lockOwner(const QString &lock)
{
    QFile file(lock);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    // At most 64 bytes, first line only; trimming removes the UUCP padding, so both formats parse,
    // and anything that is not a positive number counts as no owner.
    const QByteArray firstLine = file.read(64).split('\n').value(0).trimmed();
    bool ok = false;
    const qint64 pid = firstLine.toLongLong(&ok);
    return ok && pid > 0 ? pid : 0;
}

// Why the port is busy when the device itself opens: whose lock holds it, and what to do.
QString lockHint(const QString &path)
{
    const QString lock = SerialLine::lockFilePath(path);
    // Without a lock file in any of the known folders, the busy port cannot be traced to an owner.
    if (lock.isEmpty())
        return QStringLiteral("another program has %1 open").arg(path);
    struct stat info
    {
    };
    const QString owner =
        ::stat(QFile::encodeName(lock).constData(), &info) == 0 ? userName(info.st_uid) : QStringLiteral("?");
    const qint64 pid = lockOwner(lock);
    if (pid == 0) {
        return QStringLiteral("the lock file %1 of user '%2' holds the port and names no process: "
                              "ask '%2' or the administrator to delete it")
            .arg(lock, owner);
    }
    // Signal 0 only tests for the process: EPERM means it exists under another user, so it still
    // counts as running.
    const bool running = ::kill(pid_t(pid), 0) == 0 || errno == EPERM;
    if (!running) {
        return QStringLiteral("the lock file %1 of user '%2' names process %3, which has ended, and your "
                              "account cannot delete it: ask '%2' or the administrator to delete it")
            .arg(lock, owner, QString::number(pid));
    }
    // /proc/PID/comm holds the program's short name; "?" when it cannot be read.
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    const QString program =
        comm.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(comm.readAll().trimmed()) : QStringLiteral("?");
    return QStringLiteral("the lock file %1 of user '%2' says that process %3 (%4) uses the port: "
                          "end that program or choose another port")
        .arg(lock, owner, QString::number(pid), program);
}

// Why the port is not there, and what to do.
QString missingHint(const QString &path)
{
    const QString choose = QStringLiteral("plug the device in, or choose the port in Настройки → \"Настройка COM "
                                          "порта\"");
    const QFileInfo info(path);
    // A dangling link still reports isSymLink(), so a by-id name whose tty has gone is told apart
    // from a name that does not exist at all.
    if (info.isSymLink()) {
        return QStringLiteral("%1 leads to %2, which does not exist (the device is not plugged in): %3")
            .arg(path, info.symLinkTarget(), choose);
    }
    if (path.startsWith(SerialLine::kByIdFolder + u'/')) {
        return QStringLiteral("%1 does not exist: the adapter of that name is not plugged in; %2").arg(path, choose);
    }
    return QStringLiteral("%1 does not exist: no device is plugged in under that name; %2").arg(path, choose);
}

QString accountName()
{
    // The effective user, as the permission check sees it; then $USER, then the literal USER so
    // the usermod command still reads right.
    if (const passwd *account = ::getpwuid(::geteuid()))
        return QString::fromLocal8Bit(account->pw_name);
    return qEnvironmentVariable("USER", QStringLiteral("USER"));
}

} // namespace

namespace SerialLine {

QString stableName(const QString &port, const QString &byIdFolder)
{
    // An empty result means the port's device path does not resolve, for example because it does
    // not exist.
    const QString device = QFileInfo(PortSettings::devicePath(port)).canonicalFilePath();
    if (device.isEmpty())
        return {};
    const QDir folder(byIdFolder);
    // QDir::System is needed because the links point at device files; the first link in name order
    // that resolves to the same device wins.
    for (const QFileInfo &link : folder.entryInfoList(QDir::System | QDir::Files | QDir::NoDotAndDotDot, QDir::Name)) {
        if (link.isSymLink() && link.canonicalFilePath() == device)
            return link.absoluteFilePath();
    }
    return {};
}

QList<SerialPortEntry> availablePorts(const QString &byIdFolder)
{
    QList<SerialPortEntry> ports;
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts()) {
        // A port with a by-id link is listed under that stable name with its current tty added,
        // e.g. description D becomes "D, now ttyUSB0", or just "now ttyUSB0" when D is empty.
        const QString stable = stableName(info.systemLocation(), byIdFolder);
        if (stable.isEmpty()) {
            ports.append({info.portName(), info.description()});
            continue;
        }
        const QString now = QStringLiteral("now %1").arg(info.portName());
        ports.append({stable, info.description().isEmpty() ? now : info.description() + QStringLiteral(", ") + now});
    }
    return ports;
}

QString linkedDevice(const QString &path)
{
    const QFileInfo info(path);
    // Empty for a path that is no link, so the caller logs the path alone.
    return info.isSymLink() ? info.canonicalFilePath() : QString();
}

int check(const PortSettings &settings)
{
    // Every name must be one of the allowed names and the rate positive, or EINVAL.
    const bool known = PortSettings::baudRateNames().contains(settings.baudRate)
                       && PortSettings::dataBitsNames().contains(settings.dataBits)
                       && PortSettings::stopBitsNames().contains(settings.stopBits)
                       && PortSettings::parityNames().contains(settings.parity);
    if (!known || settings.effectiveBaudRate() <= 0)
        return EINVAL;
    const bool fiveBits = settings.dataBits == QLatin1String("5");
    // As the UART defines it: the second stop bit becomes one and a half with 5 data bits.
    if (settings.stopBits == QLatin1String("1.5") && !fiveBits)
        return EINVAL;
    if (settings.stopBits == QLatin1String("2") && fiveBits)
        return EINVAL;
    // DSR output flow, a DTR handshake and RTS toggle have no termios form; CTS output flow and
    // RTS handshake share the one CRTSCTS bit, so each needs the other.
    if (settings.outDSRFlow || settings.controlDTR == ControlLine::Handshake
        || settings.controlRTS == ControlLine::Toggle
        || settings.outCTSFlow != (settings.controlRTS == ControlLine::Handshake))
        return EINVAL;
    return 0;
}

int apply(int fd, const PortSettings &settings)
{
    if (const int code = check(settings))
        return code;

    // The current settings are kept so a refusal can restore them.
    KernelTermios old{};
    if (::ioctl(fd, kGetTermios, &old) == -1)
        return errno;

    const qint32 rate = settings.effectiveBaudRate();
    // Starting from the old settings keeps every bit not named below.
    KernelTermios wanted = old;
    // Bytes pass unchanged: no parity checking, no marking or dropping of bytes received with
    // errors, no translation, no echo.
    wanted.c_iflag &= ~(IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC | IXON
                        | IXOFF | IXANY | IMAXBEL);
    if (settings.xonXoffOut)
        wanted.c_iflag |= IXON;
    if (settings.xonXoffIn)
        wanted.c_iflag |= IXOFF;
    // Raw output, and input that is not line-based, with no echo and no signal characters.
    wanted.c_oflag &= ~OPOST;
    wanted.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    // Clearing CIBAUD makes the input rate follow the output rate; CBAUD gets rateCode's result.
    wanted.c_cflag &= ~(kLineFlags | CBAUD | kInputRate);
    // CLOCAL ignores the carrier line and CREAD enables the receiver.
    wanted.c_cflag |= CLOCAL | CREAD | dataBitsFlag(settings.dataBits) | parityFlags(settings.parity) | rateCode(rate);
    // Both 1.5 (only with five data bits) and 2 set CSTOPB; check() ensured the pairing.
    if (settings.stopBits != QLatin1String("1"))
        wanted.c_cflag |= CSTOPB;
    if (settings.outCTSFlow)
        wanted.c_cflag |= CRTSCTS;
    wanted.c_ispeed = speed_t(rate);
    wanted.c_ospeed = speed_t(rate);
    // VMIN and VTIME of 0 make a read return at once with whatever is there.
    wanted.c_cc[VMIN] = 0;
    wanted.c_cc[VTIME] = 0;
    wanted.c_cc[VSTART] = kXon;
    wanted.c_cc[VSTOP] = kXoff;

    if (::ioctl(fd, kSetTermios, &wanted) == -1)
        return errno;

    KernelTermios taken{};
    int refused = 0;
    if (::ioctl(fd, kGetTermios, &taken) == -1) {
        refused = errno;
    } else {
        const qint64 takenRate = rateOf(taken);
        // Drivers may adjust the values without an error, so the read-back decides. For example
        // 115200 read back as 115384 is off by 184, within 2304 (2 %), and passes; a driver that
        // kept 9600 fails.
        const bool rateTaken = std::abs(double(takenRate - rate)) <= kRateTolerance * rate;
        if (!rateTaken || (taken.c_cflag & kLineFlags) != (wanted.c_cflag & kLineFlags)
            || (taken.c_iflag & kFlowInputFlags) != (wanted.c_iflag & kFlowInputFlags))
            refused = EINVAL;
    }
    // The restoring ioctl's own result is ignored, so the first error code reaches the caller.
    if (refused) {
        ::ioctl(fd, kSetTermios, &old);
        return refused;
    }

    // DTR is raised only for Enable; RTS stays up except for Disable, and with Handshake the
    // driver drives it through CRTSCTS.
    setModemLine(fd, TIOCM_DTR, settings.controlDTR == ControlLine::Enable);
    setModemLine(fd, TIOCM_RTS, settings.controlRTS != ControlLine::Disable);
    return 0;
}

// Repeats the open to get the system's code: errno when it fails, ENOTTY when the path opens but
// is no terminal, 0 when it opens fine, which ComPort reads as busy.
int openError(const QString &path)
{
    if (path.isEmpty())
        return ENOENT;
    // O_NONBLOCK keeps the open from waiting for carrier, and O_NOCTTY keeps the device from
    // becoming the controlling terminal.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1)
        return errno;
    termios line{};
    const int code = ::tcgetattr(fd, &line) == -1 ? ENOTTY : 0;
    ::close(fd);
    return code;
}

QString lockFilePath(const QString &path)
{
    if (path.isEmpty())
        return {};
    // The name QSerialPort gives its lock: the device name without /dev/, other slashes made '_'.
    QString name = path.startsWith(QLatin1String("/dev/")) ? path.mid(5) : path;
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    // E.g. /dev/ttyUSB0 gives LCK..ttyUSB0 and /dev/serial/by-id/x gives LCK..serial_by-id_x; the
    // first folder that holds one wins, named by its canonical path when a folder is a link.
    for (const char *folder : kLockFolders) {
        const QString lock = QString::fromLatin1(folder) + QStringLiteral("/LCK..") + name;
        if (QFileInfo::exists(lock)) {
            const QString canonical = QFileInfo(lock).canonicalFilePath();
            return canonical.isEmpty() ? lock : canonical;
        }
    }
    return {};
}

QString openErrorHint(const QString &path, int code)
{
    // An empty path means no port has been chosen.
    if (path.isEmpty()) {
        return QStringLiteral("no port is chosen yet: choose it in Настройки → \"Настройка COM порта\" "
                              "and confirm Настройки with OK");
    }
    // Only these four codes have a hint; any other code leaves the bare message.
    switch (code) {
    case ENOENT:
        return missingHint(path);
    case EACCES:
        return accessHint(path);
    case ENOTTY:
        return QStringLiteral("%1 is not a serial device (it is %2): choose the port in Настройки → "
                              "\"Настройка COM порта\"")
            .arg(path, kindOf(path));
    case EBUSY:
        return lockHint(path);
    default:
        return {};
    }
}

QString accessHint(const QString &path)
{
    struct stat info
    {
    };
    if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &info) == -1)
        return {};
    QString device = path;
    // For a link, the real device is added, e.g. a by-id name followed by "(/dev/ttyUSB0)".
    if (const QString target = QFileInfo(path).canonicalFilePath(); !target.isEmpty() && target != path)
        device += QStringLiteral(" (") + target + QLatin1Char(')');
    const group *owningGroup = ::getgrgid(info.st_gid);
    const QString groupName = owningGroup ? QString::fromLocal8Bit(owningGroup->gr_name) : QString::number(info.st_gid);
    // Read and write for the group is enough once the account joins it; for gid 0 the usermod
    // advice is not given.
    if ((info.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP) && info.st_gid != 0) {
        return QStringLiteral("%1 belongs to group '%2': "
                              "add your account with `sudo usermod -aG %2 %3` and log in again")
            .arg(device, groupName, accountName());
    }
    const passwd *owner = ::getpwuid(info.st_uid);
    const QString ownerName = owner ? QString::fromLocal8Bit(owner->pw_name) : QString::number(info.st_uid);
    // The mode is printed in octal, permission bits only, e.g. "660".
    return QStringLiteral("%1 (owner '%2', group '%3', mode %4) gives your account no read and write access: "
                          "ask the administrator to open it to a group you belong to")
        .arg(device, ownerName, groupName, QString::number(info.st_mode & 07777, 8));
}

bool hungUp(int fd)
{
    // A zero timeout only asks for the current state; a failed poll counts as not hung up.
    pollfd line{fd, POLLIN, 0};
    if (::poll(&line, 1, 0) < 0)
        return false;
    return (line.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

int writeAll(int fd, QByteArrayView bytes, int timeoutMs)
{
    // One deadline covers both the writing and the draining, so timeoutMs bounds the whole call.
    const QDeadlineTimer deadline(timeoutMs);
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(fd, bytes.data() + done, size_t(bytes.size() - done));
        if (written > 0) {
            done += written;
            continue;
        }
        if (written < 0 && errno == EINTR)
            continue;
        // On the non-blocking descriptor, EAGAIN (or a write of 0) means the queue is full; it
        // waits below for room, while any other error returns its code.
        if (written < 0 && errno != EAGAIN)
            return errno;
        pollfd line{fd, POLLOUT, 0};
        // A negative timeoutMs makes the deadline endless and remainingTime() -1, which poll takes
        // as no limit.
        const int ready = ::poll(&line, 1, int(deadline.remainingTime()));
        // Nothing became writable before the deadline.
        if (ready == 0)
            return ETIMEDOUT;
        if (ready < 0 && errno != EINTR)
            return errno;
        if (line.revents & (POLLERR | POLLHUP | POLLNVAL))
            return EIO;
    }
    // tcdrain() could wait for ever on a line held by flow control; watch the queue instead.
    int queued = 0;
    // An ioctl failure ends the wait as if the queue were empty; otherwise it checks every 5 ms.
    while (::ioctl(fd, TIOCOUTQ, &queued) == 0 && queued > 0) {
        if (deadline.hasExpired())
            return ETIMEDOUT;
        QThread::msleep(5);
    }
    return 0;
}

std::optional<ErrorCounts> errorCounts(int fd)
{
    serial_icounter_struct counters{};
    // The driver does not count line errors; ComPort then skips the error reports.
    if (::ioctl(fd, TIOCGICOUNT, &counters) == -1)
        return std::nullopt;
    return ErrorCounts{counters.frame, counters.overrun, counters.buf_overrun, counters.brk, counters.parity};
}

QString lineErrors(const ErrorCounts &before, const ErrorCounts &after)
{
    // Names which of framing, overrun, queue overflow and break changed, not by how much: e.g.
    // frame 3 to 5 and break 0 to 1 give "framing error, break"; empty when none changed.
    QStringList errors;
    if (after.frame != before.frame)
        errors << QStringLiteral("framing error");
    if (after.overrun != before.overrun)
        errors << QStringLiteral("overrun");
    if (after.bufferOverrun != before.bufferOverrun)
        errors << QStringLiteral("input queue overflow");
    if (after.breaks != before.breaks)
        errors << QStringLiteral("break");
    return errors.join(QStringLiteral(", "));
}

} // namespace SerialLine
