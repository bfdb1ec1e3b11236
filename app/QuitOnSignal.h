#pragma once

#include <QObject>

#include <atomic>
#include <thread>

class QSocketNotifier;

// Ends the event loop cleanly on SIGTERM, SIGINT or SIGHUP (system shutdown, Ctrl+C), so that the
// catalogue is committed and closed and the serial port released.
//
// The signals are blocked in every thread (blockTerminationSignals() runs before any thread is
// started) and read from a signalfd on the event loop: a handler would interrupt whichever thread
// the kernel picks, and the embedded Firebird engine's threads do not survive an interrupted wait
// (its detach then spins for ever). Where no signalfd can be had, a thread of its own waits for them
// with sigwait(), which interrupts nobody either; should even that fail, the signals are unblocked
// with their default action, so that they still end the program.
class QuitOnSignal final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(QuitOnSignal)

public:
    static void blockTerminationSignals();

    explicit QuitOnSignal(QObject *parent = nullptr);
    ~QuitOnSignal() override;

private:
    void onSignal();
    bool startWaitingThread();
    void waitForSignals();
    static void quit(int signal);

    int m_fd = -1;
    QSocketNotifier *m_notifier = nullptr;
    std::thread m_waiter;
    std::atomic<bool> m_stopping{false};
};
