#pragma once

// The main window's surroundings for a benchmark that drives it through a pseudo-terminal.

#include "forms/TFMain.h"

#include <QFile>
#include <QString>

#include <cstdio>
#include <optional>

namespace BenchSupport {

// The catalogue beside `folder` as the program's folder, settings of its own there naming `port`
// at 115200 baud followed by `more` (further groups), errors and notices on standard error; nothing
// when the settings cannot be written.
inline std::optional<TFMainEnvironment> stationEnvironment(const QString &folder, const QString &port,
                                                           const QByteArray &more = {})
{
    const QString conf = folder + QStringLiteral("/Kestrova.conf");
    QFile file(conf);
    if (!file.open(QIODevice::WriteOnly)
        || file.write("[ComPort1]\nPort=" + port.toUtf8() + "\nBaudRate=115200\n" + more) < 0)
        return std::nullopt;
    file.close();
    TFMainEnvironment environment;
    environment.executableDir = folder;
    environment.settingsLocation = {conf, QString()};
    environment.reportError = [](QWidget *, const QString &message) {
        std::fprintf(stderr, "error: %s\n", qPrintable(message));
    };
    environment.showMessage = [](QWidget *, const QString &message) {
        std::fprintf(stderr, "notice: %s\n", qPrintable(message));
    };
    return environment;
}

} // namespace BenchSupport
