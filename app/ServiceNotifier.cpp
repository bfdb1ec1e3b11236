#include "app/ServiceNotifier.h"

#include "core/Logging.h"

#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>

#ifdef KESTROVA_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace {
// What `systemctl status` shows once start-up is done, until the program reports otherwise.
QString readyStatus()
{
    return QStringLiteral("running");
}
} // namespace

ServiceNotifier::ServiceNotifier(QObject *parent, Pacer pacer) : QObject(parent)
{
#ifdef KESTROVA_HAVE_SYSTEMD
    m_active = !qEnvironmentVariableIsEmpty("NOTIFY_SOCKET");
    if (!m_active)
        return;
    // Checks WATCHDOG_PID as well: a watchdog meant for the process that started this one (a
    // wrapper script that did not exec) is not ours to feed. The variables stay set, so that a
    // second look reads the same.
    uint64_t timeoutUs = 0;
    if (sd_watchdog_enabled(0, &timeoutUs) <= 0 || timeoutUs == 0) {
        qCInfo(lcApp).noquote() << "service notifications on, no watchdog";
        return;
    }
    // Half the timeout, as systemd advises: one late ping is not yet a missed one.
    const auto intervalMs = std::max<uint64_t>(timeoutUs / 2000, 1);
    if (!pacer)
        pacer = defaultPacer();
    pacer(std::chrono::milliseconds(intervalMs), [this] { ping(); });
    qCInfo(lcApp).noquote() << "service notifications on, watchdog ping every" << intervalMs << "ms (timeout"
                            << timeoutUs / 1000 << "ms)";
#else
    Q_UNUSED(pacer)
#endif
}

ServiceNotifier::Pacer ServiceNotifier::defaultPacer()
{
    return [this](std::chrono::milliseconds interval, std::function<void()> tick) {
        auto *timer = new QTimer(this);
        timer->setTimerType(Qt::PreciseTimer);
        timer->setInterval(interval);
        connect(timer, &QTimer::timeout, this, std::move(tick));
        timer->start();
    };
}

void ServiceNotifier::ready()
{
    if (!m_active || m_ready)
        return;
    m_ready = true;
    // Whatever start-up was waiting for is over.
    m_status = readyStatus();
    send("READY=1\nSTATUS=" + m_status.toUtf8());
}

void ServiceNotifier::status(const QString &text)
{
    // A line break would end the assignment and let the rest of the text read as another one.
    QString line = text;
    line.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
    if (!m_active || line == m_status)
        return;
    m_status = line;
    send("STATUS=" + m_status.toUtf8());
}

void ServiceNotifier::stopping()
{
    if (!m_active || m_stopping)
        return;
    m_stopping = true;
    send("STOPPING=1");
}

bool ServiceNotifier::isActive() const
{
    return m_active;
}

void ServiceNotifier::ping()
{
    send("WATCHDOG=1");
}

void ServiceNotifier::send(const QByteArray &state)
{
#ifdef KESTROVA_HAVE_SYSTEMD
    const int result = sd_notify(0, state.constData());
    if (result > 0) {
        m_failure.end();
        return;
    }
    // Once per spell of failures: a socket that is gone stays gone, and a line per ping would
    // fill the journal.
    if (m_failure.note(QStringLiteral("notify")))
        qCWarning(lcApp).noquote() << "cannot notify systemd:"
                                   << (result < 0 ? QString::fromLocal8Bit(std::strerror(-result))
                                                  : QStringLiteral("no notification socket"));
#else
    Q_UNUSED(state)
#endif
}
