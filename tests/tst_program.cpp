#include "tests/support/CatalogueSupport.h"
#include "tests/support/PictureSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTest>

#include <csignal>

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
        QVERIFY(run.out.startsWith(QStringLiteral("1\tA1\t")));
    }
};

QTEST_GUILESS_MAIN(TestProgram)
#include "tst_program.moc"
