// Show mode over a catalogue of large photographs: N distinct 4000x3000 JPEGs of some 3 to 5 MB each.
// Two runs of the program's show, each in a process of its own, on one catalogue and one cache folder:
//  1. the first Start after the pictures were added: the latency of commands in random order sent while
//     every picture is still being prepared (one at a time, a pause of 20 ms after each picture painted),
//     how long until every picture is prepared for the screen (and kept on disk), and the resident memory
//     meanwhile;
//  2. a Start as after a restart: how long Start takes (catalogue read, port opened on a socat
//     pseudo-terminal, window up and accepting commands), then the latency from the last byte of a
//     command on the line to its picture painted, over rounds of every picture in random order, and
//     resident memory (peak included) and CPU.
// Nothing here passes or fails; the figures are compared with the targets by whoever reads them.
// usage: bench_large [N] [WIDTHxHEIGHT]      (N 1000, screen 1920x1080 by default)
//        KESTROVA_BENCH_KEEP=1 keeps the catalogue and the prepared frames, and prints the command that
//        runs the second run again on them.
//        KESTROVA_BENCH_COLD=1 drops each frame file from the page cache before its command (a disk
//        read rather than a memory copy; the files are the process's own, no privileges needed).
//        The pictures are made once, on every core, and kept in /tmp/kestrova-bench/large-4000x3000;
//        KESTROVA_BENCH_SCRATCH=FOLDER puts the catalogue there (a tmpfs spares a slow disk the
//        synchronous writes of filling it). KESTROVA_BENCH_RSS_LIMIT_MIB (8192) ends the run when
//        resident memory passes it.
#include "bench/BenchStation.h"
#include "bench/BenchSupport.h"
#include "catalogue/CatalogueSchema.h"
#include "catalogue/CatalogueStore.h"
#include "core/DatabaseSettings.h"
#include "core/KestrovaError.h"
#include "forms/PictureWindow.h"
#include "forms/MainWindow.h"
#include "serial/ComPort.h"
#include "tests/support/PtyPair.h"
#include "tests/support/PictureSupport.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QDirIterator>
#include <QImage>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <fcntl.h>
#include <unistd.h>

using namespace BenchSupport;

namespace {

const QSize kPictureSize(4000, 3000);
constexpr int kQuality = 92;
constexpr int kRounds = 2;
constexpr int kCommandTimeoutMs = 20000;
constexpr double kQuickMs = 10;

// A photograph-like picture of its own for every seed: two crossing colour gradients whose colours
// and directions depend on the seed, a few soft discs, and fine noise that keeps the JPEG large.
QImage largePhoto(int seed)
{
    QImage image(kPictureSize, QImage::Format_RGB32);
    QRandomGenerator shape(quint32(seed) * 2654435761u + 1);
    const int r0 = shape.bounded(256), g0 = shape.bounded(256), b0 = shape.bounded(256);
    const int r1 = shape.bounded(256), g1 = shape.bounded(256), b1 = shape.bounded(256);
    const bool diagonal = shape.bounded(2) == 1;
    struct Disc
    {
        int x, y, radius, shade;
    };
    QList<Disc> discs;
    for (int i = 0; i < 6; ++i)
        discs.append({shape.bounded(kPictureSize.width()), shape.bounded(kPictureSize.height()),
                      200 + shape.bounded(600), shape.bounded(121) - 60});
    quint32 state = 2463534242u + quint32(seed) * 7919u;
    const int w = image.width(), h = image.height();
    for (int y = 0; y < h; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < w; ++x) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            const int noise = int(state % 29) - 14;
            const int t = diagonal ? (x + y) * 255 / (w + h) : x * 255 / w;
            const int u = y * 255 / h;
            int shade = 0;
            for (const Disc &disc : discs) {
                const int dx = x - disc.x, dy = y - disc.y;
                if (dx * dx + dy * dy < disc.radius * disc.radius)
                    shade += disc.shade;
            }
            const int r = (r0 * (255 - t) + r1 * t) / 255 + shade;
            const int g = (g0 * (255 - u) + g1 * u) / 255 + shade;
            const int b = (b0 * (255 - t) + b1 * u) / 255 + shade;
            line[x] = qRgb(std::clamp(r + noise, 0, 255), std::clamp(g + noise, 0, 255), std::clamp(b + noise, 0, 255));
        }
    }
    return image;
}

QSize parseSize(const QString &text)
{
    const QRegularExpressionMatch match = QRegularExpression(QStringLiteral("^(\\d+)x(\\d+)$")).match(text);
    return match.hasMatch() ? QSize(match.captured(1).toInt(), match.captured(2).toInt()) : QSize();
}

// An offscreen screen of the given size, unless QT_QPA_PLATFORM says otherwise.
void useOffscreenScreen(const QTemporaryDir &scratch, QSize size)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        QFile config(scratch.filePath(QStringLiteral("screen.json")));
        if (config.open(QIODevice::WriteOnly)) {
            config.write(QStringLiteral(R"({"screens": [{"name": "bench", "x": 0, "y": 0, "width": %1, "height": %2,
                             "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})")
                             .arg(size.width())
                             .arg(size.height())
                             .toUtf8());
            config.close();
        }
        qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + QFile::encodeName(config.fileName()));
    }
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR"))
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(scratch.path()));
}

qint64 statusMiB(const QByteArray &field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(field.size()).trimmed().split(' ').first().toLongLong() / 1024;
    }
    return -1;
}

void printLatencies(const char *what, const QList<double> &values, int sent)
{
    // A picture prepared ahead is painted in a few milliseconds, one decoded on demand takes tens of them.
    const auto quick = std::count_if(values.begin(), values.end(), [](double ms) { return ms < kQuickMs; });
    std::printf("%s: %lld of %d commands painted: p50 %.1f ms, p95 %.1f ms, p99 %.1f ms, max %.1f ms; "
                "%lld under %.0f ms\n",
                what, qsizetype(values.size()), sent, percentile(values, 0.5), percentile(values, 0.95),
                percentile(values, 0.99), percentile(values, 1.0), qsizetype(quick), kQuickMs);
}

// A random order of every picture, never starting with `avoid` (the picture on screen).
QList<int> shuffled(int count, QRandomGenerator &random, int avoid)
{
    QList<int> order(count);
    for (int i = 0; i < count; ++i)
        order[i] = i;
    std::shuffle(order.begin(), order.end(), random);
    if (count > 1 && order.first() == avoid)
        std::swap(order[0], order[1]);
    return order;
}

// Drops the frame files from the page cache, so that the next read of each comes from the disk.
void dropFrameFilesFromMemory(const QString &cacheFolder)
{
    QDirIterator files(cacheFolder, QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const int fd = ::open(QFile::encodeName(files.next()).constData(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
            ::close(fd);
        }
    }
}

// One show over the catalogue in `folder`: "first" waits until every picture is prepared; "again"
// measures Start and the commands.
int runShow(const QString &phase, const QString &folder, int count, QApplication &application)
{
    Q_UNUSED(application);
    PtyPair line(folder, QStringLiteral("bench-") + phase);
    if (!line.start())
        return 1;
    std::optional<TestSupport::StationSetup> station = stationEnvironment(folder, line.portPath());
    if (!station)
        return 1;
    const std::unique_ptr<MainWindow> mainHolder = TestSupport::mainWindow(*station);
    MainWindow &main = *mainHolder;

    const qint64 residentBefore = residentMiB();
    const double cpuBeforeStart = cpuSeconds();
    double startMs = 0;
    PictureWindow *const window = startShow(main, &startMs);
    if (!window)
        return 1;
    std::printf("[%s] Start with %d actions (catalogue read, port opened, window %dx%d up and accepting commands): "
                "%.0f ms, CPU %.2f s; resident before Start %lld MiB, after %lld MiB\n",
                qPrintable(phase), count, window->width(), window->height(), startMs, cpuSeconds() - cpuBeforeStart,
                residentBefore, residentMiB());
    std::fflush(stdout);

    // Preparing runs in the background; the rounds begin once it is over, so that they measure the
    // catalogue and not the preparing.
    QElapsedTimer warmClock;
    warmClock.start();
    const double cpuBeforeWarm = cpuSeconds();
    qint64 peakWhilePreparing = 0;
    if (phase == QLatin1String("first")) {
        // What a visitor meets right after the first Start: commands while every picture is prepared.
        CommandClock clock(window, line, kCommandTimeoutMs);
        QRandomGenerator random(20261214);
        QList<double> during;
        int sent = 0;
        for (int picture : shuffled(count, random, -1)) {
            const PictureCache::Progress progress = window->session()->pictureCache().warmingProgress();
            if (progress.done >= progress.total)
                break;
            const double ms = clock.command(picture);
            ++sent;
            if (ms >= 0)
                during << ms;
            peakWhilePreparing = std::max(peakWhilePreparing, residentMiB());
            runEventLoopFor(20);
        }
        printLatencies("[first] commands in random order while preparing ran, last byte written to picture painted",
                       during, sent);
        std::fflush(stdout);
    }
    for (;;) {
        runEventLoopFor(100);
        peakWhilePreparing = std::max(peakWhilePreparing, residentMiB());
        const PictureCache::Progress progress = window->session()->pictureCache().warmingProgress();
        if (progress.done >= progress.total && window->session()->pictureCache().waitForBackground(0))
            break;
    }
    const PictureCache::Progress progress = window->session()->pictureCache().warmingProgress();
    std::printf("[%s] every picture prepared for the screen %.1f s after Start (%lld of %lld, %lld failed), CPU "
                "%.2f s; %d kept in memory (%lld of %lld MiB); resident %lld MiB, at most %lld MiB meanwhile\n",
                qPrintable(phase), double(warmClock.elapsed()) / 1000.0, qsizetype(progress.done),
                qsizetype(progress.total), qsizetype(progress.failed), cpuSeconds() - cpuBeforeWarm,
                window->session()->pictureCache().count(), window->session()->pictureCache().usedBytes() >> 20,
                window->session()->pictureCache().budget() >> 20, residentMiB(), peakWhilePreparing);
    std::fflush(stdout);
    if (phase == QLatin1String("first"))
        return 0;

    const bool cold = qEnvironmentVariableIntValue("KESTROVA_BENCH_COLD") == 1;
    const QString cacheFolder = qEnvironmentVariable("XDG_CACHE_HOME") + QStringLiteral("/kestrova");
    runEventLoopFor(200);
    CommandClock clock(window, line, kCommandTimeoutMs);
    const auto command = [&](int picture) {
        if (cold)
            dropFrameFilesFromMemory(cacheFolder);
        return clock.command(picture);
    };

    QRandomGenerator random(20261213);
    int onScreen = -1;
    const auto round = [&](QList<double> &latencies) {
        int sent = 0;
        for (int picture : shuffled(count, random, onScreen)) {
            const double ms = command(picture);
            ++sent;
            onScreen = picture;
            if (ms >= 0)
                latencies << ms;
        }
        return sent;
    };

    const double cpuBeforeRounds = cpuSeconds();
    QList<double> all;
    int sent = 0;
    for (int r = 0; r < kRounds; ++r)
        sent += round(all);
    printLatencies(
        qPrintable(QStringLiteral("[again] %1 rounds of every picture in random order%2, last byte "
                                  "written to picture painted")
                       .arg(kRounds)
                       .arg(cold ? QStringLiteral(" (frames read from disk, not from the page cache)") : QString())),
        all, sent);
    std::printf("[again] CPU over the rounds: %.2f s for %d commands (%.1f ms a command)\n",
                cpuSeconds() - cpuBeforeRounds, sent, 1000.0 * (cpuSeconds() - cpuBeforeRounds) / std::max(1, sent));
    window->session()->pictureExport().waitForIdle(60000);
    std::printf("[again] at the end: resident %lld MiB, peak resident %lld MiB (picture budget %lld MiB); CPU since "
                "Start %.2f s\n",
                residentMiB(), statusMiB("VmHWM:"), window->session()->pictureCache().budget() >> 20,
                cpuSeconds() - cpuBeforeStart);
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    // A child run: bench_large --run first|again FOLDER N
    if (argc == 5 && qstrcmp(argv[1], "--run") == 0) {
        quietLogging();
        QApplication application(argc, argv);
        // A run that would exhaust the machine ends.
        const qint64 limitMiB = qEnvironmentVariableIntValue("KESTROVA_BENCH_RSS_LIMIT_MIB");
        std::thread([limitMiB] {
            for (;;) {
                const qint64 rss = statusMiB("VmRSS:");
                if (limitMiB > 0 && rss > limitMiB) {
                    std::printf("resident memory %lld MiB passed the limit of %lld MiB: run ended\n", rss, limitMiB);
                    std::fflush(stdout);
                    _exit(3);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
            }
        }).detach();
        return runShow(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]),
                       QString::fromLocal8Bit(argv[4]).toInt(), application);
    }

    const int count = argc > 1 ? std::max(1, QString::fromLocal8Bit(argv[1]).toInt()) : 1000;
    const QSize screen = argc > 2 ? parseSize(QString::fromLocal8Bit(argv[2])) : QSize(1920, 1080);
    if (screen.isEmpty()) {
        std::fprintf(stderr, "usage: bench_large [N] [WIDTHxHEIGHT]\n");
        return 2;
    }
    const QString scratchFolder = qEnvironmentVariable("KESTROVA_BENCH_SCRATCH", QStringLiteral("/tmp/kestrova-bench"));
    QDir().mkpath(scratchFolder);
    QTemporaryDir scratch(scratchFolder + QStringLiteral("/large-XXXXXX"));
    if (!scratch.isValid())
        return 1;
    const bool keep = qEnvironmentVariableIntValue("KESTROVA_BENCH_KEEP") == 1;
    scratch.setAutoRemove(!keep);
    useOffscreenScreen(scratch, screen);
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(scratch.filePath(QStringLiteral("config"))));
    // The prepared frames go where the disk is, not into a memory file system that counts as memory.
    const QString cacheHome =
        qEnvironmentVariable("KESTROVA_BENCH_CACHE", QStringLiteral("/var/tmp/kestrova-bench-cache"));
    QDir(cacheHome).removeRecursively();
    qputenv("XDG_CACHE_HOME", QFile::encodeName(cacheHome));
    quietLogging();
    QCoreApplication application(argc, argv);

    // A run that would exhaust the machine ends (each run watches itself).
    const qint64 limitMiB = qEnvironmentVariableIsSet("KESTROVA_BENCH_RSS_LIMIT_MIB")
                                ? qEnvironmentVariableIntValue("KESTROVA_BENCH_RSS_LIMIT_MIB")
                                : 8192;
    qputenv("KESTROVA_BENCH_RSS_LIMIT_MIB", QByteArray::number(limitMiB));
    const QString pictures =
        QStringLiteral("/tmp/kestrova-bench/large-%1x%2").arg(kPictureSize.width()).arg(kPictureSize.height());
    const auto make = [](int index) { return TestSupport::encodePicture(largePhoto(index), "JPG", kQuality); };
    if (!makePictures(pictures, count, make,
                      QStringLiteral("%1x%2 JPEGs").arg(kPictureSize.width()).arg(kPictureSize.height())))
        return 1;
    qint64 bytes = 0;
    qint64 smallest = std::numeric_limits<qint64>::max(), largest = 0;
    for (int i = 0; i < count; ++i) {
        const qint64 size = QFileInfo(picturePath(pictures, i)).size();
        bytes += size;
        smallest = std::min(smallest, size);
        largest = std::max(largest, size);
    }
    std::printf("%d distinct %dx%d JPEGs (quality %d): %.2f MB on average (%.2f to %.2f), %.0f MiB in all\n", count,
                kPictureSize.width(), kPictureSize.height(), kQuality, double(bytes) / count / 1e6,
                double(smallest) / 1e6, double(largest) / 1e6, double(bytes) / 1048576.0);

    const QString database = scratch.filePath(DatabaseSettings::kFileName);
    try {
        QElapsedTimer clock;
        clock.start();
        fillCatalogue(database, DatabaseSettings::kDefaultUser, DatabaseSettings::kDefaultPassword, pictures, count);
        std::printf("catalogue of %d actions filled in %.1f s (%s), file %.0f MiB\n", count,
                    double(clock.elapsed()) / 1000.0, qPrintable(scratchFolder),
                    double(QFileInfo(database).size()) / 1048576.0);
    } catch (const KestrovaError &error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }

    std::fflush(stdout);
    // Each run in a process of its own: the second one's memory is not the first one's leftovers.
    for (const char *phase : {"first", "again"}) {
        QProcess run;
        run.setProcessChannelMode(QProcess::ForwardedChannels);
        run.start(QCoreApplication::applicationFilePath(),
                  {QStringLiteral("--run"), QString::fromLatin1(phase), scratch.path(), QString::number(count)});
        if (!run.waitForFinished(-1) || run.exitStatus() != QProcess::NormalExit || run.exitCode() != 0) {
            std::fprintf(stderr, "the %s run failed (exit code %d)\n", phase, run.exitCode());
            return 1;
        }
    }
    if (keep)
        std::printf("kept: %s and %s; run again with XDG_CACHE_HOME=%s QT_QPA_PLATFORM=%s %s --run again %s %d\n",
                    qPrintable(scratch.path()), qPrintable(cacheHome), qPrintable(cacheHome),
                    qgetenv("QT_QPA_PLATFORM").constData(), qPrintable(QCoreApplication::applicationFilePath()),
                    qPrintable(scratch.path()), count);
    else
        QDir(cacheHome).removeRecursively();
    return 0;
}
