#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>

// Two linked pseudo-terminals made by socat: the program opens portPath(), the test plays the
// external device on devicePath(). Stopping socat hangs both lines up, as unplugging a USB
// adapter does; starting it again brings the same link names back.
class PtyPair final
{
public:
    // The links are made in `folder` as "<name>-port" and "<name>-device".
    PtyPair(const QString &folder, const QString &name);
    ~PtyPair();
    Q_DISABLE_COPY_MOVE(PtyPair)

    // Starts socat and waits until both links exist; false (with a warning) when it did not.
    bool start();
    // Closes the device end and ends socat, which hangs up whoever holds the port end.
    void stop();
    bool isRunning() const;

    QString portPath() const { return m_portPath; }
    QString devicePath() const { return m_devicePath; }

    // Writes bytes from the device end, opening it on first use; false when that failed.
    bool send(const QByteArray &bytes);
    // Everything the device end received so far.
    QByteArray received();

private:
    bool openDevice();

    QString m_portPath;
    QString m_devicePath;
    QProcess m_socat;
    int m_deviceFd = -1;
};
