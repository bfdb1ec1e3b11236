/*
 * Checks that the program's logging categories show info and warnings but not debug lines by
 * default, and that QT_LOGGING_RULES turns on debug output per category. main serves two roles:
 * normally it runs the tests, but when KESTROVA_LOGGING_CHILD is set it installs the program's
 * logging, writes one debug and one info line to the serial category and exits.
 * debugLinesFollowTheRules starts this same binary in that child role with chosen rules and reads
 * its standard error.
 */
#include "core/Logging.h"

#include <QProcess>
#include <QTest>

namespace {

// Any name not matched above, including "kestrova.settings", falls through to lcSettings.
const QLoggingCategory &category(const QByteArray &name)
{
    if (name == "kestrova.app")
        return lcApp();
    if (name == "kestrova.catalogue")
        return lcCatalogue();
    if (name == "kestrova.serial")
        return lcSerial();
    if (name == "kestrova.network")
        return lcNetwork();
    if (name == "kestrova.show")
        return lcShow();
    return lcSettings();
}

} // namespace

// A station logs for weeks: debug lines only when asked for, everything from info up by default.
class TestLogging : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void levels_data()
    {
        QTest::addColumn<QByteArray>("name");
        for (const char *name : {"kestrova.app", "kestrova.catalogue", "kestrova.serial", "kestrova.network",
                                 "kestrova.show", "kestrova.settings"})
            QTest::newRow(name) << QByteArray(name);
    }

    void levels()
    {
        QFETCH(QByteArray, name);
        const QLoggingCategory &logging = category(name);
        // Confirms the function returned for each row carries the row's category name.
        QCOMPARE(QByteArray(logging.categoryName()), name);
        // The rules a user may have set would change the answer; this process runs without them.
        QVERIFY(qEnvironmentVariableIsEmpty("QT_LOGGING_RULES"));
        QVERIFY(!logging.isDebugEnabled());
        QVERIFY(logging.isInfoEnabled());
        QVERIFY(logging.isWarningEnabled());
    }

    // The same binary run again with QT_LOGGING_RULES: its debug line appears, and without the
    // rules it does not.
    void debugLinesFollowTheRules_data()
    {
        QTest::addColumn<QString>("rules");
        QTest::addColumn<bool>("debugShown");
        QTest::newRow("no rules") << QString() << false;
        QTest::newRow("serial debug on") << QStringLiteral("kestrova.serial.debug=true") << true;
        // A rule without a level enables every level, debug included, for every category under the
        // prefix.
        QTest::newRow("everything of ours on") << QStringLiteral("kestrova.*=true") << true;
        // Debug turned on for a different category leaves the serial debug line hidden.
        QTest::newRow("another category on") << QStringLiteral("kestrova.show.debug=true") << false;
    }

    void debugLinesFollowTheRules()
    {
        QFETCH(QString, rules);
        QFETCH(bool, debugShown);
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Any inherited rules are removed first, so the "no rules" row really runs without any.
        environment.remove(QStringLiteral("QT_LOGGING_RULES"));
        if (!rules.isEmpty())
            environment.insert(QStringLiteral("QT_LOGGING_RULES"), rules);
        environment.insert(QStringLiteral("KESTROVA_LOGGING_CHILD"), QStringLiteral("1"));
        child.setProcessEnvironment(environment);
        // This same test binary, without arguments, which main sends into the child branch because
        // of the variable set above.
        child.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(child.waitForFinished(30000));
        const QByteArray output = child.readAllStandardError();
        QCOMPARE(child.exitCode(), 0);
        QVERIFY2(output.contains("kestrova.serial info: an info line"), output.constData());
        QCOMPARE(output.contains("kestrova.serial debug: a debug line"), debugShown);
    }
};

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsSet("KESTROVA_LOGGING_CHILD")) {
        QCoreApplication app(argc, argv);
        // Logging is installed before the two lines are written, so the rules and the output
        // format checked by the parent apply to them.
        Logging::install();
        qCDebug(lcSerial) << "a debug line";
        qCInfo(lcSerial) << "an info line";
        return 0;
    }
    QCoreApplication app(argc, argv);
    TestLogging test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_logging.moc"
