#include "tests/support/WindowSupport.h"

#include "catalogue/CatalogueModel.h"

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

TFMainEnvironment windowEnvironment(const QString &executableDir, const QString &settingsPath,
                                    ErrorReporter reportError)
{
    TFMainEnvironment environment;
    environment.executableDir = executableDir;
    environment.settingsLocation = {settingsPath, QString()};
    environment.reportError = std::move(reportError);
    return environment;
}

void focusRowOf(TFMain &main, qint32 id)
{
    for (int row = 0; row < main.proxy().rowCount(); ++row) {
        const QModelIndex index = main.proxy().index(row, 0);
        if (main.model().idAt(main.proxy().mapToSource(index).row()) == id) {
            main.grid()->setCurrentIndex(index);
            return;
        }
    }
    qFatal("no row shows action %d", id);
}

} // namespace TestSupport
