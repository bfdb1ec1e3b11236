// Times the main window's Refresh on a large catalogue and the first screen of thumbnails after it, then
// grouping by the command and Refresh while grouped.
// usage: bench_catalogue [ROWS] [RUNS]   (the catalogue is built once and kept in /tmp/kestrova-bench)
#include "bench/BenchSupport.h"
#include "catalogue/CatalogueSchema.h"
#include "catalogue/CatalogueStore.h"
#include "core/DatabaseSettings.h"
#include "forms/CatalogueGridPanel.h"
#include "forms/MainWindow.h"
#include "tests/support/WindowSupport.h"
#include "core/KestrovaError.h"

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QTreeView>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>

namespace {

// Sorts its own copy and takes the element at size/2, so an even count gives the upper of the two
// middle values (for {1, 2, 3, 4}, index 2, which is 3); an empty list gives 0.
double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0 : values[values.size() / 2];
}

} // namespace

int main(int argc, char *argv[])
{
    // The offscreen platform is used only when the caller chose none, so the benchmark runs
    // without a display but can still be watched on a real screen.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_LOGGING_RULES", "kestrova.*.info=false");
    QApplication app(argc, argv);
    // Without arguments it uses 1000 rows and 10 runs.
    const int rows = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 1000;
    const int runs = argc > 2 ? QString::fromLocal8Bit(argv[2]).toInt() : 10;

    const QString folder = QStringLiteral("/tmp/kestrova-bench");
    QDir().mkpath(folder);
    // The row count is part of the file name, so each size is built once and reused by later runs:
    // 1000 rows gives catalogue-1000.gdb.
    const QString path = folder + QStringLiteral("/catalogue-%1.gdb").arg(rows);
    try {
        if (!QFile::exists(path)) {
            std::printf("building %s (%d rows of 1920x1080 JPEGs)...\n", qPrintable(path), rows);
            CatalogueSchema::create(path, DatabaseSettings::kDefaultUser, DatabaseSettings::kDefaultPassword);
            CatalogueStore store;
            store.setDatabaseName(path);
            store.setCredentials(DatabaseSettings::kDefaultUser, DatabaseSettings::kDefaultPassword);
            // Twenty pictures are shared by all rows in turn: row 25 gets picture 25 % 20 = 5.
            QList<QByteArray> pictures;
            for (int i = 0; i < 20; ++i)
                pictures << BenchSupport::photo(i);
            for (int id = 1; id <= rows; ++id) {
                ActionRecord record;
                record.id = id;
                record.name = QStringLiteral("Action %1").arg(id);
                // Codes repeat every 300 rows, so grouping by code gives at most 300 groups; with
                // 1000 rows, codes C1 to C99 hold 4 rows each and the others 3.
                record.code = QStringLiteral("C%1").arg(id % 300);
                record.idx = id;
                record.isTimer = id % 3 == 0;
                record.timerTime = 2;
                record.subIdx = id;
                record.body = pictures[id % pictures.size()];
                store.insert(record);
            }
        }
    } catch (const KestrovaError &error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }

    // The settings file lives for the whole run and points every window made below at the prepared
    // catalogue.
    QTemporaryDir configDir;
    const QString conf = configDir.filePath(QStringLiteral("Kestrova.conf"));
    QFile file(conf);
    if (!file.open(QIODevice::WriteOnly))
        return 1;
    file.write("[Database]\nName=" + path.toUtf8() + "\n");
    file.close();

    // Each size gets a window of its own, so the number of visible rows, and with it the
    // thumbnails asked for, differs between the two lines printed.
    for (const QSize windowSize : {QSize(1067, 501), QSize(1920, 1080)}) {
        TestSupport::StationSetup environment;
        environment.executableDir = folder;
        environment.settingsLocation = {conf, QString()};
        environment.reportError = [](QWidget *, const QString &message) {
            std::fprintf(stderr, "error: %s\n", qPrintable(message));
        };
        const std::unique_ptr<MainWindow> made = TestSupport::mainWindow(environment);
        MainWindow &window = *made;
        window.resize(windowSize);
        window.show();
        QApplication::processEvents();

        QList<double> refresh;
        QList<double> thumbnails;
        int shown = 0;
        for (int run = 0; run < runs; ++run) {
            QElapsedTimer clock;
            clock.start();
            window.onRefreshTriggered();
            refresh << clock.nsecsElapsed() / 1e6;
            clock.restart();
            // The thumbnail time covers both repaints and the event processing between them, in
            // slices of at most 5 ms, until the model reports no thumbnail pending.
            window.grid()->viewport()->repaint(); // the view asks for the visible rows' thumbnails
            while (window.model().pendingThumbnails() > 0)
                QApplication::processEvents(QEventLoop::AllEvents, 5);
            window.grid()->viewport()->repaint(); // and paints them
            thumbnails << clock.nsecsElapsed() / 1e6;
            // Reset on each run, so the figure printed is the count of rows whose rectangle meets
            // the viewport after the last run.
            shown = 0;
            for (int row = 0; row < window.model().rowCount(); ++row) {
                if (window.grid()
                        ->visualRect(window.gridPanel().viewIndex(row))
                        .intersects(window.grid()->viewport()->rect()))
                    ++shown;
            }
        }
        std::printf("window %dx%d, %d rows, %d visible: Refresh median %.1f ms (max %.1f), "
                    "first screen of thumbnails a further %.1f ms (max %.1f) over %d runs\n",
                    windowSize.width(), windowSize.height(), int(window.model().rowCount()), shown, median(refresh),
                    *std::max_element(refresh.cbegin(), refresh.cend()), median(thumbnails),
                    *std::max_element(thumbnails.cbegin(), thumbnails.cend()), runs);

        // Grouped by the command, the first group open: grouping itself, then Refresh as above.
        QElapsedTimer clock;
        clock.start();
        // The grouping time includes opening the first group and one repaint; the proxy's row
        // count afterwards is printed as the number of groups.
        window.gridPanel().groupBy(CatalogueModel::ColCODE);
        window.grid()->expand(window.proxy().index(0, 0));
        window.grid()->viewport()->repaint();
        const double grouping = clock.nsecsElapsed() / 1e6;
        QList<double> groupedRefresh;
        for (int run = 0; run < runs; ++run) {
            clock.restart();
            window.onRefreshTriggered();
            window.grid()->viewport()->repaint();
            groupedRefresh << clock.nsecsElapsed() / 1e6;
        }
        std::printf("  grouped by CODE, %d groups: grouping and painting %.1f ms; Refresh and painting median %.1f ms "
                    "(max %.1f)\n",
                    int(window.proxy().rowCount()), grouping, median(groupedRefresh),
                    *std::max_element(groupedRefresh.cbegin(), groupedRefresh.cend()));
        window.gridPanel().groupBy(-1);
    }
    return 0;
}
