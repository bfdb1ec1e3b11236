#include "tests/support/WindowSupport.h"

#include "grid/CatalogueModel.h"
#include "forms/CatalogueGridPanel.h"

#include <QSortFilterProxyModel>
#include <QTreeView>

#include <cstdio>

namespace TestSupport {

ErrorReporter collectInto(QStringList &messages)
{
    return [&messages](QWidget *, const QString &message) { messages << message; };
}

ErrorReporter printOnStandardError()
{
    return [](QWidget *, const QString &message) { std::fprintf(stderr, "error: %s\n", qPrintable(message)); };
}

MainWindowEnvironment windowEnvironment(const QString &executableDir, const QString &settingsPath,
                                        ErrorReporter reportError)
{
    MainWindowEnvironment environment;
    environment.executableDir = executableDir;
    environment.settingsLocation = {settingsPath, QString()};
    environment.reportError = std::move(reportError);
    return environment;
}

void focusRowOf(MainWindow &main, qint32 id)
{
    const int row = main.model().rowOfId(id);
    const QModelIndex index = row < 0 ? QModelIndex() : main.gridPanel().viewIndex(row);
    if (!index.isValid())
        qFatal("no row shows action %d", id);
    main.grid()->setCurrentIndex(index);
}

} // namespace TestSupport
