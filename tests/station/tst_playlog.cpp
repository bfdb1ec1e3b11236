/*
 * Checks PlayLog on real files in temporary folders. It covers records that survive a writer
 * killed mid-run, rotation that keeps file count, size and permissions within bounds, a torn last
 * line being skipped, the CSV rendering and JSON round trip, and an unwritable folder warned about
 * once. Records come from numbered(), whose code C<n> and time, one second apart, let a test state
 * exactly which records it expects back, as listed by codesFromTo.
 */
#include "station/PlayLog.h"
#include "tests/support/CoreSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

namespace {

// A fixed start, so the CSV rows have exact timestamps.
const QDateTime kStart(QDate(2026, 3, 1), QTime(9, 0), Qt::UTC);

// The record numbered `number`, a second after the one before it.
PlayRecord numbered(int number)
{
    PlayRecord record;
    // The extra 7 ms makes the CSV show milliseconds: record 1 is at 09:00:01.007.
    record.time = kStart.addMSecs(qint64(number) * 1000 + 7);
    record.source = QStringLiteral("udp");
    record.peer = QStringLiteral("127.0.0.1:5555");
    record.code = QStringLiteral("C%1").arg(number);
    // Two matches, which the CSV joins as "1 2".
    record.matched = {number, number + 1};
    record.shown = number;
    record.media = PlayRecord::Media::Picture;
    return record;
}

QStringList codesOf(const QList<PlayRecord> &records)
{
    QStringList codes;
    for (const PlayRecord &record : records)
        codes << record.code;
    return codes;
}

// Empty when first is greater than last.
QStringList codesFromTo(int first, int last)
{
    QStringList codes;
    for (int number = first; number <= last; ++number)
        codes << QStringLiteral("C%1").arg(number);
    return codes;
}

// Warnings of the play log, counted.
QStringList g_warnings;
// While installed, this handler replaces the default one: other messages go unprinted, and only
// play-log warnings are kept.
void countWarnings(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtWarningMsg && message.contains(QStringLiteral("plays cannot be recorded")))
        g_warnings << message;
}

} // namespace

// The records of plays in real files, as the station keeps them.
class TestPlayLog : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { TestSupport::isolateEnvironment(); }

    // Every record whose write returned is on disk when the writer is killed outright.
    void aKilledWriterLosesNothingItWrote()
    {
        QTemporaryDir dir;
        const QString folder = dir.filePath(QStringLiteral("plays"));
        QProcess writer;
        writer.start(TestSupport::binary(QStringLiteral("playlog_writer")), {folder});
        QVERIFY2(writer.waitForStarted(), qPrintable(writer.errorString()));
        QByteArray told;
        // Returns the number on the last whole line, or 0 before any whole line has arrived.
        const auto lastTold = [&told] {
            const QList<QByteArray> lines = told.split('\n');
            // The last line may be cut short; the one before it is whole.
            return lines.size() < 2 ? 0 : lines.at(lines.size() - 2).toInt();
        };
        // Reads until the writer has reported at least 2000 records, or has stopped on its own.
        while (lastTold() < 2000 && writer.state() == QProcess::Running) {
            writer.waitForReadyRead(1000);
            told += writer.readAllStandardOutput();
        }
        writer.kill(); // SIGKILL
        QVERIFY(writer.waitForFinished());
        // CrashExit shows that the kill ended the process, not an exit of its own.
        QCOMPARE(writer.exitStatus(), QProcess::CrashExit);
        // Picks up what was printed between the last read and the kill.
        told += writer.readAllStandardOutput();
        const int written = lastTold();
        QVERIFY2(written >= 2000, told.right(200).constData());

        const QList<PlayRecord> records = PlayLog(folder).records();
        // There may be more records than were reported, since a write can return just before the
        // kill, with its number not yet printed.
        QVERIFY2(records.size() >= written, qPrintable(QStringLiteral("%1 of %2").arg(records.size()).arg(written)));
        // In order, none missing: what was written after the last number told may be there too.
        QCOMPARE(codesOf(records), codesFromTo(1, int(records.size())));
    }

    // With 1024-byte files, 200 records cannot all fit in 3 files, and 50 cannot fit in one, so
    // the oldest records are dropped.
    void rotationKeepsItsBound_data()
    {
        QTest::addColumn<int>("fileBytes");
        QTest::addColumn<int>("files");
        QTest::addColumn<int>("count");
        QTest::addColumn<bool>("allKept");
        QTest::newRow("one file, not full") << 4096 << 4 << 10 << true;
        QTest::newRow("rotated, nothing dropped yet") << 1024 << 4 << 20 << true;
        QTest::newRow("the oldest files dropped") << 1024 << 3 << 200 << false;
        QTest::newRow("a single file") << 1024 << 1 << 50 << false;
    }

    void rotationKeepsItsBound()
    {
        QFETCH(int, fileBytes);
        QFETCH(int, files);
        QFETCH(int, count);
        QFETCH(bool, allKept);
        QTemporaryDir dir;
        // Two levels that do not exist yet, so the first append must create them.
        const QString folder = dir.filePath(QStringLiteral("state/plays"));
        {
            PlayLog log(folder, fileBytes, files);
            for (int number = 1; number <= count; ++number)
                QVERIFY(log.append(numbered(number)));
        }
        // Hidden is included, so dot files are counted against the bound too.
        const QFileInfoList found = QDir(folder).entryInfoList(QDir::Files | QDir::Hidden);
        QVERIFY(found.size() <= files);
        qint64 total = 0;
        for (const QFileInfo &file : found) {
            QVERIFY2(file.size() <= fileBytes, qPrintable(file.fileName()));
            struct stat status = {};
            QCOMPARE(::stat(QFile::encodeName(file.filePath()).constData(), &status), 0);
            QCOMPARE(status.st_mode & 0777, mode_t(0600));
            total += file.size();
        }
        QVERIFY(total <= qint64(fileBytes) * files);
        struct stat status = {};
        QCOMPARE(::stat(QFile::encodeName(folder).constData(), &status), 0);
        QCOMPARE(status.st_mode & 0777, mode_t(0700));

        const PlayLog log(folder, fileBytes, files);
        const QList<PlayRecord> records = log.records();
        QVERIFY(!records.isEmpty());
        // The kept records must be the newest ones, ending at count: for example, 150 kept of 200
        // gives first = 51.
        const int first = count - int(records.size()) + 1;
        QCOMPARE(codesOf(records), codesFromTo(first, count));
        if (allKept)
            QCOMPARE(first, 1);
        QCOMPARE(records.last(), numbered(count));
        // Later than a record of the oldest file kept: the rest of that file and every newer one.
        const int since = first + 1;
        QCOMPARE(codesOf(log.records(numbered(since).time)), codesFromTo(since + 1, count));
        QCOMPARE(codesOf(log.records(numbered(since).time, 3)), codesFromTo(std::max(since + 1, count - 2), count));
        // A default time with a limit above the count returns everything kept.
        QCOMPARE(codesOf(log.records({}, count + 10)), codesFromTo(first, count));
        QVERIFY(log.records(numbered(count).time).isEmpty());
    }

    // A power cut leaves the last line unfinished: it is skipped, and the next record has a line of its own.
    void aTornLastLineIsSkipped_data()
    {
        QTest::addColumn<QByteArray>("tail");
        QTest::addColumn<bool>("whole"); // the tail is a record all the same
        // Record 3's line, ending in its line break; chopped(1) leaves the closing brace last.
        const QByteArray line = numbered(3).toJsonLine();
        QTest::newRow("cut inside a record") << line.left(40) << false;
        QTest::newRow("cut after the closing brace") << line.chopped(1) << true;
        QTest::newRow("zeros where the record was") << QByteArray(24, '\0') << false;
    }

    void aTornLastLineIsSkipped()
    {
        QFETCH(QByteArray, tail);
        QFETCH(bool, whole);
        QTemporaryDir dir;
        const QString folder = dir.filePath(QStringLiteral("plays"));
        {
            PlayLog log(folder);
            QVERIFY(log.append(numbered(1)));
            QVERIFY(log.append(numbered(2)));
        }
        // Writes the tail onto file 0, straight after the two whole records.
        QFile file(PlayLog(folder).filePath(0));
        QVERIFY(file.open(QIODevice::Append));
        file.write(tail);
        file.close();
        QCOMPARE(codesOf(PlayLog(folder).records()), whole ? codesFromTo(1, 3) : codesFromTo(1, 2));

        PlayLog log(folder);
        QVERIFY(log.append(numbered(4)));
        // A torn tail is dropped without swallowing C4. A whole record that lacks its line break
        // is kept, and C4 still starts on a line of its own.
        const QStringList expected = whole ? codesFromTo(1, 4) : QStringList{"C1", "C2", "C4"};
        QCOMPARE(codesOf(log.records()), expected);
    }

    void csv_data()
    {
        QTest::addColumn<PlayRecord>("record");
        QTest::addColumn<QByteArray>("row");
        // Rows end in CRLF and empty fields stay empty. shown is rendered as "picture n" or "clip
        // n" according to media.
        QTest::newRow("a picture shown") << numbered(1)
                                         << QByteArray("2026-03-01T09:00:01.007Z,udp,127.0.0.1:5555,C1,1 2,picture 1,\r\n");
        PlayRecord none;
        none.time = kStart;
        none.source = QStringLiteral("serial");
        none.code = QStringLiteral("Z9");
        none.reason = QStringLiteral("none");
        QTest::newRow("no match") << none << QByteArray("2026-03-01T09:00:00.000Z,serial,,Z9,,,none\r\n");
        PlayRecord formula = none;
        formula.code = QStringLiteral("=1+1");
        formula.reason = QStringLiteral("picture of action 4 cannot be shown: \"x\", y");
        // A code starting with = gets a leading quote and is put in quotes; inside a quoted field,
        // quotes are doubled.
        QTest::newRow("a code a spreadsheet would run, a reason with quotes and a comma")
            << formula
            << QByteArray("2026-03-01T09:00:00.000Z,serial,,\"'=1+1\",,,\"picture of action 4 cannot be shown: \"\"x\"\", "
                          "y\"\r\n");
        PlayRecord clip = numbered(2);
        clip.media = PlayRecord::Media::Clip;
        clip.matched = {2};
        clip.peer = QStringLiteral("[::1]:40000");
        clip.source = QStringLiteral("tcp");
        QTest::newRow("a clip") << clip << QByteArray("2026-03-01T09:00:02.007Z,tcp,[::1]:40000,C2,2,clip 2,\r\n");
    }

    // The rendering for spreadsheets, and each record read back from its line as it was.
    void csv()
    {
        QFETCH(PlayRecord, record);
        QFETCH(QByteArray, row);
        QCOMPARE(PlayLog::csv({record}), "time,source,peer,code,matched,shown,reason\r\n" + row);
        // Reading a record back from its JSON line must give an equal record.
        QCOMPARE(PlayRecord::fromJson(record.toJsonLine()), std::optional(record));
    }

    // A folder that cannot be made is said once, not at every record, and the log goes on once it can.
    void anUnwritableFolderIsSaidOnce()
    {
        QTemporaryDir dir;
        const QString blocker = dir.filePath(QStringLiteral("state"));
        // A plain file where the log's parent folder would have to be, so the folder cannot be
        // created.
        QVERIFY(TestSupport::writeFile(blocker, "a file where the folder should be"));
        PlayLog log(blocker + QStringLiteral("/plays"));
        g_warnings.clear();
        const QtMessageHandler previous = qInstallMessageHandler(countWarnings);
        const bool first = log.append(numbered(1));
        const bool second = log.append(numbered(2));
        // Restored before the checks, so that their failures are reported normally.
        qInstallMessageHandler(previous);
        QVERIFY(!first);
        QVERIFY(!second);
        // Two failed appends give a single warning, and it names the blocking path.
        QCOMPARE(g_warnings.size(), 1);
        QVERIFY2(g_warnings.first().contains(blocker), qPrintable(g_warnings.first()));

        QVERIFY(QFile::remove(blocker));
        // Once the blocker is gone, the same log object writes again, logs this info message, and
        // holds only C3.
        QTest::ignoreMessage(QtInfoMsg, QRegularExpression("plays are recorded again"));
        QVERIFY(log.append(numbered(3)));
        QCOMPARE(codesOf(log.records()), QStringList{"C3"});
    }
};

// QCoreApplication only, which is enough to start the writer process and read its output.
QTEST_GUILESS_MAIN(TestPlayLog)
#include "tst_playlog.moc"
