/*
 * Shared benchmark helpers: makes reproducible photograph-like JPEGs, points Qt at an offscreen
 * 1920x1080 screen, filters log output, and measures CPU time, resident memory and percentiles.
 * makePictures fills a folder in parallel under the names picturePath gives, and reuses pictures
 * already there. useOffscreenScreen only has effect when called before the application object
 * reads its environment.
 */
#include "bench/BenchSupport.h"
#include <vector>
#include <thread>
#include <atomic>
#include <QSaveFile>
#include <QElapsedTimer>
#include <QDir>

#include "tests/support/PictureSupport.h"

#include <QEventLoop>
#include <QFile>
#include <QImage>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <sys/resource.h>

namespace BenchSupport {

QByteArray photo(int seed, QSize size)
{
    QImage image(size, QImage::Format_RGB32);
    // The state depends only on `seed`, so one seed always gives the same picture; the xorshift
    // steps below advance it once per pixel, and `state % 25 - 12` keeps the noise within -12..12.
    quint32 state = 2463534242u + quint32(seed) * 7919u;
    for (int y = 0; y < image.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            const int noise = int(state % 25) - 12;
            // Red follows x and green follows y, each shifted by the seed; at x = 960 of 1920 with
            // seed 1, red is (127 + 37) % 256 = 164.
            const int r = (x * 255 / image.width() + seed * 37) % 256;
            const int g = (y * 255 / image.height() + seed * 53) % 256;
            const int b = (seed * 91) % 256;
            // The clamp keeps the noise from wrapping past 0 or 255.
            line[x] = qRgb(std::clamp(r + noise, 0, 255), std::clamp(g + noise, 0, 255), std::clamp(b + noise, 0, 255));
        }
    }
    return TestSupport::encodePicture(image, "JPG", 85);
}

void useOffscreenScreen(const QTemporaryDir &scratch)
{
    // A platform the caller already set wins; only then is the JSON screen written and named
    // through the offscreen plugin's configfile option.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        QFile config(scratch.filePath(QStringLiteral("screen.json")));
        if (config.open(QIODevice::WriteOnly)) {
            config.write(R"({"screens": [{"name": "bench", "x": 0, "y": 0, "width": 1920, "height": 1080,
                             "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})");
            config.close();
        }
        qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + QFile::encodeName(config.fileName()));
    }
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR"))
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(scratch.path()));
}

static void quietHandler(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    // Info and debug lines are dropped; warnings, criticals and fatals still reach standard error.
    if (type != QtInfoMsg && type != QtDebugMsg)
        std::fprintf(stderr, "%s\n", qPrintable(message));
}

void quietLogging()
{
    // KESTROVA_BENCH_VERBOSE=1: everything the program logs, for finding where time goes.
    if (!qEnvironmentVariableIsSet("KESTROVA_BENCH_VERBOSE"))
        qInstallMessageHandler(quietHandler);
}

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // User plus system time, whole seconds and microseconds added separately.
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
           + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

qint64 residentMiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong() / 1024;
    }
    return -1;
}

qint64 residentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

double percentile(QList<double> values, double share)
{
    if (values.isEmpty())
        return 0;
    std::sort(values.begin(), values.end());
    // The index is share × count, capped at the last; with 10 values, 0.5 picks the sixth smallest
    // and 0.95 the largest. Empty input gives 0.
    const qsizetype index = std::min<qsizetype>(values.size() - 1, qsizetype(share * double(values.size())));
    return values.at(index);
}

void runEventLoopFor(int msecs)
{
    QEventLoop loop;
    // The timer belongs to the loop, so it dies with it.
    QTimer::singleShot(msecs, &loop, &QEventLoop::quit);
    loop.exec();
}

QString picturePath(const QString &folder, int index)
{
    // Four digits, zero-padded: index 7 gives picture-0007.jpg.
    return folder + QStringLiteral("/picture-%1.jpg").arg(index, 4, 10, QLatin1Char('0'));
}

bool makePictures(const QString &folder, int count, const std::function<QByteArray(int)> &make, const QString &what)
{
    QDir().mkpath(folder);
    QList<int> missing;
    for (int i = 0; i < count; ++i) {
        if (!QFile::exists(picturePath(folder, i)))
            missing << i;
    }
    if (missing.isEmpty())
        return true;
    std::printf("making %lld %s in %s...\n", qsizetype(missing.size()), qPrintable(what), qPrintable(folder));
    std::fflush(stdout);
    QElapsedTimer clock;
    clock.start();
    std::atomic<qsizetype> next{0};
    std::atomic<bool> failed{false};
    // hardware_concurrency() may report 0, hence at least one thread.
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            // `next++` gives each worker a distinct entry of `missing`; once one write fails the
            // others stop taking new ones.
            for (qsizetype k = next++; k < missing.size() && !failed; k = next++) {
                const int index = missing.at(k);
                const QByteArray encoded = make(index);
                QSaveFile file(picturePath(folder, index));
                // An empty encoding counts as a failure; commit() is what renames the temporary
                // file into place.
                if (encoded.isEmpty() || !file.open(QIODevice::WriteOnly) || file.write(encoded) != encoded.size()
                    || !file.commit())
                    failed = true;
            }
        });
    }
    for (std::thread &worker : workers)
        worker.join();
    std::printf("made in %.1f s on %u threads\n", double(clock.elapsed()) / 1000.0, threads);
    return !failed;
}

} // namespace BenchSupport
