#include "forms/PictureWindow.h"
#include "show/ScreenChoice.h"
#include "tests/support/TestSupport.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <memory>

// The picture window under a Wayland compositor, which places windows itself. KESTROVA_WESTON chooses the
// compositor: "headless" (the default), Weston's headless backend with one output; "x11", Weston's X11 backend
// in the X server of DISPLAY with two outputs of different sizes. No output has the size a window has by
// default. Without Weston, Qt's Wayland platform or (for "x11") an X server the test skips itself and says why.

namespace {

const QString kSocket = QStringLiteral("kestrova-test");

// The outputs each compositor makes, by name.
const QSize kHeadless(1000, 700);
const QSize kFirst(640, 480);
const QSize kSecond(1000, 700);
const QByteArray kTwoOutputs = "[output]\nname=X1\nmode=640x480\n\n[output]\nname=X2\nmode=1000x700\n";

bool twoOutputs()
{
    return qgetenv("KESTROVA_WESTON") == "x11";
}

QString skipReason;
std::unique_ptr<class Weston> compositor;

// Weston, on the backend KESTROVA_WESTON chooses, for as long as the test runs.
class Weston
{
public:
    // Starts Weston and waits until its socket is there; the reason when it cannot run.
    QString start()
    {
        const QString weston = QStandardPaths::findExecutable(QStringLiteral("weston"));
        if (weston.isEmpty())
            return QStringLiteral("needs weston (Debian package weston)");
        const QString plugin = QLibraryInfo::path(QLibraryInfo::PluginsPath) + "/platforms/libqwayland-generic.so";
        if (!QFileInfo::exists(plugin))
            return QStringLiteral("needs Qt's Wayland platform, %1 (Debian package qt6-wayland)").arg(plugin);
        if (!m_runtime.isValid())
            return QStringLiteral("no runtime folder: %1").arg(m_runtime.errorString());
        m_log = m_runtime.filePath("weston.log");
        QStringList arguments{"--socket=" + kSocket, "--idle-time=0", "--log=" + m_log};
        if (twoOutputs()) {
            if (qEnvironmentVariableIsEmpty("DISPLAY"))
                return QStringLiteral("needs an X server for Weston's X11 backend (the test runs under xvfb-run)");
            const QString config = m_runtime.filePath("weston.ini");
            if (!TestSupport::writeFile(config, kTwoOutputs))
                return QStringLiteral("cannot write %1").arg(config);
            arguments << "--backend=x11-backend.so"
                      << "--use-pixman"
                      << "--output-count=2"
                      << "--config=" + config;
        } else {
            arguments << "--backend=headless-backend.so"
                      << "--no-config"
                      << "--width=" + QString::number(kHeadless.width())
                      << "--height=" + QString::number(kHeadless.height());
        }
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("XDG_RUNTIME_DIR", m_runtime.path());
        m_process.setProcessEnvironment(environment);
        m_process.setProcessChannelMode(QProcess::ForwardedChannels);
        m_process.start(weston, arguments);
        if (!m_process.waitForStarted())
            return QStringLiteral("weston did not start: %1").arg(m_process.errorString());
        // Weston makes its socket once its output is up.
        const QString socket = m_runtime.filePath(kSocket);
        for (int waited = 0; waited < 300 && !QFileInfo::exists(socket); ++waited) {
            if (m_process.waitForFinished(100))
                return QStringLiteral("weston ended at start: %1")
                    .arg(QString::fromLocal8Bit(TestSupport::readFile(m_log)));
        }
        if (!QFileInfo::exists(socket))
            return QStringLiteral("weston made no socket in 30 s: %1")
                .arg(QString::fromLocal8Bit(TestSupport::readFile(m_log)));
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime.path()));
        qputenv("WAYLAND_DISPLAY", kSocket.toUtf8());
        return {};
    }

    // The X window that shows the output of size `size` (X11 backend); 0 when there is none.
    qulonglong outputWindow(QSize size) const
    {
        const QRegularExpression line(
            QStringLiteral("x11 output %1x%2, window id (\\d+)").arg(size.width()).arg(size.height()));
        const QRegularExpressionMatch match = line.match(QString::fromLocal8Bit(TestSupport::readFile(m_log)));
        return match.hasMatch() ? match.captured(1).toULongLong() : 0;
    }

    ~Weston()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(10000))
            m_process.kill();
        m_process.waitForFinished();
    }

private:
    QTemporaryDir m_runtime;
    QString m_log;
    QProcess m_process;
};

} // namespace

class TestWaylandScreen : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

private Q_SLOTS:
    void initTestCase()
    {
        if (!skipReason.isEmpty())
            QSKIP(qPrintable(skipReason));
        TestSupport::isolateEnvironment();
        QVERIFY(QGuiApplication::platformName().startsWith("wayland"));
    }

    void init() { QTest::failOnWarning(QRegularExpression(".*")); }

    void coversTheOutput_data()
    {
        QTest::addColumn<QString>("wanted");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QString>("output");
        if (twoOutputs()) {
            QTest::newRow("the primary screen") << "" << kFirst << "X1";
            QTest::newRow("the other output by name") << "X2" << kSecond << "X2";
            QTest::newRow("the other output by index") << "1" << kSecond << "X2";
        } else {
            QTest::newRow("the primary screen") << "" << kHeadless << "headless";
            QTest::newRow("the output by name") << "headless" << kHeadless << "headless";
        }
    }

    // The compositor gives the window the whole of the chosen output, though the window never says where it
    // goes nor how large it is. The screen the window is on is the output its surface entered.
    void coversTheOutput()
    {
        QFETCH(QString, wanted);
        QFETCH(QSize, size);
        QFETCH(QString, output);
        ScreenChoice choice(wanted);
        QVERIFY(!choice.isStandIn());
        ShowSessionOptions options;
        options.exportPath = m_dir.filePath("export/1.jpg");
        const std::unique_ptr<PictureWindow> shown =
            TestSupport::pictureWindow({TestSupport::action(1, "RED", 0, 0, TestSupport::solidPicture(Qt::red))}, options);
        PictureWindow &window = *shown;
        window.followScreen(&choice);
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTRY_COMPARE(window.size(), size);
        QVERIFY(window.windowState() & Qt::WindowFullScreen);
        QTRY_COMPARE(window.screen()->name(), output);
        QTRY_COMPARE(window.session()->pictureCache().targetSize(), size);
    }

    // Last, for it takes an output away for good: the X11 backend drops an output whose window is closed.
    void followsTheOutputAway()
    {
        if (!twoOutputs())
            QSKIP("the headless backend has one output");
        ScreenChoice choice("X2");
        ShowSessionOptions options;
        options.exportPath = m_dir.filePath("export/1.jpg");
        const std::unique_ptr<PictureWindow> shown =
            TestSupport::pictureWindow({TestSupport::action(1, "RED", 0, 0, TestSupport::solidPicture(Qt::red))}, options);
        PictureWindow &window = *shown;
        window.followScreen(&choice);
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTRY_COMPARE(window.size(), kSecond);

        const qulonglong output = compositor->outputWindow(kSecond);
        QVERIFY(output != 0);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Screen=X2 names no screen there is"));
        const TestSupport::Run closed =
            TestSupport::runProcess("python3", {KESTROVA_TESTS_DIR "/support/close-window.py", QString::number(output)});
        QVERIFY2(closed.exitCode == 0, qPrintable(closed.err));
        QTRY_VERIFY(choice.isStandIn());
        QCOMPARE(choice.screen()->name(), "X1");
        QTRY_COMPARE(window.screen()->name(), "X1");
        QTRY_COMPARE(window.size(), kFirst);
        QVERIFY(window.isVisible());
        QVERIFY(window.windowState() & Qt::WindowFullScreen);
        QTRY_COMPARE(window.session()->pictureCache().targetSize(), kFirst);
    }
};

// Weston is up before the application connects to it.
int main(int argc, char *argv[])
{
    compositor = std::make_unique<Weston>();
    skipReason = compositor->start();
    qputenv("QT_QPA_PLATFORM", skipReason.isEmpty() ? "wayland" : "offscreen");
    int result = 0;
    {
        QApplication application(argc, argv);
        TestWaylandScreen test;
        result = QTest::qExec(&test, argc, argv);
    }
    compositor.reset();
    return result;
}

#include "tst_waylandscreen.moc"
