#pragma once

#include "core/LogOnce.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>

// Tries something until it works: at once, then again an interval after each attempt. The attempt returns what
// still stands in the way, or an empty text when it succeeded. A station waiting for a USB adapter
// that enumerates late or a server still booting logs each cause once, not every few seconds.
class RetryLoop final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(RetryLoop)

public:
    using Attempt = std::function<QString()>;

    RetryLoop(std::chrono::milliseconds interval, Attempt attempt, QObject *parent = nullptr);

    // Makes the first attempt before it returns.
    void start();
    void stop();
    bool isRunning() const { return m_running; }
    // What stood in the way at the last attempt; empty once it succeeded.
    const QString &cause() const { return m_cause.problem(); }

Q_SIGNALS:
    // The attempt failed for another reason than the last time.
    void waiting(const QString &cause);
    void succeeded();

private:
    void attempt();

    Attempt m_attempt;
    QTimer m_timer;
    bool m_running = false;
    LogOnce m_cause;
};
