// Measures the picture window's ways of presenting at 1920x1080, in one run: the raster view beside the
// OpenGL view swapping at once and at the refresh. Command to picture presented, a 500 ms crossfade (frames,
// the longest gap, CPU), and memory with the texture budget full. Run it under a virtual X server to reach
// OpenGL (Mesa's llvmpipe there):
//   xvfb-run -a -s "-screen 0 1920x1080x24" env QT_QPA_PLATFORM=xcb build/bin/bench_picturewindow [COMMANDS]
// Elsewhere (the offscreen platform) only the raster view is measured.
#include "bench/BenchSupport.h"
#include "forms/GlPictureView.h"
#include "forms/PictureWindow.h"
#include "tests/support/ShowSupport.h"
#include "tests/support/CoreSupport.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>

using namespace BenchSupport;

namespace {

constexpr int kHeld = 20; // pictures the latency run goes through: all of them fit the texture budget
constexpr int kFill = 40; // pictures that fill the 256 MiB texture budget (32 frames of 1920x1080)

QString code(int index)
{
    return QStringLiteral("P%1").arg(index, 3, 10, QLatin1Char('0'));
}

QList<ActionRecord> catalogue(const QList<QByteArray> &photos)
{
    QList<ActionRecord> rows;
    for (int i = 0; i < photos.size(); ++i)
        rows << TestSupport::action(i + 1, code(i), 0, 0, photos.at(i));
    return rows;
}

struct Station
{
    std::unique_ptr<ShowSession> session;
    std::unique_ptr<PictureWindow> window;
};

Station station(const QList<QByteArray> &photos, const QString &transition, PictureWindowOptions::Present present,
                bool raster, const QTemporaryDir &scratch)
{
    ShowSessionOptions options;
    options.exportPath = scratch.filePath(QStringLiteral("export/1.jpg"));
    options.transition = Transition::parse(transition).value_or(Transition());
    Station made;
    made.session = std::make_unique<ShowSession>(TestSupport::inMemory(catalogue(photos)), options);
    PictureWindowOptions windowOptions;
    windowOptions.present = present;
    if (raster)
        qputenv("KESTROVA_RASTER", "1");
    made.window = std::make_unique<PictureWindow>(*made.session, windowOptions);
    qunsetenv("KESTROVA_RASTER");
    made.window->present();
    if (!QTest::qWaitForWindowExposed(made.window.get()))
        std::fprintf(stderr, "the picture window was not exposed\n");
    made.session->pictureCache().waitForBackground(600000);
    runEventLoopFor(200);
    return made;
}

// The time from the command to its picture presented: for the raster view, the return of the command
// (it paints and flushes before); for the OpenGL view, the swap after the frame that drew the new texture.
QList<double> commandToPresented(Station &station, int commands, QList<double> *uploads)
{
    GlPictureView *view = station.window->glView();
    QElapsedTimer clock;
    clock.start();
    qint64 swappedAt = -1;
    QMetaObject::Connection watch;
    if (view)
        watch = QObject::connect(view, &GlPictureView::framePresented, view, [&] { swappedAt = clock.nsecsElapsed(); });
    QList<double> latencies;
    for (int i = 0; i < commands; ++i) {
        swappedAt = -1;
        const qsizetype texturesBefore = view ? view->textureCount() : 0;
        const qint64 sent = clock.nsecsElapsed();
        station.session->handleCommand(code(i % kHeld));
        qint64 presented = clock.nsecsElapsed();
        if (view) {
            QElapsedTimer wait;
            wait.start();
            while (swappedAt < 0 && wait.elapsed() < 1000)
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
            presented = swappedAt;
        }
        const double ms = double(presented - sent) / 1e6;
        if (view && view->textureCount() > texturesBefore)
            *uploads << ms;
        else
            latencies << ms;
        // Commands a little apart, as a device sends them.
        runEventLoopFor(25);
    }
    QObject::disconnect(watch);
    return latencies;
}

void printLatency(const char *name, const QList<double> &latencies, const QList<double> &uploads)
{
    std::printf("%-14s command to picture presented, %lld commands: p50 %.3f ms, p95 %.3f ms, p99 %.3f ms, "
                "max %.3f ms",
                name, qlonglong(latencies.size()), percentile(latencies, 0.5), percentile(latencies, 0.95),
                percentile(latencies, 0.99), percentile(latencies, 1.0));
    if (!uploads.isEmpty())
        std::printf("; with the texture uploaded then (%lld): p50 %.3f ms, max %.3f ms", qlonglong(uploads.size()),
                    percentile(uploads, 0.5), percentile(uploads, 1.0));
    std::printf("\n");
    std::fflush(stdout);
}

} // namespace

int main(int argc, char *argv[])
{
    QTemporaryDir scratch;
    BenchSupport::useOffscreenScreen(scratch);
    BenchSupport::quietLogging();
    QApplication application(argc, argv);
    const int commands = argc > 1 ? QByteArray(argv[1]).toInt() : 300;

    QScreen *screen = QGuiApplication::primaryScreen();
    const QString withoutOpenGl = GlPictureView::unavailableReason();
    std::printf("platform %s, screen %dx%d at %.1f Hz; OpenGL: %s\n", qPrintable(QGuiApplication::platformName()),
                screen->size().width(), screen->size().height(), screen->refreshRate(),
                withoutOpenGl.isEmpty() ? "yes" : qPrintable(QStringLiteral("no (%1)").arg(withoutOpenGl)));
    std::fflush(stdout);

    QList<QByteArray> photos;
    for (int i = 0; i < kFill; ++i)
        photos << photo(i);
    const QList<QByteArray> held = photos.mid(0, kHeld);

    {
        Station raster = station(held, QStringLiteral("cut"), PictureWindowOptions::Present::VSync, true, scratch);
        QList<double> uploads;
        printLatency("raster", commandToPresented(raster, commands, &uploads), uploads);
    }
    if (!withoutOpenGl.isEmpty())
        return 0;
    for (const auto &[name, present] :
         {std::pair{"GL Immediate", PictureWindowOptions::Present::Immediate},
          std::pair{"GL VSync", PictureWindowOptions::Present::VSync}}) {
        Station gl = station(held, QStringLiteral("cut"), present, false, scratch);
        QList<double> uploads;
        printLatency(name, commandToPresented(gl, commands, &uploads), uploads);
    }

    {
        // A 500 ms crossfade, a few times: frames presented, the longest gap between two, CPU.
        Station gl = station(held, QStringLiteral("crossfade 500"), PictureWindowOptions::Present::VSync, false, scratch);
        GlPictureView *view = gl.window->glView();
        gl.session->handleCommand(code(0));
        while (view->isTransitionRunning())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        runEventLoopFor(100);
        QElapsedTimer clock;
        clock.start();
        QList<qint64> swaps;
        QObject::connect(view, &GlPictureView::framePresented, view, [&] { swaps << clock.nsecsElapsed(); });
        constexpr int kTransitions = 5;
        QList<double> frames, gaps, cpu, lengths;
        for (int i = 1; i <= kTransitions; ++i) {
            swaps.clear();
            const double cpuBefore = cpuSeconds();
            const qint64 sent = clock.nsecsElapsed();
            gl.session->handleCommand(code(i));
            while (view->isTransitionRunning())
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
            cpu << (cpuSeconds() - cpuBefore) * 1000.0;
            frames << double(swaps.size());
            qint64 gap = swaps.isEmpty() ? 0 : swaps.first() - sent;
            for (qsizetype s = 1; s < swaps.size(); ++s)
                gap = std::max(gap, swaps.at(s) - swaps.at(s - 1));
            gaps << double(gap) / 1e6;
            lengths << double(swaps.isEmpty() ? 0 : swaps.last() - sent) / 1e6;
            runEventLoopFor(300);
        }
        const double refresh = screen->refreshRate();
        std::printf("crossfade 500 ms at %dx%d, %d transitions: frames presented median %.0f (min %.0f; the "
                    "refresh rate %.1f Hz would give %.0f), %.1f frames/s; longest gap between two frames: median "
                    "%.1f ms, max %.1f ms; last frame after median %.0f ms; CPU per transition median %.0f ms, max "
                    "%.0f ms\n",
                    view->pixelSize().width(), view->pixelSize().height(), kTransitions, percentile(frames, 0.5),
                    percentile(frames, 0.0), refresh, refresh * 0.5,
                    percentile(frames, 0.5) / (percentile(lengths, 0.5) / 1000.0), percentile(gaps, 0.5),
                    percentile(gaps, 1.0), percentile(lengths, 0.5), percentile(cpu, 0.5), percentile(cpu, 1.0));
        std::fflush(stdout);
    }

    {
        // Every picture once: the textures fill the budget, and what is resident then.
        const qint64 before = residentMiB();
        Station gl = station(photos, QStringLiteral("cut"), PictureWindowOptions::Present::VSync, false, scratch);
        const qint64 prepared = residentMiB();
        GlPictureView *view = gl.window->glView();
        for (int i = 0; i < kFill; ++i) {
            gl.session->handleCommand(code(i));
            runEventLoopFor(20);
        }
        std::printf("texture budget full: %lld textures, %lld MiB of %lld MiB; resident memory %lld MiB (before the "
                    "window %lld MiB, with %d pictures prepared %lld MiB)\n",
                    qlonglong(view->textureCount()), view->textureBytes() >> 20,
                    PictureWindowOptions().textureBudget >> 20, residentMiB(), before, kFill, prepared);
        std::fflush(stdout);
        // Stop with every texture held, then Start again: the window goes with its textures, and a new
        // one comes up to its first frame presented, its first picture on screen.
        QElapsedTimer clock;
        clock.start();
        gl.window.reset();
        gl.session.reset();
        const double stopped = double(clock.nsecsElapsed()) / 1e6;
        clock.restart();
        ShowSessionOptions options;
        options.exportPath = scratch.filePath(QStringLiteral("export/1.jpg"));
        gl.session = std::make_unique<ShowSession>(TestSupport::inMemory(catalogue(photos)), options);
        gl.window = std::make_unique<PictureWindow>(*gl.session, PictureWindowOptions());
        gl.window->present();
        if (!QTest::qWaitForWindowExposed(gl.window.get()))
            std::fprintf(stderr, "the picture window was not exposed\n");
        const double exposed = double(clock.nsecsElapsed()) / 1e6;
        bool presented = false;
        if (GlPictureView *again = gl.window->glView()) {
            QObject::connect(again, &GlPictureView::framePresented, again, [&] { presented = true; });
            gl.session->handleCommand(code(0));
            while (!presented && clock.elapsed() < 30000)
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 1);
        }
        std::printf("Stop with the texture budget full %.1f ms; Start again: window up %.1f ms, first picture "
                    "presented %.1f ms (decoded on the spot: nothing prepared yet); resident memory then %lld MiB\n",
                    stopped, exposed, double(clock.nsecsElapsed()) / 1e6, residentMiB());
    }
    return 0;
}
