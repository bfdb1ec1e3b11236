/*
 * Tests MainWindowSettings::load and setChanged against a real settings file in a temporary
 * folder. Each file holds a [ComPort1] group before [MainWindow], so neither reading nor writing
 * may disturb another group. load reads the group against the known columns and the groupable
 * ones, keeps the default for each value it cannot use and adds one problem for it. setChanged
 * hands the file only what differs from an earlier load, and commit writes it to disk.
 */
#include "core/MainWindowSettings.h"
#include "core/SettingsFile.h"
#include "tests/support/CoreSupport.h"

#include <QTemporaryDir>
#include <QTest>

// QTest data columns need a metatype, so the settings object can be passed whole per row.
Q_DECLARE_METATYPE(MainWindowSettings)

namespace {
// kGroupable is kFields without BODY, so grouping by BODY is refused.
const QStringList kFields{"ID", "NAME", "CODE", "IDX", "BODY", "ISTIMER", "TIMERTIME", "SUBIDX"};
const QStringList kGroupable{"ID", "NAME", "CODE", "IDX", "ISTIMER", "TIMERTIME", "SUBIDX"};
} // namespace

// The MainWindow group: how the operator left the main window. A value that cannot be read is named
// and ignored, and the rest still counts.
class TestMainWindowSettings : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;

    // Every file begins with an unrelated group; failing to write it ends the run at once through
    // qFatal.
    QString fileWith(const QByteArray &group)
    {
        const QString path = m_dir->filePath(QStringLiteral("Kestrova.conf"));
        if (!TestSupport::writeFile(path, "[ComPort1]\nPort=ttyS0\n\n[MainWindow]\n" + group))
            qFatal("cannot write %s", qPrintable(path));
        return path;
    }

private Q_SLOTS:
    // A fresh folder before each test function, so no file written by one case is read by another.
    void init() { m_dir = std::make_unique<QTemporaryDir>(); }

    void load_data()
    {
        QTest::addColumn<QByteArray>("group");
        QTest::addColumn<MainWindowSettings>("expected");
        QTest::addColumn<QString>("problem"); // the start of what is said; empty: nothing

        // A default-built object: the value each field keeps when it is absent or refused.
        const MainWindowSettings defaults;
        MainWindowSettings all;
        all.geometry = QRect(10, 20, 900, 500);
        all.maximized = true;
        all.rowHeight = 64;
        // Columns keep their order from the file, and a column with no width holds nullopt;
        // "name:300" in the file reads as NAME and "code" as CODE, so names match ignoring case.
        all.columns = {{"CODE", std::nullopt}, {"NAME", 300}, {"ID", std::nullopt}};
        all.groupBy = "CODE";
        MainWindowSettings leftScreen;
        leftScreen.geometry = QRect(-1900, 0, 800, 600);
        MainWindowSettings lowest;
        lowest.rowHeight = 32;

        QTest::newRow("absent: as designed") << QByteArray() << defaults << "";
        QTest::newRow("every value") << QByteArray("Geometry=10, 20, 900, 500\nState=maximized\nRowHeight=64\n"
                                                   "Columns=CODE, name:300, ID\nGroupBy=code\n")
                                     << all << "";
        // Negative coordinates are accepted: a screen left of the primary lies at negative x.
        QTest::newRow("on a screen left of the primary")
            << QByteArray("Geometry=-1900, 0, 800, 600\n") << leftScreen << "";
        // 32 is the lowest height accepted; the next row's 12 is refused.
        QTest::newRow("the lowest row") << QByteArray("RowHeight=32\n") << lowest << "";
        QTest::newRow("row too low") << QByteArray("RowHeight=12\n") << defaults
                                     << "RowHeight=12 in [MainWindow] of %1 is not a height from 32 to 256 pixels";
        QTest::newRow("row height not a number")
            << QByteArray("RowHeight=high\n") << defaults << "RowHeight=high in [MainWindow] of %1 is not a height";
        // The message shows the list as read, joined by commas without blanks, so "10, 20, 900"
        // appears as "10,20,900".
        QTest::newRow("geometry of three numbers") << QByteArray("Geometry=10, 20, 900\n") << defaults
                                                   << "Geometry=10,20,900 in [MainWindow] of %1 is not a place";
        // A zero width is refused just like a missing number.
        QTest::newRow("no width") << QByteArray("Geometry=10, 20, 0, 500\n") << defaults << "Geometry=10,20,0,500";
        QTest::newRow("a column that is none") << QByteArray("Columns=ID, PICTURE\n") << defaults
                                               << "Columns=ID,PICTURE in [MainWindow] of %1 is not a list of the "
                                                  "columns ID, NAME, CODE";
        // The same column twice is refused, as is a width of 3 in the next row.
        QTest::newRow("a column twice") << QByteArray("Columns=ID, ID:40\n") << defaults << "Columns=ID,ID:40";
        QTest::newRow("a width too small") << QByteArray("Columns=NAME:3\n") << defaults << "Columns=NAME:3";
        QTest::newRow("grouped by the picture") << QByteArray("GroupBy=BODY\n") << defaults
                                                << "GroupBy=BODY in [MainWindow] of %1 is none of the columns the "
                                                   "rows can be grouped by";
        QTest::newRow("a state that is none") << QByteArray("State=sideways\n") << defaults
                                              << "State=sideways in [MainWindow] of %1 is neither normal nor maximized";
        MainWindowSettings rest = defaults;
        rest.rowHeight = 200;
        // A refused value costs only itself: State is dropped while RowHeight=200 is kept.
        QTest::newRow("one bad value, the rest counts")
            << QByteArray("State=sideways\nRowHeight=200\n") << rest << "State=sideways";
    }

    void load()
    {
        QFETCH(QByteArray, group);
        QFETCH(MainWindowSettings, expected);
        QFETCH(QString, problem);
        const QString path = fileWith(group);
        // The second path is empty: no system-wide file.
        const SettingsFile file({path, QString()});
        QStringList problems;
        const MainWindowSettings read = MainWindowSettings::load(file, kFields, kGroupable, &problems);
        QCOMPARE(read.geometry, expected.geometry);
        QCOMPARE(read.maximized, expected.maximized);
        QCOMPARE(read.rowHeight, expected.rowHeight);
        // Sizes are compared first, so a missing or extra column shows as a count before the
        // element-wise check.
        QCOMPARE(read.columns.size(), expected.columns.size());
        QVERIFY(read.columns == expected.columns);
        QCOMPARE(read.groupBy, expected.groupBy);
        if (problem.isEmpty()) {
            QCOMPARE(problems, QStringList());
        } else {
            QCOMPARE(problems.size(), 1);
            // Only the start of each message is fixed per row, with the path filled in; every
            // message must end with "it is ignored.".
            QVERIFY2(problems[0].startsWith(problem.arg(path)) && problems[0].endsWith("it is ignored."),
                     qPrintable(problems[0]));
        }
    }

    // Only values that differ are handed to the file: an unchanged layout rewrites nothing, and what is
    // written reads back the same.
    void storesWhatChanged()
    {
        const QString path = fileWith("RowHeight=80\n");
        SettingsFile file({path, QString()});
        const MainWindowSettings before = MainWindowSettings::load(file, kFields, kGroupable);
        // setChanged against the same values reports nothing to write, and commit then leaves the
        // file byte for byte as it was.
        QVERIFY(!before.setChanged(file, before));
        QVERIFY(file.commit());
        const QByteArray untouched = TestSupport::readFile(path);
        QCOMPARE(untouched, QByteArray("[ComPort1]\nPort=ttyS0\n\n[MainWindow]\nRowHeight=80\n"));

        MainWindowSettings now = before;
        now.geometry = QRect(-5, 30, 1200, 700);
        now.maximized = true;
        now.columns = {{"SUBIDX", 40}, {"NAME", 250}, {"ID", std::nullopt}};
        now.groupBy = "ISTIMER";
        // Only geometry, state, columns and grouping differ; RowHeight is equal and is not handed
        // to the file.
        QVERIFY(now.setChanged(file, before));
        QVERIFY(file.commit());
        const QByteArray written = TestSupport::readFile(path);
        // The unrelated group and the unchanged height survive the rewrite.
        QVERIFY2(written.contains("RowHeight=80") && written.contains("Port=ttyS0"), written.constData());

        const SettingsFile reread({path, QString()});
        QStringList problems;
        const MainWindowSettings back = MainWindowSettings::load(reread, kFields, kGroupable, &problems);
        QCOMPARE(problems, QStringList());
        QCOMPARE(back.geometry, now.geometry);
        QVERIFY(back.columns == now.columns);
        QCOMPARE(back.groupBy, now.groupBy);
        QVERIFY(back.maximized);
        QCOMPARE(back.rowHeight, 80);
        // What the window stores is never taken for a typo at the next start.
        QCOMPARE(reread.unknownEntries(), QStringList());
    }
};

QTEST_GUILESS_MAIN(TestMainWindowSettings)
#include "tst_mainwindowsettings.moc"
