#pragma once

// Tests of the windows: finding a dialog's parts, the main window's surroundings, its grid.

#include "forms/ErrorReporter.h"
#include "forms/MainWindow.h"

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

// The main window's surroundings in a test: the catalogue beside `executableDir`, settings in
// `settingsPath` alone (no system file) and errors handed to `reportError`.
MainWindowEnvironment windowEnvironment(const QString &executableDir, const QString &settingsPath,
                                        ErrorReporter reportError);

// Makes the grid row that shows action `id` the current one, as a click on it does; there being
// no such row ends the test program.
void focusRowOf(MainWindow &main, qint32 id);

} // namespace TestSupport
