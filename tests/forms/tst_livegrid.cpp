/*
 * Opens a main window on a new catalogue, edits that catalogue through separate stores as another
 * station would, and checks that the grid catches up with no click. station() creates the
 * catalogue, either on the embedded engine or on a Firebird server started once for the whole run.
 * It fills the catalogue through a second connection, writes a settings file naming it and opens a
 * MainWindow; otherStation() gives each later writer. Each test waits for the window's catalogue
 * watcher to reach Following before editing, then checks the ids shown, the current row, the
 * selection, the groups or the watcher's states. Errors the windows report gather in m_errors,
 * which is emptied before each test.
 */
#include "catalogue/CatalogueSchema.h"
#include "catalogue/CatalogueStore.h"
#include "catalogue/CatalogueWatcher.h"
#include "core/DatabaseSettings.h"
#include "forms/CatalogueGridPanel.h"
#include "forms/MainWindow.h"
#include "tests/support/TestSupport.h"
#include "tests/support/FirebirdServer.h"

#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QSqlQuery>
#include <QTreeView>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

using TestSupport::action;

namespace {

// Builds the record through TestSupport::action from id and code only, then sets the name, the
// field these tests sort and filter the grid by.
ActionRecord named(qint32 id, const QString &code, const QString &name)
{
    ActionRecord record = action(id, code);
    record.name = name;
    return record;
}

} // namespace

// Another station's edits reach this station's grid without a click, and the operator keeps their place.
class TestLiveGrid : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestSupport::FirebirdServer> m_server;
    // Holds the embedded catalogues, the settings files and any picture a test writes; it lasts
    // the whole run, so files of earlier tests stay beside later ones.
    std::unique_ptr<QTemporaryDir> m_dir;
    // Filled through TestSupport::collectInto by every window; init empties it so each test checks
    // only its own errors.
    QStringList m_errors;
    // Counts catalogues made: each station() takes the next number for both its .gdb and its
    // .conf, so no two stations in a run share a file.
    int m_files = 0;

    // A catalogue as it is addressed (a server database name or a plain path), the credentials for
    // it, and the window on it; the window goes when the Station does.
    struct Station
    {
        QString catalogue;
        QString user;
        QString password;
        std::unique_ptr<MainWindow> window;
    };

    // A new catalogue with `records`, on the embedded engine or on the test's server, and a main window on it.
    Station station(bool onServer, const QList<ActionRecord> &records, bool withTrigger = true)
    {
        // Server catalogues go in the server's data folder and embedded ones in the temporary
        // directory; the third call, for example, makes live3.gdb.
        const QString path =
            (onServer ? m_server->dataFolder() : m_dir->path()) + QStringLiteral("/live%1.gdb").arg(++m_files);
        Station made;
        made.catalogue = onServer ? m_server->databaseName(path) : path;
        made.user = onServer ? m_server->user() : DatabaseSettings::kDefaultUser;
        made.password = onServer ? m_server->password() : DatabaseSettings::kDefaultPassword;
        CatalogueSchema::create(made.catalogue, made.user, made.password);
        {
            // The records go in through a separate store, as later edits do; the store is
            // destroyed at the end of the block, before the window is made.
            const auto writer = otherStation(made);
            for (const ActionRecord &record : records)
                writer->insert(record);
            if (!withTrigger) {
                // Without ACTIONS_CHANGED the catalogue's changes are not told, the case
                // aCatalogueWithoutTheTriggerWorksAsBefore needs.
                QSqlQuery drop(writer->database());
                if (!drop.exec(QStringLiteral("drop trigger ACTIONS_CHANGED")))
                    qFatal("cannot drop the trigger");
            }
        }
        const QString conf = m_dir->filePath(QStringLiteral("live%1.conf").arg(m_files));
        // The window reads which catalogue to open and with which credentials from this file,
        // numbered like the catalogue itself.
        if (!TestSupport::writeFile(conf, "[Database]\nName=" + made.catalogue.toUtf8() + "\nUser=" + made.user.toUtf8()
                                              + "\nPassword=" + made.password.toUtf8() + "\n"))
            qFatal("cannot write settings");
        made.window = TestSupport::mainWindow(
            TestSupport::windowEnvironment(m_dir->path(), conf, TestSupport::collectInto(m_errors)));
        made.window->show();
        return made;
    }

    // Each call gives a new store on the station's catalogue, standing for another station or a
    // script.
    static std::unique_ptr<CatalogueStore> otherStation(const Station &station)
    {
        return TestSupport::connectedStore(station.catalogue, station.user, station.password);
    }

    // The IDs the grid shows, in view order.
    static QList<qint32> shownIds(MainWindow &main)
    {
        QList<qint32> ids;
        // Walks the proxy's top-level rows and maps each to the model, so the list follows the
        // sort and leaves out filtered rows.
        for (int row = 0; row < main.proxy().rowCount(); ++row)
            ids << main.model().idAt(main.proxy().mapToSource(main.proxy().index(row, 0)).row());
        return ids;
    }

    static std::optional<qint32> currentId(MainWindow &main)
    {
        // modelRow turns the view's current index into a model row; a negative row means no action
        // row is current.
        const int row = main.gridPanel().modelRow(main.grid()->currentIndex());
        if (row < 0)
            return std::nullopt;
        return main.model().idAt(row);
    }

    static void select(MainWindow &main, const QList<qint32> &ids)
    {
        // The selection is rebuilt by id, so callers name actions whatever rows the sort put them
        // in.
        QItemSelectionModel *selection = main.grid()->selectionModel();
        selection->clearSelection();
        for (int row = 0; row < main.proxy().rowCount(); ++row) {
            const QModelIndex index = main.proxy().index(row, 0);
            if (ids.contains(main.model().idAt(main.proxy().mapToSource(index).row())))
                selection->select(index, QItemSelectionModel::Select | QItemSelectionModel::Rows);
        }
    }

    static bool following(MainWindow &main)
    {
        return main.station().catalogueWatcher().state() == CatalogueWatcher::State::Following;
    }

private Q_SLOTS:
    void initTestCase()
    {
        TestSupport::isolateEnvironment();
        m_dir = std::make_unique<QTemporaryDir>();
        m_server = std::make_unique<TestSupport::FirebirdServer>();
        // The server is started only where one can run; cases that need it skip otherwise, while
        // embedded cases still run.
        if (m_server->isAvailable())
            QVERIFY2(m_server->start(), qPrintable(m_server->errorString()));
    }

    void cleanupTestCase() { m_server.reset(); }

    void init() { m_errors.clear(); }

    void editsOfAnotherStationAppear_data()
    {
        QTest::addColumn<bool>("onServer");
        QTest::newRow("embedded") << false;
        QTest::newRow("server") << true;
    }

    // Inserted, changed and deleted rows show within a second, sorted and filtered as the operator left
    // the grid, with the same current row and selection.
    void editsOfAnotherStationAppear()
    {
        QFETCH(bool, onServer);
        if (onServer && !m_server->isAvailable())
            QSKIP(qPrintable(m_server->reason()));
        Station s =
            station(onServer, {named(1, "A1", "hall apple"), named(2, "A2", "hall bear"), named(3, "A3", "hall cat"),
                               named(4, "A4", "hall dog"), named(5, "A5", "yard eel"), named(6, "A6", "hall fox")});
        MainWindow &main = *s.window;
        // Edits start only once the watcher follows the catalogue, with up to 10 s to get there.
        QTRY_VERIFY_WITH_TIMEOUT(following(main), 10000);
        main.grid()->sortByColumn(CatalogueModel::ColNAME, Qt::DescendingOrder);
        main.filterLine()->setText(QStringLiteral("hall"));
        // Filtered on "hall" and sorted by name descending: fox 6, dog 4, cat 3, bear 2, apple 1;
        // 5, "yard eel", is hidden.
        QCOMPARE(shownIds(main), QList<qint32>({6, 4, 3, 2, 1}));
        TestSupport::focusRowOf(main, 3);
        select(main, {3, 4});

        const auto other = otherStation(s);
        other->insert(named(7, "A7", "hall emu"));
        other->insert(named(8, "A8", "yard gnu")); // hidden by the filter
        other->update(named(2, "A2", "hall zebra"));
        other->deleteOne(6);

        // After the edits: 2, renamed zebra, goes to the top, emu 7 falls between it and dog 4,
        // gnu 8 is hidden and 6 is gone, within 1.5 s.
        QTRY_COMPARE_WITH_TIMEOUT(shownIds(main), QList<qint32>({2, 7, 4, 3, 1}), 1500);
        QCOMPARE(currentId(main), std::optional<qint32>(3));
        QList<qint32> selected = main.selectedIds();
        std::sort(selected.begin(), selected.end());
        QCOMPARE(selected, QList<qint32>({3, 4}));
        QCOMPARE(main.filterLine()->text(), QStringLiteral("hall"));
        QCOMPARE(main.grid()->header()->sortIndicatorSection(), int(CatalogueModel::ColNAME));
        QCOMPARE(main.grid()->header()->sortIndicatorOrder(), Qt::DescendingOrder);
        // The model keeps every row, filtered or not: 1, 2, 3, 4, 5, 7 and 8.
        QCOMPARE(main.model().rowCount(), 7);
        QVERIFY2(m_errors.isEmpty(), qPrintable(m_errors.join(u'\n')));

        // The current row deleted: the row that took its place is current, and nothing breaks.
        other->deleteOne(3);
        QTRY_COMPARE_WITH_TIMEOUT(shownIds(main), QList<qint32>({2, 7, 4, 1}), 1500);
        // In view order 2, 7, 4, 3, 1 the row after 3 is 1, so 1 takes its place as current.
        QCOMPARE(currentId(main), std::optional<qint32>(1));
    }

    // Grouped by the command, the grid follows another station's edits with the groups the operator opened
    // still open and the same rows current and selected.
    void groupedRowsFollowEdits()
    {
        Station s = station(false, {named(1, "A1", "first"), named(2, "B2", "second"), named(3, "a1", "third"),
                                    named(4, "C3", "fourth"), named(7, "D4", "seventh")});
        MainWindow &main = *s.window;
        QTRY_VERIFY_WITH_TIMEOUT(following(main), 10000);
        main.gridPanel().groupBy(CatalogueModel::ColCODE);
        const auto captions = [&] {
            QStringList shown;
            for (int row = 0; row < main.proxy().rowCount(); ++row)
                shown << main.proxy().index(row, 0).data().toString();
            return shown;
        };
        const auto groupOf = [&](int row) { return main.proxy().index(row, 0); };
        // A1 and a1 share a group, as the expected captions show, so five actions make four
        // groups.
        QCOMPARE(captions(), (QStringList{"Команда: A1 (2)", "Команда: B2 (1)", "Команда: C3 (1)", "Команда: D4 (1)"}));
        main.grid()->expand(groupOf(1));
        main.grid()->expand(groupOf(3));
        main.grid()->collapse(groupOf(0));
        // Action 2, B2's only row, is made current and the only selected row.
        main.grid()->setCurrentIndex(main.proxy().index(0, 0, groupOf(1))); // action 2
        main.grid()->selectionModel()->clearSelection();
        main.grid()->selectionModel()->select(main.proxy().index(0, 0, groupOf(1)),
                                              QItemSelectionModel::Select | QItemSelectionModel::Rows);

        const auto other = otherStation(s);
        other->insert(named(5, "B2", "fifth"));
        other->insert(named(6, "A1", "sixth"));
        other->deleteOne(4);
        // Action 4 was C3's only row, so that group goes and D4 moves from group 3 to group 2.
        QTRY_COMPARE_WITH_TIMEOUT(captions(), (QStringList{"Команда: A1 (3)", "Команда: B2 (2)", "Команда: D4 (1)"}),
                                  1500);
        QVERIFY(!main.grid()->isExpanded(groupOf(0)));
        QVERIFY(main.grid()->isExpanded(groupOf(1)));
        // D4, expanded at index 3, must still be expanded at index 2: what is open follows the
        // group, not its position.
        QVERIFY(main.grid()->isExpanded(groupOf(2)));
        QCOMPARE(currentId(main), std::optional<qint32>(2));
        QCOMPARE(main.selectedIds(), QList<qint32>{2});
        QVERIFY2(m_errors.isEmpty(), qPrintable(m_errors.join(u'\n')));
    }

    // The catalogue tool, another process, adds an action: it shows on the grid without a click.
    void anotherProcessAddsAnAction()
    {
        Station s = station(false, {named(1, "A1", "first")});
        MainWindow &main = *s.window;
        QTRY_VERIFY_WITH_TIMEOUT(following(main), 10000);
        const QString picture = m_dir->filePath(QStringLiteral("picture.png"));
        QVERIFY(TestSupport::writeFile(picture, TestSupport::solidPicture(Qt::red)));
        // The tool runs as its own process and writes through its own connection, so the window
        // learns of the row only from the catalogue.
        const TestSupport::Run run = TestSupport::runProcess(
            TestSupport::binary(QStringLiteral("kestrova-catalogue")),
            {QStringLiteral("add"), s.catalogue, QStringLiteral("B2"), QStringLiteral("second"), picture});
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        QTRY_COMPARE_WITH_TIMEOUT(main.model().rowCount(), 2, 1500);
    }

    // A script adding rows one transaction at a time: the grid is read a few times a second, not once a row,
    // and ends with every row.
    void aStormIsReadAFewTimesASecond()
    {
        Station s = station(false, {named(1, "A1", "first")});
        MainWindow &main = *s.window;
        QTRY_VERIFY_WITH_TIMEOUT(following(main), 10000);
        // Each model reset counts as one read of the catalogue.
        QSignalSpy reads(&main.model(), &QAbstractItemModel::modelReset);
        QElapsedTimer clock;
        clock.start();
        const auto script = otherStation(s);
        constexpr int kRows = 2000;
        for (int id = 2; id <= kRows; ++id) {
            script->insert(named(id, QStringLiteral("C%1").arg(id), QStringLiteral("row %1").arg(id)));
            // Lets the window's timers and notifications run while the script writes, as they
            // would beside a real script.
            if (id % 10 == 0)
                QCoreApplication::processEvents(); // this station keeps running meanwhile
        }
        QTRY_COMPARE_WITH_TIMEOUT(main.model().rowCount(), kRows, 5000);
        const double seconds = double(clock.elapsed()) / 1000.0;
        // Told at most every 0.4 s, and once more after the last commit.
        QVERIFY2(reads.size() <= int(seconds / 0.4) + 2,
                 qPrintable(QStringLiteral("%1 reads in %2 s").arg(reads.size()).arg(seconds)));
        QVERIFY(reads.size() < kRows / 10);
    }

    // A catalogue made before changes were told: the grid works as before and says once how to turn
    // live updates on; once upgraded, changes follow without a restart.
    void aCatalogueWithoutTheTriggerWorksAsBefore()
    {
        QStringList logged;
        // A static pointer, because the handler must be a plain function and the lambda therefore
        // captures nothing.
        static QStringList *s_logged = nullptr;
        s_logged = &logged;
        const QtMessageHandler previous =
            qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &message) {
                if (s_logged)
                    s_logged->append(message);
            });
        // Puts the previous handler back and clears the pointer on every return, also when a check
        // fails early.
        const auto restore = qScopeGuard([previous] {
            qInstallMessageHandler(previous);
            s_logged = nullptr;
        });
        Station s = station(false, {named(1, "A1", "first")}, false);
        MainWindow &main = *s.window;
        // At 200 ms the one-second wait below spans about five checks, so a count of one shows the
        // message is not repeated per check.
        main.station().catalogueWatcher().setCheckInterval(std::chrono::milliseconds(200));
        main.station().catalogueWatcher().watch({s.catalogue, s.user, s.password});
        QTRY_COMPARE_WITH_TIMEOUT(main.station().catalogueWatcher().state(), CatalogueWatcher::State::NoTrigger, 10000);
        QCOMPARE(main.model().rowCount(), 1);
        QTest::qWait(1000); // several checks
        const auto offLines = [&] {
            return std::count_if(logged.cbegin(), logged.cend(), [&](const QString &line) {
                return line.contains(QStringLiteral("Live updates are off"))
                       && line.contains(QStringLiteral("kestrova-catalogue upgrade ") + s.catalogue);
            });
        };
        QCOMPARE(offLines(), 1);

        // upgrade adds the trigger; the same window, still checking every 200 ms, must then follow
        // within 5 s.
        QVERIFY(CatalogueSchema::upgrade(s.catalogue, s.user, s.password).changeTrigger);
        QTRY_VERIFY_WITH_TIMEOUT(following(main), 5000);
        otherStation(s)->insert(named(2, "A2", "second"));
        QTRY_COMPARE_WITH_TIMEOUT(main.model().rowCount(), 2, 1500);
        QVERIFY2(m_errors.isEmpty(), qPrintable(m_errors.join(u'\n')));
    }

    // The server goes away and comes back: said once each way, the grid follows again, and edits made
    // while it was away show.
    void theServerComesBack()
    {
        if (!m_server->isAvailable())
            QSKIP(qPrintable(m_server->reason()));
        Station s = station(true, {named(1, "A1", "first")});
        MainWindow &main = *s.window;
        // At 300 ms the one-second wait after the stop spans about three failed checks.
        main.station().catalogueWatcher().setCheckInterval(std::chrono::milliseconds(300));
        main.station().catalogueWatcher().watch({s.catalogue, s.user, s.password});
        QTRY_VERIFY_WITH_TIMEOUT(following(main), 10000);
        // Made once the watcher follows, so it counts only the changes from stopping and starting
        // the server.
        QSignalSpy states(&main.station().catalogueWatcher(), &CatalogueWatcher::stateChanged);

        m_server->stop();
        QTRY_COMPARE_WITH_TIMEOUT(main.station().catalogueWatcher().state(), CatalogueWatcher::State::Unreachable, 5000);
        QVERIFY(main.statusText().contains(s.catalogue));
        // The status names the catalogue but must not show the password.
        QVERIFY(!main.statusText().contains(s.password));
        QTest::qWait(1000); // several failed tries, said once
        QCOMPARE(states.size(), 1);

        QVERIFY2(m_server->start(), qPrintable(m_server->errorString()));
        // Written right after the restart, maybe before the watcher follows again; the grid must
        // show it all the same.
        otherStation(s)->insert(named(2, "A2", "second"));
        QTRY_VERIFY_WITH_TIMEOUT(following(main), 10000);
        QCOMPARE(states.size(), 2);
        QTRY_COMPARE_WITH_TIMEOUT(main.model().rowCount(), 2, 3000);
        // And it listens again.
        otherStation(s)->insert(named(3, "A3", "third"));
        QTRY_COMPARE_WITH_TIMEOUT(main.model().rowCount(), 3, 1500);
    }
};

QTEST_MAIN(TestLiveGrid)
#include "tst_livegrid.moc"
