#pragma once

// What every test may use, whatever layer it tests: Qt Core and the core library alone.

#include "core/ActionRecord.h"

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace TestSupport {

// Points Firebird's lock folder and the user's settings at a temporary folder for this process
// and the programs it starts, so tests never touch an operator's files.
void isolateEnvironment();

// The path of a program of the build (kestrova, kestrova-catalogue, ...).
QString binary(const QString &program);

// How a program that a test started ended.
struct Run
{
    int exitCode = -1; // -1 when it crashed or timed out
    QString out;
    QString err;

    // The first line of standard error that starts with `start`: a tool's own one-line message
    // among whatever else the run printed (sanitizer notes, Qt warnings).
    QString errorLine(const QString &start) const;
};

// Runs a program and waits for it; one that outlives `timeoutMs` is killed and reads as "timed out".
Run runProcess(const QString &program, const QStringList &arguments,
               const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment(),
               int timeoutMs = 60000);
// Runs a program of the build and waits for it.
Run runTool(const QString &program, const QStringList &arguments, int timeoutMs = 60000);

// The message of the KestrovaError that `change` throws; an empty text when it throws none.
QString errorOf(const std::function<void()> &change);

// Writes a whole file, making its folder first; false when that failed.
[[nodiscard]] bool writeFile(const QString &path, const QByteArray &bytes);
// A whole file; empty when it cannot be read.
QByteArray readFile(const QString &path);

// A catalogue row with every number derived from its ID.
ActionRecord action(qint32 id, const QString &code, qint32 isTimer = 0, qint32 timerTime = 0,
                    std::optional<QByteArray> body = std::nullopt);

// A port on 127.0.0.1 free for `type` (SOCK_DGRAM or SOCK_STREAM) at the moment of asking: a probe
// socket binds port 0 and is closed again. Another program may take it before it is used; 0 when
// none could be had.
quint16 freeLoopbackPort(int type);

// The kernel's line for the UDP socket bound to 127.0.0.1:`port` in /proc/net/udp, split into its
// fields (queued bytes at 4 as "tx:rx" in hex, drops last); empty when the socket is not listed.
QList<QByteArray> loopbackUdpSocket(quint16 port);

} // namespace TestSupport
