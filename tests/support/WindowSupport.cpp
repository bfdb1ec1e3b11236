/*
 * Builds windows under test with their owners attached. collectInto and printOnStandardError are
 * error reporters that gather or print messages, and windowEnvironment fills a StationSetup.
 * mainWindow and pictureWindow each parent the Station or ShowSession they make to the window they
 * return, so deleting the window deletes both.
 */
#include "tests/support/WindowSupport.h"
#include "tests/support/ShowSupport.h"

#include "grid/CatalogueModel.h"
#include "forms/CatalogueGridPanel.h"

#include <QSortFilterProxyModel>
#include <QTreeView>

#include <cstdio>

namespace TestSupport {

ErrorReporter collectInto(QStringList &messages)
{
    // messages is captured by reference, so the list must outlive every call of the reporter.
    return [&messages](QWidget *, const QString &message) { messages << message; };
}

ErrorReporter printOnStandardError()
{
    return [](QWidget *, const QString &message) { std::fprintf(stderr, "error: %s\n", qPrintable(message)); };
}

StationSetup windowEnvironment(const QString &executableDir, const QString &settingsPath, ErrorReporter reportError)
{
    StationSetup environment;
    environment.executableDir = executableDir;
    environment.settingsLocation = {settingsPath, QString()};
    environment.reportError = std::move(reportError);
    return environment;
}

std::unique_ptr<MainWindow> mainWindow(StationSetup setup)
{
    // StationSetup derives from both environments; each constructor is given its own base part of
    // it.
    auto station = std::make_unique<Station>(static_cast<const StationEnvironment &>(setup));
    auto window = std::make_unique<MainWindow>(*station, static_cast<const MainWindowEnvironment &>(setup));
    // The window's last child: deleted once the window's own parts, its picture windows first, are gone.
    station.release()->setParent(window.get());
    return window;
}

std::unique_ptr<PictureWindow> pictureWindow(const QList<ActionRecord> &rows, ShowSessionOptions options)
{
    // Made on the heap so that setParent can pass ownership to the window, as with the station
    // above.
    auto *session = new ShowSession(inMemory(rows), std::move(options));
    auto window = std::make_unique<PictureWindow>(*session);
    session->setParent(window.get());
    return window;
}

void focusRowOf(MainWindow &main, qint32 id)
{
    const int row = main.model().rowOfId(id);
    // A row the model lacks gives -1 and so an invalid index; either way an invalid index ends the
    // test.
    const QModelIndex index = row < 0 ? QModelIndex() : main.gridPanel().viewIndex(row);
    if (!index.isValid())
        qFatal("no row shows action %d", id);
    main.grid()->setCurrentIndex(index);
}

} // namespace TestSupport
