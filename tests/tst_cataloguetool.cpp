#include "tests/support/CoreSupport.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

class TestCatalogueTool : public QObject
{
    Q_OBJECT

    static TestSupport::Run tool(const QStringList &arguments)
    {
        return TestSupport::runTool(QStringLiteral("kestrova-catalogue"), arguments);
    }

private Q_SLOTS:
    void initTestCase() { TestSupport::isolateEnvironment(); }

    void initCreatesAnEmptyCatalogueAndNeverOverwrites()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("K.gdb"));
        TestSupport::Run run = tool({QStringLiteral("init"), path});
        QCOMPARE(run.exitCode, 0);
        run = tool({QStringLiteral("list"), path});
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.out, QString());

        QVERIFY(QFile::exists(path));
        const qint64 size = QFileInfo(path).size();
        run = tool({QStringLiteral("init"), path});
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains(QStringLiteral("exists already")), qPrintable(run.err));
        QCOMPARE(QFileInfo(path).size(), size);
    }

    void demoAddsASingleCodeAndATimedSequence()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("K.gdb"));
        QCOMPARE(tool({QStringLiteral("init"), path}).exitCode, 0);
        QCOMPARE(tool({QStringLiteral("demo"), path}).exitCode, 0);
        const TestSupport::Run run = tool({QStringLiteral("list"), path});
        QCOMPARE(run.exitCode, 0);
        const QStringList lines = run.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 4);
        QStringList timed;
        for (const QString &line : lines) {
            const QStringList fields = line.split(QLatin1Char('\t'));
            QVERIFY(fields.value(7).toLongLong() > 0); // every demo action has a picture
            if (fields.value(4) == QLatin1String("1"))
                timed << fields.value(1) + QLatin1Char('@') + fields.value(5);
        }
        QCOMPARE(timed, (QStringList{QStringLiteral("S1@2"), QStringLiteral("S1@2")}));
    }

    void errorsAreOneLineWithAFailingExit_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("says");
        QTest::newRow("no arguments") << QStringList{} << "missing arguments";
        QTest::newRow("unknown command") << QStringList{"drop", "x.gdb"} << "unknown command";
        QTest::newRow("missing database") << QStringList{"list", "/nonexistent/K.gdb"} << "No such file";
        QTest::newRow("folder missing for init") << QStringList{"init", "/nonexistent/K.gdb"} << "does not exist";
    }

    void errorsAreOneLineWithAFailingExit()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, says);
        const TestSupport::Run run = tool(arguments);
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains(QStringLiteral("kestrova-catalogue: ")) && run.err.contains(says),
                 qPrintable(run.err));
    }
};

QTEST_GUILESS_MAIN(TestCatalogueTool)
#include "tst_cataloguetool.moc"
