#pragma once

#include "core/LogOnce.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <functional>

// Tells systemd how the program is doing when it runs as a Type=notify service; does nothing
// otherwise (started from a terminal or a desktop entry, or built without libsystemd).
//
// The watchdog pings run on a timer of the event loop of the thread that made the notifier, never
// on a thread of their own: a loop that hangs (a wait that never ends, a dead lock) stops them, and
// systemd then restarts the program, which is what a station nobody watches needs.
class ServiceNotifier final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ServiceNotifier)

public:
    // What paces the watchdog: from now on, calls `tick` every `interval`. The program's is a
    // precise timer of the event loop of the thread that made the notifier (see defaultPacer());
    // a test gives a clock it moves itself.
    using Pacer = std::function<void(std::chrono::milliseconds interval, std::function<void()> tick)>;

    // Starts pinging WATCHDOG=1 at half of WATCHDOG_USEC when systemd's watchdog is on for this
    // process, paced by `pacer` (the default one when empty).
    explicit ServiceNotifier(QObject *parent = nullptr, Pacer pacer = {});

    // READY=1 with STATUS=running: start-up is done. Only the first call counts.
    void ready();
    // STATUS=<text> (e.g. "waiting for the port: ..."), shown by `systemctl status`; sent only
    // when it differs from the last one.
    void status(const QString &text);
    // STOPPING=1: the program is shutting down on purpose. Only the first call counts.
    void stopping();

    // NOTIFY_SOCKET was given, so the messages go somewhere.
    bool isActive() const;

private:
    void send(const QByteArray &state);
    void ping();
    Pacer defaultPacer();

    bool m_active = false;
    bool m_ready = false;
    bool m_stopping = false;
    LogOnce m_failure;
    QString m_status;
};
