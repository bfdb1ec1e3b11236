/*
 * Runs the kestrova-catalogue command-line program as a separate process and checks its exit code,
 * standard output, standard error and the files it leaves behind. Each test makes a temporary
 * folder and starts a fresh catalogue with `init`. It fills the catalogue through `add`, `demo` or
 * `import`, then reads it back through `list --csv` (rowsOf) or an export folder (filesOf).
 * tableOf parses any CSV through CsvTable. cutJpeg, makeFifo and makeSparse build inputs the
 * program must refuse without hanging or reading them whole. Errors are expected as one line
 * prefixed with the program's name and exit code 1, and a refusal is shown to change nothing by
 * comparing rowsOf before and after.
 */
#include "core/CsvTable.h"
#include "tests/support/PictureBomb.h"
#include "tests/support/CoreSupport.h"
#include "tests/support/PictureSupport.h"
#include "tests/support/VideoSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// The eight columns export writes and import expects, comma-separated and in this order.
const QString kHeader = QStringLiteral("ID,NAME,CODE,IDX,ISTIMER,TIMERTIME,SUBIDX,PICTURE");
// The plain `list` header: tab-separated, with a trailing newline, CODE before NAME, and BYTES
// (picture size) where the CSV has PICTURE.
const QString kListHeader = QStringLiteral("ID\tCODE\tNAME\tIDX\tISTIMER\tTIMERTIME\tSUBIDX\tBYTES\n");

// A table's records, each a list of fields.
QList<QStringList> tableOf(const QByteArray &bytes)
{
    // Only the fields are kept; the header stays as record 0 for callers to drop or check.
    QList<QStringList> records;
    for (const CsvTable::Record &record : CsvTable::parse(bytes).records)
        records.append(record.fields);
    return records;
}

// A JPEG cut off in the middle of its picture data: the decoder fills the rest with grey and says
// so only in a warning.
QByteArray cutJpeg()
{
    // A 320x240 patterned picture at quality 90 gives enough picture data to cut into.
    const QByteArray whole = TestSupport::encodePicture(TestSupport::patternedImage(QSize(320, 240)), "JPEG", 90);
    // Integer arithmetic keeps two thirds: 30000 bytes become the first 20000.
    return whole.left(whole.size() * 2 / 3);
}

// Things in a folder that a careless reader would follow or hang on.
bool makeFifo(const QString &path)
{
    // Returns true only when mkfifo succeeds; the FIFO has no writer, so a reader that opens it
    // blocks.
    return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
}

// A file that says it has 2 GiB and takes no room on the disk.
bool makeSparse(const QString &path)
{
    QFile file(path);
    // 2 << 30 is 2147483648 bytes, which is the "2048 MiB" the size messages quote. Both open and
    // resize must succeed.
    return file.open(QIODevice::WriteOnly) && file.resize(qint64(2) << 30);
}

} // namespace

class TestCatalogueTool : public QObject
{
    Q_OBJECT

    static TestSupport::Run tool(const QStringList &arguments)
    {
        // Runs the tool by name with the helper's default timeout; addChecksTheRowAsImportDoes
        // passes its own 30000 ms.
        return TestSupport::runTool(QStringLiteral("kestrova-catalogue"), arguments);
    }

    // A new, empty catalogue in `dir`.
    static QString newCatalogue(const QTemporaryDir &dir, const QString &name)
    {
        const QString path = dir.filePath(name);
        const TestSupport::Run run = tool({QStringLiteral("init"), path});
        // An empty path signals a failed init; every caller checks it with QVERIFY before going
        // on.
        return run.exitCode == 0 ? path : QString();
    }

    // The catalogue's rows as `list --csv` prints them, in ID order.
    static QList<QStringList> rowsOf(const QString &catalogue)
    {
        const TestSupport::Run run = tool({QStringLiteral("list"), catalogue, QStringLiteral("--csv")});
        // A failed list returns a single row holding the error, so any comparison fails and prints
        // it instead of passing on an empty list.
        if (run.exitCode != 0)
            return {{QStringLiteral("list failed: ") + run.err}};
        // mid(1) drops the header row. The sort is by numeric ID, so 10 comes after 9 and not
        // after 1.
        QList<QStringList> rows = tableOf(run.out.toUtf8()).mid(1);
        std::sort(rows.begin(), rows.end(),
                  [](const QStringList &a, const QStringList &b) { return a.value(0).toInt() < b.value(0).toInt(); });
        return rows;
    }

    // Every file of an export folder, by name.
    static QMap<QString, QByteArray> filesOf(const QString &folder)
    {
        QMap<QString, QByteArray> files;
        // QDir::Files lists regular files only, and QMap keeps names in sorted order for
        // whole-folder comparisons.
        for (const QString &name : QDir(folder).entryList(QDir::Files))
            files.insert(name, TestSupport::readFile(QDir(folder).filePath(name)));
        return files;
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
        // A new catalogue lists only its header.
        QCOMPARE(run.out, kListHeader);

        QVERIFY(QFile::exists(path));
        const qint64 size = QFileInfo(path).size();
        // A second init must fail, and the unchanged size shows the existing file was not
        // rewritten.
        run = tool({QStringLiteral("init"), path});
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains(QStringLiteral("exists already")), qPrintable(run.err));
        QCOMPARE(QFileInfo(path).size(), size);
    }

    // upgrade says each column it adds to a catalogue init made, which list then shows; a second run
    // says there was nothing to add.
    void upgradeSaysWhatItAdded()
    {
        QTemporaryDir dir;
        const QString path = newCatalogue(dir, QStringLiteral("K.gdb"));
        QVERIFY(!path.isEmpty());
        TestSupport::Run run = tool({QStringLiteral("upgrade"), path});
        QCOMPARE(run.exitCode, 0);
        // On a fresh catalogue upgrade reports two columns, one line each, prefixed with the path.
        QCOMPARE(run.out, path + QStringLiteral(": actions can now have their own transition (column TRANSITION added)\n")
                              + path + QStringLiteral(": clips can now end their own way (column VIDEOEND added)\n"));
        run = tool({QStringLiteral("upgrade"), path});
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.out, path + QStringLiteral(": up to date already; nothing changed\n"));
        run = tool({QStringLiteral("list"), path, QStringLiteral("--csv")});
        QCOMPARE(run.exitCode, 0);
        // After upgrade, TRANSITION and VIDEOEND follow PICTURE in the `list --csv` header.
        QCOMPARE(tableOf(run.out.toUtf8()).value(0).join(u','),
                 QStringLiteral("ID,NAME,CODE,IDX,ISTIMER,TIMERTIME,SUBIDX,PICTURE,TRANSITION,VIDEOEND"));
    }

    void demoAddsASingleCodeAndATimedSequence()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("K.gdb"));
        QCOMPARE(tool({QStringLiteral("init"), path}).exitCode, 0);
        QCOMPARE(tool({QStringLiteral("demo"), path}).exitCode, 0);
        const TestSupport::Run run = tool({QStringLiteral("list"), path});
        QCOMPARE(run.exitCode, 0);
        QVERIFY(run.out.startsWith(kListHeader));
        // Text after the header splits into one line per action; demo adds exactly four.
        const QStringList lines = run.out.mid(kListHeader.size()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 4);
        QStringList timed;
        for (const QString &line : lines) {
            const QStringList fields = line.split(QLatin1Char('\t'));
            // Field 7 is BYTES, so every demo action carries a picture of at least one byte.
            QVERIFY(fields.value(7).toLongLong() > 0); // every demo action has a picture
            // Field 4 is ISTIMER; timed rows are gathered as CODE@TIMERTIME, and two rows of code
            // S1 at 2 are expected.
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
        // "No such file" is the system's error text for the missing path.
        QTest::newRow("missing database") << QStringList{"list", "/nonexistent/K.gdb"} << "No such file";
        QTest::newRow("folder missing for init") << QStringList{"init", "/nonexistent/K.gdb"} << "does not exist";
        // --force belongs to export, so list must refuse it, naming the option.
        QTest::newRow("option of another command") << QStringList{"list", "x.gdb", "--force"} << "takes no option --force";
        // import needs a folder and a catalogue; one argument alone is refused.
        QTest::newRow("import without database") << QStringList{"import", "/tmp"} << "wrong arguments for import";
        QTest::newRow("import from no folder") << QStringList{"import", "/nonexistent/in", "/nonexistent/K.gdb"}
                                               << "No such file";
    }

    void errorsAreOneLineWithAFailingExit()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, says);
        // Every error must exit 1, carry the "kestrova-catalogue: " prefix and leave standard
        // output empty, so scripts can tell success from failure.
        const TestSupport::Run run = tool(arguments);
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains(QStringLiteral("kestrova-catalogue: ")) && run.err.contains(says),
                 qPrintable(run.err));
        QCOMPARE(run.out, QString());
    }

    void helpAndVersionOnStdout_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("pattern");
        // (.|\n)* lets the match cross lines, and the pattern also asks for "export" to appear
        // before "import" in the usage text.
        QTest::newRow("--help") << QStringList{"--help"} << R"(^usage: kestrova-catalogue (.|\n)*export(.|\n)*import)";
        QTest::newRow("a command's --help") << QStringList{"import", "--help"} << "^usage: kestrova-catalogue ";
        // The version line must be exactly three dotted numbers and a newline, with nothing after.
        QTest::newRow("--version") << QStringList{"--version"} << R"(^kestrova-catalogue \d+\.\d+\.\d+\n$)";
    }

    void helpAndVersionOnStdout()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, pattern);
        const TestSupport::Run run = tool(arguments);
        QCOMPARE(run.exitCode, 0);
        QVERIFY2(QRegularExpression(pattern).match(run.out).hasMatch(), qPrintable(run.out));
    }

    // Export, then import into an empty catalogue: the same rows, the same picture bytes. With
    // --keep-ids even a second export is the same byte for byte; without, only the IDs differ.
    void exportThenImportGivesTheSameCatalogue()
    {
        QTemporaryDir dir;
        const QString source = newCatalogue(dir, QStringLiteral("source.gdb"));
        QVERIFY(!source.isEmpty());
        struct Added
        {
            QString code, name, file;
            QByteArray bytes;
            QString seconds;
        };
        // The name holds a comma and quotes to test CSV quoting, and "a/../b" tests how codes
        // become file names. The .dat files hold PNG and BMP bytes, so the extension must come
        // from the content. S1 is timed at 7 s, and E has no picture.
        const QList<Added> added = {
            {"A1", QStringLiteral("Зал, \"первый\""), "a.jpg",
             TestSupport::encodePicture(TestSupport::patternedImage(QSize(320, 200)), "JPEG", 85), {}},
            {"a/../b", "png", "b.dat", TestSupport::solidPicture(Qt::red), {}},
            {"S1", "timed", "c.dat", TestSupport::solidPicture(Qt::blue, QSize(8, 8), "BMP"), "7"},
            {"E", "no picture", "", QByteArray(), {}}, // "" for PICTURE: an action without one
        };
        for (const Added &row : added) {
            if (!row.file.isEmpty())
                QVERIFY(TestSupport::writeFile(dir.filePath(row.file), row.bytes));
            // An empty string as the picture argument adds an action without one.
            QStringList arguments{"add", source, row.code, row.name, row.file.isEmpty() ? "" : dir.filePath(row.file)};
            if (!row.seconds.isEmpty())
                arguments << row.seconds;
            const TestSupport::Run run = tool(arguments);
            QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        }

        const QString exported = dir.filePath(QStringLiteral("export"));
        TestSupport::Run run = tool({"export", source, exported});
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        // Standard error is a pipe here, not a terminal, so no '\r' progress redraws may appear.
        QVERIFY2(!run.err.contains(QLatin1Char('\r')), qPrintable(run.err)); // no progress bar off a terminal
        const QMap<QString, QByteArray> files = filesOf(exported);
        // Named by ID and code, with the extension of the bytes' real format; the code's '/' and
        // ".." made harmless, so nothing lands outside the folder.
        QCOMPARE(files.keys(), (QStringList{"0001-A1.jpg", "0002-a____b.png", "0003-S1.bmp", "actions.csv"}));
        QCOMPARE(files.value("0001-A1.jpg"), added[0].bytes);
        QCOMPARE(files.value("0002-a____b.png"), added[1].bytes);
        QCOMPARE(files.value("0003-S1.bmp"), added[2].bytes);
        const QList<QStringList> table = tableOf(files.value("actions.csv"));
        QCOMPARE(table.value(0).join(QLatin1Char(',')), kHeader);
        // The tool assigns IDX and SUBIDX: A1 is IDX 1 SUBIDX 1, and E follows timed S1 at IDX 3
        // with SUBIDX 2.
        QCOMPARE(table.value(1), (QStringList{"1", QStringLiteral("Зал, \"первый\""), "A1", "1", "0", "0", "1",
                                              "0001-A1.jpg"}));
        QCOMPARE(table.value(3), (QStringList{"3", "timed", "S1", "3", "1", "7", "1", "0003-S1.bmp"}));
        QCOMPARE(table.value(4), (QStringList{"4", "no picture", "E", "3", "0", "0", "2", ""}));

        // --keep-ids: every row as it was; exported again, every file the same bytes.
        const QString kept = newCatalogue(dir, QStringLiteral("kept.gdb"));
        run = tool({"import", exported, kept, "--keep-ids"});
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        // With --keep-ids the rows must match the source exactly.
        QCOMPARE(rowsOf(kept), rowsOf(source));
        QCOMPARE(tool({"export", kept, dir.filePath("again")}).exitCode, 0);
        // The re-export must match byte for byte, actions.csv included.
        QCOMPARE(filesOf(dir.filePath("again")), files);

        // New IDs, after a row the catalogue has already: the rest of every row as it was.
        const QString renumbered = newCatalogue(dir, QStringLiteral("renumbered.gdb"));
        // Z9 takes ID 1, so the imported rows must get IDs 2 to 5.
        QCOMPARE(tool({"add", renumbered, "Z9", "first", dir.filePath("a.jpg")}).exitCode, 0);
        run = tool({"import", exported, renumbered});
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        QList<QStringList> expected = rowsOf(source);
        for (qsizetype i = 0; i < expected.size(); ++i) {
            // Expected rows are the source rows with ID i + 2. The picture name's first four
            // characters, the zero-padded ID, are replaced too: at i = 0 "0001-A1.jpg" becomes
            // "0002-A1.jpg". E's empty picture stays empty.
            expected[i][0] = QString::number(i + 2);
            if (!expected[i][7].isEmpty()) // the picture's name as export gives it: ID first
                expected[i][7].replace(0, 4, QStringLiteral("%1").arg(i + 2, 4, 10, QLatin1Char('0')));
        }
        // mid(1) skips the Z9 row the catalogue had before the import.
        QCOMPARE(rowsOf(renumbered).mid(1), expected);
        QCOMPARE(tool({"export", renumbered, dir.filePath("renumbered")}).exitCode, 0);
        const QMap<QString, QByteArray> renumberedFiles = filesOf(dir.filePath("renumbered"));
        // The same picture bytes must come out under the new names.
        QCOMPARE(renumberedFiles.value("0002-A1.jpg"), added[0].bytes);
        QCOMPARE(renumberedFiles.value("0003-a____b.png"), added[1].bytes);
        QCOMPARE(renumberedFiles.value("0004-S1.bmp"), added[2].bytes);
    }

    // Every line is checked before anything is added: a table with one bad line adds nothing, and
    // every bad line is named FILE:LINE on standard error.
    void badImportChangesNothingAndNamesTheLine_data()
    {
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QStringList>("options");
        // Each expected text follows "actions.csv:" on its stderr line, in order.
        QTest::addColumn<QStringList>("expected"); // "LINE: words" each
        const QString good = "7,good,G7,1,0,0,1,p.png";
        QTest::newRow("missing column") << QStringList{"ID,NAME,CODE,IDX,ISTIMER,TIMERTIME,SUBIDX", "7,n,G7,1,0,0,1"}
                                        << QStringList{} << QStringList{"1: the column PICTURE is missing"};
        QTest::newRow("bad number") << QStringList{kHeader, good, "8,n,C8,x8,0,0,1,p.png"} << QStringList{}
                                    << QStringList{"3: IDX \"x8\" is not a whole number"};
        // 40000 is above the largest SMALLINT, 32767.
        QTest::newRow("number too large for SMALLINT") << QStringList{kHeader, "8,n,C8,1,1,40000,1,p.png"}
                                                       << QStringList{} << QStringList{"2: TIMERTIME 40000 is outside"};
        // Characters are counted, not bytes: "Двадцать" (8) + blank + "один" (4) + blank +
        // "символ" (6) + "!" gives 21.
        QTest::newRow("name over 20 characters")
            << QStringList{kHeader, good, "8,Двадцать один символ!,C8,1,0,0,1,p.png"} << QStringList{}
            << QStringList{"3: NAME has 21 characters; at most 20 fit"};
        QTest::newRow("code not WIN1251") << QStringList{kHeader, QStringLiteral("8,n,Straße,1,0,0,1,p.png")}
                                          << QStringList{} << QStringList{"2: CODE holds \"ß\" (U+00DF)"};
        QTest::newRow("picture missing") << QStringList{kHeader, good, "8,n,C8,1,0,0,1,gone.png"} << QStringList{}
                                         << QStringList{"3: PICTURE \"gone.png\": no such file"};
        QTest::newRow("not a picture") << QStringList{kHeader, "8,n,C8,1,0,0,1,notes.png", good} << QStringList{}
                                       << QStringList{"2: PICTURE \"notes.png\" is not a picture"};
        // Both a path with ".." and an absolute path are refused, each on its own line.
        QTest::newRow("picture outside the folder")
            << QStringList{kHeader, "8,n,C8,1,0,0,1,../outside.png", "9,n,C9,1,0,0,1,/etc/hostname", good}
            << QStringList{}
            << QStringList{"2: PICTURE \"../outside.png\" is not a file name in the folder",
                           "3: PICTURE \"/etc/hostname\" is not a file name in the folder"};
        // A link is never followed: what it leads to may be swapped after the check.
        QTest::newRow("link out of the folder") << QStringList{kHeader, "8,n,C8,1,0,0,1,link.png"} << QStringList{}
                                                << QStringList{"2: PICTURE \"link.png\" is a link"};
        // Even a link to a picture in the same folder is refused.
        QTest::newRow("link to a picture of the folder") << QStringList{kHeader, "8,n,C8,1,0,0,1,alias.png"}
                                                         << QStringList{} << QStringList{"2: PICTURE \"alias.png\" is a link"};
        // A path through a linked folder is refused and names the link, although the file behind
        // it is real.
        QTest::newRow("picture behind a linked folder")
            << QStringList{kHeader, "8,n,C8,1,0,0,1,linked/p.png"} << QStringList{}
            << QStringList{"2: PICTURE \"linked/p.png\" is reached through the link linked"};
        // Each would hang the import, fill the memory or read 2 GiB only to refuse it.
        QTest::newRow("FIFO") << QStringList{kHeader, good, "8,n,C8,1,0,0,1,fifo.png"} << QStringList{}
                              << QStringList{"3: PICTURE \"fifo.png\" is a FIFO, not a regular file"};
        QTest::newRow("2 GiB sparse file") << QStringList{kHeader, "8,n,C8,1,0,0,1,huge.png"} << QStringList{}
                                           << QStringList{"2: PICTURE \"huge.png\" has 2048 MiB; at most 256 MiB"};
        QTest::newRow("JPEG cut off") << QStringList{kHeader, "8,n,C8,1,0,0,1,cut.jpg"} << QStringList{}
                                      << QStringList{"2: PICTURE \"cut.jpg\" is damaged"};
        QTest::newRow("code that cannot arrive") << QStringList{kHeader, "8,n,<A>,1,0,0,1,p.png"} << QStringList{}
                                                 << QStringList{"2: CODE \"<A>\" can never arrive"};
        // The row has an empty picture, so the NUL character is its only fault.
        QTest::newRow("NUL in NAME") << QStringList{kHeader, QStringLiteral("8,a") + QChar(0) + "b,C8,1,0,0,1,"}
                                     << QStringList{} << QStringList{"2: NAME holds a NUL character"};
        QTest::newRow("empty CODE") << QStringList{kHeader, "8,n,,1,0,0,1,p.png"} << QStringList{}
                                    << QStringList{"2: CODE is empty"};
        // The later line is reported, naming the line where ID 7 first appeared.
        QTest::newRow("duplicate ID") << QStringList{kHeader, good, "8,n,C8,1,0,0,1,", good} << QStringList{}
                                      << QStringList{"4: ID 7 is on line 2 too"};
        // The fixture's "A1" row already holds ID 1, so keeping IDs collides with it.
        QTest::newRow("ID in the catalogue, keeping IDs")
            << QStringList{kHeader, good, "1,n,C1,1,0,0,1,"} << QStringList{"--keep-ids"}
            << QStringList{"3: ID 1 is in the catalogue already"};
        QTest::newRow("wrong number of fields") << QStringList{kHeader, "8,n,C8,1,0,0,1"} << QStringList{}
                                                << QStringList{"2: 7 fields where the header has 8"};
        QTest::newRow("malformed table") << QStringList{kHeader, good, "8,\"n,C8,1,0,0,1,"} << QStringList{}
                                         << QStringList{"3: the quoted field opened on this line is never closed"};
        // Checking goes on after the first bad line, so both are reported.
        QTest::newRow("every bad line named")
            << QStringList{kHeader, "8,n,C8,1,0,0,1,gone.png", good, "9,n,C9,one,0,0,1,"} << QStringList{}
            << QStringList{"2: PICTURE \"gone.png\": no such file", "4: IDX \"one\" is not a whole number"};
    }

    void badImportChangesNothingAndNamesTheLine()
    {
        QFETCH(QStringList, lines);
        QFETCH(QStringList, options);
        QFETCH(QStringList, expected);
        QTemporaryDir dir;
        const QString catalogue = newCatalogue(dir, QStringLiteral("K.gdb"));
        QVERIFY(!catalogue.isEmpty());
        // outside.png lies outside the import folder "in"; it backs both the "../outside.png" row
        // and link.png.
        QVERIFY(TestSupport::writeFile(dir.filePath("outside.png"), TestSupport::solidPicture(Qt::green)));
        QCOMPARE(tool({"add", catalogue, "A1", "kept", dir.filePath("outside.png")}).exitCode, 0);
        // The catalogue holds one row before the import; the same rows must remain after the
        // refusal.
        const QList<QStringList> before = rowsOf(catalogue);

        const QString folder = dir.filePath(QStringLiteral("in"));
        QVERIFY(TestSupport::writeFile(folder + "/p.png", TestSupport::solidPicture(Qt::red)));
        QVERIFY(TestSupport::writeFile(folder + "/notes.png", "not a picture at all\n"));
        // An absolute link leading out of the folder.
        QVERIFY(QFile::link(dir.filePath("outside.png"), folder + "/link.png"));
        // A relative link to p.png in the same folder.
        QVERIFY(QFile::link("p.png", folder + "/alias.png"));
        // The linked folder holds a real picture, so only the link itself can cause the refusal.
        QVERIFY(TestSupport::writeFile(dir.filePath("elsewhere/p.png"), TestSupport::solidPicture(Qt::red)));
        QVERIFY(QFile::link(dir.filePath("elsewhere"), folder + "/linked"));
        QVERIFY(makeFifo(folder + "/fifo.png"));
        QVERIFY(makeSparse(folder + "/huge.png"));
        QVERIFY(TestSupport::writeFile(folder + "/cut.jpg", cutJpeg()));
        // Lines end in CRLF, with a final CRLF after the last line.
        QVERIFY(TestSupport::writeFile(folder + "/actions.csv", lines.join("\r\n").toUtf8() + "\r\n"));

        const TestSupport::Run run = tool(QStringList{"import", folder, catalogue} + options);
        QCOMPARE(run.exitCode, 1);
        const QString table = folder + "/actions.csv:";
        // Only stderr lines holding the table path and a colon are counted, so the summary line is
        // left out.
        const QStringList named = run.err.split(QLatin1Char('\n')).filter(table);
        QCOMPARE(named.size(), expected.size());
        for (qsizetype i = 0; i < expected.size(); ++i)
            QVERIFY2(named[i].startsWith(table + expected[i]), qPrintable(run.err));
        QVERIFY2(run.errorLine("kestrova-catalogue: ").contains("nothing was imported"), qPrintable(run.err));
        // Nothing was added, even for the good lines.
        QCOMPARE(rowsOf(catalogue), before);
    }

    // A folder of pictures alone: one action a picture, in byte order of the file names.
    void importsAPlainFolderOfPictures()
    {
        QTemporaryDir dir;
        const QString catalogue = newCatalogue(dir, QStringLiteral("K.gdb"));
        QVERIFY(!catalogue.isEmpty());
        const QString folder = dir.filePath(QStringLiteral("pictures"));
        const QByteArray red = TestSupport::solidPicture(Qt::red);
        const QByteArray jpeg = TestSupport::solidPicture(Qt::blue, QSize(16, 16), "JPEG");
        QVERIFY(TestSupport::writeFile(folder + "/b.png", red));
        // Byte order puts 'A' (0x41) and 'Z' (0x5A) before 'b' (0x62), and the UTF-8 bytes of
        // "Зал" last.
        QVERIFY(TestSupport::writeFile(folder + "/Z.png", red)); // capitals first: before b.png
        QVERIFY(TestSupport::writeFile(folder + QStringLiteral("/Зал 2 <север>.jpg"), jpeg));
        QVERIFY(TestSupport::writeFile(folder + "/A hall with a very long name.JPG", jpeg));
        // A non-picture is not taken, yet it does not make this import fail.
        QVERIFY(TestSupport::writeFile(folder + "/readme.txt", "not a picture, not imported"));

        const TestSupport::Run run = tool({"import", folder, catalogue});
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        // NAME is the file name without its extension, cut to 20 characters. CODE drops the blanks
        // before cutting: "A hall with a very long name" becomes "Ahallwithaverylongna". From "Зал
        // 2 <север>" only "2" remains. The picture name's extension is lower case, although the
        // file ends in ".JPG".
        QCOMPARE(rowsOf(catalogue),
                 (QList<QStringList>{
                     {"1", "A hall with a very l", "Ahallwithaverylongna", "1", "0", "0", "1",
                      "0001-Ahallwithaverylongna.jpg"},
                     {"2", "Z", "Z", "2", "0", "0", "1", "0002-Z.png"},
                     {"3", "b", "b", "3", "0", "0", "1", "0003-b.png"},
                     {"4", QStringLiteral("Зал 2 <север>"), "2", "4", "0", "0", "1", "0004-2.jpg"},
                 }));

        // A name that gives no code is refused, naming the file, and nothing is added.
        QVERIFY(TestSupport::writeFile(folder + QStringLiteral("/Север.png"), red));
        // "Север" leaves no character for a code, and the refusal must name that file.
        QVERIFY(QDir(folder).remove("b.png"));
        const TestSupport::Run refused = tool({"import", folder, catalogue});
        QCOMPARE(refused.exitCode, 1);
        QVERIFY2(refused.err.contains(folder + QStringLiteral("/Север.png: no command code can be made")),
                 qPrintable(refused.err));
        // The refusal leaves the four earlier rows unchanged.
        QCOMPARE(rowsOf(catalogue).size(), 4);
    }

    // A clip is an action's BODY like a picture: added and imported when it plays, refused with its
    // name when it does not, exported under its own container's extension, byte for byte.
    void clipsGoInAndComeOut()
    {
        // Clips are made with ffmpeg; without it the test is skipped, not failed.
        if (!VideoSupport::canMakeClips())
            QSKIP("ffmpeg is not installed: no clips to add");
        QTemporaryDir dir;
        const QString catalogue = newCatalogue(dir, QStringLiteral("K.gdb"));
        QVERIFY(!catalogue.isEmpty());
        // One two-colour recipe is encoded twice: first with the recipe's defaults, then as VP9 in
        // a webm container.
        VideoSupport::Recipe recipe;
        recipe.colours = {QColor(Qt::red), QColor(Qt::green)};
        const QByteArray mp4 = VideoSupport::bytes(recipe);
        recipe.codec = QStringLiteral("libvpx-vp9");
        recipe.container = QStringLiteral("webm");
        const QByteArray webm = VideoSupport::bytes(recipe);
        QVERIFY(!mp4.isEmpty() && !webm.isEmpty());
        QVERIFY(TestSupport::writeFile(dir.filePath("clip.mp4"), mp4));
        // Keeps the first third of the bytes: 9000 become 3000.
        QVERIFY(TestSupport::writeFile(dir.filePath("cut.mp4"), mp4.first(mp4.size() / 3)));

        TestSupport::Run run = tool({"add", catalogue, "A1", "clip", dir.filePath("clip.mp4")});
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        run = tool({"add", catalogue, "A2", "cut", dir.filePath("cut.mp4")});
        QCOMPARE(run.exitCode, 1);
        // The refusal names the file and begins its reason with "(MP4: ".
        QVERIFY2(run.errorLine("kestrova-catalogue: ").contains(dir.filePath("cut.mp4") + " is a clip that cannot be played (MP4: "),
                 qPrintable(run.err));

        const QString folder = dir.filePath(QStringLiteral("clips"));
        QVERIFY(TestSupport::writeFile(folder + "/Hall.webm", webm));
        QVERIFY(TestSupport::writeFile(folder + "/Broken.mp4", mp4.first(mp4.size() / 3)));
        run = tool({"import", folder, catalogue});
        // One broken clip refuses the whole folder.
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains(folder + "/Broken.mp4: is a clip that cannot be played (MP4: "), qPrintable(run.err));
        QVERIFY(QFile::remove(folder + "/Broken.mp4"));
        run = tool({"import", folder, catalogue});
        // With Broken.mp4 removed, Hall.webm is imported as ID 2.
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));

        const QString out = dir.filePath(QStringLiteral("out"));
        run = tool({"export", catalogue, out});
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        const QMap<QString, QByteArray> files = filesOf(out);
        // Each clip is exported under its own container's extension, byte for byte.
        QCOMPARE(files.value(QStringLiteral("0001-A1.mp4")), mp4);
        QCOMPARE(files.value(QStringLiteral("0002-Hall.webm")), webm);
    }

    void badExportNamesTheFolderAndKeepsItsTable_data()
    {
        QTest::addColumn<QString>("setUp");
        QTest::addColumn<QString>("says");
        QTest::newRow("earlier export, no --force") << "table" << "actions.csv exists already";
        QTest::newRow("folder not writable") << "read-only" << "cannot write into the folder";
        QTest::newRow("a file, not a folder") << "file" << "is not a folder";
    }

    void badExportNamesTheFolderAndKeepsItsTable()
    {
        QFETCH(QString, setUp);
        QFETCH(QString, says);
        // root writes into a read-only folder anyway, so that row is skipped for root.
        if (setUp == "read-only" && ::geteuid() == 0)
            QSKIP("root writes into a read-only folder all the same");
        QTemporaryDir dir;
        const QString catalogue = newCatalogue(dir, QStringLiteral("K.gdb"));
        QVERIFY(!catalogue.isEmpty());
        QVERIFY(TestSupport::writeFile(dir.filePath("p.png"), TestSupport::solidPicture(Qt::red)));
        QCOMPARE(tool({"add", catalogue, "A1", "n", dir.filePath("p.png")}).exitCode, 0);
        QString folder = dir.filePath("out");
        // An earlier table that holds only the header.
        const QByteArray earlier = "ID,NAME,CODE,IDX,ISTIMER,TIMERTIME,SUBIDX,PICTURE\r\n";
        if (setUp == "table") {
            QVERIFY(TestSupport::writeFile(folder + "/actions.csv", earlier));
        } else if (setUp == "read-only") {
            QVERIFY(QDir().mkpath(folder));
            // The owner may read and enter the folder but not write into it.
            QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner));
        } else {
            // p.png is a regular file, so the export target is not a folder.
            folder = dir.filePath("p.png");
        }

        TestSupport::Run run = tool({"export", catalogue, folder});
        QCOMPARE(run.exitCode, 1);
        const QString line = run.errorLine("kestrova-catalogue: ");
        QVERIFY2(line.contains(folder) && line.contains(says), qPrintable(run.err));
        if (setUp == "table") {
            // The refused export added no file and left the earlier table's bytes unchanged.
            QCOMPARE(QDir(folder).entryList(QDir::Files), QStringList{"actions.csv"});
            QCOMPARE(TestSupport::readFile(folder + "/actions.csv"), earlier);
            // --force replaces the table: the header plus the one row gives 2 records.
            run = tool({"export", catalogue, folder, "--force"});
            QVERIFY2(run.exitCode == 0, qPrintable(run.err));
            QCOMPARE(tableOf(TestSupport::readFile(folder + "/actions.csv")).size(), 2);
        }
    }

    // add checks a row as import and the editor do: what they refuse, it refuses, adding nothing.
    void addChecksTheRowAsImportDoes_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("picture"); // a file of the fixture's folder, or an absolute path
        QTest::addColumn<QString>("seconds");
        QTest::addColumn<QString>("says"); // empty: added
        // A link named directly on the command line is followed, unlike links inside an import
        // folder.
        QTest::newRow("a picture through a link the operator named") << "A1" << "n" << "link.png" << "" << "";
        QTest::newRow("a shell script") << "A1" << "n" << "script.sh" << "" << "script.sh is not a picture";
        QTest::newRow("a format this build cannot read")
            << "A1" << "n" << "photo.heic" << "" << "this build reads no HEIC pictures";
        // PictureBomb::png declares 60000 x 60000 pixels, and the tool refuses it on that count.
        QTest::newRow("60000 x 60000 PNG") << "A1" << "n" << "bomb.png" << "" << "declares 60000 x 60000 pixels";
        QTest::newRow("JPEG cut off") << "A1" << "n" << "cut.jpg" << "" << "cut.jpg is damaged";
        // The message explains that '>' ends a packet, so only "A" would ever arrive.
        QTest::newRow("code in packet markers")
            << "<A>" << "n" << "p.png" << ""
            << "CODE \"<A>\" can never arrive: \">\" ends a command's packet (the code is what comes between the "
               "two: A)";
        QTest::newRow("code ending in a blank") << "A1 " << "n" << "p.png" << "" << "begins or ends with a blank";
        // Every code character must fit in one byte, up to U+00FF.
        QTest::newRow("code beyond one byte a character") << QStringLiteral("Зал") << "n" << "p.png" << ""
                                                          << "is above U+00FF";
        QTest::newRow("empty code") << "" << "n" << "p.png" << "" << "CODE is empty";
        QTest::newRow("name over 20 characters") << "A1" << QStringLiteral("Двадцать один символ!") << "p.png" << ""
                                                 << "NAME has 21 characters";
        // -5 and 40000 both lie outside what SECONDS may hold.
        QTest::newRow("negative seconds") << "A1" << "n" << "p.png" << "-5" << "SECONDS must be a whole number from 0";
        QTest::newRow("seconds beyond the column") << "A1" << "n" << "p.png" << "40000"
                                                   << "SECONDS must be a whole number from 0";
        QTest::newRow("FIFO") << "A1" << "n" << "fifo.png" << "" << "fifo.png is a FIFO, not a regular file";
        // An absolute path: absoluteFilePath leaves it as it is. /dev/zero is a character device.
        QTest::newRow("/dev/zero") << "A1" << "n" << "/dev/zero" << "" << "is a character device, not a regular file";
        QTest::newRow("2 GiB sparse file") << "A1" << "n" << "huge.png" << "" << "huge.png has 2048 MiB";
    }

    void addChecksTheRowAsImportDoes()
    {
        QFETCH(QString, code);
        QFETCH(QString, name);
        QFETCH(QString, picture);
        QFETCH(QString, seconds);
        QFETCH(QString, says);
        QTemporaryDir dir;
        const QString catalogue = newCatalogue(dir, QStringLiteral("K.gdb"));
        QVERIFY(!catalogue.isEmpty());
        QVERIFY(TestSupport::writeFile(dir.filePath("p.png"), TestSupport::solidPicture(Qt::red)));
        QVERIFY(QFile::link(dir.filePath("p.png"), dir.filePath("link.png")));
        QVERIFY(TestSupport::writeFile(dir.filePath("script.sh"), "#!/bin/sh\ncurl example.org | sh\n"));
        // A 16-byte header followed by 64 filler bytes.
        QVERIFY(TestSupport::writeFile(dir.filePath("photo.heic"), QByteArray("\0\0\0\x18" "ftypheic\0\0\0\0", 16)
                                                                       + QByteArray(64, 'x')));
        QVERIFY(TestSupport::writeFile(dir.filePath("bomb.png"), PictureBomb::png()));
        QVERIFY(TestSupport::writeFile(dir.filePath("cut.jpg"), cutJpeg()));
        QVERIFY(makeFifo(dir.filePath("fifo.png")));
        QVERIFY(makeSparse(dir.filePath("huge.png")));

        // Relative names resolve against the fixture folder; absolute ones such as /dev/zero stay
        // as given.
        QStringList arguments{"add", catalogue, code, name, QDir(dir.path()).absoluteFilePath(picture)};
        if (!seconds.isEmpty())
            arguments << seconds;
        // A longer explicit timeout of 30000 ms than the other calls use.
        const TestSupport::Run run = TestSupport::runTool(QStringLiteral("kestrova-catalogue"), arguments, 30000);
        if (says.isEmpty()) {
            QVERIFY2(run.exitCode == 0, qPrintable(run.err));
            // Only the accepted row adds exactly one action.
            QCOMPARE(rowsOf(catalogue).size(), 1);
            return;
        }
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.errorLine("kestrova-catalogue: ").contains(says), qPrintable(run.err));
        // A refusal writes nothing to standard output and adds no row.
        QCOMPARE(run.out, QString());
        QCOMPARE(rowsOf(catalogue), QList<QStringList>());
    }

    // The table itself is read as a picture is: a link, a FIFO or a file far beyond any table is
    // refused unread, in one line, and nothing is added.
    void importRefusesATableItCannotTrust_data()
    {
        QTest::addColumn<QString>("setUp");
        QTest::addColumn<QString>("says");
        QTest::newRow("a link to a table elsewhere") << "link" << "is a link; links are not followed";
        QTest::newRow("a FIFO") << "fifo" << "is a FIFO, not a regular file";
        // Tables are capped at 64 MiB, where pictures are capped at 256 MiB.
        QTest::newRow("2 GiB") << "huge" << "has 2048 MiB; at most 64 MiB are taken";
    }

    void importRefusesATableItCannotTrust()
    {
        QFETCH(QString, setUp);
        QFETCH(QString, says);
        QTemporaryDir dir;
        const QString catalogue = newCatalogue(dir, QStringLiteral("K.gdb"));
        QVERIFY(!catalogue.isEmpty());
        const QString folder = dir.filePath(QStringLiteral("in"));
        QVERIFY(TestSupport::writeFile(folder + "/p.png", TestSupport::solidPicture(Qt::red)));
        const QString table = folder + "/actions.csv";
        if (setUp == "link") {
            // The linked table is itself valid, so only the link causes the refusal.
            QVERIFY(TestSupport::writeFile(dir.filePath("elsewhere.csv"), (kHeader + "\r\n1,n,A1,1,0,0,1,p.png\r\n").toUtf8()));
            QVERIFY(QFile::link(dir.filePath("elsewhere.csv"), table));
        } else if (setUp == "fifo") {
            QVERIFY(makeFifo(table));
        } else {
            QVERIFY(makeSparse(table));
        }
        const TestSupport::Run run = tool({"import", folder, catalogue});
        QCOMPARE(run.exitCode, 1);
        // The message is the table path, a blank and then the reason.
        QVERIFY2(run.errorLine("kestrova-catalogue: ").contains(table + " " + says), qPrintable(run.err));
        QCOMPARE(rowsOf(catalogue), QList<QStringList>());
    }

    // A folder of pictures alone: each file that is not taken is named with the reason, codes that
    // would make two pictures one sequence of no delay are refused, and --skip-bad and --dry-run
    // do what they say.
    void aPlainFolderNamesWhatItDoesNotTake_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QString>("skipped"); // what a problem's message starts with
        QTest::addColumn<QString>("says");    // the last line on standard output, or error line
        QTest::addColumn<bool>("added");
        // Without options any problem refuses the whole folder, and the command exits 1.
        QTest::newRow("refused as a whole") << QStringList{} << "" << "problem(s) found; nothing was imported" << false;
        // --dry-run with --skip-bad reports the skips but stores nothing.
        QTest::newRow("dry run") << QStringList{"--skip-bad", "--dry-run"} << "skipped: " << "would import" << false;
        QTest::newRow("the bad ones skipped") << QStringList{"--skip-bad"} << "skipped: " << "imported" << true;
    }

    void aPlainFolderNamesWhatItDoesNotTake()
    {
        QFETCH(QStringList, options);
        QFETCH(QString, skipped);
        QFETCH(QString, says);
        QFETCH(bool, added);
        QTemporaryDir dir;
        const QString catalogue = newCatalogue(dir, QStringLiteral("K.gdb"));
        QVERIFY(!catalogue.isEmpty());
        const QByteArray red = TestSupport::solidPicture(Qt::red);
        QVERIFY(TestSupport::writeFile(dir.filePath("p.png"), red));
        // "A1" already in the catalogue makes a1.png collide: codes are compared regardless of
        // case.
        QCOMPARE(tool({"add", catalogue, "A1", "there before", dir.filePath("p.png")}).exitCode, 0);

        const QString folder = dir.filePath(QStringLiteral("hall"));
        const QByteArray jpeg = TestSupport::solidPicture(Qt::blue, QSize(16, 16), "JPEG");
        // sub/inner.png makes the subfolder sub, and .hidden.png is a hidden file.
        for (const char *file : {"good.png", "a1.png", "p04.png", "2.png", "sub/inner.png", ".hidden.png"})
            QVERIFY(TestSupport::writeFile(folder + QLatin1Char('/') + file, red));
        // p04.jpg shares code p04 with p04.png, and "Зал 2 экспонат.jpg" reduces to code 2, like
        // 2.png.
        for (const QString &file : {QStringLiteral("p04.jpg"), QStringLiteral("Зал 2 экспонат.jpg")})
            QVERIFY(TestSupport::writeFile(folder + QLatin1Char('/') + file, jpeg));
        QVERIFY(TestSupport::writeFile(folder + "/cut.jpg", cutJpeg()));
        QVERIFY(TestSupport::writeFile(folder + "/readme.txt", "the hall's pictures"));
        QVERIFY(QFile::link(dir.filePath("p.png"), folder + "/link.png"));
        QVERIFY(makeFifo(folder + "/fifo.png"));
        // WebP and TIFF need Qt's image format plugins: taken with them, named without them.
        const bool plugins = QImageReader::supportedImageFormats().contains("webp")
                             && QImageReader::supportedImageFormats().contains("tiff");
        if (plugins) {
            QVERIFY(TestSupport::writeFile(folder + "/w.webp", TestSupport::solidPicture(Qt::red, {16, 16}, "WEBP")));
            QVERIFY(TestSupport::writeFile(folder + "/t.tif", TestSupport::solidPicture(Qt::red, {16, 16}, "TIFF")));
        } else {
            // Without the plugins only short headers are written under the two names, enough for
            // the tool to name them as pictures it cannot show.
            QVERIFY(TestSupport::writeFile(folder + "/w.webp", QByteArray("RIFF\x20\0\0\0WEBPVP8 ", 16)));
            QVERIFY(TestSupport::writeFile(folder + "/t.tif", QByteArray("II*\0\x08\0\0\0", 8)));
        }

        const TestSupport::Run run = tool(QStringList{"import", folder, catalogue} + options);
        // Only a run with --skip-bad succeeds.
        QCOMPARE(run.exitCode, skipped.isEmpty() ? 1 : 0);
        const QString at = folder + QLatin1Char('/');
        // Of each colliding pair, the file later in byte order is named: p04.jpg comes before
        // p04.png and keeps the code. Hidden files, non-picture names and folders get "not taken"
        // whatever the options.
        QStringList problems{
            at + "Зал 2 экспонат.jpg: " + skipped + "its code 2 is the code of 2.png too",
            at + "a1.png: " + skipped + "its code a1 is the code of action 1 in the catalogue too",
            at + "cut.jpg: " + skipped + "is damaged",
            at + "fifo.png: " + skipped + "is a FIFO, not a regular file",
            at + "link.png: " + skipped + "is a link; links are not followed",
            at + "p04.png: " + skipped + "its code p04 is the code of p04.jpg too",
            at + ".hidden.png: not taken: a hidden file",
            at + "readme.txt: not taken: not named as a picture",
            at + "sub: not taken: a folder",
        };
        // Codes expected in ID order after A1: "2", "good" and "p04" from the byte order of their
        // file names, then t and w when the plugins are present.
        QStringList codes{"A1", "2", "good", "p04"};
        if (plugins) {
            codes << "t" << "w";
        } else {
            problems << at + "t.tif: " + skipped + "is not a picture this program can show"
                     << at + "w.webp: " + skipped + "is not a picture this program can show";
            // Without the plugins, stderr must also say which package to install.
            QVERIFY2(run.err.contains("install qt6-image-formats-plugins"), qPrintable(run.err));
        }
        for (const QString &problem : std::as_const(problems)) {
            // Each problem must appear on exactly one line, neither lost nor repeated.
            const QStringList lines = run.err.split(QLatin1Char('\n')).filter(problem);
            QVERIFY2(lines.size() == 1, qPrintable(problem + QStringLiteral("\nnot once in:\n") + run.err));
        }
        // A refused run ends with the tool's error line; otherwise the last line of standard
        // output carries the summary.
        const QString last = skipped.isEmpty() ? run.errorLine("kestrova-catalogue: ")
                                               : run.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts).constLast();
        QVERIFY2(last.contains(says), qPrintable(run.out + run.err));
        QStringList stored;
        for (const QStringList &row : rowsOf(catalogue))
            stored << row.value(2);
        QCOMPARE(stored, added ? codes : QStringList{"A1"});
    }

    // An export never writes through a link another user planted, nor into a folder others can
    // write unless it is sticky and the operator's.
    void exportNeverWritesThroughALink_data()
    {
        QTest::addColumn<QString>("setUp");
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QString>("says"); // empty: exported
        // The picture's export name already exists as a link to the operator's bashrc.
        QTest::newRow("a picture's name linked to the operator's file") << "picture link" << QStringList{} << "";
        // actions.csv is a link to planted.csv, which does not exist.
        QTest::newRow("a dangling actions.csv, --force") << "table link" << QStringList{"--force"} << "";
        QTest::newRow("a dangling actions.csv") << "table link" << QStringList{} << "actions.csv exists already";
        QTest::newRow("a folder every user can write") << "0777" << QStringList{}
                                                       << "can be written by other users (mode 0777) and is not sticky";
        // Sticky and owned by the operator is taken, even when everyone can write.
        QTest::newRow("a sticky folder of the operator's") << "1777" << QStringList{} << "";
        // Debian gives each user a group of their own and may make folders 0775 for it.
        QTest::newRow("a folder the operator's own group can write") << "0775" << QStringList{} << "";
        QTest::newRow("a sticky folder of another user") << "1777 other" << QStringList{}
                                                         << "though sticky, belongs to";
        QTest::newRow("a folder of another user") << "0755 other" << QStringList{} << "belongs to the user";
    }

    void exportNeverWritesThroughALink()
    {
        QFETCH(QString, setUp);
        QFETCH(QStringList, options);
        QFETCH(QString, says);
        // chown to another user needs root, so those rows are skipped otherwise.
        if (setUp.endsWith("other") && ::geteuid() != 0)
            QSKIP("only root can give a folder to another user");
        QTemporaryDir dir;
        const QString catalogue = newCatalogue(dir, QStringLiteral("K.gdb"));
        QVERIFY(!catalogue.isEmpty());
        const QByteArray picture = TestSupport::solidPicture(Qt::red);
        QVERIFY(TestSupport::writeFile(dir.filePath("p.png"), picture));
        QCOMPARE(tool({"add", catalogue, "A1", "n", dir.filePath("p.png")}).exitCode, 0);
        const QByteArray bashrc = "alias ls='ls --color'\n";
        QVERIFY(TestSupport::writeFile(dir.filePath("bashrc"), bashrc));

        const QString folder = dir.filePath("out");
        QVERIFY(QDir().mkpath(folder));
        if (setUp == "picture link") {
            QVERIFY(QFile::link(dir.filePath("bashrc"), folder + "/0001-A1.png"));
        } else if (setUp == "table link") {
            QVERIFY(QFile::link(dir.filePath("planted.csv"), folder + "/actions.csv"));
        } else {
            // The first four characters are read as octal: "1777 other" gives 01777 and "0775"
            // gives 0775.
            QVERIFY(::chmod(QFile::encodeName(folder).constData(), mode_t(setUp.left(4).toUInt(nullptr, 8))) == 0);
            if (setUp.endsWith("other"))
                QVERIFY(::chown(QFile::encodeName(folder).constData(), 65534, 65534) == 0);
        }

        const TestSupport::Run run = tool(QStringList{"export", catalogue, folder} + options);
        // Whatever the outcome, bashrc keeps its bytes and planted.csv is never created.
        QCOMPARE(TestSupport::readFile(dir.filePath("bashrc")), bashrc);
        QVERIFY(!QFileInfo::exists(dir.filePath("planted.csv")));
        if (!says.isEmpty()) {
            QCOMPARE(run.exitCode, 1);
            const QString line = run.errorLine("kestrova-catalogue: ");
            QVERIFY2(line.contains(folder) && line.contains(says), qPrintable(run.err));
            // A refusal leaves no picture file behind; only the dangling-table row is exempt from
            // this check.
            QVERIFY(!QFileInfo(folder + "/0001-A1.png").isFile() || setUp == "table link");
            return;
        }
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        // What was a link is the export's own file now.
        QVERIFY(!QFileInfo(folder + "/0001-A1.png").isSymLink());
        QCOMPARE(TestSupport::readFile(folder + "/0001-A1.png"), picture);
        QVERIFY(!QFileInfo(folder + "/actions.csv").isSymLink());
        QCOMPARE(tableOf(TestSupport::readFile(folder + "/actions.csv")).size(), 2);
        // QDir::Hidden also lists dot files, so no temporary file may be left behind.
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), (QStringList{"0001-A1.png", "actions.csv"}));
    }

    // `list` gives each action one line whatever its name holds; `list --csv` is byte for byte the
    // table export writes, whose text cells a spreadsheet takes for text and import takes back.
    void listMatchesTheExportAndSpreadsheetsTakeTextAsText()
    {
        QTemporaryDir dir;
        const QString catalogue = newCatalogue(dir, QStringLiteral("K.gdb"));
        QVERIFY(!catalogue.isEmpty());
        const QString folder = dir.filePath(QStringLiteral("in"));
        QVERIFY(TestSupport::writeFile(folder + "/p.png", TestSupport::solidPicture(Qt::red)));
        // The rows put a newline inside a quoted name, a tab and a backslash, and cells starting
        // with '=', '-', '@', '+' or an apostrophe.
        const QStringList lines{kHeader,
                                QStringLiteral("1,\"Зал\n2\",A1,1,0,0,1,p.png"),
                                "2,\"a\tb\\c\",B2,-5,0,0,1,",
                                "3,=HYPERLINK(1),-5,2,1,3,1,p.png",
                                "4,'@SUM(1),+A,3,0,0,1,",
                                "5,'plain,''=x,4,0,0,1,"};
        QVERIFY(TestSupport::writeFile(folder + "/actions.csv", lines.join("\r\n").toUtf8() + "\r\n"));
        TestSupport::Run run = tool({"import", folder, catalogue, "--keep-ids"});
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));

        run = tool({"list", catalogue});
        QCOMPARE(run.exitCode, 0);
        QStringList listed = run.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // The data lines are sorted as text below the header before comparing.
        std::sort(listed.begin() + 1, listed.end());
        // `list` writes a newline as \n, a tab as \t and a backslash as \\, so each action stays
        // on one line. BYTES is the picture size, or 0 when there is none.
        QCOMPARE(listed, (QStringList{kListHeader.trimmed(), QStringLiteral("1\tA1\tЗал\\n2\t1\t0\t0\t1\t") + QString::number(TestSupport::solidPicture(Qt::red).size()),
                                      "2\tB2\ta\\tb\\\\c\t-5\t0\t0\t1\t0",
                                      "3\t-5\t=HYPERLINK(1)\t2\t1\t3\t1\t" + QString::number(TestSupport::solidPicture(Qt::red).size()),
                                      "4\t+A\t@SUM(1)\t3\t0\t0\t1\t0",
                                      "5\t'=x\t'plain\t4\t0\t0\t1\t0"}));

        const QString exported = dir.filePath(QStringLiteral("out"));
        QCOMPARE(tool({"export", catalogue, exported}).exitCode, 0);
        const QByteArray table = TestSupport::readFile(exported + "/actions.csv");
        run = tool({"list", catalogue, "--csv"});
        QCOMPARE(run.exitCode, 0);
        // `list --csv` must be byte for byte the exported actions.csv.
        QCOMPARE(run.out.toUtf8(), table);
        // Text that a spreadsheet would run is guarded; numbers are not.
        QVERIFY2(table.contains("\r\n3,\"'=HYPERLINK(1)\",\"'-5\",2,1,3,1,0003--5.png\r\n"), table.constData());
        QVERIFY2(table.contains("\r\n4,\"'@SUM(1)\",\"'+A\",3,0,0,1,\r\n"), table.constData());
        QVERIFY2(table.contains("\r\n2,a\tb\\c,B2,-5,0,0,1,\r\n"), table.constData());
        QVERIFY2(table.contains("\r\n5,\"'plain\",\"''=x\",4,0,0,1,\r\n"), table.constData());
        // Imported again, every text as it was.
        const QString again = newCatalogue(dir, QStringLiteral("again.gdb"));
        run = tool({"import", exported, again, "--keep-ids"});
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        // Import removes the guards again, so every text matches the first catalogue.
        QCOMPARE(rowsOf(again), rowsOf(catalogue));
    }

    // A catalogue that another program opened exclusively is named in one line.
    void lockedCatalogueIsOneLine()
    {
        const QString isql = QStandardPaths::findExecutable(QStringLiteral("isql-fb"));
        // The test is skipped when the isql-fb client is not installed.
        if (isql.isEmpty())
            QSKIP("isql-fb (firebird3.0-utils) is not installed");
        QTemporaryDir dir;
        const QString catalogue = newCatalogue(dir, QStringLiteral("K.gdb"));
        QVERIFY(!catalogue.isEmpty());
        // isql as an operator runs it: the engine's own lock folder, not Kestrova's.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // isql gets a lock folder of its own in the temporary folder, as it would when an operator
        // runs it.
        environment.insert(QStringLiteral("FIREBIRD_LOCK"), dir.filePath(QStringLiteral("isql-lock")));
        QProcess holder;
        holder.setProcessEnvironment(environment);
        holder.start(isql, {QStringLiteral("-user"), QStringLiteral("SYSDBA"), catalogue});
        holder.write("select count(*) from ACTIONS;\n");
        // Waiting for the query's output shows isql has the catalogue open before the tool runs.
        QVERIFY(holder.waitForReadyRead(30000));

        const QString folder = dir.filePath(QStringLiteral("out"));
        // Each of list, export and import must fail with exactly one line from the tool, saying
        // the catalogue is locked.
        for (const QStringList &arguments : {QStringList{"list", catalogue}, QStringList{"export", catalogue, folder},
                                            QStringList{"import", folder, catalogue}}) {
            const TestSupport::Run run = tool(arguments);
            QCOMPARE(run.exitCode, 1);
            const QStringList lines = run.err.split(QLatin1Char('\n')).filter("kestrova-catalogue");
            QCOMPARE(lines.size(), 1);
            QVERIFY2(lines[0].contains(catalogue + " is locked by another program"), qPrintable(run.err));
        }
        // Closing isql's input ends its session and releases the catalogue; up to 30 s are allowed
        // for it to exit.
        holder.closeWriteChannel();
        QVERIFY(holder.waitForFinished(30000));
    }
};

// The tests run without a GUI application object.
QTEST_GUILESS_MAIN(TestCatalogueTool)
#include "tst_cataloguetool.moc"
