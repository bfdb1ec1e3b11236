/*
 * Runs the catalogue command-line tool as a separate process and checks its exit codes, its
 * standard output and error, and the files it writes. The helpers wrap runTool: newCatalogue makes
 * an empty database with init, rowsOf reads rows back through "list --csv" sorted by ID, and
 * filesOf snapshots an export folder. The cases cover init, demo, errors, help, an export and
 * import round trip, rejected imports that must leave the catalogue unchanged, a plain folder of
 * pictures, failing exports and a catalogue held open by another program. initTestCase calls
 * isolateEnvironment once before them all.
 */
#include "core/CsvTable.h"
#include "tests/support/CoreSupport.h"
#include "tests/support/PictureSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

namespace {

// The header of an export's actions.csv; the import cases also start their hand-written tables
// with it.
const QString kHeader = QStringLiteral("ID,NAME,CODE,IDX,ISTIMER,TIMERTIME,SUBIDX,PICTURE");
// What list prints before any row: the same columns tab-separated, in another order, with BYTES in
// place of PICTURE. An empty catalogue prints only this.
const QString kListHeader = QStringLiteral("ID\tCODE\tNAME\tIDX\tISTIMER\tTIMERTIME\tSUBIDX\tBYTES\n");

// A table's records, each a list of fields.
QList<QStringList> tableOf(const QByteArray &bytes)
{
    QList<QStringList> records;
    // Only the fields of each record are kept.
    for (const CsvTable::Record &record : CsvTable::parse(bytes).records)
        records.append(record.fields);
    return records;
}

} // namespace

class TestCatalogueTool : public QObject
{
    Q_OBJECT

    static TestSupport::Run tool(const QStringList &arguments)
    {
        // Each call starts the tool anew; Run carries its exit code and its standard output and
        // error as text.
        return TestSupport::runTool(QStringLiteral("kestrova-catalogue"), arguments);
    }

    // A new, empty catalogue in `dir`.
    static QString newCatalogue(const QTemporaryDir &dir, const QString &name)
    {
        const QString path = dir.filePath(name);
        const TestSupport::Run run = tool({QStringLiteral("init"), path});
        // An empty path tells the caller that init failed; every caller checks it before going on.
        return run.exitCode == 0 ? path : QString();
    }

    // The catalogue's rows as `list --csv` prints them, in ID order.
    static QList<QStringList> rowsOf(const QString &catalogue)
    {
        const TestSupport::Run run = tool({QStringLiteral("list"), catalogue, QStringLiteral("--csv")});
        // A failed list comes back as a single row holding the error, so a comparison against the
        // expected rows fails and shows why.
        if (run.exitCode != 0)
            return {{QStringLiteral("list failed: ") + run.err}};
        // mid(1) drops the header record.
        QList<QStringList> rows = tableOf(run.out.toUtf8()).mid(1);
        // Numeric order, so that ID 10 comes after 9 rather than after 1.
        std::sort(rows.begin(), rows.end(),
                  [](const QStringList &a, const QStringList &b) { return a.value(0).toInt() < b.value(0).toInt(); });
        return rows;
    }

    // Every file of an export folder, by name.
    static QMap<QString, QByteArray> filesOf(const QString &folder)
    {
        QMap<QString, QByteArray> files;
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
        // A fresh catalogue must list only the header.
        TestSupport::Run run = tool({QStringLiteral("init"), path});
        QCOMPARE(run.exitCode, 0);
        run = tool({QStringLiteral("list"), path});
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.out, kListHeader);

        QVERIFY(QFile::exists(path));
        // The size is noted so the refused second init can be shown to have left the file alone.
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
        QVERIFY(run.out.startsWith(kListHeader));
        // The rows after the header, one per line; SkipEmptyParts drops the empty piece after the
        // final newline.
        const QStringList lines = run.out.mid(kListHeader.size()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 4);
        QStringList timed;
        for (const QString &line : lines) {
            const QStringList fields = line.split(QLatin1Char('\t'));
            QVERIFY(fields.value(7).toLongLong() > 0); // every demo action has a picture
            // In list's order, field 1 is CODE, 4 ISTIMER, 5 TIMERTIME and 7 BYTES; each timed row
            // is noted as CODE@seconds.
            if (fields.value(4) == QLatin1String("1"))
                timed << fields.value(1) + QLatin1Char('@') + fields.value(5);
        }
        // Of the four demo rows, exactly two are timed, both with code S1 and 2 seconds.
        QCOMPARE(timed, (QStringList{QStringLiteral("S1@2"), QStringLiteral("S1@2")}));
    }

    void errorsAreOneLineWithAFailingExit_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("says");
        // Each row gives the arguments and a piece of the single error line, which must also carry
        // the tool's name.
        QTest::newRow("no arguments") << QStringList{} << "missing arguments";
        QTest::newRow("unknown command") << QStringList{"drop", "x.gdb"} << "unknown command";
        QTest::newRow("missing database") << QStringList{"list", "/nonexistent/K.gdb"} << "No such file";
        QTest::newRow("folder missing for init") << QStringList{"init", "/nonexistent/K.gdb"} << "does not exist";
        QTest::newRow("option of another command") << QStringList{"list", "x.gdb", "--force"} << "takes no option --force";
        QTest::newRow("import without database") << QStringList{"import", "/tmp"} << "wrong arguments for import";
        QTest::newRow("import from no folder") << QStringList{"import", "/nonexistent/in", "/nonexistent/K.gdb"}
                                               << "No such file";
    }

    void errorsAreOneLineWithAFailingExit()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, says);
        const TestSupport::Run run = tool(arguments);
        // Every error exits 1, prints a line prefixed with the tool's name and writes nothing on
        // standard output.
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains(QStringLiteral("kestrova-catalogue: ")) && run.err.contains(says),
                 qPrintable(run.err));
        QCOMPARE(run.out, QString());
    }

    void helpAndVersionOnStdout_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("pattern");
        // The full help must mention export and later import; "(.|\n)" lets the pattern run across
        // lines.
        QTest::newRow("--help") << QStringList{"--help"} << R"(^usage: kestrova-catalogue (.|\n)*export(.|\n)*import)";
        QTest::newRow("a command's --help") << QStringList{"import", "--help"} << "^usage: kestrova-catalogue ";
        // The version is the name and a three-part number, one line and nothing more.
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
        // Four rows chosen to test export. The first has a Cyrillic name with a comma and quotes
        // that need CSV quoting. The second has a code with '/' and "..", and the third a timed
        // BMP stored under a .dat name. The last has no picture bytes.
        const QList<Added> added = {
            {"A1", QStringLiteral("Зал, \"первый\""), "a.jpg",
             TestSupport::encodePicture(TestSupport::patternedImage(QSize(320, 200)), "JPEG", 85), {}},
            {"a/../b", "png", "b.dat", TestSupport::solidPicture(Qt::red), {}},
            {"S1", "timed", "c.dat", TestSupport::solidPicture(Qt::blue, QSize(8, 8), "BMP"), "7"},
            {"E", "no picture", "empty.png", QByteArray(), {}},
        };
        for (const Added &row : added) {
            QVERIFY(TestSupport::writeFile(dir.filePath(row.file), row.bytes));
            QStringList arguments{"add", source, row.code, row.name, dir.filePath(row.file)};
            // Only the timed row passes seconds after the picture path.
            if (!row.seconds.isEmpty())
                arguments << row.seconds;
            const TestSupport::Run run = tool(arguments);
            QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        }

        const QString exported = dir.filePath(QStringLiteral("export"));
        TestSupport::Run run = tool({"export", source, exported});
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        QVERIFY2(!run.err.contains(QLatin1Char('\r')), qPrintable(run.err)); // no progress bar off a terminal
        const QMap<QString, QByteArray> files = filesOf(exported);
        // Named by ID and code, with the extension of the bytes' real format; the code's '/' and
        // ".." made harmless, so nothing lands outside the folder.
        QCOMPARE(files.keys(), (QStringList{"0001-A1.jpg", "0002-a____b.png", "0003-S1.bmp", "actions.csv"}));
        // Each picture file holds the added bytes unchanged. b.dat holding PNG became .png, and
        // a/../b became a____b, one '_' for each of '/', '.', '.', '/'. The row without a picture
        // wrote no file.
        QCOMPARE(files.value("0001-A1.jpg"), added[0].bytes);
        QCOMPARE(files.value("0002-a____b.png"), added[1].bytes);
        QCOMPARE(files.value("0003-S1.bmp"), added[2].bytes);
        const QList<QStringList> table = tableOf(files.value("actions.csv"));
        QCOMPARE(table.value(0).join(QLatin1Char(',')), kHeader);
        // The quoted Cyrillic name comes back intact, and IDX and SUBIDX are both 1.
        QCOMPARE(table.value(1), (QStringList{"1", QStringLiteral("Зал, \"первый\""), "A1", "1", "0", "0", "1",
                                              "0001-A1.jpg"}));
        // The timed row keeps ISTIMER 1 and its 7 seconds.
        QCOMPARE(table.value(3), (QStringList{"3", "timed", "S1", "3", "1", "7", "1", "0003-S1.bmp"}));
        // The row without a picture has an empty PICTURE field; it shares IDX 3 with S1 and has
        // SUBIDX 2.
        QCOMPARE(table.value(4), (QStringList{"4", "no picture", "E", "3", "0", "0", "2", ""}));

        // --keep-ids: every row as it was; exported again, every file the same bytes.
        const QString kept = newCatalogue(dir, QStringLiteral("kept.gdb"));
        // --keep-ids puts the table's IDs into a catalogue that has no rows yet.
        run = tool({"import", exported, kept, "--keep-ids"});
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        QCOMPARE(rowsOf(kept), rowsOf(source));
        QCOMPARE(tool({"export", kept, dir.filePath("again")}).exitCode, 0);
        // Exported again from the copy, every file matches the first export byte for byte,
        // actions.csv included.
        QCOMPARE(filesOf(dir.filePath("again")), files);

        // New IDs, after a row the catalogue has already: the rest of every row as it was.
        const QString renumbered = newCatalogue(dir, QStringLiteral("renumbered.gdb"));
        // Z9 takes ID 1, so the imported rows must be numbered from 2.
        QCOMPARE(tool({"add", renumbered, "Z9", "first", dir.filePath("a.jpg")}).exitCode, 0);
        run = tool({"import", exported, renumbered});
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        QList<QStringList> expected = rowsOf(source);
        // The source has four rows, so the expected IDs are 2, 3, 4 and 5, with every other field
        // as in the source.
        for (qsizetype i = 0; i < expected.size(); ++i)
            expected[i][0] = QString::number(i + 2);
        // mid(1) skips the Z9 row.
        QCOMPARE(rowsOf(renumbered).mid(1), expected);
        QCOMPARE(tool({"export", renumbered, dir.filePath("renumbered")}).exitCode, 0);
        const QMap<QString, QByteArray> renumberedFiles = filesOf(dir.filePath("renumbered"));
        // File names follow the new IDs: A1 was exported as 0001 and is now 0002.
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
        QTest::addColumn<QStringList>("expected"); // "LINE: words" each
        // A valid line whose picture, p.png, the test function writes into the folder.
        const QString good = "7,good,G7,1,0,0,1,p.png";
        QTest::newRow("missing column") << QStringList{"ID,NAME,CODE,IDX,ISTIMER,TIMERTIME,SUBIDX", "7,n,G7,1,0,0,1"}
                                        << QStringList{} << QStringList{"1: the column PICTURE is missing"};
        QTest::newRow("bad number") << QStringList{kHeader, good, "8,n,C8,x8,0,0,1,p.png"} << QStringList{}
                                    << QStringList{"3: IDX \"x8\" is not a whole number"};
        // 40000 lies beyond SMALLINT's largest value, 32767.
        QTest::newRow("number too large for SMALLINT") << QStringList{kHeader, "8,n,C8,1,1,40000,1,p.png"}
                                                       << QStringList{} << QStringList{"2: TIMERTIME 40000 is outside"};
        // "Двадцать один символ!" counts 8 + 1 + 4 + 1 + 6 + 1 = 21 characters, one over the
        // limit.
        QTest::newRow("name over 20 characters")
            << QStringList{kHeader, good, "8,Двадцать один символ!,C8,1,0,0,1,p.png"} << QStringList{}
            << QStringList{"3: NAME has 21 characters; at most 20 fit"};
        // ß has no place in WIN1251, and the message names its code point.
        QTest::newRow("code not WIN1251") << QStringList{kHeader, QStringLiteral("8,n,Straße,1,0,0,1,p.png")}
                                          << QStringList{} << QStringList{"2: CODE holds \"ß\" (U+00DF)"};
        // gone.png is never written into the folder.
        QTest::newRow("picture missing") << QStringList{kHeader, good, "8,n,C8,1,0,0,1,gone.png"} << QStringList{}
                                         << QStringList{"3: PICTURE \"gone.png\": no such file"};
        // notes.png holds plain text, written by the test function under a picture's name.
        QTest::newRow("not a picture") << QStringList{kHeader, "8,n,C8,1,0,0,1,notes.png", good} << QStringList{}
                                       << QStringList{"2: PICTURE \"notes.png\" is not a picture"};
        // A relative path leading out of the folder and an absolute path are both refused, each on
        // its own line.
        QTest::newRow("picture outside the folder")
            << QStringList{kHeader, "8,n,C8,1,0,0,1,../outside.png", "9,n,C9,1,0,0,1,/etc/hostname", good}
            << QStringList{}
            << QStringList{"2: PICTURE \"../outside.png\" is not a file name in the folder",
                           "3: PICTURE \"/etc/hostname\" is not a file name in the folder"};
        // link.png is a symbolic link inside the folder to a real picture outside it, and it is
        // refused all the same.
        QTest::newRow("link out of the folder") << QStringList{kHeader, "8,n,C8,1,0,0,1,link.png"} << QStringList{}
                                                << QStringList{"2: PICTURE \"link.png\" is not a file name"};
        QTest::newRow("duplicate ID") << QStringList{kHeader, good, "8,n,C8,1,0,0,1,", good} << QStringList{}
                                      << QStringList{"4: ID 7 is on line 2 too"};
        // The catalogue already holds ID 1, the row added in the test function; that only clashes
        // when IDs are kept.
        QTest::newRow("ID in the catalogue, keeping IDs")
            << QStringList{kHeader, good, "1,n,C1,1,0,0,1,"} << QStringList{"--keep-ids"}
            << QStringList{"3: ID 1 is in the catalogue already"};
        // The last field is missing: 7 fields against the header's 8.
        QTest::newRow("wrong number of fields") << QStringList{kHeader, "8,n,C8,1,0,0,1"} << QStringList{}
                                                << QStringList{"2: 7 fields where the header has 8"};
        QTest::newRow("malformed table") << QStringList{kHeader, good, "8,\"n,C8,1,0,0,1,"} << QStringList{}
                                         << QStringList{"3: the quoted field opened on this line is never closed"};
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
        // outside.png sits beside the import folder, not in it. It is the picture of the
        // catalogue's existing row and the target of link.png.
        QVERIFY(TestSupport::writeFile(dir.filePath("outside.png"), TestSupport::solidPicture(Qt::green)));
        QCOMPARE(tool({"add", catalogue, "A1", "kept", dir.filePath("outside.png")}).exitCode, 0);
        // The rows before the import, to compare with the rows after it.
        const QList<QStringList> before = rowsOf(catalogue);

        const QString folder = dir.filePath(QStringLiteral("in"));
        QVERIFY(TestSupport::writeFile(folder + "/p.png", TestSupport::solidPicture(Qt::red)));
        QVERIFY(TestSupport::writeFile(folder + "/notes.png", "not a picture at all\n"));
        QVERIFY(QFile::link(dir.filePath("outside.png"), folder + "/link.png"));
        // Lines joined with CRLF and ended with one.
        QVERIFY(TestSupport::writeFile(folder + "/actions.csv", lines.join("\r\n").toUtf8() + "\r\n"));

        const TestSupport::Run run = tool(QStringList{"import", folder, catalogue} + options);
        QCOMPARE(run.exitCode, 1);
        const QString table = folder + "/actions.csv:";
        // Only the lines naming the table file are taken, so other output cannot upset the count
        // or the order.
        const QStringList named = run.err.split(QLatin1Char('\n')).filter(table);
        QCOMPARE(named.size(), expected.size());
        // Each expected message must follow "FILE:" directly, in the order given.
        for (qsizetype i = 0; i < expected.size(); ++i)
            QVERIFY2(named[i].startsWith(table + expected[i]), qPrintable(run.err));
        // The summary line must say that nothing was imported.
        QVERIFY2(run.errorLine("kestrova-catalogue: ").contains("nothing was imported"), qPrintable(run.err));
        // The one row added earlier is all the catalogue holds, unchanged.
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
        QVERIFY(TestSupport::writeFile(folder + "/Z.png", red)); // capitals first: before b.png
        QVERIFY(TestSupport::writeFile(folder + QStringLiteral("/Зал 2 <север>.jpg"), jpeg));
        QVERIFY(TestSupport::writeFile(folder + "/A hall with a very long name.JPG", jpeg));
        QVERIFY(TestSupport::writeFile(folder + "/readme.txt", "not a picture, not imported"));

        const TestSupport::Run run = tool({"import", folder, catalogue});
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        // File names in byte order: "A hall…", "Z", "b", then the Cyrillic name, whose UTF-8 bytes
        // sort after ASCII. The code keeps only Latin letters and digits, cut to 20, so "A hall
        // with a very long name" gives "Ahallwithaverylongna" and "Зал 2 <север>" gives "2". The
        // name is the file's stem cut to 20. The last field is the picture's size in bytes. .JPG
        // in capitals is taken, and readme.txt is not.
        QCOMPARE(rowsOf(catalogue),
                 (QList<QStringList>{
                     {"1", "Ahallwithaverylongna", "A hall with a very l", "1", "0", "0", "1",
                      QString::number(jpeg.size())},
                     {"2", "Z", "Z", "2", "0", "0", "1", QString::number(red.size())},
                     {"3", "b", "b", "3", "0", "0", "1", QString::number(red.size())},
                     {"4", "2", QStringLiteral("Зал 2 <север>"), "4", "0", "0", "1", QString::number(jpeg.size())},
                 }));

        // A name that gives no code is refused, naming the file, and nothing is added.
        QVERIFY(TestSupport::writeFile(folder + QStringLiteral("/Север.png"), red));
        // Север.png has no Latin letter or digit to make a code from, so the whole import is
        // refused, the other pictures included, and the count stays 4.
        QVERIFY(QDir(folder).remove("b.png"));
        const TestSupport::Run refused = tool({"import", folder, catalogue});
        QCOMPARE(refused.exitCode, 1);
        QVERIFY2(refused.err.contains(folder + QStringLiteral("/Север.png: no command code can be made")),
                 qPrintable(refused.err));
        QCOMPARE(rowsOf(catalogue).size(), 4);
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
        // Root ignores the folder's permissions, so this case could not fail.
        if (setUp == "read-only" && ::geteuid() == 0)
            QSKIP("root writes into a read-only folder all the same");
        QTemporaryDir dir;
        const QString catalogue = newCatalogue(dir, QStringLiteral("K.gdb"));
        QVERIFY(!catalogue.isEmpty());
        QVERIFY(TestSupport::writeFile(dir.filePath("p.png"), TestSupport::solidPicture(Qt::red)));
        QCOMPARE(tool({"add", catalogue, "A1", "n", dir.filePath("p.png")}).exitCode, 0);
        QString folder = dir.filePath("out");
        // An earlier table of just the header, which a refused export must leave byte for byte.
        const QByteArray earlier = "ID,NAME,CODE,IDX,ISTIMER,TIMERTIME,SUBIDX,PICTURE\r\n";
        if (setUp == "table") {
            QVERIFY(TestSupport::writeFile(folder + "/actions.csv", earlier));
        } else if (setUp == "read-only") {
            QVERIFY(QDir().mkpath(folder));
            // The owner may read and enter the folder but not write into it.
            QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner));
        } else {
            // The target is an existing file, the picture, not a folder.
            folder = dir.filePath("p.png");
        }

        TestSupport::Run run = tool({"export", catalogue, folder});
        QCOMPARE(run.exitCode, 1);
        const QString line = run.errorLine("kestrova-catalogue: ");
        QVERIFY2(line.contains(folder) && line.contains(says), qPrintable(run.err));
        if (setUp == "table") {
            // Nothing was written beside the old table.
            QCOMPARE(QDir(folder).entryList(QDir::Files), QStringList{"actions.csv"});
            QCOMPARE(TestSupport::readFile(folder + "/actions.csv"), earlier);
            // With --force the export replaces the table: the header plus the one row make 2
            // records.
            run = tool({"export", catalogue, folder, "--force"});
            QVERIFY2(run.exitCode == 0, qPrintable(run.err));
            QCOMPARE(tableOf(TestSupport::readFile(folder + "/actions.csv")).size(), 2);
        }
    }

    // A catalogue that another program opened exclusively is named in one line.
    void lockedCatalogueIsOneLine()
    {
        const QString isql = QStandardPaths::findExecutable(QStringLiteral("isql-fb"));
        if (isql.isEmpty())
            QSKIP("isql-fb (firebird3.0-utils) is not installed");
        QTemporaryDir dir;
        const QString catalogue = newCatalogue(dir, QStringLiteral("K.gdb"));
        QVERIFY(!catalogue.isEmpty());
        // isql as an operator runs it: the engine's own lock folder, not Kestrova's.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Puts the engine's lock files into the test's temporary folder.
        environment.insert(QStringLiteral("FIREBIRD_LOCK"), dir.filePath(QStringLiteral("isql-lock")));
        QProcess holder;
        holder.setProcessEnvironment(environment);
        // isql opens the catalogue and keeps it open while it waits for more input.
        holder.start(isql, {QStringLiteral("-user"), QStringLiteral("SYSDBA"), catalogue});
        holder.write("select count(*) from ACTIONS;\n");
        // The answer to the query shows that isql has the database open before the tool runs.
        QVERIFY(holder.waitForReadyRead(30000));

        const QString folder = dir.filePath(QStringLiteral("out"));
        for (const QStringList &arguments : {QStringList{"list", catalogue}, QStringList{"export", catalogue, folder},
                                            QStringList{"import", folder, catalogue}}) {
            const TestSupport::Run run = tool(arguments);
            QCOMPARE(run.exitCode, 1);
            // Of all the lines on standard error, exactly one carries the tool's name.
            const QStringList lines = run.err.split(QLatin1Char('\n')).filter("kestrova-catalogue");
            QCOMPARE(lines.size(), 1);
            QVERIFY2(lines[0].contains(catalogue + " is locked by another program"), qPrintable(run.err));
        }
        // Closing isql's input ends it, which releases the catalogue.
        holder.closeWriteChannel();
        QVERIFY(holder.waitForFinished(30000));
    }
};

QTEST_GUILESS_MAIN(TestCatalogueTool)
#include "tst_cataloguetool.moc"
