#pragma once

// A Firebird 3 server of the test's own, for tests of catalogues shared through a server.

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace TestSupport {

// Runs the system's Firebird 3 server (Debian package firebird3.0-server) as a child process with
// everything of its own in a temporary folder: configuration, security database, lock folder.
// It listens on 127.0.0.1 on a port that was free, never uses port 3050, /etc/firebird or the
// machine's own service, and the SYSDBA password is a new one for each fixture. The destructor
// stops it; it dies with the test process too.
class FirebirdServer
{
public:
    FirebirdServer();
    ~FirebirdServer();
    Q_DISABLE_COPY_MOVE(FirebirdServer)

    // False when the server's programs are not installed; reason() then says which is missing,
    // for QSKIP. A server that is installed but fails to start is a failure of start(), not this.
    bool isAvailable() const { return m_reason.isEmpty(); }
    const QString &reason() const { return m_reason; }

    // Prepares the server's folder on the first call, then starts the server and waits until it
    // accepts connections. A server started again keeps its port and password. False, with
    // errorString(), when it did not come up.
    [[nodiscard]] bool start();
    // Stops the server: asks it to end, then kills it. Connections to it break.
    void stop();
    // Stops and continues the server's process (SIGSTOP, SIGCONT): a server that holds its
    // connections and answers nothing, as a host that hangs does.
    void suspend();
    void resume();
    bool isRunning() const { return m_process.state() != QProcess::NotRunning; }
    const QString &errorString() const { return m_error; }

    quint16 port() const { return m_port; }
    static QString user() { return QStringLiteral("SYSDBA"); }
    const QString &password() const { return m_password; }
    // A folder for database files the server opens.
    QString dataFolder() const;
    // The connection name for a database file: 127.0.0.1/PORT:/absolute/path.
    QString databaseName(const QString &path) const;

private:
    bool prepare();
    bool launch();
    bool fail(const QString &message);

    QTemporaryDir m_dir;
    QString m_reason;
    QString m_error;
    QString m_serverBinary;
    QString m_isqlBinary;
    QString m_systemDir;
    QString m_password;
    quint16 m_port = 0;
    bool m_prepared = false;
    QProcess m_process;
};

// Lets a suspended server run again after `timeout` at the latest, from a thread of its own, so that a
// test of something that waits for the server fails instead of hanging; or at once, when told.
class ResumeLater
{
public:
    ResumeLater(FirebirdServer &server, std::chrono::milliseconds timeout);
    ~ResumeLater();
    Q_DISABLE_COPY_MOVE(ResumeLater)
    void resumeNow();

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_now = false;
    std::thread m_thread;
};

} // namespace TestSupport
