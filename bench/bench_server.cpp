// Show mode over a catalogue on a Firebird server reached on loopback, beside the same catalogue in a
// file opened by the embedded engine: N distinct 1920x1080 JPEGs of about 500 KB in each.
// For each engine, two shows, each in a process of its own, through the main window's Start and
// commands on a socat pseudo-terminal:
//  - nothing prepared ([Show] FrameCacheMiB=0 and PictureBudgetMiB=0): every command reads its
//    picture from the catalogue and decodes it;
//  - the frame cache on (the defaults), once every picture is prepared.
// Each gives how long Start takes (catalogue read, port opened, window up and accepting commands) and
// the latency from the last byte of a command on the line to its picture painted, over every picture
// in random order. Before the shows, where a picture read on demand spends its time: the read of its
// bytes through the show's own catalogue connection, and the decode to the screen's size.
// Nothing here passes or fails; the figures are compared with the targets by whoever reads them.
// usage: bench_server [N]      (N 500 by default)
//        The pictures are made once and kept in /tmp/kestrova-bench/server-500k. The server is the
//        tests' own Firebird 3 server (tests/support/FirebirdServer.h): Debian's firebird3.0-server.
#include "bench/BenchStation.h"
#include "bench/BenchSupport.h"
#include "catalogue/CatalogueSchema.h"
#include "catalogue/CatalogueStore.h"
#include "catalogue/ShowCatalogue.h"
#include "core/DatabaseSettings.h"
#include "core/KestrovaError.h"
#include "forms/PictureWindow.h"
#include "forms/MainWindow.h"
#include "serial/ComPort.h"
#include "show/PicturePreparer.h"
#include "tests/support/PtyPair.h"
#include "tests/support/FirebirdServer.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <limits>
#include <optional>
#include <thread>

using namespace BenchSupport;

namespace {

const QSize kScreen(1920, 1080);
constexpr int kCommandTimeoutMs = 20000;
constexpr quint32 kOrderSeed = 20261214;

// A random order of every picture.
QList<int> shuffled(int count)
{
    QList<int> order(count);
    for (int i = 0; i < count; ++i)
        order[i] = i;
    QRandomGenerator random(kOrderSeed);
    std::shuffle(order.begin(), order.end(), random);
    return order;
}

// What one show measured; a show run prints it on its last line for the parent's table.
struct Figures
{
    double startMs = -1;
    int sent = 0;
    qsizetype painted = 0;
    double p50 = 0, p95 = 0, p99 = 0, max = 0;

    QByteArray line() const
    {
        return QStringLiteral("RESULT %1 %2 %3 %4 %5 %6 %7")
            .arg(startMs)
            .arg(sent)
            .arg(painted)
            .arg(p50)
            .arg(p95)
            .arg(p99)
            .arg(max)
            .toLatin1();
    }
    static std::optional<Figures> parse(const QByteArray &line)
    {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() != 8 || fields.first() != "RESULT")
            return std::nullopt;
        return Figures{fields[1].toDouble(), fields[2].toInt(),    fields[3].toLongLong(), fields[4].toDouble(),
                       fields[5].toDouble(), fields[6].toDouble(), fields[7].toDouble()};
    }
};

// One show in `folder`, whose Kestrova.conf names the catalogue: Start, waiting until every picture is
// prepared when the frame cache is on, then every picture once in random order.
int runShow(const QString &folder, const QByteArray &settings, int count, const QString &label)
{
    PtyPair line(folder, QStringLiteral("bench-server"));
    if (!line.start())
        return 1;
    std::optional<TestSupport::StationSetup> station = stationEnvironment(folder, line.portPath(), settings);
    if (!station)
        return 1;
    const std::unique_ptr<MainWindow> mainHolder = TestSupport::mainWindow(*station);
    MainWindow &main = *mainHolder;

    Figures figures;
    QList<double> latencies;
    QElapsedTimer startClock;
    startClock.start();
    main.onStartClicked();
    // On a server the catalogue is read off the window's thread: the window comes up once it is.
    while (!main.FIMG() && startClock.elapsed() < 60000)
        runEventLoopFor(1);
    figures.startMs = double(startClock.nsecsElapsed()) / 1e6;
    PictureWindow *window = main.FIMG();
    if (!window || !main.station().port().isOpen()) {
        std::fprintf(stderr, "Start did not bring the picture window up with the port open\n");
        return 1;
    }
    std::printf("[%s] Start with %d actions: %.0f ms\n", qPrintable(label), count, figures.startMs);
    std::fflush(stdout);

    QElapsedTimer warmClock;
    warmClock.start();
    for (;;) {
        runEventLoopFor(100);
        const PictureCache::Progress progress = window->session()->pictureCache().warmingProgress();
        if (progress.done >= progress.total && window->session()->pictureCache().waitForBackground(0))
            break;
    }
    const PictureCache::Progress progress = window->session()->pictureCache().warmingProgress();
    if (progress.total > 0)
        std::printf("[%s] every picture prepared %.1f s after Start (%lld of %lld, %lld failed); %d kept in memory\n",
                    qPrintable(label), double(warmClock.elapsed()) / 1000.0, qsizetype(progress.done),
                    qsizetype(progress.total), qsizetype(progress.failed), window->session()->pictureCache().count());
    std::fflush(stdout);
    runEventLoopFor(200);

    CommandClock clock(window, line, kCommandTimeoutMs);
    for (int picture : shuffled(count)) {
        ++figures.sent;
        if (const double ms = clock.command(picture); ms >= 0)
            latencies << ms;
    }
    window->session()->pictureExport().waitForIdle(60000);
    figures.painted = latencies.size();
    figures.p50 = percentile(latencies, 0.5);
    figures.p95 = percentile(latencies, 0.95);
    figures.p99 = percentile(latencies, 0.99);
    figures.max = percentile(latencies, 1.0);
    std::printf("%s\n", figures.line().constData());
    return 0;
}

// Fills a new catalogue with the pictures through one insertAll.

// Where a picture read on demand spends its time: its bytes read through a show catalogue (a snapshot
// transaction on a connection and thread of its own, as the show has), in random order, and the
// decode to the screen's size. The two are timed apart, one picture after another.
void printBreakdown(const char *engine, const ShowCatalogue::Login &login, int count)
{
    ShowCatalogue catalogue(login);
    QList<double> reads, decodes;
    qint64 bytes = 0;
    for (int picture : shuffled(count)) {
        QElapsedTimer clock;
        clock.start();
        const QByteArray body = catalogue.body(qint32(picture + 1));
        reads << double(clock.nsecsElapsed()) / 1e6;
        bytes += body.size();
        clock.start();
        const QImage image = PicturePreparer::prepare(body, kScreen, Qt::black);
        decodes << double(clock.nsecsElapsed()) / 1e6;
        if (image.size() != kScreen)
            throw KestrovaError(QStringLiteral("picture %1 was not prepared").arg(picture));
    }
    std::printf("%-9s picture bytes read (%.0f KB each on average): p50 %.1f ms, p95 %.1f ms, max %.1f ms; "
                "decode to 1920x1080: p50 %.1f ms, p95 %.1f ms, max %.1f ms\n",
                engine, double(bytes) / count / 1e3, percentile(reads, 0.5), percentile(reads, 0.95),
                percentile(reads, 1.0), percentile(decodes, 0.5), percentile(decodes, 0.95), percentile(decodes, 1.0));
}

struct Run
{
    const char *engine;
    const char *cache;
    QByteArray settings;
    QString folder;
    Figures figures;
    bool ok = false;
};

} // namespace

int main(int argc, char *argv[])
{
    // A show run: bench_server --run FOLDER N LABEL, the settings beyond the port in FOLDER/more.conf
    if (argc == 5 && qstrcmp(argv[1], "--run") == 0) {
        quietLogging();
        QApplication application(argc, argv);
        const QString folder = QString::fromLocal8Bit(argv[2]);
        QFile more(folder + QStringLiteral("/more.conf"));
        if (!more.open(QIODevice::ReadOnly))
            return 1;
        return runShow(folder, more.readAll(), QString::fromLocal8Bit(argv[3]).toInt(),
                       QString::fromLocal8Bit(argv[4]));
    }

    const int count = argc > 1 ? std::max(1, QString::fromLocal8Bit(argv[1]).toInt()) : 500;
    QDir().mkpath(QStringLiteral("/tmp/kestrova-bench"));
    QTemporaryDir scratch(QStringLiteral("/tmp/kestrova-bench/server-XXXXXX"));
    if (!scratch.isValid())
        return 1;
    useOffscreenScreen(scratch);
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(scratch.filePath(QStringLiteral("config"))));
    // The prepared frames go where the disk is, a folder for each show.
    const QString cacheHome = QStringLiteral("/var/tmp/kestrova-bench-server-cache");
    QDir(cacheHome).removeRecursively();
    quietLogging();
    QCoreApplication application(argc, argv);

    const QString pictures = QStringLiteral("/tmp/kestrova-bench/server-500k");
    if (!makePictures(
            pictures, count, [](int index) { return photo(index, kScreen); }, QStringLiteral("1920x1080 JPEGs")))
        return 1;
    qint64 bytes = 0, smallest = std::numeric_limits<qint64>::max(), largest = 0;
    for (int i = 0; i < count; ++i) {
        const qint64 size = QFileInfo(picturePath(pictures, i)).size();
        bytes += size;
        smallest = std::min(smallest, size);
        largest = std::max(largest, size);
    }
    std::printf("%d distinct 1920x1080 JPEGs: %.0f KB on average (%.0f to %.0f)\n", count, double(bytes) / count / 1e3,
                double(smallest) / 1e3, double(largest) / 1e3);

    TestSupport::FirebirdServer server;
    if (!server.isAvailable()) {
        std::fprintf(stderr, "%s\n", qPrintable(server.reason()));
        return 1;
    }
    if (!server.start()) {
        std::fprintf(stderr, "%s\n", qPrintable(server.errorString()));
        return 1;
    }
    const QString serverName = server.databaseName(server.dataFolder() + QStringLiteral("/catalogue.fdb"));
    const QString fileName = scratch.filePath(QStringLiteral("embedded/") + DatabaseSettings::kFileName);
    QDir().mkpath(QFileInfo(fileName).path());
    try {
        QElapsedTimer clock;
        clock.start();
        fillCatalogue(serverName, server.user(), server.password(), pictures, count);
        std::printf("catalogue on the server (%s) filled in %.1f s\n", qPrintable(serverName),
                    double(clock.elapsed()) / 1000.0);
        clock.start();
        fillCatalogue(fileName, DatabaseSettings::kDefaultUser, DatabaseSettings::kDefaultPassword, pictures, count);
        std::printf("catalogue file (%s) filled in %.1f s\n", qPrintable(fileName), double(clock.elapsed()) / 1000.0);
        std::fflush(stdout);
        printBreakdown("server", {serverName, server.user(), server.password()}, count);
        printBreakdown("embedded", {fileName, DatabaseSettings::kDefaultUser, DatabaseSettings::kDefaultPassword},
                       count);
    } catch (const KestrovaError &error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    std::fflush(stdout);

    const QByteArray serverLogin = "[Database]\nName=" + serverName.toUtf8() + "\nUser=" + server.user().toUtf8()
                                   + "\nPassword=" + server.password().toUtf8() + "\n";
    const QByteArray fileLogin = "[Database]\nName=" + QFile::encodeName(fileName) + "\n";
    const QByteArray cacheOff = "[Show]\nFrameCacheMiB=0\nPictureBudgetMiB=0\n";
    QList<Run> runs{{"server", "off", serverLogin + cacheOff, {}, {}, false},
                    {"server", "on", serverLogin, {}, {}, false},
                    {"embedded", "off", fileLogin + cacheOff, {}, {}, false},
                    {"embedded", "on", fileLogin, {}, {}, false}};
    // Each show in a process of its own, with a frame folder of its own: the frame cache of one is
    // not the next one's.
    for (Run &run : runs) {
        const QString label =
            QStringLiteral("%1, frame cache %2").arg(QLatin1String(run.engine), QLatin1String(run.cache));
        run.folder = scratch.filePath(QStringLiteral("%1-%2").arg(QLatin1String(run.engine), QLatin1String(run.cache)));
        QDir().mkpath(run.folder);
        QFile more(run.folder + QStringLiteral("/more.conf"));
        if (!more.open(QIODevice::WriteOnly) || more.write(run.settings) != run.settings.size())
            return 1;
        more.close();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_CACHE_HOME"),
                           cacheHome + QLatin1Char('/') + QFileInfo(run.folder).fileName());
        QProcess show;
        show.setProcessEnvironment(environment);
        show.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        show.start(QCoreApplication::applicationFilePath(),
                   {QStringLiteral("--run"), run.folder, QString::number(count), label});
        show.waitForFinished(-1);
        for (const QByteArray &line : show.readAllStandardOutput().split('\n')) {
            if (const std::optional<Figures> figures = Figures::parse(line)) {
                run.figures = *figures;
                run.ok = true;
            } else if (!line.isEmpty()) {
                std::printf("%s\n", line.constData());
            }
        }
        std::fflush(stdout);
        if (show.exitStatus() != QProcess::NormalExit || show.exitCode() != 0 || !run.ok) {
            std::fprintf(stderr, "the show over %s with the frame cache %s failed (exit code %d)\n", run.engine,
                         run.cache, show.exitCode());
            return 1;
        }
    }
    QDir(cacheHome).removeRecursively();

    std::printf("\n%-9s %-12s %9s %9s %9s %9s %9s %9s\n", "engine", "frame cache", "Start ms", "painted", "p50 ms",
                "p95 ms", "p99 ms", "max ms");
    for (const Run &run : runs) {
        const Figures &f = run.figures;
        std::printf("%-9s %-12s %9.0f %5lld/%-3d %9.1f %9.1f %9.1f %9.1f\n", run.engine, run.cache, f.startMs,
                    qsizetype(f.painted), f.sent, f.p50, f.p95, f.p99, f.max);
    }
    return 0;
}
