/*
 * Runs a copy of the built program under an X server against a catalogue of six actions, each a
 * solid-colour picture, and drives it from outside. Commands come in on a pseudo-terminal serving
 * as its serial line and through kestrova-send over UDP, TCP and OSC on free loopback ports.
 * xdotool presses keys, and a termination signal ends it. initTestCase writes the settings, places
 * the program beside the catalogue and starts it once. The slots then run in order against that
 * one running program, so each expects the picture the previous one left. The program's merged
 * output collects in m_log and is searched for log lines, while five screen pixels show what it
 * displays.
 */
#include "tests/support/PtyPair.h"
#include "tests/support/CatalogueSupport.h"
#include "tests/support/PictureSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QScopeGuard>
#include <QScreen>
#include <QStandardPaths>
#include <sys/socket.h>
#include <QTest>

#include <csignal>
#include <functional>

#ifdef KESTROVA_HAVE_XSS
#include "tests/support/ScreenSaverProbe.h"
#endif

using TestSupport::action;

// The built program under an X server (Xvfb, no window manager): a real catalogue, Start pressed
// with the keyboard, commands written on a pseudo-terminal, and the screen's pixels read back.
class TestEndToEnd : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestSupport::TempCatalogue> m_catalogue;
    // Pseudo-terminal pair: the program opens its port end as ComPort1, and the test writes
    // commands into it.
    std::unique_ptr<PtyPair> m_line;
    QProcess m_program;
    // Everything the program has printed since its last launch, standard output and error merged.
    // It grows only in waitForLog and after the program ends.
    QByteArray m_log;
    QString m_mainWindow;
    // Loopback ports picked free at start and written into the settings' [Network] group.
    quint16 m_udp = 0;
    quint16 m_tcp = 0;
    quint16 m_osc = 0;

    // kestrova-send, the built tool, to the program's network input.
    static TestSupport::Run send(const QStringList &arguments)
    {
        return TestSupport::runProcess(TestSupport::binary(QStringLiteral("kestrova-send")), arguments);
    }

    // One colour at 160x90. Once it is displayed, every sampled point of the screen is expected to
    // show that colour.
    static QByteArray solid(Qt::GlobalColor colour) { return TestSupport::solidPicture(colour, QSize(160, 90), "PNG"); }

    // Polls the output in 100 ms reads until `text` appears or timeoutMs passes. It matches
    // anywhere in the output since launch, including lines that earlier waits already saw.
    bool waitForLog(const QByteArray &text, int timeoutMs = 20000)
    {
        QElapsedTimer clock;
        clock.start();
        while (!m_log.contains(text) && clock.elapsed() < timeoutMs) {
            m_program.waitForReadyRead(100);
            m_log += m_program.readAll();
        }
        return m_log.contains(text);
    }

    // The colour at five points of the screen: the corners' insides and the centre.
    static QList<QRgb> screenSamples()
    {
        // Grabs the whole primary screen. The points are inset two pixels from each edge: on
        // 1024x768 they are (2,2), (1021,2), (512,384), (2,765) and (1021,765).
        const QImage image = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
        const int w = image.width();
        const int h = image.height();
        return {image.pixel(2, 2), image.pixel(w - 3, 2), image.pixel(w / 2, h / 2), image.pixel(2, h - 3),
                image.pixel(w - 3, h - 3)};
    }

    bool screenBecomes(QRgb colour, int timeoutMs = 5000)
    {
        // All five points must show the colour at once. The screen is polled every 20 ms with the
        // event loop running, until timeoutMs.
        const QList<QRgb> expected(5, colour);
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < timeoutMs) {
            if (screenSamples() == expected)
                return true;
            QTest::qWait(20);
        }
        return false;
    }

    static QString xdotool(const QStringList &arguments)
    {
        QProcess process;
        process.start(QStringLiteral("xdotool"), arguments);
        // A timeout or a nonzero exit gives an empty string, which callers take as no window
        // found.
        if (!process.waitForFinished(10000) || process.exitCode() != 0)
            return {};
        return QString::fromLatin1(process.readAllStandardOutput()).trimmed();
    }

    // The copy of the program in the catalogue's folder.
    QString program() const { return m_catalogue->folder() + QStringLiteral("/kestrova"); }

    // Starts the program, waits for its catalogue, and presses Enter in the main window (Start).
    bool launchAndStart()
    {
        m_log.clear();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Forces the X11 platform and turns on every kestrova.* logging category, because the test
        // waits on the program's log lines.
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("kestrova.*=true"));
        m_program.setProcessEnvironment(environment);
        m_program.setProcessChannelMode(QProcess::MergedChannels);
        m_program.start(program(), {});
        // The catalogue holds six rows, and the program counts as ready once it logs reading them.
        if (!m_program.waitForStarted() || !waitForLog("catalogue read: 6 rows"))
            return false;
        // The first visible window titled exactly Kestrova is the main window. --sync makes
        // xdotool wait until such a window exists.
        m_mainWindow = xdotool({QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--onlyvisible"),
                                QStringLiteral("--name"), QStringLiteral("^Kestrova$")})
                           .split(QLatin1Char('\n'))
                           .value(0);
        if (m_mainWindow.isEmpty())
            return false;
        // The main window is focused first because `xdotool key` goes to the focused window.
        // Return then presses Start, and the program logs the six actions it begins with.
        xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), m_mainWindow});
        xdotool({QStringLiteral("key"), QStringLiteral("Return")});
        return waitForLog("Start: 6 actions");
    }

    // Plays the two 60-second steps of "L" and, half a second in, ends the program as `end` says.
    void endDuringASequence(const std::function<void()> &end)
    {
        // L is two 60-second steps, so `end` runs while the sequence is still playing, half a
        // second after the program logs the code.
        QVERIFY(m_line->send("<L>"));
        QVERIFY(waitForLog("\"L\""));
        QTest::qWait(500);
        QElapsedTimer clock;
        clock.start();
        end();
        // The program must end by itself within 10 s of `end`, normally, with exit code 0 and its
        // ending line. The log is the failure message, so a hang shows what it last did.
        QVERIFY2(m_program.waitForFinished(10000), m_log.constData());
        m_log += m_program.readAll();
        QVERIFY(clock.elapsed() < 10000);
        QCOMPARE(m_program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(m_program.exitCode(), 0);
        QVERIFY2(m_log.contains("Kestrova ending"), m_log.constData());
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Skipped, not failed, without an X display on the xcb platform or without xdotool.
        if (qEnvironmentVariableIsEmpty("DISPLAY") || QGuiApplication::platformName() != QLatin1String("xcb"))
            QSKIP("needs an X server (the test runs under xvfb-run)");
        if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
            QSKIP("needs xdotool");
        // Runs before the settings file is written, and that file goes under whatever
        // XDG_CONFIG_HOME holds afterwards.
        TestSupport::isolateEnvironment();
        m_catalogue = std::make_unique<TestSupport::TempCatalogue>();
        QVERIFY(m_catalogue->isValid());
        // A1 is red and B2 blue, one picture each. S1 plays two short steps, green then yellow. L
        // plays two 60-second steps, magenta then cyan.
        TestSupport::insertActions(m_catalogue->path(), {action(1, QStringLiteral("A1"), 0, 0, solid(Qt::red)),
                                                         action(2, QStringLiteral("B2"), 0, 0, solid(Qt::blue)),
                                                         action(3, QStringLiteral("S1"), 1, 1, solid(Qt::green)),
                                                         action(4, QStringLiteral("S1"), 1, 1, solid(Qt::yellow)),
                                                         action(5, QStringLiteral("L"), 1, 60, solid(Qt::magenta)),
                                                         action(6, QStringLiteral("L"), 1, 60, solid(Qt::cyan))});

        m_line = std::make_unique<PtyPair>(m_catalogue->folder(), QStringLiteral("line"));
        QVERIFY(m_line->start());
        m_udp = TestSupport::freeLoopbackPort(SOCK_DGRAM);
        m_tcp = TestSupport::freeLoopbackPort(SOCK_STREAM);
        m_osc = TestSupport::freeLoopbackPort(SOCK_DGRAM);
        // Each port must be nonzero. UDP and OSC are both datagram ports picked separately, so
        // they could come back equal and are checked to differ.
        QVERIFY(m_udp && m_tcp && m_osc && m_udp != m_osc);
        // The program's line is the pseudo-terminal at 115200 baud, and each network input listens
        // on its own loopback port.
        QVERIFY(TestSupport::writeFile(
            qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/Kestrova/Kestrova.conf"),
            "[ComPort1]\nPort=" + m_line->portPath().toUtf8() + "\nBaudRate=115200\n[Network]\nUdp=127.0.0.1:"
                + QByteArray::number(m_udp) + "\nTcp=127.0.0.1:" + QByteArray::number(m_tcp)
                + "\nOsc=127.0.0.1:" + QByteArray::number(m_osc) + "\n"));

        // The program opens the catalogue beside its executable.
        QVERIFY(QFile::copy(TestSupport::binary(QStringLiteral("kestrova")), program()));
        // The one launch the slots share until the termination slot launches again.
        QVERIFY(launchAndStart());
    }

    void cleanupTestCase()
    {
        // Killed only if still running, since the last two slots end the program themselves.
        if (m_program.state() != QProcess::NotRunning) {
            m_program.kill();
            m_program.waitForFinished();
        }
    }

    void enterPressedStartAndThePictureWindowCoversTheScreen()
    {
        QVERIFY2(m_line->send("<A1>"), "cannot write to the line");
        // A1's red must fill all five points once the picture window is up.
        QVERIFY2(screenBecomes(QColor(Qt::red).rgb()), m_log.constData());
    }

    void commandsChangeTheScreen_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QList<QRgb>>("colours");
        // Set when the screen must stay as it is: the program's log shows the command taken, and the
        // screen still holds this colour a while later.
        QTest::addColumn<QByteArray>("takenAs");
        // Lowercase b2 with blanks inside the brackets and noise around them still selects B2, so
        // the screen turns blue.
        QTest::newRow("code in other letter case, noise around it")
            << QByteArray("xx< b2 >\r\n") << QList<QRgb>{QColor(Qt::blue).rgb()} << QByteArray();
        QTest::newRow("another code") << QByteArray("<A1>") << QList<QRgb>{QColor(Qt::red).rgb()} << QByteArray();
        // ZZ matches no action. takenAs is the code the log quotes, and red from the row before
        // must stay.
        QTest::newRow("no match leaves the screen")
            << QByteArray("<ZZ>") << QList<QRgb>{QColor(Qt::red).rgb()} << QByteArray("ZZ");
        // A sequence must pass through green, then yellow.
        QTest::newRow("timed sequence")
            << QByteArray("<S1>") << QList<QRgb>{QColor(Qt::green).rgb(), QColor(Qt::yellow).rgb()} << QByteArray();
        // Half a command waits for nothing. The next row completes it and expects red.
        QTest::newRow("split over two writes") << QByteArray("<A") << QList<QRgb>{} << QByteArray();
        QTest::newRow("rest of the split command")
            << QByteArray("1>") << QList<QRgb>{QColor(Qt::red).rgb()} << QByteArray();
    }

    void commandsChangeTheScreen()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QList<QRgb>, colours);
        QFETCH(QByteArray, takenAs);
        // Here colours.constLast() is the colour the screen already shows, checked before the
        // command and again after it.
        if (!takenAs.isEmpty()) {
            // The previous row left another picture than the rows before it: a command that wrongly
            // changed the screen would show one of theirs, or nothing.
            QCOMPARE(screenSamples(), QList<QRgb>(5, colours.constLast()));
            QVERIFY(m_line->send(bytes));
            // Waits until the program logs taking the code, then half a second more for a change
            // that must not come.
            QVERIFY2(waitForLog("\"" + takenAs + "\""), m_log.constData());
            QTest::qWait(500);
            QCOMPARE(screenSamples(), QList<QRgb>(5, colours.constLast()));
            return;
        }
        QVERIFY(m_line->send(bytes));
        // The colours are awaited in order, so a sequence must show each of them in turn.
        for (QRgb colour : colours)
            QVERIFY2(screenBecomes(colour), m_log.constData());
    }

    // Each transport drives the screen: kestrova-send over UDP, TCP and OSC to the running program.
    void networkCommandsChangeTheScreen_data()
    {
        QTest::addColumn<QString>("scheme");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QRgb>("colour");
        QTest::addColumn<QString>("answer"); // what kestrova-send prints; empty for UDP
        // The TCP and OSC answers are the code, a colon and a number, or "none" when no action
        // matches. The last row leaves the blue of the OSC row.
        QTest::newRow("udp") << "udp"
                             << "B2" << QColor(Qt::blue).rgb() << "";
        QTest::newRow("tcp") << "tcp"
                             << "A1" << QColor(Qt::red).rgb() << "A1: 1";
        QTest::newRow("osc") << "osc"
                             << "b2" << QColor(Qt::blue).rgb() << "b2: 2";
        QTest::newRow("tcp, no match") << "tcp"
                                       << "ZZ" << QColor(Qt::blue).rgb() << "ZZ: none";
    }

    void networkCommandsChangeTheScreen()
    {
        QFETCH(QString, scheme);
        QFETCH(QString, code);
        QFETCH(QRgb, colour);
        QFETCH(QString, answer);
        // Picks the port the settings give the program for this scheme. Anything but udp or tcp is
        // OSC.
        const quint16 port = scheme == QLatin1String("udp") ? m_udp : scheme == QLatin1String("tcp") ? m_tcp : m_osc;
        const TestSupport::Run run = send({QStringLiteral("%1://127.0.0.1:%2").arg(scheme).arg(port), code});
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        QCOMPARE(run.out.trimmed(), answer);
        QVERIFY2(screenBecomes(colour), m_log.constData());
        // The program also logs which input each command came through.
        QVERIFY2(waitForLog("command received from \"" + scheme.toLatin1()), m_log.constData());
    }

    // OSC hides the picture window, as F2 does, and shows it again.
    void oscHidesAndShowsThePictures()
    {
        const QString target = QStringLiteral("osc://127.0.0.1:%1").arg(m_osc);
        // Each option sends one OSC message, and the program logs each change.
        QVERIFY(send({QStringLiteral("--hide"), target}).exitCode == 0);
        QVERIFY2(waitForLog("picture window hidden"), m_log.constData());
        QVERIFY(send({QStringLiteral("--show"), target}).exitCode == 0);
        QVERIFY2(waitForLog("picture window shown again"), m_log.constData());
        // After --show, a serial command displays pictures again.
        QVERIFY2(m_line->send("<A1>"), "cannot write to the line");
        QVERIFY2(screenBecomes(QColor(Qt::red).rgb()), m_log.constData());
    }

    // The X server's own screen saver, set to start after 2 s, stays off while the pictures show and
    // starts again once the picture window is hidden (F2).
    void theScreenSaverWaitsWhilePicturesShow()
    {
#ifndef KESTROVA_HAVE_XSS
        QSKIP("built without libXss");
#else
        // Red was left by the previous slot, and B2 turns the screen blue before the saver is
        // armed.
        TestSupport::ScreenSaverProbe probe;
        QVERIFY(probe.isReady());
        QVERIFY2(m_line->send("<B2>"), "cannot write to the line");
        QVERIFY2(screenBecomes(QColor(Qt::blue).rgb()), m_log.constData());
        // The X server's saver is set to start after 2 s idle. It must still be off 4 s later
        // while a picture shows.
        probe.startAfter(2);
        QTest::qWait(4000);
        QCOMPARE(probe.state(), ScreenSaverOff);

        // The picture window is the visible one titled IMG. F2 pressed there hides it, after which
        // the saver must come on within 8 s.
        const QString pictureWindow = xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                               QStringLiteral("--name"), QStringLiteral("^IMG$")});
        QVERIFY(!pictureWindow.isEmpty());
        xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), pictureWindow});
        xdotool({QStringLiteral("key"), QStringLiteral("F2")});
        QVERIFY2(waitForLog("picture window hidden (F2)"), m_log.constData());
        QTRY_COMPARE_WITH_TIMEOUT(probe.state(), ScreenSaverOn, 8000);
#endif
    }

    // Closing the main window (its close box) while two 60-second steps play ends the program at once.
    void closingTheMainWindowDuringASequenceEndsTheProgram()
    {
        // A helper script closes the main window by its id. It must exit 0 within 10 s.
        const QString closer = QStringLiteral(KESTROVA_TESTS_DIR "/support/close-window.py");
        endDuringASequence([&] {
            QProcess close;
            close.start(QStringLiteral("python3"), {closer, m_mainWindow});
            QVERIFY(close.waitForFinished(10000) && close.exitCode() == 0);
        });
    }

    // So does a termination signal (system shutdown).
    void terminationDuringASequenceEndsTheProgram()
    {
        // The previous slot ended the program, so it is launched and Start is pressed again.
        QVERIFY(launchAndStart());
        // SIGTERM goes straight to the program's process id, and the program must still exit
        // normally with code 0.
        endDuringASequence([&] { ::kill(pid_t(m_program.processId()), SIGTERM); });
    }
};

// Builds a GUI application object, which the screen grabs need.
QTEST_MAIN(TestEndToEnd)
#include "tst_endtoend.moc"
