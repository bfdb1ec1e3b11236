// A show that follows its catalogue ([Show] FollowCatalogue=true) through a storm of commits: another
// connection adds N actions without a picture, one transaction each, as fast as it can, while the show
// runs over 240 distinct 1920x1080 photographs. Prints what the show logged meanwhile (bytes, and lines
// about pictures that cannot be prepared), its resident memory before, at its peak and once the storm is
// over and the show has taken the last change, and, for comparison, the resident memory of a fresh
// Start on the same rows (a process of its own). Nothing here passes or fails.
// usage: bench_followstorm [N]     (10,000 by default)
#include "bench/BenchStation.h"
#include "bench/BenchSupport.h"
#include "catalogue/CatalogueStore.h"
#include "catalogue/CatalogueWatcher.h"
#include "core/DatabaseSettings.h"
#include "core/KestrovaError.h"
#include "forms/PictureWindow.h"
#include "forms/MainWindow.h"
#include "tests/support/PtyPair.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>

#include <atomic>
#include <cstdio>
#include <thread>

using namespace BenchSupport;

namespace {

// Number of photographs in the catalogue. It also sets the first storm id (kPictures + 1), so
// storm ids never collide with picture rows. The show's final count must reach kPictures plus the
// storm size.
constexpr int kPictures = 240;

// Qt calls the message handler in whichever thread logs, so both counters are atomic.
std::atomic<qint64> s_logBytes{0};
std::atomic<qint64> s_problemLines{0};

// Counts what the program logs, as its log file would hold it, and keeps warnings on the console.
void countingHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // Estimates one log-file line as category plus UTF-8 message plus a fixed 40 bytes for the
    // rest of the line: a 13-byte category and a 20-byte message count 73 bytes. A null category
    // counts 0.
    s_logBytes += qint64(qstrlen(context.category ? context.category : "")) + message.toUtf8().size() + 40;
    // Lines about unpreparable pictures are only counted. Other warnings and errors go to stderr,
    // and info and debug messages stay silent.
    if (message.contains(QLatin1String("picture cannot be prepared")))
        ++s_problemLines;
    else if (type != QtInfoMsg && type != QtDebugMsg)
        std::fprintf(stderr, "%s\n", qPrintable(message));
}

// Leaves every picture field at its default. Name, code and index come from the id, so id 241
// gives "storm 241", "W241" and index 241.
ActionRecord withoutPicture(qint32 id)
{
    ActionRecord record;
    record.id = id;
    record.name = QStringLiteral("storm %1").arg(id);
    record.code = QStringLiteral("W%1").arg(id);
    record.idx = id;
    return record;
}

// Start on the catalogue in `folder`, every picture prepared: the resident memory then.
int freshStart(const QString &folder)
{
    // Uses its own line name, since the parent's "bench-line" is still open while this child runs.
    PtyPair line(folder, QStringLiteral("bench-fresh"));
    if (!line.start())
        return 1;
    // Same show settings as the storm run, so the two memory figures compare like with like.
    std::optional<TestSupport::StationSetup> station =
        stationEnvironment(folder, line.portPath(), "[Show]\nFollowCatalogue=true\n");
    if (!station)
        return 1;
    const std::unique_ptr<MainWindow> mainHolder = TestSupport::mainWindow(*station);
    MainWindow &main = *mainHolder;
    PictureWindow *const window = startShow(main);
    if (!window)
        return 1;
    waitForPreparedPictures(*window, 100);
    // Two more seconds of events before reading memory, matching the storm run's baseline.
    runEventLoopFor(2000);
    // The total counts every row the fresh process found, e.g. 10,240 after a storm of 10,000.
    // Problem lines here are this process's own.
    std::printf("a fresh Start on the same %lld rows, every picture prepared: resident %lld MiB; %lld lines about "
                "pictures that cannot be prepared\n",
                qsizetype(window->session()->pictureCache().warmingProgress().total), residentMiB(),
                qlonglong(s_problemLines.load()));
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    // Child mode "--fresh FOLDER", started by the parent at its end. The handler is installed
    // before QApplication, so messages logged during construction are counted too.
    if (argc == 3 && qstrcmp(argv[1], "--fresh") == 0) {
        qInstallMessageHandler(countingHandler);
        QApplication application(argc, argv);
        return freshStart(QString::fromLocal8Bit(argv[2]));
    }
    // A non-numeric, zero or negative argument parses to 0 or below and becomes 1.
    const int storm = argc > 1 ? std::max(1, QString::fromLocal8Bit(argv[1]).toInt()) : 10000;
    QDir().mkpath(QStringLiteral("/tmp/kestrova-bench"));
    QTemporaryDir scratch(QStringLiteral("/tmp/kestrova-bench/followstorm-XXXXXX"));
    QDir().mkpath(QStringLiteral("/var/tmp"));
    QTemporaryDir cache(QStringLiteral("/var/tmp/kestrova-bench-followstorm-XXXXXX"));
    if (!scratch.isValid() || !cache.isValid())
        return 1;
    // Platform and XDG folders must be set before QApplication exists to take effect. The cache is
    // a fresh temporary folder, so no prepared frames carry over from earlier runs.
    useOffscreenScreen(scratch);
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(scratch.filePath(QStringLiteral("config"))));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(cache.path()));
    qInstallMessageHandler(countingHandler);
    QApplication application(argc, argv);

    // Outside the scratch folder, so the pictures outlive this run.
    const QString pictures = QStringLiteral("/tmp/kestrova-bench/firststart-1920x1080");
    if (!makePictures(
            pictures, kPictures, [](int index) { return photo(index); }, QStringLiteral("1920x1080 JPEGs")))
        return 1;
    const QString database = scratch.filePath(DatabaseSettings::kFileName);
    try {
        fillCatalogue(database, DatabaseSettings::kDefaultUser, DatabaseSettings::kDefaultPassword, pictures,
                      kPictures);
    } catch (const KestrovaError &error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }

    PtyPair line(scratch.path(), QStringLiteral("bench-line"));
    if (!line.start())
        return 1;
    std::optional<TestSupport::StationSetup> station =
        stationEnvironment(scratch.path(), line.portPath(), "[Show]\nFollowCatalogue=true\n");
    if (!station)
        return 1;
    const std::unique_ptr<MainWindow> mainHolder = TestSupport::mainWindow(*station);
    MainWindow &main = *mainHolder;
    QElapsedTimer clock;
    clock.start();
    // Waits up to 30 s for live following to start, then carries on whether or not it did.
    while (main.station().catalogueWatcher().state() != CatalogueWatcher::State::Following && clock.elapsed() < 30000)
        runEventLoopFor(50);
    PictureWindow *const window = startShow(main);
    if (!window)
        return 1;
    waitForPreparedPictures(*window, 100);
    runEventLoopFor(2000);
    // Baselines are taken after preparing and settling, so the storm figures exclude Start.
    const qint64 before = residentMiB();
    const qint64 logBefore = s_logBytes;
    std::printf("show over %d photographs, every picture prepared: resident %lld MiB\n", kPictures, before);
    std::fflush(stdout);

    qsizetype followed = 0;
    int takes = 0;
    // Each take reports the action count the show now follows. The last one decides when the loop
    // below ends.
    QObject::connect(window->session(), &ShowSession::catalogueFollowed, window, [&](qsizetype actions) {
        followed = actions;
        ++takes;
    });
    std::atomic<bool> written{false};
    QElapsedTimer stormClock;
    stormClock.start();
    // A separate connection in its own thread; each insert is its own transaction. An error is
    // printed, and `written` is still set, so the main loop does not wait on it for ever.
    std::thread writer([&] {
        try {
            CatalogueStore store;
            store.setDatabaseName(database);
            store.setCredentials(DatabaseSettings::kDefaultUser, DatabaseSettings::kDefaultPassword);
            store.connect();
            for (int i = 0; i < storm; ++i)
                store.insert(withoutPicture(qint32(kPictures + 1 + i)));
        } catch (const KestrovaError &error) {
            std::fprintf(stderr, "%s\n", error.what());
        }
        written = true;
    });
    qint64 peak = before;
    double writtenAt = -1;
    // Ends once the writer is done and the show follows every row, e.g. 240 + 10,000 = 10,240. A
    // writer that stopped early leaves only the 1,200,000 ms (20 minute) cap.
    while (!written || followed < kPictures + storm) {
        runEventLoopFor(100);
        peak = std::max(peak, residentMiB());
        // Recorded at the first poll after the writer finishes, so it is accurate to about 100 ms.
        // It stays -1 if the cap ends the loop first.
        if (written && writtenAt < 0)
            writtenAt = double(stormClock.elapsed()) / 1000.0;
        if (stormClock.elapsed() > 1200000) {
            std::printf("the show had not taken the last change 20 minutes after the storm began\n");
            break;
        }
    }
    writer.join();
    const double takenAt = double(stormClock.elapsed()) / 1000.0;
    // Three more seconds so the last reading shows memory after the storm settles.
    runEventLoopFor(3000);
    peak = std::max(peak, residentMiB());
    std::printf("storm of %d one-row commits in %.1f s; the show took the catalogue %d times, the last change "
                "%.1f s after the storm began\n",
                storm, writtenAt, takes, takenAt);
    std::printf("logged meanwhile: %.1f MB, %lld lines about pictures that cannot be prepared\n",
                double(s_logBytes - logBefore) / 1e6, qlonglong(s_problemLines.load()));
    std::printf("resident: before %lld MiB, peak %lld MiB, 3 s after the last take %lld MiB\n", before, peak,
                residentMiB());
    std::fflush(stdout);

    QProcess fresh;
    fresh.setProcessChannelMode(QProcess::ForwardedChannels);
    // The child's output goes to this console. Its exit code is ignored, and the scratch folder
    // still exists until main returns.
    fresh.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--fresh"), scratch.path()});
    fresh.waitForFinished(-1);
    return 0;
}
