#include "serial/ComPort.h"

#include "core/KestrovaError.h"
#include "core/Logging.h"

#include <QFileInfo>
#include <QTimer>

#include <cerrno>
#include <utility>

namespace {

QString describe(const PortSettings &settings)
{
    return QStringLiteral("%1 bit/s, %2 data bits, parity %3, %4 stop bits, flow control %5")
        .arg(QString::number(settings.effectiveBaudRate()), settings.dataBits, settings.parity, settings.stopBits,
             settings.flowControl());
}

bool sameLineSettings(PortSettings a, const PortSettings &b)
{
    a.port = b.port;
    return a == b;
}

// A beat every ComPort::kReturnCheckMs.
class TimerPace final : public ComPort::Pace
{
public:
    TimerPace()
    {
        m_timer.setInterval(ComPort::kReturnCheckMs);
        QObject::connect(&m_timer, &QTimer::timeout, &m_timer, [this] { beat(); });
    }

    void start() override { m_timer.start(); }
    void stop() override { m_timer.stop(); }

private:
    QTimer m_timer;
};

} // namespace

ComPort::ComPort(QObject *parent) : QObject(parent), m_port(new QSerialPort(this))
{
    setObjectName(QStringLiteral("ComPort1"));
    m_port->setReadBufferSize(kReadBufferSize);
    setReturnPace(std::make_unique<TimerPace>());
    connect(m_port, &QSerialPort::readyRead, this, &ComPort::scheduleReceive);
    connect(m_port, &QSerialPort::errorOccurred, this, &ComPort::onPortError);
}

ComPort::~ComPort()
{
    m_returnCheck->stop();
    if (m_port->isOpen())
        m_port->close();
}

void ComPort::setReturnPace(std::unique_ptr<Pace> pace)
{
    if (m_returnCheck)
        m_returnCheck->stop();
    m_returnCheck = std::move(pace);
    m_returnCheck->setBeat([this] { lookForDevice(); });
    if (m_waitingForDevice)
        m_returnCheck->start();
}

void ComPort::setSettings(const PortSettings &settings)
{
    const PortSettings old = m_settings;
    m_settings = settings;
    if (!m_port->isOpen())
        return;
    try {
        if (settings.port != old.port) {
            qCInfo(lcSerial).noquote() << "port changed from" << old.port << "to" << settings.port << ": reopening";
            closeDevice();
            openDevice();
        } else if (!sameLineSettings(old, settings)) {
            if (const int code = SerialLine::apply(m_port->handle(), settings)) {
                // The device kept the old values; so does the port, so that a reopen after the
                // device comes back uses what works rather than what was just refused.
                m_settings = old;
                throw KestrovaError(QStringLiteral("SetCommState function failed (Error: %1)").arg(code));
            }
            qCInfo(lcSerial).noquote() << "line settings of" << m_openPath << "now" << describe(settings);
        }
    } catch (const KestrovaError &error) {
        qCWarning(lcSerial).noquote() << error.message();
        throw;
    }
}

void ComPort::open()
{
    if (m_port->isOpen())
        return;
    // A failure is the caller's to log: a station that waits for its adapter logs the cause once.
    openDevice();
    m_returnCheck->stop();
    m_waitingForDevice = false;
}

void ComPort::close()
{
    m_returnCheck->stop();
    m_waitingForDevice = false;
    if (!m_port->isOpen())
        return;
    closeDevice();
    qCInfo(lcSerial).noquote() << "closed" << m_openPath;
}

bool ComPort::isOpen() const
{
    return m_port->isOpen();
}

qint64 ComPort::queuedBytes() const
{
    return m_port->isOpen() ? m_port->bytesAvailable() : 0;
}

void ComPort::write(const QByteArray &bytes)
{
    const int code = m_port->isOpen() ? SerialLine::writeAll(m_port->handle(), bytes, kWriteTimeoutMs) : EBADF;
    if (code) {
        const QString message = QStringLiteral("WriteFile function failed (Error: %1)").arg(code);
        qCWarning(lcSerial).noquote() << message;
        throw KestrovaError(message);
    }
    qCDebug(lcSerial) << "sent" << bytes;
}

void ComPort::openDevice()
{
    const QString path = PortSettings::devicePath(m_settings.port);
    m_port->setPortName(path);
    if (path.isEmpty() || !m_port->open(QIODevice::ReadWrite)) {
        int code = SerialLine::openError(path);
        // The device itself opens, so Qt's lock file is held: another program uses the port.
        if (code == 0)
            code = EBUSY;
        QString message = QStringLiteral("Unable to open com port (Error: %1)").arg(code);
        if (const QString hint = SerialLine::openErrorHint(path, code); !hint.isEmpty())
            message += QStringLiteral(": ") + hint;
        throw KestrovaError(message);
    }
    if (const int code = SerialLine::apply(m_port->handle(), m_settings)) {
        m_port->close();
        throw KestrovaError(QStringLiteral("SetCommState function failed (Error: %1)").arg(code));
    }
    // What a pseudo-terminal kept while nobody had it open is old news; a UART keeps nothing.
    m_port->clear(QSerialPort::Input);
    m_openPath = path;
    m_errorCounts = SerialLine::errorCounts(m_port->handle());
    m_lossPending = false;
    // A by-id name leads to whatever ttyUSB the adapter is this time: the log says which.
    const QString device = SerialLine::linkedDevice(path);
    const QString opened = device.isEmpty() ? path : QStringLiteral("%1 (%2)").arg(path, device);
    qCInfo(lcSerial).noquote() << "opened" << opened << "at" << describe(m_settings)
                               << (m_errorCounts ? "" : "(the driver counts no line errors)");
}

void ComPort::closeDevice()
{
    m_port->close();
    m_errorCounts.reset();
    m_lossPending = false;
}

void ComPort::scheduleReceive()
{
    // The handler never runs inside QSerialPort's own signal: it may close or rename the port,
    // which deletes the notifier that emitted the signal.
    if (m_receiveScheduled)
        return;
    m_receiveScheduled = true;
    QMetaObject::invokeMethod(this, &ComPort::receive, Qt::QueuedConnection);
}

void ComPort::receive()
{
    m_receiveScheduled = false;
    if (!m_port->isOpen())
        return;
    reportLineErrors();
    // What came since the last read, in one piece: of a backlog (the program was busy) the oldest
    // bytes are kept, in which the first command is, and the newest dropped, whatever the amount.
    QByteArray bytes = m_port->readAll();
    if (bytes.size() > kReadBufferSize) {
        qCInfo(lcSerial) << "kept the first" << kReadBufferSize << "of" << bytes.size()
                         << "bytes received while a command was handled";
        bytes.truncate(kReadBufferSize);
    }
    if (!bytes.isEmpty())
        deliver(bytes);
    if (queuedBytes() > 0)
        scheduleReceive();
}

void ComPort::reportLineErrors()
{
    if (!m_errorCounts)
        return;
    const std::optional<SerialLine::ErrorCounts> now = SerialLine::errorCounts(m_port->handle());
    if (!now)
        return;
    const QString errors = SerialLine::lineErrors(*m_errorCounts, *now);
    m_errorCounts = now;
    if (errors.isEmpty())
        return;
    qCWarning(lcSerial).noquote() << "line error on" << m_openPath << ":" << errors;
    Q_EMIT lineError(errors);
}

void ComPort::deliver(const QByteArray &bytes)
{
    qCDebug(lcSerial) << "read" << bytes.size() << "bytes";
    QString failure;
    try {
        m_dataPacket.feed(bytes);
        return;
    } catch (const KestrovaError &error) {
        failure = error.message();
    } catch (const std::exception &error) {
        failure = QString::fromLocal8Bit(error.what());
    }
    qCWarning(lcSerial).noquote() << "command handling failed:" << failure;
    // The handler empties the buffer after each command; it did not get there.
    m_dataPacket.resetBuffer();
}

void ComPort::onPortError(QSerialPort::SerialPortError error)
{
    const int code = errno;
    // Open and settings errors are thrown where they happen; writes do not go through QSerialPort.
    if (error != QSerialPort::ReadError && error != QSerialPort::ResourceError)
        return;
    // A hung-up line reads as end of file at once and QSerialPort reports that again on every
    // turn of the event loop until the port is closed: act on the first report only.
    if (m_lossPending || !m_port->isOpen())
        return;
    m_lossPending = true;
    const bool hungUp = SerialLine::hungUp(m_port->handle());
    // Closing now would delete the notifier inside its own event.
    QMetaObject::invokeMethod(
        this, [this, code, hungUp] { loseDevice(code, hungUp); }, Qt::QueuedConnection);
}

void ComPort::loseDevice(int code, bool hungUp)
{
    if (!m_lossPending || !m_port->isOpen())
        return;
    // End of file carries no error code; EIO is what the hung-up line gives every write.
    if (hungUp || code == 0 || code == EAGAIN)
        code = EIO;
    QString reason = QStringLiteral("ReadFile function failed (Error: %1)").arg(code);
    if (hungUp)
        reason += QStringLiteral(": the line hung up (device unplugged or its other end closed)");
    qCWarning(lcSerial).noquote() << reason << "- closing" << m_openPath << "and reopening it when it is back";
    closeDevice();
    m_waitingForDevice = true;
    m_returnCheck->start();
    Q_EMIT deviceLost(reason);
}

void ComPort::lookForDevice()
{
    const QString path = PortSettings::devicePath(m_settings.port);
    if (path.isEmpty() || !QFileInfo::exists(path))
        return;
    try {
        openDevice();
    } catch (const KestrovaError &error) {
        if (error.message() != m_lastReturnFailure) {
            qCWarning(lcSerial).noquote()
                << path << "is back but does not open:" << error.message() << "- trying again every second";
            m_lastReturnFailure = error.message();
        }
        return;
    }
    m_returnCheck->stop();
    m_waitingForDevice = false;
    m_lastReturnFailure.clear();
    qCInfo(lcSerial).noquote() << path << "is back and open again";
    Q_EMIT deviceReturned();
}
