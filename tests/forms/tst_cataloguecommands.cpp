/*
 * Tests the main window's add, edit and delete commands against a temporary catalogue, using a
 * second store connection to seed rows, change them behind the window's back and read what was
 * actually written. Each test arms a DialogDriver with a handler for the modal dialog it expects,
 * then triggers the command. The handler records what the editor showed through Shown, types into
 * fields and presses a button. An empty pending() afterwards proves that the dialog did appear.
 * init and cleanup give every test function and data row a fresh catalogue, folder, window and
 * connection. The same binary also serves as a child process: when kAddAndWait is set, main runs
 * addAndWait instead of the tests, which lets changesOutliveTheProcess check that an added row
 * survives SIGKILL.
 */
#include "catalogue/CatalogueStore.h"
#include "core/DatabaseSettings.h"
#include "forms/ActionDialog.h"
#include "forms/MainWindow.h"
#include "tests/support/DialogDriver.h"
#include "tests/support/TestSupport.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QSqlQuery>
#include <QTreeView>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <unistd.h>

using TestSupport::action;
using TestSupport::child;
using TestSupport::encodePicture;
using TestSupport::patternedImage;

// Registers ActionRecord with the meta-type system so QList<ActionRecord> can serve as a QTest
// data column, as in addOpensWithTheNextNumbers_data.
Q_DECLARE_METATYPE(ActionRecord)

namespace {

// What the editor showed when it opened.
struct Shown
{
    QString id;
    QString name;
    QString code;
    // The -1 defaults stay in place if no handler ever ran, so numbers() would then give
    // "-1/-1/-1/-1" and fail any expected string.
    int idx = -1;
    bool timer = false;
    int time = -1;
    int number = -1;
    // The bytes the editor holds for its picture, compared byte for byte with what was seeded or
    // loaded.
    QByteArray picture;

    // Reads the editor's widgets by object name. Handlers call this first, before typing anything,
    // so it captures the values the dialog opened with.
    static Shown of(ActionDialog &dialog)
    {
        Shown shown;
        shown.id = child<QLineEdit>(dialog, "DBEditID")->text();
        shown.name = child<QLineEdit>(dialog, "DBEditNAME")->text();
        shown.code = child<QLineEdit>(dialog, "DBEditCODE")->text();
        shown.idx = child<QSpinBox>(dialog, "SEIDX")->value();
        shown.timer = child<QCheckBox>(dialog, "cbTimer")->isChecked();
        shown.time = child<QSpinBox>(dialog, "SETimerTime")->value();
        shown.number = child<QSpinBox>(dialog, "SESubIDX")->value();
        shown.picture = dialog.pictureBytes();
        return shown;
    }

    // Joins ID, order (SEIDX), picture number (SESubIDX) and timer time so one QCOMPARE checks all
    // four. For an empty catalogue the add editor gives "1/1/1/0".
    QString numbers() const { return QStringLiteral("%1/%2/%3/%4").arg(id).arg(idx).arg(number).arg(time); }
};

// Set in a copy of this test program that adds one action to the catalogue in this folder, says
// "added" and waits to be killed.
constexpr char kAddAndWait[] = "KESTROVA_TEST_ADD_AND_WAIT";

// Child and parent both build this picture from the same arguments, so the parent can compute the
// byte count the child stored without talking to it.
QByteArray scenePicture()
{
    return encodePicture(patternedImage({64, 64}, 5), "JPEG", 90);
}

// Runs only in the child process. It opens a window on the catalogue folder named by the variable,
// with its own child.conf settings, and sends errors to standard error. It adds one action through
// the editor, announces "added" on stdout and then blocks until killed.
int addAndWait()
{
    const QString folder = qEnvironmentVariable(kAddAndWait);
    const std::unique_ptr<MainWindow> mainHolder = TestSupport::mainWindow(TestSupport::windowEnvironment(folder, folder + QStringLiteral("/child.conf"),
                                                   TestSupport::printOnStandardError()));
    MainWindow &main = *mainHolder;
    DialogDriver driver;
    // BitBtn1 is the button these tests use to save, and BitBtn2 the one they use to cancel.
    driver.then<ActionDialog>([](ActionDialog &dialog) {
        child<QLineEdit>(dialog, "DBEditNAME")->setText(QStringLiteral("Сцена"));
        child<QLineEdit>(dialog, "DBEditCODE")->setText(QStringLiteral("S9"));
        dialog.setPicture(scenePicture());
        DialogDriver::press(&dialog, QStringLiteral("BitBtn1"));
    });
    // The driver must be started before the command, because the command runs the editor modally
    // and returns only after it closes.
    driver.start();
    main.onAddTriggered();
    // A non-empty pending list means the editor never opened. Exit code 2 ends the child, which
    // stops the parent's read loop without an "added" line.
    if (!driver.pending().isEmpty())
        return 2;
    // stdout to a pipe is block-buffered. Without the flush, the parent would not see the line
    // until its 60-second wait ran out.
    std::fputs("added\n", stdout);
    std::fflush(stdout);
    // The command has ended; nothing else may run before the kill.
    for (;;)
        ::pause();
}

} // namespace

// Each test gets a fresh catalogue, temporary folder, main window and second connection from init.
// The window reports its errors into m_errors.
class TestCatalogueCommands : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestSupport::TempCatalogue> m_catalogue;
    // Holds the window's settings file and any picture files the tests write for the editor to
    // load.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<MainWindow> m_main;
    std::unique_ptr<CatalogueStore> m_other; // a second connection, to look behind the window's back
    // Filled through collectInto by every error the window reports. Most tests compare it with an
    // empty list to show no error was raised.
    QStringList m_errors;

    MainWindow &fmain() { return *m_main; }

    // Writes the bytes into the temporary folder so the editor can load them as a user-chosen
    // file. qFatal stops the whole run, because the test cannot go on without the file.
    QString pictureFile(const QString &name, const QByteArray &bytes)
    {
        const QString path = m_dir->filePath(name);
        if (!TestSupport::writeFile(path, bytes))
            qFatal("cannot write %s", qPrintable(path));
        return path;
    }

    // Inserts through the second connection and then refreshes the window so the grid shows
    // exactly these rows. Anything inserted after a seed stays invisible until the window
    // re-reads, which is how tests tell whether a command re-read.
    void seed(const QList<ActionRecord> &records)
    {
        for (const ActionRecord &record : records)
            m_other->insert(record);
        fmain().onRefreshTriggered();
    }

    // Looks the action up through the second connection rather than through the window's model.
    // This shows what reached the database, not what the grid displays.
    ActionRecord stored(qint32 id)
    {
        for (const ActionRecord &record : TestSupport::storedActions(*m_other)) {
            if (record.id == id)
                return record;
        }
        qFatal("no action %d in the catalogue", id);
    }

    // Gives the body size reported by the catalogue listing, or nullopt when the ID is absent. The
    // tests expect 0 for a row stored without a picture.
    std::optional<qint64> storedBodySize(qint32 id)
    {
        for (const CatalogueRow &row : m_other->readCatalogue()) {
            if (row.id == id)
                return row.bodySize;
        }
        return std::nullopt;
    }

    // Walks the rows as the view shows them, sorted and filtered, and maps each one back to its
    // source row to read its ID. Selecting by view row number alone would pick the wrong records
    // once the grid is sorted. The old selection is cleared first so only the given IDs stay
    // selected.
    void selectRowsOf(const QList<qint32> &ids)
    {
        QItemSelectionModel *selection = fmain().grid()->selectionModel();
        selection->clearSelection();
        for (int row = 0; row < fmain().proxy().rowCount(); ++row) {
            const QModelIndex index = fmain().proxy().index(row, 0);
            if (ids.contains(fmain().model().idAt(fmain().proxy().mapToSource(index).row())))
                selection->select(index, QItemSelectionModel::Select | QItemSelectionModel::Rows);
        }
    }

private Q_SLOTS:
    // Runs once, before any test function or data row.
    void initTestCase() { TestSupport::isolateEnvironment(); }

    // Runs before every data row. A failed QVERIFY here fails that row. The window is shown so
    // that view geometry such as visualRect, used in savedRowIsSelectedAndInView, is real.
    void init()
    {
        m_errors.clear();
        m_catalogue = std::make_unique<TestSupport::TempCatalogue>();
        QVERIFY(m_catalogue->isValid());
        m_dir = std::make_unique<QTemporaryDir>();
        const QString settings = m_dir->filePath(QStringLiteral("Kestrova.conf"));
        m_main = TestSupport::mainWindow(
            TestSupport::windowEnvironment(m_catalogue->folder(), settings, TestSupport::collectInto(m_errors)));
        m_main->show();
        QVERIFY(m_main->station().store().isConnected());
        m_other = TestSupport::connectedStore(m_catalogue->path());
    }

    // A modal widget still open here means a handler never closed its dialog. Connections are
    // dropped before the catalogue they use, and the window before the folder that holds its
    // settings.
    void cleanup()
    {
        QVERIFY(!QApplication::activeModalWidget());
        m_other.reset();
        m_main.reset();
        m_dir.reset();
        m_catalogue.reset();
    }

    // In the mixed row, ID and order both come out as 10, one past the highest ID 9, while the
    // picture number comes out as 3 and does not follow the IDs.
    void addOpensWithTheNextNumbers_data()
    {
        QTest::addColumn<QList<ActionRecord>>("rows");
        QTest::addColumn<QString>("numbers"); // ID/Порядок/Номер картинки/Время
        QTest::newRow("empty catalogue") << QList<ActionRecord>{} << "1/1/1/0";
        QTest::newRow("mixed catalogue counts order and picture number apart")
            << QList<ActionRecord>{action(1, "A", 0), action(2, "B", 1), action(9, "C", 0)} << "10/10/3/0";
    }

    // The handler takes its snapshot before inserting ID 50, so the shown numbers reflect the
    // catalogue at opening time. Row 50 still shows up in the grid afterwards because Cancel
    // re-reads, which gives rows.size() + 1 rows.
    void addOpensWithTheNextNumbers()
    {
        QFETCH(QList<ActionRecord>, rows);
        QFETCH(QString, numbers);
        seed(rows);
        Shown shown;
        DialogDriver driver;
        driver.then<ActionDialog>([&](ActionDialog &dialog) {
            shown = Shown::of(dialog);
            m_other->insert(action(50, "behind the back"));
            DialogDriver::press(&dialog, QStringLiteral("BitBtn2"));
        });
        driver.start();
        fmain().onAddTriggered();
        QVERIFY(driver.pending().isEmpty());
        QCOMPARE(shown.numbers(), numbers);
        QVERIFY(!shown.timer);
        QCOMPARE(shown.name, QString());
        QVERIFY(shown.picture.isEmpty());
        QCOMPARE(fmain().model().rowCount(), rows.size() + 1); // Cancel stores nothing, yet re-reads
        QCOMPARE(m_errors, QStringList());
    }

    // Each character of timerClicks sets the box once, so "10" ticks it and then unticks it,
    // leaving it unticked with the other fields as set.
    void addStoresWhatWasTyped_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("timerClicks"); // the ticks of "По таймеру", in order
        QTest::addColumn<QString>("picture");     // "", "jpg", "png" or "bmp"
        QTest::newRow("JPEG picture, kept byte for byte") << "Зал 1"
                                                          << "A1"
                                                          << ""
                                                          << "jpg";
        QTest::newRow("PNG stays PNG") << "Зал 2"
                                       << "B2"
                                       << "1"
                                       << "png";
        QTest::newRow("bitmap stays a bitmap") << "Зал 3"
                                               << "C3"
                                               << "1"
                                               << "bmp";
        QTest::newRow("no picture stores NULL") << "Без картинки"
                                                << "D4"
                                                << ""
                                                << "";
        QTest::newRow("ticked then unticked keeps time and number") << "Таймер"
                                                                    << "E5"
                                                                    << "10"
                                                                    << "jpg";
        QTest::newRow("texts as typed: blanks and case kept") << "  зал  "
                                                              << "a1b"
                                                              << ""
                                                              << "";
    }

    // Order 12, time -3 and picture number 32767 are set on purpose and expected back unchanged.
    // The seeded IDs 3 and 4 make the new action ID 5.
    void addStoresWhatWasTyped()
    {
        QFETCH(QString, name);
        QFETCH(QString, code);
        QFETCH(QString, timerClicks);
        QFETCH(QString, picture);
        seed({action(3, "X", 0), action(4, "Y", 1)});
        // Maps the data row's file extension to the Qt image format used to encode the picture.
        const QMap<QString, const char *> formats{{"jpg", "JPEG"}, {"png", "PNG"}, {"bmp", "BMP"}};
        const QByteArray bytes =
            picture.isEmpty() ? QByteArray() : encodePicture(patternedImage({300, 200}, 1), formats.value(picture), 90);
        const QString path = picture.isEmpty() ? QString() : pictureFile("chosen." + picture, bytes);
        DialogDriver driver;
        driver.then<ActionDialog>([&](ActionDialog &dialog) {
            child<QLineEdit>(dialog, "DBEditNAME")->setText(name);
            child<QLineEdit>(dialog, "DBEditCODE")->setText(code);
            child<QSpinBox>(dialog, "SEIDX")->setValue(12);
            for (const QChar tick : timerClicks)
                child<QCheckBox>(dialog, "cbTimer")->setChecked(tick == QLatin1Char('1'));
            child<QSpinBox>(dialog, "SETimerTime")->setValue(-3);
            child<QSpinBox>(dialog, "SESubIDX")->setValue(32767);
            if (!path.isEmpty())
                dialog.loadPictureFile(path);
            DialogDriver::press(&dialog, QStringLiteral("BitBtn1"));
        });
        driver.start();
        fmain().onAddTriggered();
        QVERIFY(driver.pending().isEmpty());
        QCOMPARE(m_errors, QStringList());

        const ActionRecord record = stored(5);
        QCOMPARE(record.name, name);
        QCOMPARE(record.code, code);
        QCOMPARE(record.idx, 12);
        QCOMPARE(record.isTimer, timerClicks.endsWith(QLatin1Char('1')) ? 1 : 0);
        QCOMPARE(record.timerTime, -3);
        QCOMPARE(record.subIdx, 32767);
        // value_or makes a NULL body compare equal to the empty array expected for "no picture".
        QCOMPARE(record.body.value_or(QByteArray()), bytes);
        QCOMPARE(storedBodySize(5), std::optional<qint64>(bytes.size()));
        // Three rows: the two seeded ones plus the one just added.
        QCOMPARE(fmain().model().rowCount(), 3);
    }

    void editRoundTrip_data()
    {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QString>("change"); // "keep", "replace" (by a smaller PNG) or "remove" (menu &Delete)
        const QByteArray jpeg = encodePicture(patternedImage({1600, 1200}, 2), "JPEG", 90);
        const QByteArray png = encodePicture(patternedImage({400, 300}, 3), "PNG", 90);
        QTest::newRow("JPEG written back byte for byte") << jpeg << "keep";
        QTest::newRow("PNG written back byte for byte") << png << "keep";
        QTest::newRow("no picture stays NULL") << QByteArray() << "keep";
        QTest::newRow("large picture replaced by a smaller one") << jpeg << "replace";
        QTest::newRow("picture removed through the menu") << png << "remove";
        QTest::newRow("undecodable bytes are kept as they are") << QByteArray("not a picture") << "keep";
    }

    void editRoundTrip()
    {
        QFETCH(QByteArray, before);
        QFETCH(QString, change);
        QDir::setCurrent(m_dir->path());
        seed({action(1, "A"), action(7, "P", 1, 5, before.isEmpty() ? std::nullopt : std::optional(before))});
        const QByteArray smaller = encodePicture(patternedImage({40, 30}, 4), "PNG", 90);
        const QString smallerPath = pictureFile(QStringLiteral("smaller.png"), smaller);
        TestSupport::focusRowOf(fmain(), 7);
        Shown shown;
        DialogDriver driver;
        driver.then<ActionDialog>([&](ActionDialog &dialog) {
            shown = Shown::of(dialog);
            child<QLineEdit>(dialog, "DBEditNAME")->setText(QStringLiteral("изменено"));
            if (change == QLatin1String("replace"))
                dialog.loadPictureFile(smallerPath);
            if (change == QLatin1String("remove")) {
                // Finds the picture's "&Delete" entry among Image1's widget actions by its text
                // and triggers it, as the menu would.
                for (QAction *item : child<QWidget>(dialog, "Image1")->actions()) {
                    if (item->text() == QLatin1String("&Delete"))
                        item->trigger();
                }
            }
            DialogDriver::press(&dialog, QStringLiteral("BitBtn1"));
        });
        driver.start();
        fmain().onEditTriggered();
        QVERIFY(driver.pending().isEmpty());
        QCOMPARE(m_errors, QStringList());
        QCOMPARE(shown.picture, before);
        QCOMPARE(shown.numbers(), QStringLiteral("7/7/7/5"));
        QVERIFY(shown.timer);

        // Replace stores the smaller PNG, remove stores no body, and keep must give back the
        // seeded bytes unchanged, even undecodable ones.
        const QByteArray expected = change == QLatin1String("replace")  ? smaller
                                    : change == QLatin1String("remove") ? QByteArray()
                                                                        : before;
        const ActionRecord record = stored(7);
        QCOMPARE(record.name, QStringLiteral("изменено"));
        QCOMPARE(record.body.value_or(QByteArray()), expected);
        QCOMPARE(storedBodySize(7), std::optional<qint64>(expected.size()));
        // The second argument of action() is the code, and row 1's name remains "action 1", so
        // saving row 7 did not touch row 1.
        QCOMPARE(stored(1).name, QStringLiteral("action 1"));
        QVERIFY(!QFile::exists(m_dir->filePath(QStringLiteral("1.jpg")))); // the picture stays in memory
    }

    // The nulls column lists the columns that are blanked through SQL before the window reads the
    // row.
    void editFillsFromTheFocusedRow_data()
    {
        QTest::addColumn<QString>("nulls"); // columns set to NULL behind the window's back
        QTest::addColumn<int>("isTimer");
        QTest::addColumn<QString>("expected"); // ID/Порядок/Номер картинки/Время and the box
        QTest::newRow("timer row ticks the box") << "" << 1 << "7/7/7/9 ticked";
        QTest::newRow("plain row leaves it unticked") << "" << 0 << "7/7/7/9 unticked";
        QTest::newRow("ISTIMER 2 leaves it unticked") << "" << 2 << "7/7/7/9 unticked";
        QTest::newRow("NULL numbers show 0") << "ISTIMER, TIMERTIME, SUBIDX" << 1 << "7/7/0/0 unticked";
    }

    // The rows are inserted without a refresh, optionally blanked, and only then read by the
    // window. This way the grid sees the final state of row 7.
    void editFillsFromTheFocusedRow()
    {
        QFETCH(QString, nulls);
        QFETCH(int, isTimer);
        QFETCH(QString, expected);
        m_other->insert(action(2, "B"));
        m_other->insert(action(7, "G7", isTimer, 9));
        m_other->insert(action(5, "E"));
        if (!nulls.isEmpty()) {
            QSqlQuery query(m_other->database());
            QString sets = nulls;
            // Turns "ISTIMER, TIMERTIME, SUBIDX" into "ISTIMER = null, TIMERTIME = null, SUBIDX",
            // and the format string appends the last " = null".
            sets.replace(QStringLiteral(","), QStringLiteral(" = null,"));
            QVERIFY(query.exec(QStringLiteral("update ACTIONS set %1 = null where ID = 7").arg(sets)));
        }
        fmain().onRefreshTriggered();
        // Codes B, G7 and E sorted descending put G7 first, so the edited row is found by its ID
        // and not by its position.
        fmain().grid()->sortByColumn(CatalogueModel::ColCODE, Qt::DescendingOrder);
        TestSupport::focusRowOf(fmain(), 7);
        Shown shown;
        DialogDriver driver;
        driver.then<ActionDialog>([&](ActionDialog &dialog) {
            shown = Shown::of(dialog);
            DialogDriver::press(&dialog, QStringLiteral("BitBtn1"));
        });
        driver.start();
        fmain().onEditTriggered();
        QVERIFY(driver.pending().isEmpty());
        QCOMPARE(shown.numbers() + (shown.timer ? " ticked" : " unticked"), expected);
        QCOMPARE(shown.code, QStringLiteral("G7"));
        // Pressing OK writes the box back, so an ISTIMER of 2 or NULL is stored as 0 and only a
        // ticked box is stored as 1.
        QCOMPARE(stored(7).isTimer, shown.timer ? 1 : 0); // saved: 1 only when ticked
    }

    // Another station adds a row with the ID the open dialog shows: OK saves under the next free ID.
    void addWhoseIdWasTakenMeanwhileSavesUnderTheNextOne()
    {
        seed({action(1, "A")});
        DialogDriver driver;
        driver.then<ActionDialog>([&](ActionDialog &dialog) {
            // The editor already shows ID 2 when the other station takes it, so the save has to
            // move to ID 3.
            m_other->insert(action(2, "OTHER STATION"));
            child<QLineEdit>(dialog, "DBEditNAME")->setText(QStringLiteral("mine"));
            child<QLineEdit>(dialog, "DBEditCODE")->setText(QStringLiteral("M1"));
            DialogDriver::press(&dialog, QStringLiteral("BitBtn1"));
        });
        driver.start();
        fmain().onAddTriggered();
        QVERIFY(driver.pending().isEmpty());
        QCOMPARE(m_errors, QStringList());
        QCOMPARE(stored(2).code, QStringLiteral("OTHER STATION"));
        QCOMPARE(stored(3).code, QStringLiteral("M1"));
        // The operator saw ID 2 in the editor: the window says where the action went, on its row.
        const QString status = fmain().statusText();
        QVERIFY2(status.contains(QStringLiteral("ID 3")) && status.contains(QStringLiteral("ID 2")),
                 qPrintable(status));
        QCOMPARE(fmain().selectedIds(), QList<qint32>{3});
        QCOMPARE(fmain().model().idAt(fmain().proxy().mapToSource(fmain().grid()->currentIndex()).row()), 3);
    }

    // OK refused because another station deleted the row meanwhile; Cancel then re-reads, so the
    // grid stops showing a row that is gone.
    void editRefusedForADeletedRowThenCancelledReReads()
    {
        seed({action(1, "A"), action(2, "B")});
        TestSupport::focusRowOf(fmain(), 2);
        bool openAfterRefusal = false;
        DialogDriver driver;
        driver.then<ActionDialog>([&](ActionDialog &dialog) {
            m_other->deleteOne(2);
            // OK is clicked directly, and the dialog's visibility is read right afterwards to show
            // that the refusal kept it open for the operator.
            child<QPushButton>(dialog, "BitBtn1")->click();
            openAfterRefusal = dialog.isVisible();
            DialogDriver::press(&dialog, QStringLiteral("BitBtn2"));
        });
        driver.start();
        fmain().onEditTriggered();
        QVERIFY(driver.pending().isEmpty());
        QVERIFY(openAfterRefusal);
        QCOMPARE(m_errors.size(), 1);
        QVERIFY2(m_errors[0].contains(QStringLiteral("no longer in the catalogue")), qPrintable(m_errors[0]));
        // The Cancel that follows re-reads the catalogue, so only row 1 remains in the model.
        QCOMPARE(fmain().model().rowCount(), 1);
        QCOMPARE(fmain().model().idAt(0), 1);
    }

    // The row just added or edited is selected and in view, even when the filter would hide it.
    void savedRowIsSelectedAndInView_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("code"); // the code the row gets
        QTest::addColumn<bool>("hidden");  // the filter "C1" hides that code
        QTest::newRow("add, the filter keeps it") << "add"
                                                  << "C1N" << false;
        QTest::newRow("add, the filter hides it") << "add"
                                                  << "N1" << true;
        QTest::newRow("edit, the filter keeps it") << "edit"
                                                   << "C1Z" << false;
        QTest::newRow("edit, the filter hides it") << "edit"
                                                   << "X1" << true;
    }

    void savedRowIsSelectedAndInView()
    {
        QFETCH(QString, command);
        QFETCH(QString, code);
        QFETCH(bool, hidden);
        QList<ActionRecord> rows;
        for (qint32 id = 1; id <= 40; ++id)
            rows << action(id, QStringLiteral("C%1").arg(id % 2 ? 1 : 2));
        seed(rows);
        auto *filter = fmain().findChild<QLineEdit *>(QStringLiteral("FilterEdit"));
        filter->setText(QStringLiteral("C1"));
        const bool add = command == QLatin1String("add");
        const qint32 id = add ? 41 : 39;
        if (!add)
            TestSupport::focusRowOf(fmain(), id);
        fmain().grid()->scrollToTop();
        DialogDriver driver;
        driver.then<ActionDialog>([&](ActionDialog &dialog) {
            child<QLineEdit>(dialog, "DBEditNAME")->setText(QStringLiteral("saved"));
            child<QLineEdit>(dialog, "DBEditCODE")->setText(code);
            DialogDriver::press(&dialog, QStringLiteral("BitBtn1"));
        });
        driver.start();
        if (add)
            fmain().onAddTriggered();
        else
            fmain().onEditTriggered();
        QVERIFY(driver.pending().isEmpty());
        QCOMPARE(m_errors, QStringList());
        QCOMPARE(stored(id).code, code);
        // When the new code would be hidden, the filter is cleared and the status mentions it.
        // Otherwise both stay as they were.
        QCOMPARE(filter->text(), hidden ? QString() : QStringLiteral("C1"));
        QCOMPARE(fmain().statusText().contains(QStringLiteral("filter")), hidden);
        QCOMPARE(fmain().selectedIds(), QList<qint32>{id});
        QTreeView *grid = fmain().grid();
        QCOMPARE(fmain().model().idAt(fmain().proxy().mapToSource(grid->currentIndex()).row()), id);
        QVERIFY(grid->viewport()->rect().intersects(grid->visualRect(grid->currentIndex())));
    }

    // The dialog shows the row as it is now, not as the grid last read it.
    void editShowsTheRowAsStoredNow()
    {
        seed({action(1, "OLD")});
        TestSupport::focusRowOf(fmain(), 1);
        ActionRecord changed = action(1, "NEW", 1, 7);
        // The row changes after the window's last read, so the grid still holds "OLD" when the
        // editor opens.
        m_other->update(changed); // another station, after our last Refresh
        Shown shown;
        DialogDriver driver;
        driver.then<ActionDialog>([&](ActionDialog &dialog) {
            shown = Shown::of(dialog);
            DialogDriver::press(&dialog, QStringLiteral("BitBtn1"));
        });
        driver.start();
        fmain().onEditTriggered();
        QVERIFY(driver.pending().isEmpty());
        QCOMPARE(shown.code, QStringLiteral("NEW"));
        QCOMPARE(stored(1).code, QStringLiteral("NEW")); // OK wrote back the current values, not stale ones
        // The time 7 from the other station's update survives, because OK writes back what the
        // editor loaded.
        QCOMPARE(stored(1).timerTime, 7);
    }

    // A row deleted by another station cannot be edited; the operator is told and the grid re-read.
    void editOfARowDeletedMeanwhile()
    {
        seed({action(1, "A"), action(2, "B")});
        TestSupport::focusRowOf(fmain(), 2);
        m_other->deleteOne(2);
        // No driver is armed, because no editor is expected. The refusal is reported as one error
        // and the grid re-read drops row 2.
        fmain().onEditTriggered();
        QCOMPARE(m_errors.size(), 1);
        QVERIFY2(m_errors[0].contains(QStringLiteral("no longer in the catalogue")), qPrintable(m_errors[0]));
        QCOMPARE(fmain().model().rowCount(), 1);
    }

    // Row 3, inserted behind the window's back, stays out of the grid after Cancel. This shows no
    // re-read happened, and focus stays on row 2.
    void editCancelledNeitherStoresNorReReads()
    {
        seed({action(1, "A"), action(2, "B")});
        TestSupport::focusRowOf(fmain(), 2);
        m_other->insert(action(3, "behind the back"));
        DialogDriver driver;
        driver.then<ActionDialog>([](ActionDialog &dialog) {
            child<QLineEdit>(dialog, "DBEditNAME")->setText(QStringLiteral("lost"));
            DialogDriver::press(&dialog, QStringLiteral("BitBtn2"));
        });
        driver.start();
        fmain().onEditTriggered();
        QVERIFY(driver.pending().isEmpty());
        QCOMPARE(stored(2).name, QStringLiteral("action 2"));
        QCOMPARE(fmain().model().rowCount(), 2); // not re-read
        QCOMPARE(fmain().model().idAt(fmain().proxy().mapToSource(fmain().grid()->currentIndex()).row()), 2);
    }

    // The handler is armed but never used. "ActionDialog" left pending proves that no editor
    // opened.
    void editOfAnEmptyCatalogueDoesNothing()
    {
        DialogDriver driver;
        driver.then<ActionDialog>([](ActionDialog &dialog) { dialog.accept(); });
        driver.start();
        fmain().onEditTriggered();
        QCOMPARE(driver.pending(), QStringList{"ActionDialog"}); // no editor was opened
        QCOMPARE(TestSupport::storedIds(*m_other), QList<qint32>());
        QCOMPARE(m_errors, QStringList());
    }

    // The check constraint is added through the second connection while the editor is open. OK
    // then fails in the database, not in the dialog.
    void refusedStatementKeepsTheDialogAndTheDatabase()
    {
        seed({action(1, "A")});
        bool openAfterRefusal = false;
        QString nameAfterRefusal;
        DialogDriver driver;
        driver.then<ActionDialog>([&](ActionDialog &dialog) {
            child<QLineEdit>(dialog, "DBEditNAME")->setText(QStringLiteral("Новое"));
            child<QLineEdit>(dialog, "DBEditCODE")->setText(QStringLiteral("N1"));
            // A rule the dialog does not know about makes the database refuse the row.
            QSqlQuery query(m_other->database());
            QVERIFY(query.exec(QStringLiteral("alter table ACTIONS add constraint NO_N1 check (CODE <> 'N1')")));
            child<QPushButton>(dialog, "BitBtn1")->click();
            openAfterRefusal = dialog.isVisible();
            nameAfterRefusal = child<QLineEdit>(dialog, "DBEditNAME")->text();
            DialogDriver::press(&dialog, QStringLiteral("BitBtn2"));
        });
        driver.start();
        fmain().onAddTriggered();
        QVERIFY(driver.pending().isEmpty());
        QVERIFY(openAfterRefusal);
        // The typed name is still in place, so the operator can change the row and try again.
        QCOMPARE(nameAfterRefusal, QStringLiteral("Новое"));
        QCOMPARE(m_errors.size(), 1);
        // The reported error carries the database's message, which names the constraint.
        QVERIFY2(m_errors.constFirst().contains(QStringLiteral("NO_N1")), qPrintable(m_errors.constFirst()));
        QCOMPARE(TestSupport::storedIds(*m_other), (QList<qint32>{1}));
    }

    void deleteRemovesExactlyTheSelectedRows_data()
    {
        QTest::addColumn<QList<qint32>>("selected");
        QTest::addColumn<QString>("answer"); // "ok", "cancel" or "" (no question expected)
        QTest::addColumn<QString>("question");
        QTest::addColumn<QList<qint32>>("remaining");
        const QList<qint32> all{1, 2, 3, 4, 5, 6};
        QTest::newRow("one row") << QList<qint32>{4} << "ok"
                                 << "Удалить запись?" << QList<qint32>{1, 2, 3, 5, 6};
        QTest::newRow("one row without a picture") << QList<qint32>{6} << "ok"
                                                   << "Удалить запись?" << QList<qint32>{1, 2, 3, 4, 5};
        QTest::newRow("several rows, sorted grid, moved columns")
            << QList<qint32>{2, 3, 5} << "ok"
            << "Удалить выбранные записи?" << QList<qint32>{1, 4, 6};
        QTest::newRow("declined") << QList<qint32>{2, 3} << "cancel"
                                  << "Удалить выбранные записи?" << all;
        QTest::newRow("nothing selected: no question") << QList<qint32>{} << ""
                                                       << "" << all;
    }

    // Codes run C6 for ID 1 down to C1 for ID 6, so sorting by code reverses the ID order, and
    // moving the ID column off the first position stops a selection read from column 0 from
    // matching. ID 6 has no picture. Row 20 is inserted after the selection, so it can never be
    // among the deleted rows.
    void deleteRemovesExactlyTheSelectedRows()
    {
        QFETCH(QList<qint32>, selected);
        QFETCH(QString, answer);
        QFETCH(QString, question);
        QFETCH(QList<qint32>, remaining);
        const QByteArray picture = encodePicture(patternedImage({20, 20}, 1), "JPEG", 90);
        QList<ActionRecord> rows;
        for (qint32 id = 1; id <= 6; ++id)
            rows
                << action(id, QStringLiteral("C%1").arg(7 - id), 0, 0, id == 6 ? std::nullopt : std::optional(picture));
        seed(rows);
        fmain().grid()->sortByColumn(CatalogueModel::ColCODE, Qt::AscendingOrder);
        fmain().grid()->header()->moveSection(0, 5); // the ID column is no longer first on screen
        selectRowsOf(selected);
        m_other->insert(action(20, "behind the back"));

        QString asked;
        DialogDriver driver;
        driver.then<QMessageBox>([&](QMessageBox &box) {
            asked = box.text();
            QCOMPARE(box.objectName(), QStringLiteral("DeleteQuestion"));
            QCOMPARE(box.icon(), QMessageBox::Warning);
            QCOMPARE(box.standardButtons(), QMessageBox::Ok | QMessageBox::Cancel);
            box.button(answer == QLatin1String("ok") ? QMessageBox::Ok : QMessageBox::Cancel)->click();
        });
        driver.start();
        fmain().onDeleteTriggered();
        QCOMPARE(asked, question);
        // The driver is consumed exactly when a question is expected. With nothing selected, no
        // message box appears.
        QCOMPARE(driver.pending().isEmpty(), !answer.isEmpty());
        QCOMPARE(m_errors, QStringList());
        // Row 20 is never deleted, so every case expects it stored. For "one row" the result is
        // {1, 2, 3, 5, 6, 20}.
        remaining << 20;
        QCOMPARE(TestSupport::storedIds(*m_other), remaining);
        // Refreshed after OK or Cancel; with nothing selected the command does nothing at all.
        QCOMPARE(fmain().model().rowCount(), answer.isEmpty() ? 6 : int(remaining.size()));
    }

    // A change is committed when its command ends, not when the program closes: a process
    // killed right after the command (power cut, kill -9) keeps it.
    void changesOutliveTheProcess()
    {
        // The window and second connection are closed first, so the child is the only program with
        // the catalogue open while it adds.
        m_main.reset();
        m_other.reset();
        QProcess adder;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(kAddAndWait), m_catalogue->folder());
        adder.setProcessEnvironment(environment);
        adder.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Starts this same test binary, and main runs addAndWait because the variable is set.
        adder.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(adder.waitForStarted());
        QByteArray said;
        // Keeps reading stdout until "added" arrives, the child stops running, or 60 seconds pass
        // with no output.
        while (!said.contains("added\n") && adder.state() == QProcess::Running) {
            if (adder.waitForReadyRead(60000))
                said += adder.readAllStandardOutput();
            else
                break;
        }
        QCOMPARE(said, QByteArray("added\n"));
        adder.kill(); // SIGKILL: no destructor, no commit at exit
        QVERIFY(adder.waitForFinished());
        QCOMPARE(adder.exitStatus(), QProcess::CrashExit);
        // The stored body size must equal the byte count of the picture the child set, which
        // scenePicture rebuilds here.
        const qint64 size = scenePicture().size();

        // The catalogue is read by a separate tool, not by this process's store, so the check sees
        // only what is in the file after the kill.
        const TestSupport::Run run =
            TestSupport::runTool(QStringLiteral("kestrova-catalogue"), {QStringLiteral("list"), m_catalogue->path()});
        QCOMPARE(run.exitCode, 0);
        // Everything up to the first newline is dropped, and exactly one row must follow, with
        // code S9 and name Сцена and ending with the picture's byte count.
        QCOMPARE(run.out.section(QLatin1Char('\n'), 1), QStringLiteral("1\tS9\tСцена\t1\t0\t0\t1\t%1\n").arg(size));
    }
};

// When the child variable is set, main returns addAndWait's result after the standard setup, and
// no test runs in that process.
QTEST_MAIN_WRAPPER(TestCatalogueCommands,
                   QTEST_MAIN_SETUP() if (qEnvironmentVariableIsSet(kAddAndWait)) return addAndWait();)
#include "tst_cataloguecommands.moc"
