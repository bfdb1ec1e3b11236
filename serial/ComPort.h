#pragma once

#include "core/PortSettings.h"
#include "protocol/PacketFramer.h"
#include "serial/SerialLine.h"

#include <QByteArray>
#include <QObject>
#include <QSerialPort>
#include <functional>
#include <memory>
#include <optional>

// The serial port ComPort1: opens the device with the stored settings and hands what it receives,
// one read at a time, to its framer ComDataPacket1. Runs on the event loop; nothing polls.
class ComPort final : public QObject
{
    Q_OBJECT

public:
    // How often a lost device is looked for.
    static constexpr int kReturnCheckMs = 1000;
    static constexpr int kWriteTimeoutMs = 5000;
    // What one read takes: the oldest bytes, in which the first command lies; newer ones are dropped.
    // A device that keeps talking while the program is busy (noise, a wrong rate) cannot grow memory.
    static constexpr qint64 kReadBufferSize = 4096;

    // What paces the looks for a lost device: a timer every kReturnCheckMs, unless a test gives a
    // pace of its own that beats when the test says.
    class Pace
    {
    public:
        virtual ~Pace() = default;
        // Beats from now on, until stop().
        virtual void start() = 0;
        virtual void stop() = 0;
        // What the port runs at each beat.
        void setBeat(std::function<void()> beat) { m_beat = std::move(beat); }

    protected:
        void beat() const
        {
            if (m_beat)
                m_beat();
        }

    private:
        std::function<void()> m_beat;
    };

    explicit ComPort(QObject *parent = nullptr);
    ~ComPort() override;
    Q_DISABLE_COPY_MOVE(ComPort)

    const PortSettings &settings() const { return m_settings; }
    // One batch. On an open port a new port name closes it and opens the new one at once; other
    // changes give the device its line settings once. Throws KestrovaError when that fails: a
    // port that could not be reopened stays closed and settings() holds the new values; one
    // whose line settings were refused keeps the ones it had, and so does settings(), so that
    // the port reopens with them when a lost device comes back.
    void setSettings(const PortSettings &settings);

    // Does nothing when the port is open. Throws KestrovaError "Unable to open com port (Error: N)"
    // with the system's code, or "SetCommState function failed (Error: N)" when the device refuses
    // the line settings; the port is then closed again.
    void open();
    // Closes the port; also stops waiting for a lost device.
    void close();
    bool isOpen() const;
    // True after the device was lost and until it is back or the port is closed.
    bool isWaitingForDevice() const { return m_waitingForDevice; }

    // The framer that receives every read; its packet handler is the command handler.
    PacketFramer &dataPacket() { return m_dataPacket; }

    // Bytes received and not yet handed to the framer.
    qint64 queuedBytes() const;

    // Replaces what paces the looks for a lost device; one that is looking goes on with the new pace.
    void setReturnPace(std::unique_ptr<Pace> pace);

    // Sends bytes and waits until the driver has passed them on. Throws KestrovaError
    // "WriteFile function failed (Error: N)".
    void write(const QByteArray &bytes);

Q_SIGNALS:
    // The driver counted line errors (framing, overrun, input queue overflow, break) since the
    // last read; at most once per read.
    void lineError(const QString &errors);
    // The device went away (unplugged, other end closed): the port is closed and the device is
    // looked for every second, to be reopened with the same settings.
    void deviceLost(const QString &reason);
    void deviceReturned();

private:
    void openDevice();
    void closeDevice();
    void scheduleReceive();
    void receive();
    void reportLineErrors();
    void deliver(const QByteArray &bytes);
    void onPortError(QSerialPort::SerialPortError error);
    void loseDevice(int code, bool hungUp);
    void lookForDevice();

    QSerialPort *m_port;
    PortSettings m_settings;
    PacketFramer m_dataPacket;
    std::unique_ptr<Pace> m_returnCheck;
    std::optional<SerialLine::ErrorCounts> m_errorCounts;
    QString m_openPath;
    QString m_lastReturnFailure;
    bool m_receiveScheduled = false;
    bool m_lossPending = false;
    bool m_waitingForDevice = false;
};
