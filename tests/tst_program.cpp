#include "catalogue/CatalogueStore.h"
#include "catalogue/DemoCatalogue.h"
#include "tests/TestSupport.h"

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
        QTest::newRow("SIGTERM (system shutdown)") << int(SIGTERM);
        QTest::newRow("SIGINT (Ctrl+C)") << int(SIGINT);
        QTest::newRow("SIGHUP (session closed)") << int(SIGHUP);
    }

    void endsCleanlyOnTerminationSignals()
    {
        QFETCH(int, signal);
        TestSupport::TempCatalogue catalogue;
        QVERIFY(catalogue.isValid());
        TestSupport::insertActions(catalogue.path(), {TestSupport::action(1, QStringLiteral("A1"), 0, 0,
                                                                        DemoCatalogue::picture(Qt::red, {}, QSize(32, 32)))});
        // The program opens the catalogue beside its executable.
        const QString program = catalogue.folder() + QStringLiteral("/kestrova");
        QVERIFY(QFile::copy(TestSupport::binary(QStringLiteral("kestrova")), program));

        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("kestrova.*=true"));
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

        // The catalogue was closed properly: another process gets in at once.
        const TestSupport::Run run =
            TestSupport::runTool(QStringLiteral("kestrova-catalogue"), {QStringLiteral("list"), catalogue.path()}, 15000);
        QCOMPARE(run.exitCode, 0);
        QVERIFY(run.out.startsWith(QStringLiteral("1\tA1\t")));
    }
};

QTEST_GUILESS_MAIN(TestProgram)
#include "tst_program.moc"
