#include "tests/support/CatalogueSupport.h"
#include "tests/support/PictureSupport.h"
#include "tests/PtyPair.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTest>

#include <QRegularExpression>

#include <csignal>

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
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished();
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
        QTest::newRow("--help") << "--help" << R"(^Usage: kestrova \[options\]\n(.|\n)*--start(.|\n)*--screen <NAME>(.|\n)*--config <FILE>)";
        QTest::newRow("--version") << "--version" << R"(^Kestrova \d+\.\d+\.\d+\n$)";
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

    // Killed in the middle of the show (a crash, a power cut), a station started with --start
    // comes back with the picture it showed, before any command, and goes on taking commands.
    void resumesThePictureShownLastAfterBeingKilled()
    {
        TestSupport::TempCatalogue catalogue;
        QVERIFY(catalogue.isValid());
        TestSupport::insertActions(
            catalogue.path(),
            {TestSupport::action(1, QStringLiteral("A1"), 0, 0, TestSupport::solidPicture(Qt::red, {32, 32}, "JPG")),
             TestSupport::action(2, QStringLiteral("B2"), 0, 0, TestSupport::solidPicture(Qt::blue, {32, 32}, "JPG"))});
        const QString program = catalogue.folder() + QStringLiteral("/kestrova");
        QVERIFY(QFile::copy(TestSupport::binary(QStringLiteral("kestrova")), program));
        PtyPair line(catalogue.folder(), QStringLiteral("line"));
        QVERIFY(line.start());
        const QString conf = catalogue.folder() + QStringLiteral("/station.conf");
        QVERIFY(TestSupport::writeFile(conf, "[ComPort1]\nPort=" + line.portPath().toUtf8() + "\n"));
        QProcessEnvironment state;
        state.insert(QStringLiteral("XDG_STATE_HOME"), catalogue.folder() + QStringLiteral("/state"));
        const QStringList arguments{QStringLiteral("--start"), QStringLiteral("--config"), conf};
        {
            Station station(program, arguments, state);
            QVERIFY2(station.waitFor("the show runs"), station.log().constData());
            QVERIFY(line.send("<B2>"));
            QVERIFY2(station.waitFor("action 2 code \"B2\" shown"), station.log().constData());
            QTRY_VERIFY(TestSupport::readFile(catalogue.folder() + QStringLiteral("/state/kestrova/last-shown"))
                            .startsWith("ID=2\n"));
            ::kill(pid_t(station.process().processId()), SIGKILL);
            QVERIFY(station.process().waitForFinished(10000));
        }
        Station station(program, arguments, state);
        QVERIFY2(station.waitFor("the show runs"), station.log().constData());
        QVERIFY2(station.log().contains("showing action 2 (B2), shown last"), station.log().constData());
        QVERIFY(line.send("<A1>"));
        QVERIFY2(station.waitFor("action 1 code \"A1\" shown"), station.log().constData());
    }
};

QTEST_GUILESS_MAIN(TestProgram)
#include "tst_program.moc"
