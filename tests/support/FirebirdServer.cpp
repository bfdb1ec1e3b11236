/*
 * Sets up and runs a private Firebird server process. The constructor finds the programs and
 * records the first one missing in m_reason. start() calls prepare() once: it builds a root folder
 * with linked and copied engine files, writes a configuration, and has isql create the security
 * database with a random SYSDBA password. launch() then starts the server and polls its port until
 * it connects. suspend() and resume() send SIGSTOP and SIGCONT, and ResumeLater's thread bounds
 * how long a suspended server stays stopped.
 */
#include "tests/support/FirebirdServer.h"

#include "catalogue/FirebirdEnvironment.h"

#include "tests/support/CoreSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QStandardPaths>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#ifdef Q_OS_LINUX
#include <sys/prctl.h>
#endif

namespace TestSupport {

namespace {

QString firstExisting(const QStringList &candidates)
{
    for (const QString &candidate : candidates) {
        // QStandardPaths::findExecutable returns an empty string when nothing is found, so empty
        // candidates are skipped.
        if (!candidate.isEmpty() && QFileInfo(candidate).isExecutable())
            return candidate;
    }
    return {};
}

bool accepts(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// The server's environment: its own root and lock folder, none of the caller's Firebird settings.
QProcessEnvironment serverEnvironment(const QString &root)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Removed so that the caller's credentials and message file never reach isql or the server.
    for (const char *name : {"ISC_USER", "ISC_PASSWORD", "FIREBIRD_MSG"})
        environment.remove(QString::fromLatin1(name));
    environment.insert(QStringLiteral("FIREBIRD"), root);
    environment.insert(QStringLiteral("FIREBIRD_LOCK"), root + QStringLiteral("/lock"));
    environment.insert(QStringLiteral("FIREBIRD_TMP"), root + QStringLiteral("/tmp"));
    return environment;
}

} // namespace

FirebirdServer::FirebirdServer()
{
    m_serverBinary =
        firstExisting({QStringLiteral("/usr/sbin/firebird"), QStringLiteral("/opt/firebird/bin/firebird")});
    m_isqlBinary = firstExisting(
        {QStandardPaths::findExecutable(QStringLiteral("isql-fb")), QStringLiteral("/opt/firebird/bin/isql")});
    m_systemDir = FirebirdEnvironment::systemFirebirdDir();
    // Only the first missing piece is recorded, in this order, and any reason makes isAvailable()
    // false.
    if (m_serverBinary.isEmpty())
        m_reason = QStringLiteral("the Firebird 3 server is not installed (/usr/sbin/firebird; Debian package "
                                  "firebird3.0-server)");
    else if (m_isqlBinary.isEmpty())
        m_reason = QStringLiteral("isql-fb is not installed (Debian package firebird3.0-utils)");
    else if (m_systemDir.isEmpty())
        m_reason = QStringLiteral("no Firebird 3 engine under /usr/lib (Debian package firebird3.0-server-core)");
    else if (!m_dir.isValid())
        m_reason = QStringLiteral("cannot create a temporary folder: %1").arg(m_dir.errorString());
    // The password is the letter t followed by a random 64-bit number in base 36, at most 13 more
    // characters.
    m_password = QStringLiteral("t%1").arg(QRandomGenerator::global()->generate64(), 0, 36);

    m_process.setProgram(m_serverBinary);
    m_process.setStandardInputFile(QProcess::nullDevice());
    // This runs in the child between fork and exec.
    m_process.setChildProcessModifier([] {
        // Its own session: the test's terminal signals are not the server's. It dies with the test.
        ::setsid();
#ifdef Q_OS_LINUX
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
    });
}

FirebirdServer::~FirebirdServer()
{
    stop();
}

QString FirebirdServer::dataFolder() const
{
    return m_dir.filePath(QStringLiteral("data"));
}

QString FirebirdServer::databaseName(const QString &path) const
{
    return QStringLiteral("127.0.0.1/%1:%2").arg(m_port).arg(QFileInfo(path).absoluteFilePath());
}

// Always returns false, so callers can write return fail(...).
bool FirebirdServer::fail(const QString &message)
{
    m_error = message;
    qWarning("Firebird test server: %s", qPrintable(message));
    return false;
}

bool FirebirdServer::prepare()
{
    const QString root = m_dir.filePath(QStringLiteral("root"));
    const QDir dir;
    for (const QString &folder : QStringList{root + QStringLiteral("/intl"), root + QStringLiteral("/lock"),
                                             root + QStringLiteral("/tmp"), dataFolder()}) {
        if (!dir.mkpath(folder))
            return fail(QStringLiteral("cannot create %1").arg(folder));
    }
    // The engine's plugins and messages are the system's; the character-set module is loaded only
    // from a real file inside the root.
    if (!QFile::link(m_systemDir + QStringLiteral("/plugins"), root + QStringLiteral("/plugins"))
        || !QFile::link(m_systemDir + QStringLiteral("/firebird.msg"), root + QStringLiteral("/firebird.msg")))
        return fail(QStringLiteral("cannot link the engine's plugins and messages into %1").arg(root));
    for (const QString &name : {QStringLiteral("fbintl.conf"), QStringLiteral("libfbintl.so")}) {
        if (!QFile::copy(m_systemDir + QStringLiteral("/intl/") + name, root + QStringLiteral("/intl/") + name))
            return fail(QStringLiteral("cannot copy %1/intl/%2").arg(m_systemDir, name));
    }

    // Chosen once. Because m_prepared skips prepare() on later starts, a restarted server keeps
    // this port. A result of 0 means no port was found.
    m_port = freeLoopbackPort(SOCK_STREAM);
    if (m_port == 0)
        return fail(QStringLiteral("no free TCP port on 127.0.0.1"));
    const QString security = root + QStringLiteral("/security3.fdb");
    // Points the security database and temporary files into the root and binds only the loopback
    // address.
    const QByteArray conf = "# A test server: everything in this folder, reachable from this machine only.\n"
                            "ServerMode = Super\n"
                            "RemoteBindAddress = 127.0.0.1\n"
                            "RemoteServicePort = "
                            + QByteArray::number(m_port) + "\nSecurityDatabase = " + QFile::encodeName(security)
                            + "\nAuthServer = Srp\nUserManager = Srp\nTempDirectories = "
                            + QFile::encodeName(root + QStringLiteral("/tmp")) + "\n";
    QFile confFile(root + QStringLiteral("/firebird.conf"));
    // The write counts as good only if every byte was written and flushed.
    if (!confFile.open(QIODevice::WriteOnly) || confFile.write(conf) != conf.size() || !confFile.flush())
        return fail(QStringLiteral("cannot write %1").arg(confFile.fileName()));
    confFile.close();

    // The security database is made and given SYSDBA's password by the embedded engine, before the
    // server runs: with the Srp user manager, creating the user also creates its table.
    QProcess isql;
    isql.setProcessEnvironment(serverEnvironment(root));
    isql.setWorkingDirectory(root);
    isql.setProcessChannelMode(QProcess::MergedChannels);
    // No server runs yet, so isql opens the database through the embedded engine and reads the
    // script from standard input.
    isql.start(m_isqlBinary, {QStringLiteral("-q"), QStringLiteral("-user"), user()});
    const QByteArray script = "create database '" + QFile::encodeName(security)
                              + "';\ncreate or alter user SYSDBA password '" + m_password.toLatin1()
                              + "' using plugin Srp;\ncommit;\nexit;\n";
    isql.write(script);
    isql.closeWriteChannel();
    // Merged channels mean readAll() also holds isql's error output. The process is killed and
    // waited for before that output is read.
    if (!isql.waitForFinished(60000) || isql.exitStatus() != QProcess::NormalExit || isql.exitCode() != 0
        || !QFileInfo::exists(security)) {
        isql.kill();
        isql.waitForFinished(5000);
        return fail(QStringLiteral("isql-fb could not create the security database %1: %2")
                        .arg(security, QString::fromLocal8Bit(isql.readAll()).trimmed()));
    }

    // Set only after every earlier step has succeeded. Setting m_prepared means the next start()
    // goes straight to launch().
    m_process.setProcessEnvironment(serverEnvironment(root));
    m_process.setWorkingDirectory(root);
    // Both streams are appended to server.out, which launch() reads when the server exits early.
    m_process.setStandardOutputFile(root + QStringLiteral("/server.out"), QIODevice::Append);
    m_process.setStandardErrorFile(root + QStringLiteral("/server.out"), QIODevice::Append);
    m_prepared = true;
    return true;
}

bool FirebirdServer::launch()
{
    m_process.start();
    if (!m_process.waitForStarted(10000))
        return fail(QStringLiteral("cannot start %1: %2").arg(m_serverBinary, m_process.errorString()));
    constexpr int kWaitMs = 20000;
    constexpr int kStepMs = 50;
    // At most 400 rounds of 50 ms. Each round waits up to 50 ms for the process to exit, so the
    // loop ends early when the server dies.
    for (int waited = 0; waited < kWaitMs; waited += kStepMs) {
        if (accepts(m_port) && m_process.state() == QProcess::Running)
            return true;
        if (m_process.waitForFinished(kStepMs)) {
            return fail(
                QStringLiteral("%1 ended at start (exit code %2): %3")
                    .arg(m_serverBinary)
                    .arg(m_process.exitCode())
                    .arg(
                        QString::fromLocal8Bit(readFile(m_dir.filePath(QStringLiteral("root/server.out")))).trimmed()));
        }
    }
    // Stops the server that never answered, so no half-started process outlives the failure.
    stop();
    return fail(QStringLiteral("%1 did not accept connections on 127.0.0.1:%2 within %3 s")
                    .arg(m_serverBinary)
                    .arg(m_port)
                    .arg(kWaitMs / 1000));
}

bool FirebirdServer::start()
{
    if (!isAvailable())
        return fail(m_reason);
    // When the server is already running, this returns true and leaves any earlier error string as
    // it was.
    if (isRunning())
        return true;
    m_error.clear();
    if (!m_prepared && !prepare())
        return false;
    return launch();
}

void FirebirdServer::suspend()
{
    if (isRunning())
        ::kill(pid_t(m_process.processId()), SIGSTOP);
}

void FirebirdServer::resume()
{
    if (isRunning())
        ::kill(pid_t(m_process.processId()), SIGCONT);
}

ResumeLater::ResumeLater(FirebirdServer &server, std::chrono::milliseconds timeout)
    : m_thread([this, &server, timeout] {
          std::unique_lock lock(m_mutex);
          // The predicate covers a notify that arrives before the wait begins, and spurious
          // wakeups.
          m_wake.wait_for(lock, timeout, [this] { return m_now; });
          server.resume();
      })
{
}

ResumeLater::~ResumeLater()
{
    // Wakes and joins the thread, so the server has been resumed before this object is gone.
    resumeNow();
}

void ResumeLater::resumeNow()
{
    {
        // Set under the mutex so the waiting thread's predicate cannot miss it.
        std::lock_guard lock(m_mutex);
        m_now = true;
    }
    m_wake.notify_all();
    // Once joined, the thread is no longer joinable, so calling resumeNow() a second time, for
    // example from the destructor, skips the join.
    if (m_thread.joinable())
        m_thread.join();
}

void FirebirdServer::stop()
{
    if (!isRunning())
        return;
    // A stopped process ends only once it runs again.
    resume();
    // terminate() sends SIGTERM. After 5 s without an exit, kill() sends SIGKILL.
    m_process.terminate();
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

} // namespace TestSupport
