// The first Start after a catalogue was filled: nothing is prepared yet, in memory or on disk, and the
// program prepares every picture in the background while commands already come. Commands for every
// picture in random order are sent over a socat pseudo-terminal right after Start, one at a time with a
// pause between them, and each is timed from the last byte written on the device end to its picture
// painted (`pictureShown`). The figures of the commands that came while preparing still ran are given
// apart: those are what a visitor meets in the first minutes of a new catalogue.
// Nothing here passes or fails.
// usage: bench_firststart [N] [PAUSE_MS]     (240 distinct 1920x1080 JPEGs, 20 ms by default)
//        The pictures are made once and kept in /tmp/kestrova-bench/firststart-1920x1080; the prepared frames go
//        to a folder of their own under /var/tmp (on the disk), removed at the end.
#include "bench/BenchStation.h"
#include "bench/BenchSupport.h"
#include "core/DatabaseSettings.h"
#include "core/KestrovaError.h"
#include "forms/PictureWindow.h"
#include "forms/MainWindow.h"
#include "serial/ComPort.h"
#include "tests/support/PtyPair.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <ctime>

using namespace BenchSupport;

namespace {

constexpr int kCommandTimeoutMs = 20000;

// CPU time of the calling thread (the user-interface thread here), in milliseconds.
double threadCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

void printLatencies(const char *what, const QList<double> &values)
{
    std::printf("%s: %lld commands: p50 %.1f ms, p95 %.1f ms, p99 %.1f ms, max %.1f ms\n", what,
                qsizetype(values.size()), percentile(values, 0.5), percentile(values, 0.95), percentile(values, 0.99),
                percentile(values, 1.0));
}

QString loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("unknown");
    return QString::fromLatin1(file.readAll()).section(u' ', 0, 2);
}

} // namespace

int main(int argc, char *argv[])
{
    const int count = argc > 1 ? std::max(2, QString::fromLocal8Bit(argv[1]).toInt()) : 240;
    const int pauseMs = argc > 2 ? std::max(0, QString::fromLocal8Bit(argv[2]).toInt()) : 20;
    QDir().mkpath(QStringLiteral("/tmp/kestrova-bench"));
    QTemporaryDir scratch(QStringLiteral("/tmp/kestrova-bench/firststart-XXXXXX"));
    QDir().mkpath(QStringLiteral("/var/tmp"));
    QTemporaryDir cache(QStringLiteral("/var/tmp/kestrova-bench-firststart-XXXXXX"));
    if (!scratch.isValid() || !cache.isValid())
        return 1;
    useOffscreenScreen(scratch);
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(scratch.filePath(QStringLiteral("config"))));
    // A first Start: no frame of these pictures is on the disk yet.
    qputenv("XDG_CACHE_HOME", QFile::encodeName(cache.path()));
    quietLogging();
    QApplication application(argc, argv);

    const QString pictures = QStringLiteral("/tmp/kestrova-bench/firststart-1920x1080");
    if (!makePictures(
            pictures, count, [](int index) { return photo(index); }, QStringLiteral("1920x1080 JPEGs")))
        return 1;
    qint64 bytes = 0;
    for (int i = 0; i < count; ++i)
        bytes += QFileInfo(picturePath(pictures, i)).size();
    const QString database = scratch.filePath(DatabaseSettings::kFileName);
    try {
        fillCatalogue(database, DatabaseSettings::kDefaultUser, DatabaseSettings::kDefaultPassword, pictures, count);
    } catch (const KestrovaError &error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    std::printf("%d distinct 1920x1080 JPEGs, %.0f KB on average; a pause of %d ms after each picture painted\n", count,
                double(bytes) / count / 1000.0, pauseMs);

    PtyPair line(scratch.path(), QStringLiteral("bench-line"));
    if (!line.start())
        return 1;
    std::optional<TestSupport::StationSetup> station = stationEnvironment(scratch.path(), line.portPath());
    if (!station)
        return 1;
    const std::unique_ptr<MainWindow> mainHolder = TestSupport::mainWindow(*station);
    MainWindow &main = *mainHolder;
    double startMs = 0;
    PictureWindow *const window = startShow(main, &startMs);
    if (!window)
        return 1;
    std::printf("Start with %d actions: %.0f ms; load average %s\n", count, startMs, qPrintable(loadAverage()));
    std::fflush(stdout);

    QList<int> order(count);
    for (int i = 0; i < count; ++i)
        order[i] = i;
    QRandomGenerator random(20261213);
    std::shuffle(order.begin(), order.end(), random);

    CommandClock clock(window, line, kCommandTimeoutMs);
    QList<double> duringWarming;
    QList<double> afterWarming;
    QList<double> cpuDuringWarming;
    int missed = 0;
    QElapsedTimer sinceStart;
    sinceStart.start();
    double warmedAt = -1;
    for (int picture : std::as_const(order)) {
        const PictureCache::Progress before = window->session()->pictureCache().warmingProgress();
        const bool warming = before.done < before.total;
        if (!warming && warmedAt < 0)
            warmedAt = double(sinceStart.elapsed()) / 1000.0;
        const double cpuBefore = threadCpuMs();
        const double ms = clock.command(picture);
        const double cpu = threadCpuMs() - cpuBefore;
        if (ms < 0)
            ++missed;
        else
            (warming ? duringWarming : afterWarming) << ms;
        if (ms >= 0 && warming)
            cpuDuringWarming << cpu;
        if (pauseMs > 0)
            runEventLoopFor(pauseMs);
    }
    waitForPreparedPictures(*window);
    if (warmedAt < 0)
        warmedAt = double(sinceStart.elapsed()) / 1000.0;
    const PictureCache::Progress progress = window->session()->pictureCache().warmingProgress();
    printLatencies("last byte written to picture painted, while the first preparing ran", duringWarming);
    printLatencies("the same, once every picture was prepared", afterWarming);
    printLatencies("CPU of the user-interface thread for each command while preparing ran", cpuDuringWarming);
    std::printf("every picture prepared %.1f s after Start (%lld failed); %d commands not painted; load average %s\n",
                warmedAt, qsizetype(progress.failed), missed, qPrintable(loadAverage()));
    window->session()->pictureExport().waitForIdle(60000);
    return 0;
}
