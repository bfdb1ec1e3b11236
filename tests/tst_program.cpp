#include "tests/support/CatalogueSupport.h"
#include "tests/support/PictureSupport.h"
#include "tests/PtyPair.h"
#include "tests/support/NotifySocket.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <QRegularExpression>

#include <csignal>

#include <sys/stat.h>

namespace {
// The built program, started from `folder` (beside its catalogue), its output read as it comes.
class Station
{
public:
    explicit Station(const QString &program, const QStringList &arguments,
                     const QProcessEnvironment &extra = QProcessEnvironment())
    {
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(extra);
        m_process.setProcessEnvironment(environment);
        m_process.start(program, arguments);
    }

    ~Station()
    {
        // Asked to end first: a script that started the program ends it in turn.
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(10000)) {
                m_process.kill();
                m_process.waitForFinished();
            }
        }
    }

    // Reads the output until it holds `text`; false when it did not within the time.
    bool waitFor(const QByteArray &text, int timeoutMs = 20000)
    {
        QElapsedTimer clock;
        clock.start();
        while (!m_log.contains(text) && clock.elapsed() < timeoutMs) {
            if (m_process.state() == QProcess::NotRunning)
                break;
            m_process.waitForReadyRead(100);
            m_log += m_process.readAll();
        }
        m_log += m_process.readAll();
        return m_log.contains(text);
    }

    QProcess &process() { return m_process; }
    const QByteArray &log() const { return m_log; }

private:
    QProcess m_process;
    QByteArray m_log;
};
// A station's folder: the built program beside a catalogue of A1 (red) and B2 (blue), a line
// (started by the test when the device is to be there) and a settings file that names it.
class StationFolder
{
public:
    [[nodiscard]] bool prepare(const QByteArray &moreSettings = QByteArray())
    {
        if (!m_catalogue.isValid())
            return false;
        TestSupport::insertActions(
            m_catalogue.path(),
            {TestSupport::action(1, QStringLiteral("A1"), 0, 0, TestSupport::solidPicture(Qt::red, {32, 32}, "JPG")),
             TestSupport::action(2, QStringLiteral("B2"), 0, 0, TestSupport::solidPicture(Qt::blue, {32, 32}, "JPG"))});
        m_line = std::make_unique<PtyPair>(m_catalogue.folder(), QStringLiteral("line"));
        return QFile::copy(TestSupport::binary(QStringLiteral("kestrova")), program())
               && TestSupport::writeFile(path(QStringLiteral("station.conf")),
                                         "[ComPort1]\nPort=" + m_line->portPath().toUtf8() + "\n" + moreSettings);
    }

    QString path(const QString &name) const { return m_catalogue.folder() + QLatin1Char('/') + name; }
    QString program() const { return path(QStringLiteral("kestrova")); }
    PtyPair &line() { return *m_line; }
    // An unattended start with the folder's settings.
    QStringList startArguments() const
    {
        return {QStringLiteral("--start"), QStringLiteral("--config"), path(QStringLiteral("station.conf"))};
    }

private:
    TestSupport::TempCatalogue m_catalogue;
    std::unique_ptr<PtyPair> m_line;
};
} // namespace

// The built program, run as an operator runs it.
class TestProgram : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { TestSupport::isolateEnvironment(); }

    void endsCleanlyOnTerminationSignals_data()
    {
        QTest::addColumn<int>("signal");
        // Without a signalfd (some sandboxes, an exhausted descriptor table) the program must still end.
        QTest::addColumn<bool>("withoutSignalfd");
        QTest::newRow("SIGTERM (system shutdown)") << int(SIGTERM) << false;
        QTest::newRow("SIGINT (Ctrl+C)") << int(SIGINT) << false;
        QTest::newRow("SIGHUP (session closed)") << int(SIGHUP) << false;
        QTest::newRow("SIGTERM, no signalfd") << int(SIGTERM) << true;
        QTest::newRow("SIGINT, no signalfd") << int(SIGINT) << true;
    }

    void endsCleanlyOnTerminationSignals()
    {
        QFETCH(int, signal);
        QFETCH(bool, withoutSignalfd);
        TestSupport::TempCatalogue catalogue;
        QVERIFY(catalogue.isValid());
        TestSupport::insertActions(catalogue.path(),
                                   {TestSupport::action(1, QStringLiteral("A1"), 0, 0,
                                                        TestSupport::solidPicture(Qt::red, QSize(32, 32), "JPG"))});
        // The program opens the catalogue beside its executable.
        const QString program = catalogue.folder() + QStringLiteral("/kestrova");
        QVERIFY(QFile::copy(TestSupport::binary(QStringLiteral("kestrova")), program));

        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("kestrova.*=true"));
        if (withoutSignalfd) {
            environment.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(KESTROVA_NO_SIGNALFD));
            // A sanitized program wants its runtime first; the preloaded library needs none.
            const QString asan = environment.value(QStringLiteral("ASAN_OPTIONS"));
            environment.insert(QStringLiteral("ASAN_OPTIONS"),
                               asan + (asan.isEmpty() ? "" : ":") + QStringLiteral("verify_asan_link_order=0"));
        }
        process.setProcessEnvironment(environment);
        process.start(program, {});
        QVERIFY(process.waitForStarted());
        QByteArray log;
        QElapsedTimer clock;
        clock.start();
        while (!log.contains("catalogue read: 1 rows") && clock.elapsed() < 20000) {
            process.waitForReadyRead(200);
            log += process.readAll();
        }
        QVERIFY2(log.contains("catalogue read: 1 rows"), log.constData());

        ::kill(pid_t(process.processId()), signal);
        const bool ended = process.waitForFinished(15000);
        log += process.readAll();
        if (!ended) {
            process.kill();
            process.waitForFinished();
        }
        QVERIFY2(ended, log.constData());
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
        QVERIFY(log.contains("received; ending"));
        QCOMPARE(log.contains("a thread waits for them instead"), withoutSignalfd);

        // The catalogue was closed properly: another process gets in at once.
        const TestSupport::Run run = TestSupport::runTool(QStringLiteral("kestrova-catalogue"),
                                                          {QStringLiteral("list"), catalogue.path()}, 15000);
        QCOMPARE(run.exitCode, 0);
        QVERIFY(run.out.section(QLatin1Char('\n'), 1).startsWith(QStringLiteral("1\tA1\t"))); // after the header
    }

    // A station's installer checks the program before any display is set up.
    void answersHelpAndVersionWithoutADisplay_data()
    {
        QTest::addColumn<QString>("option");
        QTest::addColumn<QString>("pattern");
        QTest::newRow("--help")
            << "--help"
            << R"(^Usage: kestrova \[options\]\n(.|\n)*--start(.|\n)*--screen <NAME>(.|\n)*--config <FILE>)";
        QTest::newRow("--version") << "--version"
                                   << R"(^Kestrova \d+\.\d+\.\d+\n$)";
    }

    void answersHelpAndVersionWithoutADisplay()
    {
        QFETCH(QString, option);
        QFETCH(QString, pattern);
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            environment.remove(QString::fromLatin1(name));
        process.setProcessEnvironment(environment);
        process.start(TestSupport::binary(QStringLiteral("kestrova")), {option});
        QVERIFY(process.waitForFinished(15000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
        const QString out = QString::fromLocal8Bit(process.readAllStandardOutput());
        QVERIFY2(QRegularExpression(pattern).match(out).hasMatch(), qPrintable(out));
    }

    // Settings read from a FIFO would hold the start for ever, from /dev/zero fill the memory: the
    // program names the file and ends.
    void refusesASettingsFileThatIsNoFile_data()
    {
        QTest::addColumn<QString>("config"); // "FIFO": one made for the test
        QTest::addColumn<QString>("says");
        QTest::newRow("a FIFO") << "FIFO" << "is a FIFO, not a settings file";
        QTest::newRow("/dev/zero") << "/dev/zero" << "is a character device, not a settings file";
    }

    void refusesASettingsFileThatIsNoFile()
    {
        QFETCH(QString, config);
        QFETCH(QString, says);
        QTemporaryDir dir;
        if (config == QLatin1String("FIFO")) {
            config = dir.filePath(QStringLiteral("station.conf"));
            QVERIFY(::mkfifo(QFile::encodeName(config).constData(), 0600) == 0);
        }
        const TestSupport::Run run = TestSupport::runProcess(
            TestSupport::binary(QStringLiteral("kestrova")), {QStringLiteral("--start"), QStringLiteral("--config"), config},
            QProcessEnvironment::systemEnvironment(), 20000);
        QCOMPARE(run.exitCode, 2);
        QVERIFY2(run.err.contains(QStringLiteral("--config %1 %2").arg(config, says)), qPrintable(run.err));
    }

    // Killed in the middle of the show (a crash, a power cut), a station started with --start
    // comes back with the picture it showed, before any command, and goes on taking commands.
    void resumesThePictureShownLastAfterBeingKilled()
    {
        StationFolder folder;
        QVERIFY(folder.prepare());
        QVERIFY(folder.line().start());
        QProcessEnvironment state;
        state.insert(QStringLiteral("XDG_STATE_HOME"), folder.path(QStringLiteral("state")));
        {
            Station station(folder.program(), folder.startArguments(), state);
            QVERIFY2(station.waitFor("the show runs"), station.log().constData());
            QVERIFY(folder.line().send("<B2>"));
            QVERIFY2(station.waitFor("action 2 code \"B2\" shown"), station.log().constData());
            QTRY_VERIFY(
                TestSupport::readFile(folder.path(QStringLiteral("state/kestrova/last-shown"))).startsWith("ID=2\n"));
            ::kill(pid_t(station.process().processId()), SIGKILL);
            QVERIFY(station.process().waitForFinished(10000));
        }
        Station station(folder.program(), folder.startArguments(), state);
        QVERIFY2(station.waitFor("the show runs"), station.log().constData());
        QVERIFY2(station.log().contains("showing action 2 (B2), shown last"), station.log().constData());
        QVERIFY(folder.line().send("<A1>"));
        QVERIFY2(station.waitFor("action 1 code \"A1\" shown"), station.log().constData());
    }

    // Run by systemd as a Type=notify service: it says what it waits for, is ready only once the
    // show runs, and pings the watchdog while it runs.
    void reportsToSystemdWhenTheShowRuns()
    {
        StationFolder folder;
        QVERIFY(folder.prepare()); // the line not started: the adapter is late
        TestSupport::NotifySocket socket(folder.path(QStringLiteral("notify")));
        QVERIFY(socket.isListening());
        QProcessEnvironment service;
        service.insert(QStringLiteral("NOTIFY_SOCKET"), folder.path(QStringLiteral("notify")));
        service.insert(QStringLiteral("WATCHDOG_USEC"), QStringLiteral("1000000"));
        Station station(folder.program(), folder.startArguments(), service);
        QVERIFY2(station.waitFor("waiting, trying again"), station.log().constData());
        const auto texts = [&socket] {
            QByteArrayList result;
            for (const TestSupport::Datagram &datagram : socket.drain())
                result << datagram.text;
            return result;
        };
        QTRY_VERIFY(texts().contains("STATUS=waiting: Unable to open com port (Error: 2)"));
        QVERIFY(!texts().join('\n').contains("READY=1"));
        QVERIFY(folder.line().start());
        QVERIFY2(station.waitFor("the show runs"), station.log().constData());
        QTRY_VERIFY(texts().join('\n').contains("READY=1"));
        const qsizetype pingsBefore = texts().count("WATCHDOG=1");
        QTest::qWait(1600); // a ping every half second
        QVERIFY(texts().count("WATCHDOG=1") >= pingsBefore + 2);
        ::kill(pid_t(station.process().processId()), SIGTERM);
        QVERIFY(station.process().waitForFinished(10000));
        QVERIFY(texts().contains("STOPPING=1"));
    }

    // The picture window covers the screen the settings or the command line name; a name no
    // screen has leaves it on the primary one.
    void coversTheScreenItIsTold_data()
    {
        QTest::addColumn<QByteArray>("setting");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("size");
        QTest::newRow("primary") << QByteArray() << QStringList() << QByteArray("1024 x 768");
        QTest::newRow("by name in the settings") << QByteArray("DP-2") << QStringList() << QByteArray("800 x 600");
        QTest::newRow("by index in the settings") << QByteArray("2") << QStringList() << QByteArray("640 x 480");
        QTest::newRow("the command line wins")
            << QByteArray("DP-2") << QStringList{"--screen", "HDMI-1"} << QByteArray("640 x 480");
        QTest::newRow("no such screen") << QByteArray("VGA-9") << QStringList() << QByteArray("1024 x 768");
    }

    void coversTheScreenItIsTold()
    {
        QFETCH(QByteArray, setting);
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, size);
        StationFolder folder;
        QVERIFY(folder.prepare("[Show]\nScreen=" + setting + "\n"));
        QVERIFY(folder.line().start());
        const QString screens = folder.path(QStringLiteral("screens.json"));
        QVERIFY(TestSupport::writeFile(screens, R"({"screens": [
            {"name": "1", "x": 0, "y": 0, "width": 1024, "height": 768},
            {"name": "DP-2", "x": 1024, "y": 0, "width": 800, "height": 600},
            {"name": "HDMI-1", "x": 1824, "y": 0, "width": 640, "height": 480}]})"));
        QProcessEnvironment environment;
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen:configfile=") + screens);
        Station station(folder.program(), arguments + folder.startArguments(), environment);
        QVERIFY2(station.waitFor("the show runs"), station.log().constData());
        QVERIFY2(station.log().contains(QByteArray("picture window up: 2 actions, " + size + " pixels")),
                 station.log().constData());
        QCOMPARE(station.log().contains("names no screen there is"), setting == "VGA-9");
    }

    // A first run with no device: ./kestrova.sh run gives the program a virtual line and prints the
    // command that plays the device; a configured port is used as it is.
    void runsWithAVirtualLineWhenNoPortIsConfigured_data()
    {
        QTest::addColumn<bool>("portConfigured");
        QTest::newRow("no port configured") << false;
        QTest::newRow("a port configured") << true;
    }

    void runsWithAVirtualLineWhenNoPortIsConfigured()
    {
        QFETCH(bool, portConfigured);
        QTemporaryDir build;
        QVERIFY(QDir().mkpath(build.filePath(QStringLiteral("bin"))));
        for (const char *name : {"kestrova", "kestrova-catalogue", "kestrova-send"}) {
            const QString program = QString::fromLatin1(name);
            QVERIFY(QFile::copy(TestSupport::binary(program), build.filePath(QStringLiteral("bin/") + program)));
        }
        QTemporaryDir config;
        PtyPair line(config.path(), QStringLiteral("line"));
        if (portConfigured) {
            QVERIFY(line.start());
            QVERIFY(QDir().mkpath(config.filePath(QStringLiteral("Kestrova"))));
            QVERIFY(TestSupport::writeFile(config.filePath(QStringLiteral("Kestrova/Kestrova.conf")),
                                           "[ComPort1]\nPort=" + line.portPath().toUtf8() + "\n"));
        }
        QProcessEnvironment environment;
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
        environment.insert(QStringLiteral("XDG_CONFIG_DIRS"), config.filePath(QStringLiteral("none")));
        Station station(QStringLiteral(KESTROVA_SOURCE_DIR "/tools/try-without-a-device.sh"),
                        {build.path(), QStringLiteral("--start")}, environment);
        QVERIFY2(station.waitFor("the show runs", 60000), station.log().constData());
        QString device = line.devicePath();
        const QRegularExpression printed(QStringLiteral("kestrova-send --interactive (\\S+)"));
        const QRegularExpressionMatch match = printed.match(QString::fromLocal8Bit(station.log()));
        QCOMPARE(match.hasMatch(), !portConfigured);
        QCOMPARE(QFileInfo::exists(build.filePath(QStringLiteral("demo"))), !portConfigured);
        if (!portConfigured)
            device = match.captured(1);

        // As the user does: the printed command, a code typed.
        QProcess send;
        send.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
        send.start(build.filePath(QStringLiteral("bin/kestrova-send")), {QStringLiteral("--interactive"), device});
        QVERIFY(send.waitForStarted());
        send.write("A1\n");
        send.closeWriteChannel();
        QVERIFY(send.waitForFinished(15000));
        QCOMPARE(send.exitCode(), 0);
        QVERIFY2(station.waitFor("action 1 code \"A1\" shown"), station.log().constData());
        if (!portConfigured) {
            // The user's own settings were left alone.
            QVERIFY(!QFile::exists(config.filePath(QStringLiteral("Kestrova/Kestrova.conf"))));
        }
    }
};

QTEST_GUILESS_MAIN(TestProgram)
#include "tst_program.moc"
