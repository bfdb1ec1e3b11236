#include "app/QuitOnSignal.h"

#include "serial/Logging.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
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
    if (m_fd < 0) {
        qCWarning(lcApp) << "cannot watch for termination signals";
        return;
    }
    m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &QuitOnSignal::onSignal);
}

QuitOnSignal::~QuitOnSignal()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void QuitOnSignal::onSignal()
{
    signalfd_siginfo info{};
    while (::read(m_fd, &info, sizeof info) == sizeof info)
        qCInfo(lcApp) << "signal" << info.ssi_signo << "received; ending";
    // exit() ends every running loop, an open dialog's included (quit() is only a request, which a
    // modal dialog holds up); the timer ends the main loop should it not have started yet.
    QCoreApplication::exit(0);
    QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
}
