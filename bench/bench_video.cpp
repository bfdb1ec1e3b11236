// Measures clips in the picture window at 1920x1080, in one run: command to a clip's first frame on
// screen, kept ready and cold, beside a picture's cut and beside a bare mpv told to load the same clip over
// its IPC socket; a long loop of a 1080p30 clip (dropped frames, CPU, resident memory); random commands
// for pictures, ready clips and cold clips with every frame presented probed for black; resident memory
// with the ready clips open. Under a virtual X server for OpenGL (Mesa's llvmpipe there):
//   xvfb-run -a -s "-screen 0 1920x1080x24" env QT_QPA_PLATFORM=xcb build/bin/bench_video [COMMANDS] [LOOP_SECONDS]
// COMMANDS (default 30) per latency figure and 10 times that in the random run; LOOP_SECONDS (default 60;
// 600 for the ten-minute figure). KESTROVA_BENCH_STARTS_ONLY=1: the start figures only;
// KESTROVA_BENCH_RANDOM_ONLY=1: the random commands only. Needs ffmpeg for the clips and mpv for the bare player.
#include "bench/BenchSupport.h"
#include "forms/GlPictureView.h"
#include "forms/PictureWindow.h"
#include "forms/RasterVideo.h"
#include "show/FrameStore.h"
#include "tests/support/CoreSupport.h"
#include "tests/support/PictureSupport.h"
#include "tests/support/ShowSupport.h"
#include "tests/support/VideoSupport.h"
#include "video/VideoPlayer.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QProcess>
#include <QRandomGenerator>
#include <QScreen>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <cstdio>

#include <malloc.h>

using namespace BenchSupport;

namespace {

struct Clips
{
    QString h264; // 1920x1080 30 fps H.264, 10 s, a colour a second
    QString vp9;  // the same in VP9
    QString small; // 640x360 H.264, 10 s
    QString loop; // 1920x1080 30 fps H.264, LOOP_SECONDS long
};

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QList<QColor> colours(int seconds)
{
    static const QList<QColor> palette{QColor(220, 40, 40), QColor(40, 200, 60), QColor(50, 80, 230),
                                       QColor(230, 200, 40), QColor(200, 60, 200), QColor(40, 200, 200)};
    QList<QColor> list;
    for (int i = 0; i < seconds; ++i)
        list << palette.at(i % palette.size());
    return list;
}

QString makeClip(const QString &folder, const QString &name, QSize size, const QString &codec, int seconds)
{
    const QString container = codec == QLatin1String("libvpx-vp9") ? QStringLiteral("webm") : QStringLiteral("mp4");
    const QString path = QDir(folder).filePath(name + QLatin1Char('.') + container);
    if (QFile::exists(path))
        return path;
    VideoSupport::Recipe recipe;
    recipe.colours = colours(seconds);
    recipe.size = size;
    recipe.codec = codec;
    recipe.container = container;
    recipe.audio = true;
    std::printf("making %s (%dx%d %s, %d s)...\n", qPrintable(path), size.width(), size.height(), qPrintable(codec),
                seconds);
    std::fflush(stdout);
    const QString partial = path + QStringLiteral(".part.") + container;
    if (const QString problem = VideoSupport::make(partial, recipe); !problem.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(problem));
        return {};
    }
    QFile::rename(partial, path);
    return path;
}

enum Kind { Picture, ReadyClip, ColdClip };

struct Station
{
    std::unique_ptr<ShowSession> session;
    std::unique_ptr<PictureWindow> window;
    GlPictureView &view() const { return *window->glView(); }
};

// Pictures P0..P5, clips C0 (H.264 1080p), C1 (VP9 1080p), C2 (640x360), and cold ones X0..Xn: more clips
// than are kept ready, so that a command for one of them starts it cold.
Station station(const QTemporaryDir &scratch, const QList<std::pair<QString, QString>> &clips, int readyVideos,
                bool audio, VideoEnd end = VideoEnd::Hold, bool raster = false)
{
    QList<ActionRecord> rows;
    int id = 0;
    for (int i = 0; i < 6; ++i)
        rows << TestSupport::action(++id, QStringLiteral("P%1").arg(i), 0, 0,
                                    TestSupport::solidPicture(qRgb(30 + 35 * i, 90, 250 - 35 * i), {64, 36}, "PNG"));
    for (const auto &[code, path] : clips)
        rows << TestSupport::action(++id, code, 0, 0, readAll(path));
    ShowSessionOptions options;
    options.exportPath.clear();
    options.frames = std::make_shared<FrameStore>(scratch.filePath(QStringLiteral("frames")), qint64(8) << 30);
    options.readyVideos = readyVideos;
    options.videoEnd = end;
    Station made;
    made.session = std::make_unique<ShowSession>(TestSupport::inMemory(rows), options);
    PictureWindowOptions windowOptions;
    windowOptions.present = PictureWindowOptions::Present::Immediate;
    windowOptions.audio = audio;
    if (raster)
        qputenv("KESTROVA_RASTER", "1");
    made.window = std::make_unique<PictureWindow>(*made.session, windowOptions);
    qunsetenv("KESTROVA_RASTER");
    made.window->present();
    if (!QTest::qWaitForWindowExposed(made.window.get()))
        std::fprintf(stderr, "the picture window was not exposed\n");
    made.session->pictureCache().waitForBackground(600000);
    runEventLoopFor(300);
    // The ready clips opened on their first frames.
    QElapsedTimer wait;
    wait.start();
    while (made.window->glView() && made.view().readyVideoCount() < std::min<qsizetype>(readyVideos, clips.size())
           && wait.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    return made;
}

// The first colour of every clip the benchmark makes.
QColor firstColour()
{
    return colours(1).first();
}

// Whether the X server's screen shows `colour` at its centre now: what a camera in front of the display
// would see, for this program's window and a bare mpv's alike. One pixel read back from the server.
bool screenShows(const QColor &colour)
{
    QScreen *screen = QGuiApplication::primaryScreen();
    const QRect area = screen->geometry();
    const QImage pixel = screen->grabWindow(0, area.center().x(), area.center().y(), 1, 1).toImage();
    if (pixel.isNull())
        return false;
    const QColor seen = pixel.pixelColor(0, 0);
    return std::abs(seen.red() - colour.red()) < 30 && std::abs(seen.green() - colour.green()) < 30
           && std::abs(seen.blue() - colour.blue()) < 30;
}

struct Shown
{
    double signalled = -1; // the program's own signal: its frame presented
    double onScreen = -1;  // the clip's first colour read back from the screen
};

// Milliseconds from the command to its picture or the clip's first frame presented, and to that frame
// seen on the screen; -1 when it never came.
Shown command(Station &station, const QString &code, bool *ready = nullptr, bool probeScreen = false)
{
    QElapsedTimer clock;
    double shown = -1;
    double seen = -1;
    bool wasReady = false;
    const QMetaObject::Connection clip = QObject::connect(
        station.session.get(), &ShowSession::clipStarted, station.session.get(),
        [&](qint32, bool isReady, qint64) {
            shown = double(clock.nsecsElapsed()) / 1e6;
            wasReady = isReady;
        });
    const QMetaObject::Connection failed = QObject::connect(station.session.get(), &ShowSession::clipFailed,
                                                            station.session.get(), [&] { shown = -2; });
    const bool isClip = !code.startsWith(QLatin1Char('P'));
    const QColor colour = firstColour();
    clock.start();
    station.session->handleCommand(code);
    if (!isClip) {
        shown = double(clock.nsecsElapsed()) / 1e6; // painted and presented before the call returns
    } else {
        while ((shown == -1 || (probeScreen && seen < 0 && shown >= 0)) && clock.elapsed() < 10000) {
            if (probeScreen && seen < 0 && screenShows(colour))
                seen = double(clock.nsecsElapsed()) / 1e6;
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 1);
        }
    }
    QObject::disconnect(clip);
    QObject::disconnect(failed);
    if (ready)
        *ready = wasReady;
    return {shown < 0 ? -1 : shown, seen};
}

void printLatency(const char *name, const QList<double> &values)
{
    std::printf("%-34s %3lld commands: p50 %7.2f ms, p95 %7.2f ms, p99 %7.2f ms, max %7.2f ms\n", name,
                qlonglong(values.size()), percentile(values, 0.5), percentile(values, 0.95), percentile(values, 0.99),
                percentile(values, 1.0));
    std::fflush(stdout);
}

struct RigTimes
{
    QList<double> restarted; // its "playback-restart" event: the first frame decoded and handed to its output
    QList<double> onScreen;  // the clip's first colour read back from the screen
};

// A bare mpv in its own window on the same X server, told over its IPC socket to load a clip: the time
// from the command to its "playback-restart" event, and to its first frame seen on the screen.
RigTimes bareMpv(const QString &clip, int commands, bool audio, const QTemporaryDir &scratch)
{
    RigTimes times;
    const QString mpv = QStandardPaths::findExecutable(QStringLiteral("mpv"));
    if (mpv.isEmpty()) {
        std::printf("bare mpv: not installed, not measured\n");
        return times;
    }
    const QString socketPath = scratch.filePath(QStringLiteral("mpv.socket"));
    QProcess process;
    QStringList arguments{QStringLiteral("--no-config"), QStringLiteral("--idle=yes"), QStringLiteral("--force-window=yes"),
                          QStringLiteral("--fullscreen"), QStringLiteral("--keep-open=yes"), QStringLiteral("--hwdec=auto-safe"),
                          QStringLiteral("--input-ipc-server=") + socketPath, QStringLiteral("--really-quiet"),
                          QStringLiteral("--ao=") + (audio ? QStringLiteral("pipewire,pulse,alsa") : QStringLiteral("null"))};
    process.start(mpv, arguments);
    QLocalSocket socket;
    QElapsedTimer wait;
    wait.start();
    while (socket.state() != QLocalSocket::ConnectedState && wait.elapsed() < 10000) {
        socket.connectToServer(socketPath);
        if (!socket.waitForConnected(100))
            QThread::msleep(50);
    }
    if (socket.state() != QLocalSocket::ConnectedState) {
        std::printf("bare mpv: no IPC socket\n");
        return times;
    }
    QByteArray pending;
    const auto waitForEvent = [&](const QByteArray &event, int msecs) {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < msecs) {
            qsizetype line;
            while ((line = pending.indexOf('\n')) >= 0) {
                const QJsonObject message = QJsonDocument::fromJson(pending.first(line)).object();
                pending.remove(0, line + 1);
                if (message.value(QStringLiteral("event")).toString().toLatin1() == event)
                    return true;
            }
            if (socket.waitForReadyRead(5))
                pending += socket.readAll();
        }
        return false;
    };
    for (int i = 0; i < commands + 1; ++i) {
        // Away from the clip between two loads, as a station's picture would be.
        socket.write("{\"command\":[\"stop\"]}\n");
        socket.flush();
        waitForEvent("end-file", 2000);
        runEventLoopFor(50);
        pending.clear();
        socket.readAll();
        QElapsedTimer away;
        away.start();
        while (screenShows(firstColour()) && away.elapsed() < 2000)
            QThread::msleep(5);
        QElapsedTimer clock;
        clock.start();
        socket.write(QJsonDocument(QJsonObject{{QStringLiteral("command"), QJsonArray{QStringLiteral("loadfile"), clip}}})
                         .toJson(QJsonDocument::Compact)
                     + '\n');
        socket.flush();
        // The screen and the socket watched together, each timed as it is seen.
        double seen = -1;
        double restarted = -1;
        const QColor colour = firstColour();
        while ((seen < 0 || restarted < 0) && clock.elapsed() < 10000) {
            if (restarted < 0) {
                if (socket.bytesAvailable() || socket.waitForReadyRead(0))
                    pending += socket.readAll();
                qsizetype line;
                while (restarted < 0 && (line = pending.indexOf('\n')) >= 0) {
                    const QJsonObject message = QJsonDocument::fromJson(pending.first(line)).object();
                    pending.remove(0, line + 1);
                    if (message.value(QStringLiteral("event")).toString() == QLatin1String("playback-restart"))
                        restarted = double(clock.nsecsElapsed()) / 1e6;
                }
            }
            if (seen < 0 && screenShows(colour))
                seen = double(clock.nsecsElapsed()) / 1e6;
            else
                QThread::usleep(500);
        }
        if (i > 0 && seen >= 0 && restarted >= 0) { // the first warms its caches
            times.restarted << restarted;
            times.onScreen << seen;
        }
    }
    socket.write("{\"command\":[\"quit\"]}\n");
    socket.flush();
    process.waitForFinished(5000);
    return times;
}

// Each clip of `set` commanded `commands` times, a picture between two: how each start went, by code.
QMap<QString, QList<Shown>> coldStarts(Station &station, const QList<std::pair<QString, QString>> &set, int commands)
{
    QMap<QString, QList<Shown>> starts;
    for (int i = 0; i < commands; ++i) {
        for (const auto &[code, path] : set) {
            starts[code] << command(station, code, nullptr, true);
            runEventLoopFor(60);
            command(station, QStringLiteral("P%1").arg(i % 6));
            runEventLoopFor(30);
        }
    }
    return starts;
}

// One line per clip of the benchmark's set: `what` names it (%1), `figure` picks the time printed.
void printStarts(const char *what, const QMap<QString, QList<Shown>> &starts, double Shown::*figure)
{
    for (const auto &[code, name] : {std::pair{"C0", "H.264 1080p"}, std::pair{"C1", "VP9 1080p"},
                                     std::pair{"C2", "H.264 640x360"}}) {
        QList<double> values;
        for (const Shown &shown : starts.value(QLatin1String(code)))
            values << shown.*figure;
        printLatency(qPrintable(QString::fromLatin1(what).arg(QLatin1String(name))), values);
    }
}

} // namespace

int main(int argc, char *argv[])
{
    QTemporaryDir scratch;
    BenchSupport::useOffscreenScreen(scratch);
    BenchSupport::quietLogging();
    QApplication application(argc, argv);
    const int commands = argc > 1 ? QByteArray(argv[1]).toInt() : 30;
    const int loopSeconds = argc > 2 ? QByteArray(argv[2]).toInt() : 60;
    QScreen *screen = QGuiApplication::primaryScreen();
    const QString withoutOpenGl = GlPictureView::unavailableReason();
    std::printf("platform %s, screen %dx%d at %.1f Hz; OpenGL: %s\n", qPrintable(QGuiApplication::platformName()),
                screen->size().width(), screen->size().height(), screen->refreshRate(),
                withoutOpenGl.isEmpty() ? "yes" : qPrintable(withoutOpenGl));
    if (!withoutOpenGl.isEmpty() || !VideoSupport::canMakeClips()) {
        std::printf("clips play only with OpenGL, and are made by ffmpeg: nothing measured\n");
        return 0;
    }
    const QString clipFolder = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation)
                               + QStringLiteral("/kestrova-bench-clips");
    QDir().mkpath(clipFolder);
    Clips clips;
    clips.h264 = makeClip(clipFolder, QStringLiteral("h264-1080p-10s"), {1920, 1080}, QStringLiteral("libx264"), 10);
    clips.vp9 = makeClip(clipFolder, QStringLiteral("vp9-1080p-10s"), {1920, 1080}, QStringLiteral("libvpx-vp9"), 10);
    clips.small = makeClip(clipFolder, QStringLiteral("h264-360p-10s"), {640, 360}, QStringLiteral("libx264"), 10);
    clips.loop = makeClip(clipFolder, QStringLiteral("h264-1080p-%1s").arg(loopSeconds), {1920, 1080},
                          QStringLiteral("libx264"), loopSeconds);
    if (clips.h264.isEmpty() || clips.vp9.isEmpty() || clips.small.isEmpty() || clips.loop.isEmpty())
        return 1;
    const QList<std::pair<QString, QString>> set{{QStringLiteral("C0"), clips.h264},
                                                 {QStringLiteral("C1"), clips.vp9},
                                                 {QStringLiteral("C2"), clips.small}};

    const bool randomOnly = qEnvironmentVariableIsSet("KESTROVA_BENCH_RANDOM_ONLY");
    for (const bool audio : {true, false}) {
        if (randomOnly)
            break;
        std::printf("-- sound %s\n", audio ? "on (mpv's sound servers, then ALSA)" : "off");
        {
            const qint64 before = residentMiB();
            // Four clips for the four kept ready (ReadyVideos' default): the three measured and the long one.
            QList<std::pair<QString, QString>> four = set;
            four << std::pair{QStringLiteral("C3"), clips.loop};
            Station ready = station(scratch, four, 4, audio);
            std::printf("resident memory: %lld MiB with %lld clips kept ready (%lld players), %lld MiB before the show\n",
                        qlonglong(residentMiB()), qlonglong(ready.view().readyVideoCount()),
                        qlonglong(ready.view().videoPlayerCount()), qlonglong(before));
            QList<double> pictures;
            QMap<QString, QList<double>> readyTimes;
            QMap<QString, QList<double>> readySeen;
            int notReady = 0;
            for (int i = 0; i < commands; ++i) {
                pictures << command(ready, QStringLiteral("P%1").arg(i % 6)).signalled;
                runEventLoopFor(30);
                for (const auto &[code, path] : set) {
                    bool wasReady = false;
                    const Shown shown = command(ready, code, &wasReady, true);
                    readyTimes[code] << shown.signalled;
                    readySeen[code] << shown.onScreen;
                    notReady += wasReady ? 0 : 1;
                    runEventLoopFor(60);
                    command(ready, QStringLiteral("P%1").arg(i % 6));
                    runEventLoopFor(30);
                }
            }
            printLatency("picture (cut)", pictures);
            printLatency("ready clip, H.264 1080p", readyTimes.value(QStringLiteral("C0")));
            printLatency("ready clip, VP9 1080p", readyTimes.value(QStringLiteral("C1")));
            printLatency("ready clip, H.264 640x360", readyTimes.value(QStringLiteral("C2")));
            printLatency("  seen on screen, H.264 1080p", readySeen.value(QStringLiteral("C0")));
            printLatency("  seen on screen, VP9 1080p", readySeen.value(QStringLiteral("C1")));
            printLatency("  seen on screen, H.264 640x360", readySeen.value(QStringLiteral("C2")));
            if (notReady)
                std::printf("(%d of those commands found their clip not ready)\n", notReady);
        }
        {
            Station cold = station(scratch, set, 0, audio);
            const QMap<QString, QList<Shown>> starts = coldStarts(cold, set, commands);
            printStarts("cold clip, %1", starts, &Shown::signalled);
            printStarts("  seen on screen, %1", starts, &Shown::onScreen);
        }
        for (const auto &[name, path] : {std::pair{"H.264 1080p", clips.h264}, std::pair{"VP9 1080p", clips.vp9},
                                         std::pair{"H.264 640x360", clips.small}}) {
            const RigTimes rig = bareMpv(path, commands, audio, scratch);
            printLatency(qPrintable(QStringLiteral("bare mpv loadfile, %1, event").arg(QLatin1String(name))), rig.restarted);
            printLatency(qPrintable(QStringLiteral("  seen on screen, %1").arg(QLatin1String(name))), rig.onScreen);
        }
    }

    if (!randomOnly) {
        // The picture window drawn without OpenGL: clips drawn by the processor, every start cold.
        Station raster = station(scratch, set, 0, false, VideoEnd::Hold, true);
        printStarts("without OpenGL: cold clip seen, %1", coldStarts(raster, set, commands), &Shown::onScreen);
        command(raster, QStringLiteral("C0"));
        const double cpuBefore = cpuSeconds();
        runEventLoopFor(8000);
        VideoPlayer *player = raster.window->rasterVideo() ? raster.window->rasterVideo()->player() : nullptr;
        std::printf("without OpenGL: 8 s of the 1080p30 H.264 clip: CPU %.0f %% of one core, %lld frames dropped\n",
                    100.0 * (cpuSeconds() - cpuBefore) / 8.0, qlonglong(player ? player->droppedFrames() : -1));
        std::fflush(stdout);
    }
    if (qEnvironmentVariableIsSet("KESTROVA_BENCH_STARTS_ONLY"))
        return 0;
    if (!randomOnly) {
        // A long 1080p30 clip looping: frames presented and dropped, CPU, resident memory along the way.
        Station looping = station(scratch, {{QStringLiteral("L"), clips.loop}}, 1, false, VideoEnd::Loop);
        qint64 frames = 0;
        QObject::connect(&looping.view(), &GlPictureView::framePresented, &looping.view(), [&] { ++frames; });
        command(looping, QStringLiteral("L"));
        const double cpuBefore = cpuSeconds();
        QList<qint64> resident;
        QElapsedTimer clock;
        clock.start();
        const int seconds = loopSeconds + loopSeconds / 2; // once and a half round
        for (int s = 0; s < seconds; ++s) {
            runEventLoopFor(1000);
            if (s % std::max(1, seconds / 6) == 0)
                resident << residentMiB();
        }
        resident << residentMiB();
        const double elapsed = double(clock.elapsed()) / 1000.0;
        VideoPlayer *player = looping.view().videoPlayer();
        const qint64 dropped = player ? player->droppedFrames() : -1;
        const double expected = elapsed * 30.0;
        QStringList memory;
        for (const qint64 mib : resident)
            memory << QString::number(mib);
        const QString decoder = player ? player->decoder() : QStringLiteral("?");
        std::printf("loop of a %d s 1080p30 H.264 clip for %.0f s (decoded %s): %lld frames presented of %.0f, "
                    "%lld dropped (%.2f %%), CPU %.0f %% of one core, resident MiB along the way: %s\n",
                    loopSeconds, elapsed,
                    qPrintable(decoder == QLatin1String("no") ? QStringLiteral("in software") : QStringLiteral("by ") + decoder),
                    qlonglong(frames), expected,
                    qlonglong(dropped), 100.0 * double(dropped) / expected,
                    100.0 * (cpuSeconds() - cpuBefore) / elapsed, qPrintable(memory.join(QStringLiteral(" "))));
        std::fflush(stdout);
    }

    {
        // Random commands: pictures, ready clips and cold clips (more clips than are kept ready), every
        // frame presented probed at its centre for black.
        QList<std::pair<QString, QString>> many = set;
        for (int i = 0; i < 6; ++i)
            many << std::pair{QStringLiteral("X%1").arg(i), i % 2 ? clips.small : clips.h264};
        Station mixed = station(scratch, many, 3, false);
        qint64 black = 0;
        qint64 probed = 0;
        const QSize size = mixed.view().pixelSize();
        mixed.view().setFrameProbe({QPoint(size.width() / 2, size.height() / 2)},
                                   [&](const GlPictureView::ProbedFrame &frame) {
                                       ++probed;
                                       const QRgb c = frame.pixels.first();
                                       if (qRed(c) < 16 && qGreen(c) < 16 && qBlue(c) < 16)
                                           ++black;
                                   });
        command(mixed, QStringLiteral("P0"));
        const qint64 before = residentMiB();
        QList<QString> codes;
        for (int i = 0; i < 6; ++i)
            codes << QStringLiteral("P%1").arg(i);
        for (const auto &[code, path] : many)
            codes << code;
        QRandomGenerator random(7);
        QMap<QString, int> counts;
        int failed = 0;
        QStringList resident{QString::number(before)};
        const int total = commands * 10;
        for (int i = 0; i < total; ++i) {
            const QString code = codes.at(random.bounded(int(codes.size())));
            counts[code.left(1)] += 1;
            if (command(mixed, code).signalled < 0)
                ++failed;
            runEventLoopFor(random.bounded(5, 60));
            if ((i + 1) % std::max(1, total / 10) == 0)
                resident << QString::number(residentMiB());
        }
        const qint64 beforeTrim = residentMiB();
        ::malloc_trim(0);
        std::printf("%d random commands (%d pictures, %d ready-set clips, %d others): %lld frames probed, %lld black; "
                    "%d not shown; players %lld; resident MiB every tenth: %s; at the end %lld, after malloc_trim "
                    "%lld\n",
                    total, counts.value(QStringLiteral("P")), counts.value(QStringLiteral("C")),
                    counts.value(QStringLiteral("X")), qlonglong(probed), qlonglong(black), failed,
                    qlonglong(mixed.view().videoPlayerCount()), qPrintable(resident.join(QLatin1Char(' '))),
                    qlonglong(beforeTrim), qlonglong(residentMiB()));
    }
    return 0;
}
