// The catalogue commands' steps driven directly: a real catalogue in a temporary folder, with the
// operator, the grid and the editor replaced by small fakes, so no window is needed.
#include "catalogue/CatalogueController.h"
#include "catalogue/CatalogueSchema.h"
#include "catalogue/CatalogueStore.h"
#include "core/KestrovaError.h"
#include "core/PortSettings.h"
#include "core/SettingsFile.h"
#include "tests/support/CatalogueSupport.h"
#include "tests/support/CoreSupport.h"

#include <QFile>
#include <QSettings>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <memory>
#include <utility>

using TestSupport::action;

namespace {

// Records every question, error and status line in order so a test can compare the exact texts,
// and answers every confirm with `answer`.
struct FakeOperator final : CatalogueOperator
{
    bool answer = true;
    QStringList asked;
    QStringList errors;
    QStringList status;

    bool confirm(const QString &question) override
    {
        asked << question;
        return answer;
    }
    void reportError(const QString &message) override { errors << message; }
    void showStatus(const QString &text) override { status << text; }
};

// Holds only IDs: showRows and updateRows both replace `rows` with the shown IDs sorted ascending
// and count one read, so `rows` can be compared with storedIds and `reads` counts either kind of
// refresh.
struct FakeGrid final : CatalogueGrid
{
    std::optional<qint32> focused;
    QList<qint32> selected;
    QList<qint32> rows; // the IDs shown, ascending
    int reads = 0;
    QString filter; // when set, it hides every row until cleared
    QList<qint32> focusedRows;

    std::optional<qint32> focusedId() const override { return focused; }
    QList<qint32> selectedIds() const override { return selected; }
    void clearRows() override { rows.clear(); }
    void showRows(QList<CatalogueRow> shown) override
    {
        ++reads;
        rows.clear();
        for (const CatalogueRow &row : shown)
            rows << row.id;
        std::sort(rows.begin(), rows.end());
    }
    void updateRows(QList<CatalogueRow> shown) override { showRows(std::move(shown)); }
    // An ID that is not shown gives nothing. A shown one is recorded, and if a filter is set,
    // focusRow returns its text and clears it. The status line then names that filter, as
    // addSavesAndShowsTheRow expects.
    std::optional<QString> focusRow(qint32 id) override
    {
        if (!rows.contains(id))
            return std::nullopt;
        focusedRows << id;
        if (filter.isEmpty())
            return std::nullopt;
        return std::exchange(filter, QString());
    }
};

// Presses OK `okPresses` times (a refused OK keeps it open, as the dialog does), then Cancel.
struct FakeEditor final : ActionEditor
{
    ActionRecord typed;
    int okPresses = 1;
    std::function<void()> beforeOk;
    std::optional<ActionRecord> opened;
    QList<qint32> shownIds; // IDs shown after opening
    QStringList errors;     // shown over the editor

    // Each press runs beforeOk first, so another station can act between opening and OK. A commit
    // that throws KestrovaError has its message kept and counts as a refused OK. After okPresses
    // refusals, or with okPresses 0 at once, it returns false as Cancel.
    bool edit(const ActionRecord &record, const Commit &commit) override
    {
        opened = record;
        for (int press = 0; press < okPresses; ++press) {
            if (beforeOk)
                beforeOk();
            ActionRecord values = typed;
            // The typed ID is ignored: values are committed under the ID the controller opened the
            // editor with.
            values.id = record.id;
            try {
                commit(values);
                return true;
            } catch (const KestrovaError &error) {
                errors << error.message();
            }
        }
        return false;
    }
    // Records each ID the controller shows while the editor is open, such as the next free ID
    // after a clash.
    void showId(qint32 id) override { shownIds << id; }
};

} // namespace

// Two connections to one catalogue: the controller works through m_store, while m_other plays
// another station and checks what was really stored, apart from the controller's connection.
class TestCatalogueController : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestSupport::TempCatalogue> m_catalogue;
    std::unique_ptr<CatalogueStore> m_store; // the controller's
    std::unique_ptr<CatalogueStore> m_other; // another station
    FakeOperator m_operator;
    FakeGrid m_grid;
    FakeEditor m_editor;
    std::unique_ptr<CatalogueController> m_controller;

    // Sorted ascending to match FakeGrid::rows.
    QList<qint32> storedIds()
    {
        QList<qint32> ids;
        for (const CatalogueRow &row : m_other->readCatalogue())
            ids << row.id;
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    // A failed QVERIFY2 returns only from this helper; the calling test goes on.
    void exec(const QString &statement)
    {
        QSqlQuery query(m_other->database());
        QVERIFY2(query.exec(statement), qPrintable(statement));
    }

private Q_SLOTS:
    void initTestCase() { TestSupport::isolateEnvironment(); }

    // Each test gets a new catalogue and fakes reset by assignment. The controller is made last,
    // from the store and the fakes it is handed.
    void init()
    {
        m_catalogue = std::make_unique<TestSupport::TempCatalogue>();
        QVERIFY(m_catalogue->isValid());
        m_store = TestSupport::connectedStore(m_catalogue->path());
        m_other = TestSupport::connectedStore(m_catalogue->path());
        m_operator = FakeOperator();
        m_grid = FakeGrid();
        m_editor = FakeEditor();
        m_controller = std::make_unique<CatalogueController>(*m_store, m_grid, m_operator, m_editor);
    }

    // The reverse of init: the controller goes first, then both connections, then the catalogue,
    // whose folder goes with it.
    void cleanup()
    {
        m_controller.reset();
        m_other.reset();
        m_store.reset();
        m_catalogue.reset();
    }

    void addSavesAndShowsTheRow_data()
    {
        QTest::addColumn<bool>("takenMeanwhile"); // another station adds ID 2 while the editor is open
        QTest::addColumn<QString>("filter");      // hides the saved row
        QTest::addColumn<qint32>("savedAs");
        QTest::addColumn<QStringList>("status");
        // Row 1 already exists, so the editor opens with ID 2. When another station takes 2 just
        // before OK, the row is expected under 3, and the editor shows 3.
        QTest::newRow("the ID shown") << false << "" << 2 << QStringList{};
        QTest::newRow("ID taken meanwhile: the next free one, and the status line says so")
            << true << "" << 3
            << QStringList{"The new action was saved as ID 3: ID 2 was taken meanwhile by another station."};
        QTest::newRow("hidden by the filter: cleared, and the status line says so")
            << false << "Зал" << 2 << QStringList{"The filter \"Зал\" was cleared: it hid action 2."};
        // Both notes are expected joined into one status line, the clash first.
        QTest::newRow("both, in one line")
            << true << "Зал" << 3
            << QStringList{"The new action was saved as ID 3: ID 2 was taken meanwhile by another station. "
                           "The filter \"Зал\" was cleared: it hid action 3."};
    }

    void addSavesAndShowsTheRow()
    {
        QFETCH(bool, takenMeanwhile);
        QFETCH(QString, filter);
        QFETCH(qint32, savedAs);
        QFETCH(QStringList, status);
        m_other->insert(action(1, "A1", 1));
        m_grid.filter = filter;
        // ID 0 is ignored, since FakeEditor commits under the opened ID; code N1 with the timer at
        // 4 is checked after the save.
        m_editor.typed = action(0, "N1", 1, 4);
        if (takenMeanwhile)
            m_editor.beforeOk = [this] { m_other->insert(action(2, "OTHER STATION")); };
        m_controller->add();
        QVERIFY(m_editor.opened);
        QCOMPARE(m_editor.opened->id, 2);
        QCOMPARE(m_editor.opened->idx, 1); // no row without the timer yet
        QCOMPARE(m_editor.opened->subIdx, 2);
        // The editor shows a new ID only when the ID it opened with was taken.
        QCOMPARE(m_editor.shownIds, takenMeanwhile ? QList<qint32>{3} : QList<qint32>{});
        QCOMPARE(m_editor.errors, QStringList());
        QCOMPARE(m_operator.errors, QStringList());
        const std::optional<ActionRecord> saved = m_other->readAction(savedAs);
        QVERIFY(saved);
        QCOMPARE(saved->code, QStringLiteral("N1"));
        QCOMPARE(saved->timerTime, 4);
        // After the save, the grid must match what the other connection reads, and focus must be
        // given to the saved ID alone.
        QCOMPARE(m_grid.rows, storedIds()); // re-read after the row was stored
        QCOMPARE(m_grid.focusedRows, QList<qint32>{savedAs});
        QCOMPARE(m_operator.status, status);
    }

    // A new action of a catalogue that keeps transitions opens with the field, and what is typed is stored;
    // in one made before the column the editor has no field and the row is stored as ever.
    void addKeepsTheTransitionWhereTheCatalogueDoes_data()
    {
        QTest::addColumn<bool>("column");
        QTest::newRow("a catalogue with TRANSITION") << true;
        QTest::newRow("a catalogue made before it") << false;
    }

    void addKeepsTheTransitionWhereTheCatalogueDoes()
    {
        QFETCH(bool, column);
        // The column is added through the other connection, and the controller's store then
        // connects again so it meets the catalogue with TRANSITION. m_other stays closed until
        // after the add.
        if (column) {
            QSqlQuery add(m_other->database());
            QVERIFY2(add.exec(CatalogueSchema::kAddTransition), qPrintable(add.lastError().text()));
            m_other->disconnect();
            m_store->disconnect();
            m_store->connect();
        }
        m_editor.typed = action(0, "N1", 1, 4);
        m_editor.typed.transition = QStringLiteral("crossfade 400");
        m_controller->add();
        QVERIFY(m_editor.opened);
        // An empty string means the editor got the field; nullopt means no field.
        QCOMPARE(m_editor.opened->transition, column ? std::optional<QString>(QString()) : std::nullopt);
        QCOMPARE(m_operator.errors, QStringList());
        m_other->connect();
        const std::optional<ActionRecord> saved = m_other->readAction(1);
        QVERIFY(saved);
        QCOMPARE(saved->code, QStringLiteral("N1"));
        // The typed transition is stored only where the column exists; otherwise the row is saved
        // without it.
        QCOMPARE(saved->transition, column ? std::optional<QString>(QStringLiteral("crossfade 400")) : std::nullopt);
    }

    // Likewise what follows the action's clip: a field where the catalogue keeps it, the choice stored; none
    // where it does not, the row stored as ever.
    void addKeepsTheVideoEndWhereTheCatalogueDoes_data()
    {
        QTest::addColumn<bool>("column");
        QTest::newRow("a catalogue with VIDEOEND") << true;
        QTest::newRow("a catalogue made before it") << false;
    }

    void addKeepsTheVideoEndWhereTheCatalogueDoes()
    {
        QFETCH(bool, column);
        // Only VIDEOEND is added here, so TRANSITION is still missing.
        if (column) {
            QSqlQuery add(m_other->database());
            QVERIFY2(add.exec(CatalogueSchema::kAddVideoEnd), qPrintable(add.lastError().text()));
            m_other->disconnect();
            m_store->disconnect();
            m_store->connect();
        }
        m_editor.typed = action(0, "N1", 1, 4);
        m_editor.typed.videoEnd = QStringLiteral("Loop");
        m_controller->add();
        QVERIFY(m_editor.opened);
        QCOMPARE(m_editor.opened->videoEnd, column ? std::optional<QString>(QString()) : std::nullopt);
        // Still nullopt, since this catalogue has no TRANSITION column.
        QCOMPARE(m_editor.opened->transition, std::nullopt);
        QCOMPARE(m_operator.errors, QStringList());
        m_other->connect();
        const std::optional<ActionRecord> saved = m_other->readAction(1);
        QVERIFY(saved);
        QCOMPARE(saved->code, QStringLiteral("N1"));
        QCOMPARE(saved->videoEnd, column ? std::optional<QString>(QStringLiteral("Loop")) : std::nullopt);
    }

    // A row refused as a duplicate under every ID tried (here a unique code) ends in the
    // database's own words over the open editor after a bounded number of tries; Cancel stores
    // nothing and re-reads.
    void addGivesUpOnARefusalThatEveryIdMeets()
    {
        // The unique code makes every insert of A1 fail whatever ID is tried.
        m_other->insert(action(1, "A1"));
        exec(QStringLiteral("alter table ACTIONS add constraint ONE_CODE unique (CODE)"));
        m_editor.typed = action(0, "A1");
        // The editor presses OK once, so all kAddTries attempts happen inside one commit. The
        // database's error reaches the editor once, and the shown ID moves kAddTries − 1 times
        // between attempts; the single read is Cancel's.
        m_controller->add();
        QCOMPARE(m_editor.errors.size(), 1);
        QVERIFY2(m_editor.errors[0].contains(QStringLiteral("ONE_CODE")), qPrintable(m_editor.errors[0]));
        QCOMPARE(m_editor.shownIds.size(), CatalogueController::kAddTries - 1);
        QCOMPARE(storedIds(), QList<qint32>{1});
        QCOMPARE(m_grid.reads, 1);
        QCOMPARE(m_grid.focusedRows, QList<qint32>{});
        QCOMPARE(m_operator.status, QStringList{});
    }

    void editStoresOrKeepsTheRow_data()
    {
        QTest::addColumn<bool>("deletedMeanwhile"); // by another station, before OK
        QTest::addColumn<int>("okPresses");
        QTest::addColumn<QString>("storedName"); // "" when the row is gone
        QTest::addColumn<int>("editorErrors");
        QTest::addColumn<int>("reads");
        QTest::addColumn<QList<qint32>>("focused");
        // OK stores the new name, re-reads once and focuses row 2. Cancel leaves "action 2" stored
        // with no read. When the row is deleted first, one error appears over the editor and its
        // Cancel re-reads.
        QTest::newRow("OK stores, re-reads and shows the row") << false << 1 << "new" << 0 << 1 << QList<qint32>{2};
        QTest::newRow("Cancel neither stores nor re-reads") << false << 0 << "action 2" << 0 << 0 << QList<qint32>{};
        QTest::newRow("OK refused for a deleted row, then Cancel re-reads")
            << true << 1 << "" << 1 << 1 << QList<qint32>{};
    }

    void editStoresOrKeepsTheRow()
    {
        QFETCH(bool, deletedMeanwhile);
        QFETCH(int, okPresses);
        QFETCH(QString, storedName);
        QFETCH(int, editorErrors);
        QFETCH(int, reads);
        QFETCH(QList<qint32>, focused);
        m_other->insert(action(1, "A1"));
        // Row 2 is stored with isTimer 2 and an empty body, to check how the editor receives them.
        m_other->insert(action(2, "B2", 2, 9, QByteArray()));
        m_controller->refresh();
        // Reads are counted from zero after the refresh, so only reads caused by edit are
        // compared.
        m_grid.reads = 0;
        m_grid.focused = 2;
        // Only the name differs from what is stored, so the stored name tells whether OK saved.
        m_editor.typed = action(0, "B2", 1, 9);
        m_editor.typed.name = QStringLiteral("new");
        m_editor.okPresses = okPresses;
        // The row is gone before the only OK press, so the commit is refused and the editor
        // cancels.
        if (deletedMeanwhile)
            m_editor.beforeOk = [this] { m_other->deleteOne(2); };
        m_controller->edit();
        QVERIFY(m_editor.opened);
        QCOMPARE(m_editor.opened->id, 2);
        QCOMPARE(m_editor.opened->isTimer, 0);       // only 1 ticks "По таймеру"
        QVERIFY(!m_editor.opened->body.has_value()); // an empty picture is none
        QCOMPARE(m_editor.errors.size(), editorErrors);
        if (editorErrors)
            QVERIFY2(m_editor.errors[0].contains(QStringLiteral("no longer in the catalogue")),
                     qPrintable(m_editor.errors[0]));
        const std::optional<ActionRecord> stored = m_other->readAction(2);
        // An empty string stands for a deleted row, as the data column says.
        QCOMPARE(stored ? stored->name : QString(), storedName);
        QCOMPARE(m_grid.reads, reads);
        QCOMPARE(m_grid.rows, storedIds());
        QCOMPARE(m_grid.focusedRows, focused);
        QCOMPARE(m_operator.errors, QStringList());
    }

    void editWithoutARowToEdit_data()
    {
        QTest::addColumn<bool>("focused");
        QTest::addColumn<QStringList>("errors");
        QTest::addColumn<int>("reads");
        QTest::newRow("no focused row: nothing happens") << false << QStringList{} << 0;
        // Row 2 is focused but only row 1 exists, so the editor must not open, the operator is
        // told, and the grid is read again.
        QTest::newRow("deleted meanwhile: the operator is told and the grid re-read")
            << true << QStringList{"Action 2 is no longer in the catalogue (it was deleted meanwhile)."} << 1;
    }

    void editWithoutARowToEdit()
    {
        QFETCH(bool, focused);
        QFETCH(QStringList, errors);
        QFETCH(int, reads);
        m_other->insert(action(1, "A1"));
        if (focused)
            m_grid.focused = 2;
        m_controller->edit();
        QVERIFY(!m_editor.opened);
        QCOMPARE(m_operator.errors, errors);
        QCOMPARE(m_grid.reads, reads);
    }

    void deleteAsksFirst_data()
    {
        QTest::addColumn<QList<qint32>>("selected");
        QTest::addColumn<bool>("answer");
        QTest::addColumn<QStringList>("asked");
        QTest::addColumn<QList<qint32>>("remaining");
        QTest::addColumn<QStringList>("errors");
        QTest::addColumn<int>("reads");
        // Rows 1 to 3 exist. One selected row and several get different questions. A declined
        // question still re-reads. ID 7 is not stored, so its deletion is refused, reported, and
        // followed by no read.
        QTest::newRow("one row")
            << QList<qint32>{2} << true << QStringList{"Удалить запись?"} << QList<qint32>{1, 3} << QStringList{} << 1;
        QTest::newRow("several rows") << QList<qint32>{3, 1} << true << QStringList{"Удалить выбранные записи?"}
                                      << QList<qint32>{2} << QStringList{} << 1;
        QTest::newRow("declined: nothing deleted, re-read")
            << QList<qint32>{1, 2} << false << QStringList{"Удалить выбранные записи?"} << QList<qint32>{1, 2, 3}
            << QStringList{} << 1;
        QTest::newRow("nothing selected: no question, no re-read")
            << QList<qint32>{} << true << QStringList{} << QList<qint32>{1, 2, 3} << QStringList{} << 0;
        QTest::newRow("refused: reported, the grid kept as it is")
            << QList<qint32>{7} << true << QStringList{"Удалить запись?"} << QList<qint32>{1, 2, 3}
            << QStringList{"Update Failed"} << 0;
    }

    void deleteAsksFirst()
    {
        QFETCH(QList<qint32>, selected);
        QFETCH(bool, answer);
        QFETCH(QStringList, asked);
        QFETCH(QList<qint32>, remaining);
        QFETCH(QStringList, errors);
        QFETCH(int, reads);
        // Distinct codes for the three rows.
        for (qint32 id = 1; id <= 3; ++id)
            m_other->insert(action(id, QStringLiteral("C%1").arg(id)));
        m_grid.selected = selected;
        m_operator.answer = answer;
        m_controller->remove();
        QCOMPARE(m_operator.asked, asked);
        QCOMPARE(storedIds(), remaining);
        QCOMPARE(m_operator.errors, errors);
        QCOMPARE(m_grid.reads, reads);
    }

    // After the settings dialog's OK: empty the grid, close, connect, read, store; the first
    // failure is reported and nothing after it is done.
    void settingsStepsStopAtTheFirstFailure_data()
    {
        QTest::addColumn<QString>("failing"); // the step made to fail
        QTest::addColumn<QString>("error");   // the start of the one error reported
        QTest::addColumn<QList<qint32>>("rows");
        QTest::addColumn<bool>("stored");
        // With no failure, the grid shows the one stored row and the port is written.
        QTest::newRow("every step") << ""
                                    << "" << QList<qint32>{1} << true;
        // The expected text is empty, so only the fact of one reported error is checked. The grid
        // is already emptied, and the port is not stored.
        QTest::newRow("connect") << "connect"
                                 << "" << QList<qint32>{} << false;
        QTest::newRow("read") << "read"
                              << "The catalogue" << QList<qint32>{} << false;
        QTest::newRow("store") << "store"
                               << "Failed to store settings" << QList<qint32>{1} << false;
    }

    void settingsStepsStopAtTheFirstFailure()
    {
        QFETCH(QString, failing);
        QFETCH(QString, error);
        QFETCH(QList<qint32>, rows);
        QFETCH(bool, stored);
        QTemporaryDir dir;
        // The settings file sits in a folder of its own, apart from the catalogue's folder.
        QString iniPath = dir.filePath(QStringLiteral("Kestrova.conf"));
        m_other->insert(action(1, "A1"));
        // A stale ID, so an emptied grid and a re-read grid both differ from it.
        m_grid.rows = {99}; // what the grid showed before
        if (failing == QLatin1String("connect"))
            m_store->setDatabaseName(dir.filePath(QStringLiteral("missing/Kestrova.gdb")));
        if (failing == QLatin1String("read")) {
            // The catalogue at the path has lost its table by the time the store connects again.
            m_store->disconnect();
            exec(QStringLiteral("drop table ACTIONS"));
        }
        if (failing == QLatin1String("store")) {
            // A plain file stands where the settings folder should be, so storing under it fails,
            // after the catalogue has been read.
            QFile blocker(dir.filePath(QStringLiteral("not-a-folder")));
            QVERIFY(blocker.open(QIODevice::WriteOnly));
            iniPath = blocker.fileName() + QStringLiteral("/Kestrova.conf");
        }
        PortSettings settings;
        settings.port = QStringLiteral("ttyUSB3");
        {
            SettingsFile file({iniPath, QString()});
            m_controller->settingsConfirmed(settings, file);
        }
        QCOMPARE(m_operator.errors.size(), failing.isEmpty() ? 0 : 1);
        if (!failing.isEmpty())
            QVERIFY2(m_operator.errors[0].startsWith(error), qPrintable(m_operator.errors[0]));
        // Only a failed connect leaves the controller's store closed.
        QCOMPARE(m_store->isConnected(), failing != QLatin1String("connect"));
        QCOMPARE(m_grid.rows, rows);
        // The port is read back from the ComPort1 group and must be empty whenever storing failed
        // or was never reached.
        QCOMPARE(QSettings(iniPath, QSettings::IniFormat).value(QStringLiteral("ComPort1/Port")).toString(),
                 stored ? QStringLiteral("ttyUSB3") : QString());
    }
};

// No GUI application is made: the fakes stand in for every widget.
QTEST_GUILESS_MAIN(TestCatalogueController)
#include "tst_cataloguecontroller.moc"
