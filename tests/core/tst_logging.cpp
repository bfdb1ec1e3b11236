/*
 * Checks the program's logging categories and the message handler that Logging::install sets up.
 * The executable is both the test and its own child: main runs the tests unless a marker variable
 * is set, and then installs logging, writes one message at each level plus a two-line warning, and
 * exits. levels checks the default levels in this process. debugLinesFollowTheRules starts the
 * child with different QT_LOGGING_RULES. journalPriorities starts it with and without a
 * JOURNAL_STREAM that matches its stderr and compares each line it writes.
 */
#include "core/Logging.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

namespace {

// Maps a category name from the test data to its accessor; every other name falls through to
// lcSettings, so a new category needs its own branch here or the name check in levels fails for
// it.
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
        // One row per category, named after the category itself.
        for (const char *name : {"kestrova.app", "kestrova.catalogue", "kestrova.serial", "kestrova.network",
                                 "kestrova.show", "kestrova.settings"})
            QTest::newRow(name) << QByteArray(name);
    }

    void levels()
    {
        QFETCH(QByteArray, name);
        const QLoggingCategory &logging = category(name);
        // The name check catches a branch of category() that returns the wrong accessor.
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
        // A wildcard rule with no level turns on every level of every matching category, debug
        // included.
        QTest::newRow("everything of ours on") << QStringLiteral("kestrova.*=true") << true;
        // A rule for another category leaves the serial debug line hidden: rules apply per
        // category.
        QTest::newRow("another category on") << QStringLiteral("kestrova.show.debug=true") << false;
    }

    void debugLinesFollowTheRules()
    {
        QFETCH(QString, rules);
        QFETCH(bool, debugShown);
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The inherited QT_LOGGING_RULES is removed first, so the "no rules" row really runs
        // without rules whatever the starting shell had set.
        environment.remove(QStringLiteral("QT_LOGGING_RULES"));
        if (!rules.isEmpty())
            environment.insert(QStringLiteral("QT_LOGGING_RULES"), rules);
        environment.insert(QStringLiteral("KESTROVA_LOGGING_CHILD"), QStringLiteral("1"));
        child.setProcessEnvironment(environment);
        // Starts this same executable; the marker variable sends main into the child branch.
        child.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(child.waitForFinished(30000));
        // The handler writes to stderr; it is read only after the child has exited, so all of it
        // is there.
        const QByteArray output = child.readAllStandardError();
        QCOMPARE(child.exitCode(), 0);
        QVERIFY2(output.contains("kestrova.serial info: an info line"), output.constData());
        QCOMPARE(output.contains("kestrova.serial debug: a debug line"), debugShown);
    }

    // Under systemd stderr is a stream to the journal, named by JOURNAL_STREAM: each line carries its
    // priority and no time of ours (the journal has its own). The child writes to a file here, and the
    // variable names that file, or something else.
    void journalPriorities_data()
    {
        QTest::addColumn<QByteArray>("stream");
        QTest::addColumn<bool>("toJournal");
        QTest::newRow("stderr is the journal's stream") << QByteArray("stderr") << true;
        QTest::newRow("inherited, but stderr goes elsewhere") << QByteArray("another file") << false;
        QTest::newRow("no journal") << QByteArray() << false;
        QTest::newRow("not DEV:INODE") << QByteArray("journal") << false;
    }

    void journalPriorities()
    {
        QFETCH(QByteArray, stream);
        QFETCH(bool, toJournal);
        QTemporaryDir dir;
        const QString output = dir.filePath(QStringLiteral("stderr"));
        const QString other = dir.filePath(QStringLiteral("other"));
        // Both files are created empty before the child starts, so each exists for stat to give
        // its device and inode.
        for (const QString &path : {output, other}) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        // Builds the "device:inode" text JOURNAL_STREAM carries; the expected output shows journal
        // lines only when it matches the child's own stderr.
        const auto deviceAndInode = [](const QString &path) -> QByteArray {
            struct stat status = {};
            if (::stat(QFile::encodeName(path).constData(), &status) != 0)
                qFatal("cannot stat %s", qPrintable(path));
            return QByteArray::number(qulonglong(status.st_dev)) + ':' + QByteArray::number(qulonglong(status.st_ino));
        };

        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("kestrova.serial.debug=true"));
        environment.insert(QStringLiteral("KESTROVA_LOGGING_CHILD"), QStringLiteral("1"));
        // An inherited JOURNAL_STREAM is removed so only the row decides whether the child sees
        // one.
        environment.remove(QStringLiteral("JOURNAL_STREAM"));
        QByteArray journalStream = stream;
        // "stderr" gives the pair of the file the child's stderr goes to, "another file" a real
        // pair that does not match; other rows pass on as they are, an empty one leaving the
        // variable unset.
        if (stream == "stderr")
            journalStream = deviceAndInode(output);
        else if (stream == "another file")
            journalStream = deviceAndInode(other);
        if (!journalStream.isEmpty())
            environment.insert(QStringLiteral("JOURNAL_STREAM"), QString::fromLatin1(journalStream));
        child.setProcessEnvironment(environment);
        child.setStandardErrorFile(output);
        child.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(child.waitForFinished(30000));
        QCOMPARE(child.exitCode(), 0);
        QFile written(output);
        QVERIFY(written.open(QIODevice::ReadOnly));
        // Splitting on '\n' leaves an empty element after the final break, which is why both
        // expected lists end with an empty entry.
        const QByteArrayList lines = written.readAll().split('\n');

        // What each line holds after any time stamp, in the child's order; the two-line warning
        // gives two entries.
        const QByteArrayList messages{
            "kestrova.serial debug: a debug line",
            "kestrova.serial info: an info line",
            "kestrova.serial warning: a warning line",
            "kestrova.serial critical: a critical line",
            "kestrova.serial warning: a first line",
            "and a second one",
            "",
        };
        if (toJournal) {
            // The prefixes are syslog priorities: debug 7, info 6, warning 4, critical 3; the
            // second line of the multi-line warning carries <4> as well.
            QCOMPARE(lines,
                     (QByteArrayList{"<7>" + messages.at(0), "<6>" + messages.at(1), "<4>" + messages.at(2),
                                     "<3>" + messages.at(3), "<4>" + messages.at(4), "<4>" + messages.at(5), ""}));
        } else {
            // A leading stamp: year-month-day, "T", hours:minutes:seconds with milliseconds, then
            // a space, 24 characters in all.
            const QRegularExpression stamped(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3} "));
            QByteArrayList unstamped;
            for (const QByteArray &line : lines) {
                const QRegularExpressionMatch match = stamped.match(QString::fromUtf8(line));
                unstamped << (match.hasMatch() ? line.mid(match.capturedLength()) : line);
            }
            // Only the first line of a message is stamped, as Qt's own handler writes it.
            QCOMPARE(unstamped, messages);
            // The regex would also pass a line with no stamp, so the first line's length is
            // checked: message plus the 24-character stamp.
            QCOMPARE(lines.first().size(), messages.first().size() + 24);
        }
    }
};

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsSet("KESTROVA_LOGGING_CHILD")) {
        QCoreApplication app(argc, argv);
        Logging::install();
        qCDebug(lcSerial) << "a debug line";
        qCInfo(lcSerial) << "an info line";
        qCWarning(lcSerial) << "a warning line";
        qCCritical(lcSerial) << "a critical line";
        // noquote keeps the newline a real line break, so this one message gives two lines of
        // output.
        qCWarning(lcSerial).noquote() << "a first line\nand a second one";
        return 0;
    }
    QCoreApplication app(argc, argv);
    TestLogging test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_logging.moc"
