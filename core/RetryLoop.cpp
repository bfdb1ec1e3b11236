#include "core/RetryLoop.h"

#include "core/Logging.h"

RetryLoop::RetryLoop(std::chrono::milliseconds interval, Attempt attempt, QObject *parent)
    : QObject(parent),
      m_attempt(std::move(attempt))
{
    // The pause runs from the end of an attempt: one that waits as long as the interval (a server that does
    // not answer) is not followed at once by the next, and the thread gets to its other work in between.
    m_timer.setSingleShot(true);
    m_timer.setInterval(interval);
    connect(&m_timer, &QTimer::timeout, this, &RetryLoop::attempt);
}

void RetryLoop::start()
{
    m_cause.end();
    m_running = true;
    attempt();
}

void RetryLoop::stop()
{
    m_running = false;
    m_timer.stop();
}

void RetryLoop::attempt()
{
    const QString cause = m_attempt();
    if (cause.isEmpty()) {
        m_running = false;
        m_timer.stop();
        if (const std::optional<QString> ended = m_cause.end())
            qCInfo(lcApp).noquote() << "no longer waiting:" << *ended;
        Q_EMIT succeeded();
        return;
    }
    if (m_running) // unless the attempt stopped it
        m_timer.start();
    if (!m_cause.note(cause))
        return;
    qCWarning(lcApp).noquote() << "waiting, trying again every" << m_timer.interval() / 1000.0 << "s:" << cause;
    Q_EMIT waiting(cause);
}
