/*
 * Runs socat to join two pseudo-terminals under fixed link names, so that a test can act as the
 * device on one of them. start clears stale links, launches socat and polls until both links
 * exist. stop closes the device descriptor before ending socat. send and received share one
 * non-blocking descriptor that openDevice opens lazily and stop resets, so after a restart the
 * next call opens the new terminal.
 */
#include "tests/support/PtyPair.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <cerrno>

#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace {
constexpr int kStartTimeoutMs = 10000;
}

PtyPair::PtyPair(const QString &folder, const QString &name)
    : m_portPath(folder + QLatin1Char('/') + name + QStringLiteral("-port")),
      m_devicePath(folder + QLatin1Char('/') + name + QStringLiteral("-device"))
{
    m_socat.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // A test that crashes must not leave socat behind, holding the test runner's output pipe.
    m_socat.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
}

PtyPair::~PtyPair()
{
    stop();
}

bool PtyPair::start()
{
    // An earlier socat and descriptor are let go first, so start can be called again to plug the
    // line back in.
    stop();
    // A link left by a killed socat would look like a live pair.
    QFile::remove(m_portPath);
    QFile::remove(m_devicePath);
    m_socat.setProgram(QStringLiteral("socat"));
    m_socat.setArguments(
        {QStringLiteral("pty,raw,echo=0,link=") + m_portPath, QStringLiteral("pty,raw,echo=0,link=") + m_devicePath});
    m_socat.start();
    if (!m_socat.waitForStarted()) {
        qWarning("cannot start socat: %s", qPrintable(m_socat.errorString()));
        return false;
    }
    // socat makes the links some time after it has started, so they are polled every 10 ms. A
    // socat that exits meanwhile ends the wait at once, without waiting out the ten seconds.
    const QDeadlineTimer deadline(kStartTimeoutMs);
    while (!(QFileInfo::exists(m_portPath) && QFileInfo::exists(m_devicePath))) {
        if (deadline.hasExpired() || m_socat.state() != QProcess::Running) {
            qWarning("socat made no pseudo-terminals at %s", qPrintable(m_portPath));
            stop();
            return false;
        }
        QThread::msleep(10);
    }
    return true;
}

void PtyPair::stop()
{
    if (m_deviceFd >= 0) {
        ::close(m_deviceFd);
        m_deviceFd = -1;
    }
    if (m_socat.state() != QProcess::NotRunning) {
        m_socat.terminate();
        // SIGTERM first; SIGKILL only if socat is still there after five seconds.
        if (!m_socat.waitForFinished(5000)) {
            m_socat.kill();
            m_socat.waitForFinished();
        }
    }
}

bool PtyPair::isRunning() const
{
    return m_socat.state() == QProcess::Running;
}

bool PtyPair::openDevice()
{
    // O_NONBLOCK lets received drain only what has arrived and makes send wait in poll when the
    // terminal is full. O_NOCTTY keeps the terminal from becoming the test's controlling terminal.
    if (m_deviceFd < 0)
        m_deviceFd = ::open(QFile::encodeName(m_devicePath).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    return m_deviceFd >= 0;
}

bool PtyPair::send(const QByteArray &bytes)
{
    if (!openDevice())
        return false;
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(m_deviceFd, bytes.constData() + done, size_t(bytes.size() - done));
        if (written > 0) {
            done += written;
        } else if (written < 0 && errno == EAGAIN) {
            // The terminal's buffer is full, so this waits up to a second for room and writes
            // again. EINTR retries at once; any other error or a zero write returns false.
            pollfd line{m_deviceFd, POLLOUT, 0};
            ::poll(&line, 1, 1000);
        } else if (!(written < 0 && errno == EINTR)) {
            return false;
        }
    }
    return true;
}

QByteArray PtyPair::received()
{
    QByteArray bytes;
    if (!openDevice())
        return bytes;
    char chunk[4096];
    for (;;) {
        const ssize_t count = ::read(m_deviceFd, chunk, sizeof chunk);
        // With the descriptor non-blocking, a read with nothing pending fails with EAGAIN, which
        // ends the loop with whatever was buffered.
        if (count <= 0)
            break;
        bytes.append(chunk, count);
    }
    return bytes;
}
