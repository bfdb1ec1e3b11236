/*
 * Holds shared test helpers: isolating the process environment, locating and running build
 * programs, whole-file reads and writes, catalogue rows and loopback ports. isolateEnvironment
 * works once per process through static state, and runTool builds on binary and runProcess.
 * freeLoopbackPort and loopbackUdpSocket go straight to the Linux socket API and /proc.
 */
#include "tests/support/CoreSupport.h"

#include "core/KestrovaError.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace TestSupport {

void isolateEnvironment()
{
    // Static, so the folder lives as long as the process and the variables set below keep pointing
    // at existing folders.
    static QTemporaryDir home;
    static bool done = false;
    // Later calls return at once, so every test and helper may call this freely.
    if (done)
        return;
    done = true;
    QDir().mkpath(home.filePath(QStringLiteral("config")));
    QDir().mkpath(home.filePath(QStringLiteral("lock")));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.filePath(QStringLiteral("config"))));
    qputenv("XDG_CONFIG_DIRS", QFile::encodeName(home.filePath(QStringLiteral("system-config"))));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(home.filePath(QStringLiteral("cache"))));
    qputenv("XDG_STATE_HOME", QFile::encodeName(home.filePath(QStringLiteral("state"))));
    // One lock folder for every catalogue this run touches, shared with the programs it starts.
    qputenv("FIREBIRD_LOCK", QFile::encodeName(home.filePath(QStringLiteral("lock"))));
}

QString binary(const QString &program)
{
    // KESTROVA_BIN_DIR wins when set and non-empty; otherwise programs sit beside the test
    // executable.
    QString dir = qEnvironmentVariable("KESTROVA_BIN_DIR");
    if (dir.isEmpty())
        dir = QCoreApplication::applicationDirPath();
    return dir + QLatin1Char('/') + program;
}

QString Run::errorLine(const QString &start) const
{
    const QStringList lines = err.split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        if (line.startsWith(start))
            return line;
    }
    return {};
}

Run runProcess(const QString &program, const QStringList &arguments, const QProcessEnvironment &environment,
               int timeoutMs)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    Run run;
    if (!process.waitForFinished(timeoutMs)) {
        // Killed, then waited for, so the child is reaped; exitCode stays -1 and out stays empty.
        process.kill();
        process.waitForFinished();
        run.err = QStringLiteral("timed out");
        return run;
    }
    // A crash reads as -1 even though its output is still collected.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

Run runTool(const QString &program, const QStringList &arguments, int timeoutMs)
{
    return runProcess(binary(program), arguments, QProcessEnvironment::systemEnvironment(), timeoutMs);
}

QString errorOf(const std::function<void()> &change)
{
    try {
        change();
    } catch (const KestrovaError &error) {
        return error.message();
    }
    return {};
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    QFile file(path);
    // A short write also gives false; WriteOnly truncates any earlier content.
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

ActionRecord action(qint32 id, const QString &code, qint32 isTimer, qint32 timerTime, std::optional<QByteArray> body)
{
    ActionRecord record;
    record.id = id;
    // For id 7 this gives the name "action 7", with idx and subIdx also 7.
    record.name = QStringLiteral("action %1").arg(id);
    record.code = code;
    record.idx = id;
    record.isTimer = isTimer;
    record.timerTime = timerTime;
    record.subIdx = id;
    record.body = std::move(body);
    return record;
}

quint16 freeLoopbackPort(int type)
{
    const int probe = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return 0;
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    quint16 port = 0;
    // Binding port 0 lets the kernel pick a port, and getsockname reads it back; 0 remains when
    // either step fails.
    if (::bind(probe, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0
        && ::getsockname(probe, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(probe);
    return port;
}

QList<QByteArray> loopbackUdpSocket(quint16 port)
{
    QFile table(QStringLiteral("/proc/net/udp"));
    if (!table.open(QIODevice::ReadOnly))
        return {};
    // The port appears as four upper-case hex digits, so port 80 becomes "0050".
    const QByteArray local = "0100007F:" + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    for (const QByteArray &line : table.readAll().split('\n')) {
        // simplified collapses the padding so that field 1 is the local address; the header line
        // and short lines never match.
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() > 4 && fields.at(1) == local)
            return fields;
    }
    return {};
}

} // namespace TestSupport
