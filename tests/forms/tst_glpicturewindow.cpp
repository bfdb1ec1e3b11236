// The picture window on the GPU under a real X server: every frame it presents, read back from its
// framebuffer, lies between the picture going and the picture coming (through the background for a fade),
// and the screen itself holds the last one.
#include "forms/GlPictureView.h"
#include "forms/PictureWindow.h"
#include "tests/support/ShowSupport.h"
#include "tests/support/TestSupport.h"

#include <QApplication>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QWindow>

#include <cmath>
#include <cstdio>

using namespace std::chrono_literals;
using TestSupport::action;
using Clock = GlPictureView::Clock;

namespace {

const QRgb kRed = qRgb(255, 0, 0);
const QRgb kGreen = qRgb(0, 255, 0);
const QRgb kBlue = qRgb(0, 0, 255);
const QRgb kBackground = qRgb(0, 0, 96);
// Rounding of 8-bit channels in the blend.
constexpr int kChannelSlack = 2;
// The time each frame moves the window's clock on: its frames stand for a 62.5 Hz display, whatever
// speed the machine draws them at.
constexpr std::chrono::milliseconds kFrame{16};

QList<ActionRecord> catalogue()
{
    const auto picture = [](QRgb colour) { return TestSupport::solidPicture(colour, {32, 24}, "PNG"); };
    return {action(1, "RED", 0, 0, picture(kRed)), action(2, "GREEN", 0, 0, picture(kGreen)),
            action(3, "BLUE", 0, 0, picture(kBlue))};
}

bool near(QRgb a, QRgb b)
{
    return std::abs(qRed(a) - qRed(b)) <= kChannelSlack && std::abs(qGreen(a) - qGreen(b)) <= kChannelSlack
        && std::abs(qBlue(a) - qBlue(b)) <= kChannelSlack;
}

// Whether `colour` is (1-t)·a + t·b for some t in 0..1, within the slack of rounding.
bool between(QRgb colour, QRgb a, QRgb b)
{
    const int channels[3][3] = {{qRed(colour), qRed(a), qRed(b)},
                                {qGreen(colour), qGreen(a), qGreen(b)},
                                {qBlue(colour), qBlue(a), qBlue(b)}};
    // The t the channel that moves most says; every channel must agree with it.
    int widest = 0;
    for (int c = 1; c < 3; ++c)
        if (std::abs(channels[c][2] - channels[c][1]) > std::abs(channels[widest][2] - channels[widest][1]))
            widest = c;
    const int span = channels[widest][2] - channels[widest][1];
    const double t = span == 0 ? 0.0 : std::clamp(double(channels[widest][0] - channels[widest][1]) / span, 0.0, 1.0);
    for (const auto &channel : channels) {
        const double expected = channel[1] + t * (channel[2] - channel[1]);
        if (std::abs(channel[0] - expected) > kChannelSlack + 0.5)
            return false;
    }
    return true;
}

// Whether `colour` is on the path through `stops`, one straight piece after another.
bool onPath(QRgb colour, const QList<QRgb> &stops)
{
    for (qsizetype i = 0; i + 1 < stops.size(); ++i)
        if (between(colour, stops.at(i), stops.at(i + 1)))
            return true;
    return stops.size() == 1 && near(colour, stops.first());
}

QString name(QRgb colour)
{
    return QStringLiteral("#%1").arg(colour & 0xffffff, 6, 16, QLatin1Char('0'));
}

// Every frame the window's picture area draws, read at its centre and corners, on a clock of the test's
// own that each frame moves on by kFrame while it runs.
struct Frames
{
    QList<QRgb> centre;
    QList<bool> uniform; // the corners show what the centre shows
    Clock::time_point now{std::chrono::hours(1)};
    bool running = true;
    // The frame after which the clock stands still; none: it runs on.
    qsizetype stopAfter = -1;

    void watch(GlPictureView &view)
    {
        view.setClock([this] { return now; });
        const QSize size = view.pixelSize();
        const QRect area(QPoint(0, 0), size);
        view.setFrameProbe({area.center(), area.topLeft(), area.topRight(), area.bottomLeft(), area.bottomRight()},
                           [this](const GlPictureView::ProbedFrame &frame) {
                               centre << frame.pixels.first();
                               bool same = true;
                               for (const QRgb corner : frame.pixels)
                                   same = same && near(corner, frame.pixels.first());
                               uniform << same;
                               if (count() == stopAfter)
                                   running = false;
                               if (running)
                                   now += kFrame;
                           });
    }
    qsizetype count() const { return centre.size(); }
    QString describe(qsizetype from = 0) const
    {
        QStringList colours;
        for (qsizetype i = from; i < centre.size(); ++i)
            colours << name(centre.at(i));
        return colours.join(QLatin1Char(' '));
    }
};

// A show over the test catalogue and its window, full screen on the X server.
struct Show
{
    Show(const Transition &transition, PictureWindowOptions windowOptions, const QString &exportPath, bool showLog)
        : session(TestSupport::inMemory(catalogue()), sessionOptions(transition, exportPath, showLog)),
          window(session, windowOptions)
    {
    }
    static ShowSessionOptions sessionOptions(const Transition &transition, const QString &exportPath, bool showLog)
    {
        ShowSessionOptions options;
        options.showLog = showLog;
        options.transition = transition;
        options.exportPath = exportPath;
        return options;
    }
    ShowSession session;
    PictureWindow window;
};

QRgb onScreen(PictureWindow &window)
{
    const QImage image = window.screen()->grabWindow(window.winId()).toImage();
    return image.pixel(image.rect().center());
}

// The argument that makes this program the run of fallsBackToRaster.
constexpr char kRasterChild[] = "--raster-child";

Transition parsed(const QString &text)
{
    QString why;
    const std::optional<Transition> result = Transition::parse(text, &why);
    if (!result)
        qFatal("%s", qPrintable(why));
    return *result;
}

} // namespace

class TestGlPictureWindow : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QTemporaryDir m_runtime;

    std::unique_ptr<Show> show(const QString &transition, PictureWindowOptions options = {}, bool showLog = false)
    {
        options.background = QColor::fromRgb(kBackground);
        auto made = std::make_unique<Show>(parsed(transition), options, m_dir.filePath("export/1.jpg"), showLog);
        made->window.present();
        if (!QTest::qWaitForWindowExposed(&made->window))
            qFatal("picture window not exposed");
        // A window just mapped may still be settling on its size: the tests begin once a frame of the
        // picture area has reached the screen.
        if (GlPictureView *view = made->window.glView()) {
            QSignalSpy swapped(view, &GlPictureView::framePresented);
            view->requestUpdate();
            if (!swapped.wait(10000))
                qFatal("the picture area presents no frame");
        }
        return made;
    }

    // Waits until the frames stop: a transition over, and nothing drawn while idle.
    static bool settle(Frames &frames)
    {
        qsizetype seen = -1;
        for (int round = 0; round < 100 && seen != frames.count(); ++round) {
            seen = frames.count();
            QTest::qWait(100);
        }
        return seen == frames.count();
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            QSKIP("needs an X server: run under xvfb-run with QT_QPA_PLATFORM=xcb");
        TestSupport::isolateEnvironment();
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime.path()));
        if (!GlPictureView::unavailableReason().isEmpty())
            QSKIP(qPrintable("no OpenGL here: " + GlPictureView::unavailableReason()));
    }

    void init()
    {
        QTest::failOnWarning(QRegularExpression(".*"));
    }

    void backgroundBeforeFirstPicture()
    {
        auto s = show("crossfade 400");
        GlPictureView *view = s->window.glView();
        QVERIFY(view);
        Frames frames;
        frames.watch(*view);
        view->requestUpdate();
        QTRY_VERIFY(frames.count() > 0);
        QVERIFY2(near(frames.centre.last(), kBackground), qPrintable(frames.describe()));
        QVERIFY(frames.uniform.last());
        QCOMPARE(onScreen(s->window), kBackground);
    }

    // From red to green as each transition draws it: only colours on its path, the path's every stop
    // reached, green at the duration (give or take one frame), and no frame drawn once it is over.
    void transitions_data()
    {
        QTest::addColumn<QString>("transition");
        QTest::addColumn<QList<QRgb>>("path");
        QTest::addColumn<bool>("blends");
        QTest::addColumn<int>("framesToEnd");

        QTest::newRow("cut") << "cut" << QList<QRgb>{kRed, kGreen} << false << 0;
        QTest::newRow("crossfade") << "crossfade 400" << QList<QRgb>{kRed, kGreen} << true << 25;
        QTest::newRow("fade through the background")
            << "fade 320" << QList<QRgb>{kRed, kBackground, kGreen} << true << 20;
        QTest::newRow("crossfade of no duration") << "crossfade 0" << QList<QRgb>{kRed, kGreen} << false << 0;
    }

    void transitions()
    {
        QFETCH(QString, transition);
        QFETCH(QList<QRgb>, path);
        QFETCH(bool, blends);
        QFETCH(int, framesToEnd);

        auto s = show(transition);
        Frames frames;
        frames.watch(*s->window.glView());
        s->session.handleCommand("RED");
        QVERIFY(settle(frames));
        QVERIFY2(near(frames.centre.last(), kRed), qPrintable(frames.describe()));

        const qsizetype before = frames.count();
        s->session.handleCommand("GREEN");
        // The command's first frame is drawn before handleCommand returns.
        QVERIFY(frames.count() > before);
        QVERIFY(settle(frames));
        const QString seen = frames.describe(before);
        qsizetype firstGreen = -1;
        for (qsizetype i = before; i < frames.count(); ++i) {
            const QRgb colour = frames.centre.at(i);
            QVERIFY2(frames.uniform.at(i), qPrintable(QStringLiteral("frame %1 is not one colour").arg(i - before)));
            if (blends)
                QVERIFY2(onPath(colour, path), qPrintable(QStringLiteral("frame %1 off the path: %2").arg(i - before).arg(seen)));
            else
                QVERIFY2(near(colour, kRed) || near(colour, kGreen), qPrintable(seen));
            if (firstGreen < 0 && near(colour, kGreen))
                firstGreen = i - before;
        }
        QVERIFY2(near(frames.centre.last(), kGreen), qPrintable(seen));
        QVERIFY2(std::abs(firstGreen - framesToEnd) <= 1,
                 qPrintable(QStringLiteral("green at frame %1, due at %2: %3").arg(firstGreen).arg(framesToEnd).arg(seen)));
        // Every stop of the path is passed, not skipped.
        for (const QRgb stop : path) {
            const bool reached = std::any_of(frames.centre.cbegin() + before - 1, frames.centre.cend(),
                                             [stop](QRgb colour) { return near(colour, stop); });
            QVERIFY2(reached, qPrintable(QStringLiteral("%1 never shown: %2").arg(name(stop), seen)));
        }
        // What the X server shows is the last frame.
        QCOMPARE(onScreen(s->window), kGreen);
    }

    // A command during a crossfade starts the next one from the blend on screen: no jump back to either
    // picture, and on from there to the new one.
    void commandDuringCrossfade()
    {
        auto s = show("crossfade 400");
        Frames frames;
        frames.watch(*s->window.glView());
        s->session.handleCommand("RED");
        QVERIFY(settle(frames));
        // Ten frames into the crossfade the clock stands still: the frames drawn then are the blend at
        // one moment, the one the command comes at.
        frames.stopAfter = frames.count() + 10;
        s->session.handleCommand("GREEN");
        QTRY_VERIFY(frames.count() > frames.stopAfter + 1);
        const QRgb blend = frames.centre.last();
        QVERIFY2(!near(blend, kRed) && !near(blend, kGreen) && between(blend, kRed, kGreen), qPrintable(name(blend)));

        const qsizetype before = frames.count();
        s->session.handleCommand("BLUE");
        QVERIFY(frames.count() > before);
        QVERIFY2(near(frames.centre.at(before), blend),
                 qPrintable(QStringLiteral("%1 before the command, %2 after").arg(name(blend), name(frames.centre.at(before)))));
        frames.running = true;
        QVERIFY(settle(frames));
        for (qsizetype i = before; i < frames.count(); ++i)
            QVERIFY2(between(frames.centre.at(i), blend, kBlue), qPrintable(frames.describe(before)));
        QVERIFY(near(frames.centre.last(), kBlue));
        QCOMPARE(onScreen(s->window), kBlue);
    }

    // The picture area swaps at the interval asked for: at the display's refresh, or at once.
    void present_data()
    {
        QTest::addColumn<int>("present");
        QTest::addColumn<int>("swapInterval");
        QTest::newRow("VSync") << int(PictureWindowOptions::Present::VSync) << 1;
        QTest::newRow("Immediate") << int(PictureWindowOptions::Present::Immediate) << 0;
    }

    void present()
    {
        QFETCH(int, present);
        QFETCH(int, swapInterval);
        PictureWindowOptions options;
        options.present = PictureWindowOptions::Present(present);
        auto s = show("cut", options);
        QCOMPARE(s->window.glView()->format().swapInterval(), swapInterval);
        s->session.handleCommand("RED");
        QCOMPARE(onScreen(s->window), kRed);
    }

    // Textures beyond the budget go, the least recently shown first; the picture on screen stays, also
    // when it alone is over the budget.
    void textureBudget_data()
    {
        QTest::addColumn<int>("budgetFrames");
        QTest::addColumn<QStringList>("commands");
        QTest::addColumn<int>("textures");
        QTest::newRow("room for two") << 2 << QStringList{"RED", "GREEN", "BLUE", "GREEN"} << 2;
        QTest::newRow("room for all") << 3 << QStringList{"RED", "GREEN", "BLUE", "RED"} << 3;
        QTest::newRow("room for none") << 0 << QStringList{"RED", "GREEN", "BLUE"} << 1;
    }

    void textureBudget()
    {
        QFETCH(int, budgetFrames);
        QFETCH(QStringList, commands);
        QFETCH(int, textures);
        PictureWindowOptions options;
        options.textureBudget = qint64(budgetFrames) * 1280 * 720 * 4;
        auto s = show("crossfade 50", options);
        GlPictureView *view = s->window.glView();
        for (const QString &command : std::as_const(commands)) {
            s->session.handleCommand(command);
            QTRY_VERIFY(!view->isTransitionRunning());
        }
        QCOMPARE(view->textureCount(), textures);
        QCOMPARE(view->textureBytes(), qint64(textures) * 1280 * 720 * 4);
        const QRgb last = commands.last() == "RED" ? kRed : commands.last() == "GREEN" ? kGreen : kBlue;
        QCOMPARE(onScreen(s->window), last);
    }

    // With TEST ticked the log stays readable above the picture drawn on the GPU.
    void logAbovePicture()
    {
        auto s = show("cut", {}, true);
        s->session.handleCommand("RED");
        QWidget *log = s->window.findChild<QWidget *>("Memo1");
        QVERIFY(log && log->isVisible());
        const QImage image = s->window.screen()->grabWindow(s->window.winId()).toImage();
        QCOMPARE(image.pixel(image.rect().center()), kRed);
        const QPoint inLog = log->geometry().center();
        QVERIFY2(image.pixel(inLog) != kRed, qPrintable(name(image.pixel(inLog))));
        QCOMPARE(image.pixel(inLog), log->palette().color(QPalette::Base).rgb());
    }

    // Without OpenGL, asked for or for want of a driver, the window paints as before: it says so, and
    // cuts whatever the transition. Each case is a run of this program of its own, since the driver is
    // asked once a run.
    void fallsBackToRaster_data()
    {
        QTest::addColumn<QString>("variable");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("reason");
        QTest::newRow("asked for") << "KESTROVA_RASTER" << "1" << "KESTROVA_RASTER=1 is set";
        QTest::newRow("no driver") << "QT_XCB_GL_INTEGRATION" << "none" << "no OpenGL context can be created";
    }

    void fallsBackToRaster()
    {
        QFETCH(QString, variable);
        QFETCH(QString, value);
        QFETCH(QString, reason);
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(variable, value);
        child.setProcessEnvironment(environment);
        child.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(kRasterChild)});
        QVERIFY(child.waitForFinished(60000));
        const QString output = QString::fromUtf8(child.readAllStandardOutput());
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
                 qPrintable(output + QString::fromUtf8(child.readAllStandardError())));
        const QStringList lines = output.split(u'\n', Qt::SkipEmptyParts);
        QVERIFY2(lines.contains("kestrova.show: picture window draws without OpenGL, cuts only: " + reason),
                 qPrintable(output));
        QVERIFY2(lines.filter("draws with OpenGL").isEmpty(), qPrintable(output));
        QCOMPARE(lines.filter("area:"), QStringList{"area: raster"});
        // Set to crossfade, it cuts: the new picture is on screen when the command returns.
        QCOMPARE(lines.filter("screen:"), (QStringList{"screen: #ff0000", "screen: #00ff00"}));
    }
};

// The run fallsBackToRaster starts: a show set to crossfade, two commands, and what the log and the
// screen said, on standard output.
int rasterChild()
{
    QTemporaryDir dir;
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(dir.path()));
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &context, const QString &message) {
        std::printf("%s: %s\n", context.category, qPrintable(message));
    });
    PictureWindowOptions options;
    options.background = QColor::fromRgb(kBackground);
    Show s(parsed("crossfade 400"), options, dir.filePath("export/1.jpg"), false);
    s.window.present();
    if (!QTest::qWaitForWindowExposed(&s.window))
        return 2;
    std::printf("area: %s\n", s.window.glView() ? "OpenGL" : "raster");
    for (const char *command : {"RED", "GREEN"}) {
        s.session.handleCommand(command);
        std::printf("screen: %s\n", qPrintable(name(onScreen(s.window))));
    }
    std::fflush(stdout);
    return 0;
}

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    if (argc == 2 && qstrcmp(argv[1], kRasterChild) == 0)
        return rasterChild();
    TestGlPictureWindow test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_glpicturewindow.moc"
