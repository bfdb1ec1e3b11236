#include "app/QuitOnSignal.h"

#include "core/Logging.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <system_error>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {
sigset_t terminationSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}
} // namespace

void QuitOnSignal::blockTerminationSignals()
{
    const sigset_t set = terminationSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

QuitOnSignal::QuitOnSignal(QObject *parent) : QObject(parent)
{
    const sigset_t set = terminationSignals();
    m_fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (m_fd >= 0) {
        m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, &QuitOnSignal::onSignal);
        return;
    }
    const QString reason = QString::fromLocal8Bit(std::strerror(errno));
    if (startWaitingThread()) {
        qCWarning(lcApp).noquote() << "cannot watch for termination signals with a signalfd (" << reason
                                   << "); a thread waits for them instead";
        return;
    }
    // Blocked signals nobody reads would leave only SIGKILL to end the program, with the catalogue
    // open. Their default action ends it at once, which is the lesser harm.
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
        std::signal(signal, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    qCWarning(lcApp).noquote() << "cannot watch for termination signals (" << reason
                               << "); they end the program without closing the catalogue";
}

QuitOnSignal::~QuitOnSignal()
{
    if (m_fd >= 0)
        ::close(m_fd);
    if (m_waiter.joinable()) {
        m_stopping = true;
        // A signal of the waited set, sent to the waiting thread alone, wakes it.
        pthread_kill(m_waiter.native_handle(), SIGHUP);
        m_waiter.join();
    }
}

bool QuitOnSignal::startWaitingThread()
{
    try {
        m_waiter = std::thread([this] { waitForSignals(); });
    } catch (const std::system_error &) {
        return false;
    }
    return true;
}

void QuitOnSignal::waitForSignals()
{
    const sigset_t set = terminationSignals();
    while (!m_stopping) {
        int signal = 0;
        if (sigwait(&set, &signal) != 0 || m_stopping)
            continue;
        QMetaObject::invokeMethod(
            qApp, [signal] { quit(signal); }, Qt::QueuedConnection);
    }
}

void QuitOnSignal::onSignal()
{
    signalfd_siginfo info{};
    int signal = 0;
    while (::read(m_fd, &info, sizeof info) == sizeof info)
        signal = int(info.ssi_signo);
    quit(signal);
}

void QuitOnSignal::quit(int signal)
{
    qCInfo(lcApp) << "signal" << signal << "received; ending";
    // exit() ends every running loop, an open dialog's included (quit() is only a request, which a
    // modal dialog holds up); the timer ends the main loop should it not have started yet.
    QCoreApplication::exit(0);
    QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
}
