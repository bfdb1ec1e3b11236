#pragma once

// Tests of the windows: finding a dialog's parts, the main window's surroundings, its grid.

#include "forms/ErrorReporter.h"
#include "forms/MainWindow.h"
#include "forms/PictureWindow.h"
#include "station/Station.h"

#include <QObject>
#include <QString>
#include <QStringList>

namespace TestSupport {

// The child of `parent` named `name`; a window without it ends the test program, since every
// step after would only fail on a null pointer.
template<typename T>
T *child(QObject &parent, const char *name)
{
    T *found = parent.findChild<T *>(QString::fromLatin1(name));
    if (!found)
        qFatal("%s has no %s", qPrintable(parent.objectName()), name);
    return found;
}

// An error reporter that appends each message to `messages`, in place of a box.
ErrorReporter collectInto(QStringList &messages);
// An error reporter that prints "error: <message>" on standard error, for helper programs and
// benchmarks that have no test log.
ErrorReporter printOnStandardError();

// What a station and its main window are made with in a test.
struct StationSetup : StationEnvironment, MainWindowEnvironment
{
};

// A station's surroundings in a test: the catalogue beside `executableDir`, settings in `settingsPath`
// alone (no system file) and errors handed to `reportError`.
StationSetup windowEnvironment(const QString &executableDir, const QString &settingsPath, ErrorReporter reportError);

// A station made with `setup` and its main window; the station goes with the window, after it.
std::unique_ptr<MainWindow> mainWindow(StationSetup setup);

// A picture window over a show session of its own over `rows`, their pictures held in memory; the
// session goes with the window.
std::unique_ptr<PictureWindow> pictureWindow(const QList<ActionRecord> &rows, ShowSessionOptions options = {});

// Makes the grid row that shows action `id` the current one, as a click on it does; there being
// no such row ends the test program.
void focusRowOf(MainWindow &main, qint32 id);

} // namespace TestSupport
