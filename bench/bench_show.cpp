// Measures show mode on a 1920x1080 screen (offscreen unless QT_QPA_PLATFORM says otherwise):
// how long a command takes from handleCommand to the picture painted, how soon a window over a
// large catalogue accepts commands, CPU use at rest and while a sequence waits, and memory.
#include "bench/BenchSupport.h"
#include "forms/PictureWindow.h"
#include "tests/support/WindowSupport.h"
#include "core/Logging.h"

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

using namespace BenchSupport;

namespace {

constexpr int kDistinct = 50;
// The catalogue holds 500 single-picture actions, and each body copies photo i % 50, so the
// catalogue is about ten times the bytes of the distinct photos.
constexpr int kActions = 500;
constexpr int kCommands = 1000;
const QSize kScreen(1920, 1080);

} // namespace

int main(int argc, char *argv[])
{
    // The scratch directory lives until main returns, so the export path under it stays valid for
    // the whole run.
    QTemporaryDir scratch;
    BenchSupport::useOffscreenScreen(scratch);
    BenchSupport::quietLogging();
    QApplication application(argc, argv);

    std::printf("preparing %d distinct 1920x1080 JPEGs...\n", kDistinct);
    std::fflush(stdout);
    QList<QByteArray> photos;
    qint64 photoBytes = 0;
    for (int i = 0; i < kDistinct; ++i) {
        photos << photo(i);
        photoBytes += photos.last().size();
    }
    QList<ActionRecord> rows;
    qint64 catalogueBytes = 0;
    for (int i = 0; i < kActions; ++i) {
        ActionRecord row;
        row.id = i + 1;
        row.name = QStringLiteral("photo %1").arg(i);
        row.code = QStringLiteral("P%1").arg(i, 3, 10, QLatin1Char('0'));
        row.idx = i + 1;
        const QByteArray &source = photos.at(i % kDistinct);
        // Building from pointer and size gives each row its own buffer instead of sharing the
        // photo's data, so the catalogue size reported and the memory target count every body.
        row.body = QByteArray(source.constData(), source.size()); // a buffer of its own, as read from the store
        catalogueBytes += source.size();
        rows << row;
    }
    // A two-step sequence at the front of the catalogue, so that its pictures are among the warm ones.
    for (int step = 0; step < 2; ++step) {
        ActionRecord row;
        row.id = kActions + step + 1;
        row.code = QStringLiteral("SEQ");
        row.isTimer = 1;
        row.timerTime = 3;
        row.body = photos.at(step);
        // Prepending in order leaves step 1 ahead of step 0 at the front of the list; both steps
        // wait 3 s, which makes the 2 x 3 s sequence measured at the end.
        rows.prepend(row);
    }
    // The catalogue figure counts only the 500 single actions, not the two sequence rows.
    std::printf("pictures: %d x %lld KB average, catalogue %lld MiB\n", kActions, photoBytes / kDistinct / 1024,
                catalogueBytes >> 20);

    ShowSessionOptions options;
    options.exportPath = scratch.filePath(QStringLiteral("kestrova/1.jpg"));
    QElapsedTimer clock;
    // The clock starts before the window is built, so readyMs includes building it from the rows,
    // and firstPictureMs and warmMs are cumulative from the same start.
    clock.start();
    const std::unique_ptr<PictureWindow> shown = TestSupport::pictureWindow(rows, options);
    PictureWindow &window = *shown;
    ShowSession &session = *window.session();
    // The benchmark's own list is released once the window exists, so it does not weigh on the
    // memory figure later.
    rows.clear();
    window.present();
    // One pass of the event loop handles what present() queued before readiness is read.
    QCoreApplication::processEvents();
    const double readyMs = double(clock.nsecsElapsed()) / 1e6;
    // P499 is the last single action, so the first picture is decoded on demand rather than taken
    // from a warm cache.
    session.handleCommand(QStringLiteral("P499"));
    const double firstPictureMs = double(clock.nsecsElapsed()) / 1e6;
    session.pictureCache().waitForBackground(600000);
    const double warmMs = double(clock.nsecsElapsed()) / 1e6;
    std::printf("start with %d actions: accepting commands after %.1f ms (target <= 1000), first picture "
                "(decoded on demand) painted after %.1f ms\n",
                kActions, readyMs, firstPictureMs);
    std::printf("warming: %d pictures (%lld MiB of %lld MiB budget) ready after %.0f ms, window %dx%d\n",
                session.pictureCache().count(), session.pictureCache().usedBytes() >> 20,
                session.pictureCache().budget() >> 20, warmMs, window.width(), window.height());

    QList<double> latencies;
    latencies.reserve(kCommands);
    for (int i = 0; i < kCommands; ++i) {
        // i % kDistinct cycles codes P000..P049; for example i = 537 gives P037, so each of the 50
        // pictures is requested 20 times.
        const QString code = QStringLiteral("P%1").arg(i % kDistinct, 3, 10, QLatin1Char('0'));
        QElapsedTimer one;
        one.start();
        session.handleCommand(code);
        latencies << double(one.nsecsElapsed()) / 1e6;
    }
    std::printf("command to picture painted, %d commands over %d warm pictures: median %.3f ms (target <= 2), "
                "p99 %.3f ms (target <= 5); p90 %.3f ms, max %.3f ms\n",
                kCommands, kDistinct, percentile(latencies, 0.5), percentile(latencies, 0.99),
                percentile(latencies, 0.9), percentile(latencies, 1.0));

    QList<double> cold;
    for (int i = 0; i < 20; ++i) {
        // Codes run from P499 down to P480, and the cache is cleared before each one, so every
        // command pays for a decode.
        const QString code = QStringLiteral("P%1").arg(kActions - 1 - i, 3, 10, QLatin1Char('0'));
        session.pictureCache().clear();
        QElapsedTimer one;
        one.start();
        session.handleCommand(code);
        cold << double(one.nsecsElapsed()) / 1e6;
    }
    std::printf("command to picture painted, not prepared (decoded on demand): median %.1f ms\n",
                percentile(cold, 0.5));

    // The exported file while a device sends a command every 200 ms: how long after its command each
    // picture is in the file, and how many were not there before the next command came.
    {
        constexpr int kBurst = 25;
        QElapsedTimer since;
        since.start();
        std::atomic<qint64> writtenAt{-1};
        // A direct connection runs the lambda in whichever thread emits written, which is why
        // writtenAt is atomic.
        const QMetaObject::Connection watch = QObject::connect(
            &session.pictureExport(), &PictureExport::written, &session.pictureExport(),
            [&](const QString &) { writtenAt = since.nsecsElapsed(); }, Qt::DirectConnection);
        QList<double> lags;
        int missed = 0;
        for (int i = 0; i < kBurst; ++i) {
            // The reset keeps a write from the previous command from counting for this one.
            writtenAt = -1;
            const qint64 sent = since.nsecsElapsed();
            session.handleCommand(QStringLiteral("P%1").arg(i % kDistinct, 3, 10, QLatin1Char('0')));
            // The 200 ms loop stands for the device's interval; writtenAt still at -1 afterwards
            // counts as missed.
            runEventLoopFor(200);
            if (writtenAt < 0)
                ++missed;
            else
                lags << double(writtenAt - sent) / 1e6;
        }
        // The lambda captures locals of this block, so it is disconnected before they go out of
        // scope.
        QObject::disconnect(watch);
        // Pending exports finish here so they do not overlap the memory and CPU figures that
        // follow.
        session.pictureExport().waitForIdle(60000);
        std::printf("exported file, %d commands 200 ms apart: %d written before the next command, after median "
                    "%.1f ms, max %.1f ms\n",
                    kBurst, kBurst - missed, lags.isEmpty() ? 0.0 : percentile(lags, 0.5),
                    lags.isEmpty() ? 0.0 : percentile(lags, 1.0));
    }

    session.pictureCache().clear();
    session.pictureCache().setTarget(QSize(), Qt::black);
    // Shrinking by one pixel first makes the next resize a real size change.
    window.resize(kScreen - QSize(1, 1));
    window.resize(kScreen); // warms the cache again, as a Start does
    session.pictureCache().waitForBackground(600000);
    session.pictureExport().waitForIdle(60000);
    const qint64 rss = residentMiB();
    // The limit adds catalogue MiB, cache budget MiB and 150; with a 100 MiB catalogue and a 200
    // MiB budget, for example, it is 450.
    const qint64 limit = (catalogueBytes >> 20) + (session.pictureCache().budget() >> 20) + 150;
    std::printf("resident memory after warming: %lld MiB (target <= %lld = pictures %lld + budget %lld + 150)\n", rss,
                limit, catalogueBytes >> 20, session.pictureCache().budget() >> 20);

    const int restMs = 10000;
    // CPU seconds over wall seconds gives the share of a core; 0.05 s over 10 s is 0.5 %.
    double cpu = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    runEventLoopFor(restMs);
    std::printf("CPU at rest over %d s: %.3f %% of a core (target < 1)\n", restMs / 1000,
                100.0 * (cpuSeconds() - cpu) / (double(wall.nsecsElapsed()) / 1e9));

    cpu = cpuSeconds();
    wall.restart();
    {
        // The sequence plays on the window's timer; the benchmark waits in the event loop, as the
        // program does.
        QEventLoop untilOver;
        // The loop quits on sequenceFinished, and exec() runs only while a sequence is still
        // playing, so a sequence that never starts cannot leave it waiting forever.
        QObject::connect(&session, &ShowSession::sequenceFinished, &untilOver, &QEventLoop::quit);
        session.handleCommand(QStringLiteral("SEQ"));
        if (session.isPlaying())
            untilOver.exec();
    }
    std::printf("CPU while a sequence of 2 x 3 s waits: %.3f %% of a core over %.1f s (target < 1)\n",
                100.0 * (cpuSeconds() - cpu) / (double(wall.nsecsElapsed()) / 1e9), double(wall.nsecsElapsed()) / 1e9);
    return 0;
}
