// Times command reception end to end in one process: from the last byte of "<code>" written on the
// device end of a pseudo-terminal to the new picture painted in the picture window (1920x1080,
// pictures prepared ahead), over 1,000 commands at 115200 baud; and the CPU the program uses while
// the line is idle. Also how long Start takes with 500 actions, reading them from the catalogue
// included, until the picture window is up and accepting commands.
// usage: bench_reception [COMMANDS]
#include "bench/BenchStation.h"
#include "bench/BenchSupport.h"
#include "catalogue/CatalogueSchema.h"
#include "catalogue/CatalogueStore.h"
#include "core/DatabaseSettings.h"
#include "forms/TFIMG.h"
#include "forms/TFMain.h"
#include "serial/ComPort.h"
#include "core/KestrovaError.h"
#include "tests/PtyPair.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTimer>

#include <cstdio>

using namespace BenchSupport;

int main(int argc, char *argv[])
{
    QTemporaryDir scratch;
    useOffscreenScreen(scratch);
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(scratch.filePath(QStringLiteral("config"))));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(scratch.filePath(QStringLiteral("cache"))));
    quietLogging();
    QApplication application(argc, argv);
    const int commands = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 1000;
    constexpr int kDistinct = 50;
    constexpr int kActions = 500;

    const QString database = scratch.filePath(QStringLiteral("Kestrova.gdb"));
    try {
        CatalogueSchema::create(database, DatabaseSettings::kDefaultUser, DatabaseSettings::kDefaultPassword);
        CatalogueStore store;
        store.setDatabaseName(database);
        std::printf("preparing %d actions over %d distinct 1920x1080 JPEGs...\n", kActions, kDistinct);
        QList<QByteArray> photos;
        for (int i = 0; i < kDistinct; ++i)
            photos << photo(i);
        for (int i = 0; i < kActions; ++i) {
            ActionRecord record;
            record.id = i + 1;
            record.name = QStringLiteral("Picture %1").arg(i);
            record.code = QStringLiteral("C%1").arg(i);
            record.idx = i + 1;
            record.body = photos[i % kDistinct];
            store.insert(record);
        }
    } catch (const KestrovaError &error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }

    PtyPair line(scratch.path(), QStringLiteral("bench"));
    if (!line.start())
        return 1;
    std::optional<TFMainEnvironment> station = stationEnvironment(scratch.path(), line.portPath());
    if (!station)
        return 1;
    TFMain main(*station);
    QElapsedTimer startClock;
    startClock.start();
    main.BStartClick();
    const double startMs = double(startClock.nsecsElapsed()) / 1e6;
    std::printf("Start with %d actions (catalogue read, port opened, window up and accepting commands): %.0f ms "
                "(target <= 1000)\n",
                kActions, startMs);
    TFIMG *window = main.FIMG();
    if (!window || !main.ComPort1().isOpen())
        return 1;
    window->pictureCache().waitForBackground(30000); // warm: every picture prepared for the screen
    runEventLoopFor(200);

    QList<double> latencies;
    QElapsedTimer clock;
    QEventLoop wait;
    qint32 expected = 0;
    QObject::connect(window, &TFIMG::pictureShown, &wait, [&](qint32 id) {
        if (id == expected) {
            latencies << double(clock.nsecsElapsed()) / 1e6;
            wait.quit();
        }
    });
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &wait, &QEventLoop::quit);
    for (int i = 0; i < commands; ++i) {
        const int picture = (i * 7) % kDistinct; // never the same picture twice in a row
        expected = picture + 1;
        const QByteArray packet = "<C" + QByteArray::number(picture) + ">";
        clock.start();
        if (!line.send(packet))
            return 1;
        clock.restart(); // from the last byte written
        guard.start(2000);
        wait.exec();
    }
    std::printf("last byte written to picture painted, %lld of %d commands at 115200 baud: median %.3f ms "
                "(target <= 3), p99 %.3f ms (target <= 8), max %.3f ms\n",
                qsizetype(latencies.size()), commands, percentile(latencies, 0.5), percentile(latencies, 0.99),
                percentile(latencies, 1.0));

    constexpr int kIdleMs = 10000;
    const double cpu = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    runEventLoopFor(kIdleMs);
    std::printf("CPU while the line is idle (port open, picture on screen): %.3f %% of a core over %d s\n",
                100.0 * (cpuSeconds() - cpu) / (double(wall.nsecsElapsed()) / 1e9), kIdleMs / 1000);
    return 0;
}
