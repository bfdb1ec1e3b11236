#include "forms/PictureWindow.h"
#include "show/ScreenChoice.h"
#include "tests/support/TestSupport.h"

#include <QApplication>
#include <QProcess>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

// The picture window on a chosen screen of an X server with two monitors, as xrandr describes them: the output
// "screen" at 0,0 and the monitor "HDMI-1" to its right. xrandr then changes the output's resolution, and takes
// HDMI-1 away and gives it back, as a switched-off projector or a pulled cable does.

namespace {

const QRect kOutput(0, 0, 1024, 768);
const QRect kHdmi(1024, 0, 800, 600);
const QRgb kRed = qRgb(255, 0, 0);

// Xvfb's framebuffer is as large as it started, so the layout fits in it: 1824x768.
const QString kHdmiMonitor = QStringLiteral("800/200x600/150+1024+0");

QString modeName(QSize size)
{
    return QStringLiteral("kestrova-%1x%2").arg(size.width()).arg(size.height());
}

// Runs xrandr on the test's display; the error text when it fails.
QString xrandr(const QStringList &arguments)
{
    QProcess process;
    process.start(QStringLiteral("xrandr"), arguments);
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return QStringLiteral("xrandr %1: %2 %3")
            .arg(arguments.join(QLatin1Char(' ')), process.errorString(),
                 QString::fromLocal8Bit(process.readAllStandardError()));
    return {};
}

QString setResolution(QSize size)
{
    return xrandr({"--fb", "1824x768", "--output", "screen", "--mode", modeName(size)});
}

QString plugHdmi()
{
    return xrandr({"--setmonitor", "HDMI-1", kHdmiMonitor, "none"});
}

QString unplugHdmi()
{
    return xrandr({"--delmonitor", "HDMI-1"});
}

// The output's two resolutions and the monitor HDMI-1, made before the application reads the screens.
QString makeLayout()
{
    for (const QSize size : {kOutput.size(), QSize(800, 600)}) {
        const QString mode = modeName(size);
        // A mode line is a clock, four horizontal and four vertical timings; Xvfb drives no display, so a mode
        // needs its size alone.
        const QString width = QString::number(size.width());
        const QString height = QString::number(size.height());
        const QStringList timing{"0", width, "0", "0", "0", height, "0", "0", "0"};
        if (QString error = xrandr(QStringList{"--newmode", mode} + timing); !error.isEmpty())
            return error;
        if (QString error = xrandr({"--addmode", "screen", mode}); !error.isEmpty())
            return error;
    }
    if (QString error = setResolution(kOutput.size()); !error.isEmpty())
        return error;
    return plugHdmi();
}

QScreen *screenNamed(const QString &name)
{
    for (QScreen *screen : QGuiApplication::screens()) {
        if (screen->name() == name)
            return screen;
    }
    return nullptr;
}

// Whether the whole of `area` on screen, and nothing around it within `around`, is red: the window covers
// exactly that area. Grabs what the X server shows, not a rendering of the window, through the output's
// screen: a grab through the monitor that xrandr made without an output comes back black.
bool coversExactly(const QRect &area, const QRect &around)
{
    const QImage shot =
        screenNamed("screen")->grabWindow(0, around.x(), around.y(), around.width(), around.height()).toImage();
    const QRect inside = area.translated(-around.topLeft());
    const QList<QPoint> corners{inside.topLeft(), inside.topRight(), inside.bottomLeft(), inside.bottomRight()};
    for (const QPoint corner : corners) {
        if (shot.pixel(corner) != kRed)
            return false;
    }
    for (const QPoint outside :
         {inside.topRight() + QPoint(1, 0), inside.bottomLeft() + QPoint(0, 1), inside.topLeft() - QPoint(1, 0)}) {
        if (shot.rect().contains(outside) && shot.pixel(outside) == kRed)
            return false;
    }
    return true;
}

QString skipReason;

} // namespace

class TestPictureScreen : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

    std::unique_ptr<PictureWindow> window(ScreenChoice &choice)
    {
        ShowSessionOptions options;
        options.exportPath = m_dir.filePath("export/1.jpg");
        auto made = TestSupport::pictureWindow(
            QList<ActionRecord>{TestSupport::action(1, "RED", 0, 0, TestSupport::solidPicture(kRed, {32, 24}))},
            options);
        made->followScreen(&choice);
        if (!QTest::qWaitForWindowExposed(made.get()))
            qFatal("picture window not exposed");
        made->session()->handleCommand("RED");
        return made;
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (!skipReason.isEmpty())
            QSKIP(qPrintable(skipReason));
        TestSupport::isolateEnvironment();
    }

    // Every test starts from the layout above, whatever the one before it left.
    void init()
    {
        QTest::failOnWarning(QRegularExpression(".*"));
        if (!screenNamed("HDMI-1"))
            QCOMPARE(plugHdmi(), QString());
        QCOMPARE(setResolution(kOutput.size()), QString());
        QTRY_VERIFY(screenNamed("HDMI-1") && screenNamed("screen"));
        QTRY_COMPARE(screenNamed("screen")->geometry(), kOutput);
        QCOMPARE(screenNamed("HDMI-1")->geometry(), kHdmi);
    }

    void coversTheChosenScreen_data()
    {
        QTest::addColumn<QString>("wanted");
        QTest::addColumn<QRect>("area");
        QTest::addColumn<QString>("screen");
        QTest::newRow("by name, the monitor to the right") << "HDMI-1" << kHdmi << "HDMI-1";
        QTest::newRow("by name, the output at the origin") << "screen" << kOutput << "screen";
    }

    void coversTheChosenScreen()
    {
        QFETCH(QString, wanted);
        QFETCH(QRect, area);
        QFETCH(QString, screen);
        ScreenChoice choice(wanted);
        auto w = window(choice);
        QCOMPARE(w->screen()->name(), screen);
        QCOMPARE(w->geometry(), area);
        QCOMPARE(w->session()->pictureCache().targetSize(), area.size());
        QTRY_VERIFY(coversExactly(area, kOutput.united(kHdmi)));
    }

    void followsAResolutionChange()
    {
        ScreenChoice choice("screen");
        auto w = window(choice);
        QCOMPARE(w->geometry(), kOutput);
        QSignalSpy told(&choice, &ScreenChoice::screenChanged);

        QCOMPARE(setResolution({800, 600}), QString());
        const QRect smaller(0, 0, 800, 600);
        QTRY_COMPARE(w->geometry(), smaller);
        QVERIFY(!told.isEmpty());
        QCOMPARE(told.last().first().value<QScreen *>(), screenNamed("screen"));
        QCOMPARE(w->screen()->name(), "screen");
        QCOMPARE(w->session()->pictureCache().targetSize(), smaller.size());
        w->session()->handleCommand("RED");
        QTRY_VERIFY(coversExactly(smaller, kOutput.united(kHdmi)));

        QCOMPARE(setResolution(kOutput.size()), QString());
        QTRY_COMPARE(w->geometry(), kOutput);
        QCOMPARE(w->session()->pictureCache().targetSize(), kOutput.size());
    }

    void followsTheScreenAwayAndBack()
    {
        ScreenChoice choice("HDMI-1");
        auto w = window(choice);
        QCOMPARE(w->geometry(), kHdmi);

        // Said once, however often the screen goes.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Screen=HDMI-1 names no screen there is .* stands in"));
        for (int round = 0; round < 2; ++round) {
            QCOMPARE(unplugHdmi(), QString());
            QTRY_VERIFY(choice.isStandIn());
            QCOMPARE(choice.screen(), QGuiApplication::primaryScreen());
            // The window learns its new screen from the server, a moment after the move.
            QTRY_COMPARE(w->screen(), QGuiApplication::primaryScreen());
            QTRY_COMPARE(w->geometry(), QGuiApplication::primaryScreen()->geometry());
            QCOMPARE(w->session()->pictureCache().targetSize(), QGuiApplication::primaryScreen()->size());

            QCOMPARE(plugHdmi(), QString());
            QTRY_VERIFY(!choice.isStandIn());
            QCOMPARE(choice.screen()->name(), "HDMI-1");
            QTRY_COMPARE(w->geometry(), kHdmi);
            QTRY_COMPARE(w->screen()->name(), "HDMI-1");
            QCOMPARE(w->session()->pictureCache().targetSize(), kHdmi.size());
        }
    }

    // The operator closed the window with F2: no screen change puts it up again.
    void aHiddenWindowStaysHidden()
    {
        ScreenChoice choice("HDMI-1");
        auto w = window(choice);
        w->onHideTriggered();
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Screen=HDMI-1 names no screen there is"));
        QCOMPARE(unplugHdmi(), QString());
        QTRY_VERIFY(choice.isStandIn());
        QCOMPARE(plugHdmi(), QString());
        QTRY_VERIFY(!choice.isStandIn());
        QVERIFY(!w->isVisible());
    }
};

// The monitors exist before the application starts, as on a station that boots with its screens plugged in.
// Without an X server with RandR the test skips itself.
int main(int argc, char *argv[])
{
    QTemporaryDir runtime;
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        skipReason = QStringLiteral("needs an X server (the test runs under xvfb-run)");
    else
        skipReason = makeLayout();
    qputenv("QT_QPA_PLATFORM", skipReason.isEmpty() ? "xcb" : "offscreen");
    QApplication application(argc, argv);
    TestPictureScreen test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_picturescreen.moc"
