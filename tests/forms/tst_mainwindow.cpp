/*
 * Drives the main window end to end against throwaway catalogue files and settings files: each
 * slot builds catalogue rows, writes a settings file, opens a window and checks what the operator
 * would see. Errors the window reports are collected into m_errors, or come up as message boxes
 * when a slot asks for them, so most checks compare that list. The private helpers build
 * catalogues, simulate header drags and held keys, and read back grid rows and column order.
 * init() gives each slot a fresh temporary folder, so settings files and copied catalogues never
 * carry over from one slot to the next.
 */
#include "core/DatabaseSettings.h"
#include "forms/ActionDialog.h"
#include "forms/PictureWindow.h"
#include "forms/CatalogueGridPanel.h"
#include "forms/GroupByBox.h"
#include "forms/MainWindow.h"
#include "serial/ComPort.h"
#include "tests/support/DialogDriver.h"
#include "tests/support/PtyPair.h"
#include "catalogue/CatalogueWatcher.h"
#include "tests/support/TestSupport.h"

#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QScreen>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTreeView>
#include <QTemporaryDir>
#include <QTest>
#include <QToolBar>
#include <QToolButton>
#include <QToolTip>

using TestSupport::action;
using TestSupport::child;

// QTest runs each private slot as a test: initTestCase once first, init before every slot, and a
// slot with a _data companion once per row of that table.
class TestMainWindow : public QObject
{
    Q_OBJECT

    QStringList m_errors;
    // Recreated by init() for each slot; the folder and everything written into it go when the
    // next slot replaces it or the test object is destroyed.
    std::unique_ptr<QTemporaryDir> m_dir;

    // Writes `content` as the whole settings file in the slot's folder and returns its path; every
    // call within a slot overwrites the same file.
    QString settingsWith(const QByteArray &content)
    {
        const QString path = m_dir->filePath(QStringLiteral("Kestrova.conf"));
        // Without the file no window could be built as the slot means, so the run stops outright
        // instead of failing one check.
        if (!TestSupport::writeFile(path, content))
            qFatal("cannot write %s", qPrintable(path));
        return path;
    }

    // Opens a main window that takes `executableDir` as the folder it was started from and
    // `settingsPath` as its settings file.
    std::unique_ptr<MainWindow> window(const QString &executableDir, const QString &settingsPath,
                                       bool errorBoxes = false)
    {
        // With errorBoxes set the reports come up as message boxes; otherwise each is appended to
        // m_errors, which init() clears.
        return TestSupport::mainWindow(TestSupport::windowEnvironment(
            executableDir, settingsPath, errorBoxes ? errorBoxReporter() : TestSupport::collectInto(m_errors)));
    }

    // The window shown and active, as the operator has it, so that its keyboard shortcuts work.
    static bool activate(MainWindow &main)
    {
        main.show();
        main.activateWindow();
        // False if the window system did not make it active within QTest's default wait, which
        // callers turn into a failure.
        return QTest::qWaitForWindowActive(&main);
    }

    // Collects every visible message box among the application's windows, whichever window owns
    // it, so a box shown anywhere counts.
    static QList<QMessageBox *> visibleBoxes()
    {
        QList<QMessageBox *> boxes;
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            if (auto *box = qobject_cast<QMessageBox *>(widget); box && box->isVisible())
                boxes << box;
        }
        return boxes;
    }

    // Six actions of three sequences, the codes written in either case; ISTIMER alternates.
    std::unique_ptr<TestSupport::TempCatalogue> sequences()
    {
        auto catalogue = std::make_unique<TestSupport::TempCatalogue>();
        QList<ActionRecord> rows;
        // Grouping treats codes case-insensitively, as the grouping tests expect: A1 gets IDs 1, 3
        // and 5, B2 gets 2 and 6, C3 gets 4; id % 2 gives ISTIMER 1 to the odd IDs and 0 to the
        // even ones, three each.
        const QStringList codes{"A1", "B2", "a1", "C3", "A1", "b2"};
        for (int id = 1; id <= 6; ++id) {
            // Each picture is 16 pixels wider than the last (ID 1 is 80×48, ID 6 is 160×48), so no
            // two rows carry the same image.
            ActionRecord row = action(id, codes[id - 1], id % 2, 0,
                                      TestSupport::solidPicture(Qt::red, QSize(64 + 16 * id, 48), "BMP"));
            row.name = QStringLiteral("зал %1").arg(id);
            rows << row;
        }
        TestSupport::insertActions(catalogue->path(), rows);
        return catalogue;
    }

    // Presses the header of `column`, drags it onto `target` and lets go, as the operator does: straight
    // up, or to the target's middle.
    static void dragHeader(MainWindow &main, int column, QWidget *target, bool straightUp = false)
    {
        // Positions are in the header viewport's coordinates; the press lands at the middle of the
        // section as it is currently laid out, wherever it has been moved.
        QHeaderView *header = main.grid()->header();
        QWidget *viewport = header->viewport();
        const QPoint start(header->sectionViewportPosition(column) + header->sectionSize(column) / 2,
                           header->height() / 2);
        // The target may be any widget in the window, so its centre goes to global coordinates and
        // back into the viewport's, which gives a point above the header when the target is the
        // box over the grid.
        QPoint end = viewport->mapFromGlobal(target->mapToGlobal(target->rect().center()));
        // Keeping x makes the drag go vertically, so the drop lands over whatever lies directly
        // above the section rather than at the target's middle.
        if (straightUp)
            end.setX(start.x());
        const auto send = [&](QEvent::Type type, QPoint where, Qt::MouseButtons buttons) {
            // Events go straight to the viewport with matching global positions, bypassing the
            // window system, so the drag does not depend on the real pointer.
            QMouseEvent event(type, where, viewport->mapToGlobal(where), Qt::LeftButton, buttons, Qt::NoModifier);
            QApplication::sendEvent(viewport, &event);
        };
        send(QEvent::MouseButtonPress, start, Qt::LeftButton);
        // Four moves of a quarter each, for example from (100, 10) to (100, -30) through y 0, -10,
        // -20 and -30, so the header sees motion well past the start before the release.
        for (int step = 1; step <= 4; ++step)
            send(QEvent::MouseMove, start + (end - start) * step / 4, Qt::LeftButton);
        // The release reports no buttons held, as a real release of the left button does.
        send(QEvent::MouseButtonRelease, end, Qt::NoButton);
    }

    // The grid's top rows: group captions, or IDs when the rows are not grouped.
    static QStringList topRows(MainWindow &main)
    {
        // Reads only the proxy's top level, so when rows are grouped the children under each
        // caption are not listed.
        QStringList rows;
        for (int row = 0; row < main.proxy().rowCount(); ++row)
            rows << main.proxy().index(row, 0).data().toString();
        return rows;
    }

    // Walks visual positions and maps each to its logical column, so a section dragged to the
    // front comes first in the list.
    static QStringList visualOrder(const QHeaderView *header)
    {
        QStringList fields;
        for (int visual = 0; visual < header->count(); ++visual)
            fields << CatalogueModel::fieldName(header->logicalIndex(visual));
        return fields;
    }

    // A catalogue beside a pretend executable, holding rows with IDs 1..count.
    std::unique_ptr<TestSupport::TempCatalogue> catalogueWith(int count)
    {
        auto catalogue = std::make_unique<TestSupport::TempCatalogue>();
        QList<ActionRecord> rows;
        for (int id = 1; id <= count; ++id) {
            // Each picture again differs in width: 64 + 16 × id, so 112 pixels for ID 3.
            rows << action(id, QStringLiteral("C%1").arg(id), id % 2, id,
                           TestSupport::solidPicture(Qt::red, QSize(64 + 16 * id, 48), "BMP"));
        }
        TestSupport::insertActions(catalogue->path(), rows);
        return catalogue;
    }

private Q_SLOTS:
    // Run once before any slot, so every window in the run starts from the same isolated
    // surroundings.
    void initTestCase() { TestSupport::isolateEnvironment(); }

    // Runs before each slot and before each data row, so reports from an earlier slot never reach
    // a later check.
    void init()
    {
        m_errors.clear();
        m_dir = std::make_unique<QTemporaryDir>();
    }

    // Each row gives the folder the executable runs from and the catalogue name expected beside
    // it.
    void databaseNameBesideTheExecutable_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("name");
        QTest::newRow("ordinary folder") << "/opt/kestrova/bin"
                                         << "/opt/kestrova/bin/Kestrova.gdb";
        QTest::newRow("trailing separator dropped") << "/opt/kestrova/"
                                                    << "/opt/kestrova/Kestrova.gdb";
        // The root folder "/" is kept whole and a separator still joins the file name, so the
        // expected name begins with two slashes.
        QTest::newRow("root keeps its separator") << "/"
                                                  << "//Kestrova.gdb";
    }

    void databaseNameBesideTheExecutable()
    {
        QFETCH(QString, folder);
        QFETCH(QString, name);
        // besideExecutable is checked as a pure function; no window or file is involved.
        QCOMPARE(DatabaseSettings::besideExecutable(folder), name);
    }

    void startUpListsTheCatalogue()
    {
        // The catalogue's file lies in catalogue->folder(), which is handed to the window as the
        // executable's folder, so the default name finds it.
        const auto catalogue = catalogueWith(3);
        const auto main = window(catalogue->folder(), settingsWith("[ComPort1]\nPort=ttyS3\n"));
        QCOMPARE(m_errors, QStringList());
        QCOMPARE(main->windowTitle(), QStringLiteral("Kestrova"));
        // The store's name is the path of the file beside the executable, while the port comes
        // from [ComPort1] of the same settings.
        QCOMPARE(main->station().store().databaseName(), catalogue->path());
        QCOMPARE(main->station().portSettings().port, QStringLiteral("ttyS3"));
        QCOMPARE(main->grid()->model()->rowCount(), 3);
        // The first row is made current at start-up, so keyboard actions have a row at once.
        QCOMPARE(main->grid()->currentIndex().row(), 0);
        QCOMPARE(main->grid()->model()->headerData(0, Qt::Horizontal).toString(), QStringLiteral("ID"));
        // Logical column 4 carries the picture; the header text is read from the model, not from
        // what is on screen.
        QCOMPARE(main->grid()->model()->headerData(4, Qt::Horizontal).toString(), QStringLiteral("Картинка"));
    }

    void configuredDatabaseNameWins()
    {
        const auto catalogue = catalogueWith(2);
        const QByteArray settings = "[Database]\nName=" + catalogue->path().toUtf8() + "\n";
        // The executable's folder here is the empty slot folder, so the two rows can only come
        // from the path named in [Database].
        const auto main = window(m_dir->path(), settingsWith(settings));
        QCOMPARE(m_errors, QStringList());
        QCOMPARE(main->grid()->model()->rowCount(), 2);
    }

    void missingDatabaseIsReportedAndRefreshRetries()
    {
        // An empty settings file and no catalogue beside the executable: exactly one report at
        // start-up.
        const auto main = window(m_dir->path(), settingsWith(""));
        QCOMPARE(m_errors.size(), 1);
        // The report names the full path it tried, the default file in the slot folder.
        QVERIFY2(m_errors[0].contains(m_dir->filePath(QStringLiteral("Kestrova.gdb"))), qPrintable(m_errors[0]));
        QCOMPARE(main->grid()->model()->rowCount(), 0);
        // The window stays usable without a catalogue so that Refresh can be tried again.
        QVERIFY(main->isEnabled());

        main->onRefreshTriggered();
        // A Refresh that still fails reports again, one report per attempt.
        QCOMPARE(m_errors.size(), 2);

        // Once the file appears, Refresh connects with the name set at start-up.
        const auto catalogue = catalogueWith(2);
        // Copying the ready catalogue into the default place makes the name chosen at start-up
        // valid.
        QVERIFY(QFile::copy(catalogue->path(), m_dir->filePath(QStringLiteral("Kestrova.gdb"))));
        main->onRefreshTriggered();
        // The successful Refresh adds no report; the count stays at the two failures.
        QCOMPARE(m_errors.size(), 2);
        QCOMPARE(main->grid()->model()->rowCount(), 2);
    }

    // The catalogue out of reach stays on the status line until the watcher reaches it, and no longer.
    void aCatalogueMadeLaterLeavesTheStatusLine()
    {
        const auto main = window(m_dir->path(), settingsWith(""));
        QCOMPARE(m_errors.size(), 1);
        const QString name = m_dir->filePath(QStringLiteral("Kestrova.gdb"));
        // A 100 ms check interval keeps the waits in the QTRY macros short.
        main->station().catalogueWatcher().setCheckInterval(std::chrono::milliseconds(100));
        main->station().catalogueWatcher().watch({name, DatabaseSettings::kDefaultUser, DatabaseSettings::kDefaultPassword});
        // QTRY polls until the watcher's notice reaches the status line.
        QTRY_VERIFY2(main->statusText().contains(QStringLiteral("does not exist")), qPrintable(main->statusText()));
        main->showStatus(QStringLiteral("Something else."));
        // Another message does not replace the notice while the file is still missing.
        QVERIFY2(main->statusText().contains(QStringLiteral("does not exist")), qPrintable(main->statusText()));

        const auto catalogue = catalogueWith(2);
        QVERIFY(QFile::copy(catalogue->path(), name));
        // The watcher connects by itself once the file exists; no Refresh is called.
        QTRY_COMPARE(main->grid()->model()->rowCount(), 2);
        QTRY_VERIFY2(!main->statusText().contains(QStringLiteral("does not exist")), qPrintable(main->statusText()));
        // The watcher's notices go to the status line, not to the error reports, so the count
        // stays at the start-up report.
        QCOMPARE(m_errors.size(), 1);
    }

    void damagedDatabaseIsReportedAndLeftAsItIs()
    {
        const QString path = m_dir->filePath(QStringLiteral("Kestrova.gdb"));
        // 64 KiB of one letter after a text heading, so the file exists and is large but is no
        // catalogue.
        QByteArray garbage(64 * 1024, 'k');
        garbage.prepend("not a Firebird database");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(garbage);
        file.close();
        // The window is opened on the slot folder, where the damaged file has the default name.
        const auto main = window(m_dir->path(), settingsWith(""));
        QCOMPARE(m_errors.size(), 1);
        QVERIFY(!m_errors[0].isEmpty());
        QCOMPARE(main->grid()->model()->rowCount(), 0);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // Reading the file back byte for byte shows that opening it changed nothing.
        QCOMPARE(file.readAll(), garbage);
    }

    // A Firebird tool run with the engine's default, exclusive mode holds the file: the message says so.
    void catalogueHeldExclusivelyIsExplained()
    {
        // Skips rather than fails where the command-line tool is absent.
        if (QStandardPaths::findExecutable(QStringLiteral("isql-fb")).isEmpty())
            QSKIP("isql-fb (firebird3.0-utils) is not installed");
        const auto catalogue = catalogueWith(1);
        QProcess isql;
        // A copy of the test's environment, so only the tool's process loses FIREBIRD.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("FIREBIRD")); // the system's configuration: ServerMode Super
        isql.setProcessEnvironment(environment);
        isql.start(QStringLiteral("isql-fb"),
                   {QStringLiteral("-q"), QStringLiteral("-user"), QStringLiteral("SYSDBA"), catalogue->path()});
        QVERIFY(isql.waitForStarted());
        isql.write("select count(*) from ACTIONS;\n");
        // Output to the query means the tool has attached the file, so it holds the file before
        // the window tries.
        QVERIFY(isql.waitForReadyRead(10000)); // attached and answering
        // The window is created while the tool still holds the file, so the start-up attempt meets
        // the lock.
        const auto main = window(catalogue->folder(), settingsWith(""));
        isql.write("quit;\n");
        // Closing the tool's input after quit lets it end even if it waits for more.
        isql.closeWriteChannel();
        // The report is checked only after the tool has ended.
        QVERIFY(isql.waitForFinished(10000));
        QCOMPARE(m_errors.size(), 1);
        QVERIFY2(m_errors[0].contains(QStringLiteral("Another program has the catalogue file open")),
                 qPrintable(m_errors[0]));
        // Once it is closed, Refresh gets in.
        main->onRefreshTriggered();
        // The successful Refresh adds no report to the one from start-up.
        QCOMPARE(m_errors.size(), 1);
        QCOMPARE(main->grid()->model()->rowCount(), 1);
    }

    void settingsFailureSkipsTheDatabaseButNamesIt()
    {
        const auto catalogue = catalogueWith(1);
        // BaudRate=Custom makes loading the settings fail, and the window then skips connecting.
        const auto main = window(catalogue->folder(), settingsWith("[ComPort1]\nPort=ttyS0\nBaudRate=Custom\n"));
        QCOMPARE(m_errors.size(), 1);
        QVERIFY2(m_errors[0].startsWith(QStringLiteral("Failed to load settings")), qPrintable(m_errors[0]));
        QVERIFY(!main->station().store().isConnected());
        QCOMPARE(main->grid()->model()->rowCount(), 0);
        // The port's values read before the failure stay as written, Custom included.
        QCOMPARE(main->station().portSettings().baudRate, QStringLiteral("Custom"));
        // The catalogue's name does not hang on the port's values: Refresh opens it.
        QCOMPARE(main->station().store().databaseName(), catalogue->path());
        // Refresh connects despite the settings failure, without a new report.
        main->onRefreshTriggered();
        QCOMPARE(m_errors.size(), 1);
        QCOMPARE(main->grid()->model()->rowCount(), 1);
    }

    void tableWithoutAColumnIsReported()
    {
        const auto catalogue = catalogueWith(1);
        {
            // The store lives only inside the braces, so it is gone before the window opens its
            // own connection.
            const auto store = TestSupport::connectedStore(catalogue->path());
            QSqlQuery query(store->database());
            // Dropping one column leaves the table present but incomplete.
            QVERIFY(query.exec(QStringLiteral("alter table ACTIONS drop TIMERTIME")));
        }
        const auto main = window(catalogue->folder(), settingsWith(""));
        // The report is the only one and names the missing column exactly.
        QCOMPARE(m_errors, QStringList{QStringLiteral("IBTActions: Field 'TIMERTIME' not found")});
        // The connection itself succeeds; only reading the rows is refused, leaving the grid
        // empty.
        QVERIFY(main->station().store().isConnected());
        QCOMPARE(main->grid()->model()->rowCount(), 0);
    }

    void refreshDropsTheSelection()
    {
        const auto catalogue = catalogueWith(4);
        const auto main = window(catalogue->folder(), settingsWith(""));
        QTreeView *grid = main->grid();
        // Rows 1 and 3 are selected whole, the second added to the first, giving two IDs.
        grid->selectionModel()->select(grid->model()->index(1, 0),
                                       QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        grid->selectionModel()->select(grid->model()->index(3, 0),
                                       QItemSelectionModel::Select | QItemSelectionModel::Rows);
        QCOMPARE(main->selectedIds().size(), 2);
        main->onRefreshTriggered();
        // The several rows are no longer selected; the first row is current (and its own selection).
        QCOMPARE(grid->currentIndex().row(), 0);
        // After Refresh only the first row counts, the one that is current, with its ID taken from
        // the model.
        QCOMPARE(main->selectedIds(), QList<qint32>{main->model().idAt(0)});
    }

    void selectedIdsIgnoreColumnOrderAndSorting()
    {
        const auto catalogue = catalogueWith(5);
        const auto main = window(catalogue->folder(), settingsWith(""));
        QTreeView *grid = main->grid();
        // Moves the section at visual 0, the ID, to visual 6, so the first column on screen is no
        // longer the ID.
        grid->header()->moveSection(0, 6);                                // the ID column dragged to the right
        // Sorting on the code reverses the rows, so row 0 holds C5 (ID 5) and row 4 holds C1 (ID
        // 1).
        grid->sortByColumn(CatalogueModel::ColCODE, Qt::DescendingOrder); // C5, C4, ... C1
        grid->selectionModel()->select(grid->model()->index(0, 0),
                                       QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        grid->selectionModel()->select(grid->model()->index(4, 0),
                                       QItemSelectionModel::Select | QItemSelectionModel::Rows);
        // The IDs follow the rows' data as sorted, not their original places or the first visible
        // column.
        QCOMPARE(main->selectedIds(), (QList<qint32>{5, 1}));
    }

    void headerClicksSortButNotByPicture()
    {
        const auto catalogue = catalogueWith(4);
        const auto main = window(catalogue->folder(), settingsWith(""));
        // The header only takes clicks once the window has been shown.
        main->show();
        QVERIFY(QTest::qWaitForWindowExposed(main.get()));
        QHeaderView *header = main->grid()->header();
        // Reads the ID column of each proxy row, that is the order the sort leaves on screen.
        const auto idsOnScreen = [&] {
            QList<qint32> ids;
            for (int row = 0; row < main->proxy().rowCount(); ++row)
                ids << main->proxy().index(row, CatalogueModel::ColID).data().toInt();
            return ids;
        };
        // Five pixels inside the left edge of the ID section, near its top; the two clicks
        // together must leave the descending order.
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                          QPoint(header->sectionViewportPosition(CatalogueModel::ColID) + 5, 5));
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                          QPoint(header->sectionViewportPosition(CatalogueModel::ColID) + 5, 5));
        const QList<qint32> byIdDescending = idsOnScreen();
        QCOMPARE(byIdDescending, (QList<qint32>{4, 3, 2, 1}));
        // A click on the picture's header must leave the previous order in place.
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                          QPoint(header->sectionViewportPosition(CatalogueModel::ColBODY) + 5, 5));
        QCOMPARE(idsOnScreen(), byIdDescending);
    }

    void thumbnailsAreDecodedOnDemand()
    {
        auto catalogue = std::make_unique<TestSupport::TempCatalogue>();
        TestSupport::insertActions(
            catalogue->path(),
            {action(1, QStringLiteral("J"), 0, 0, TestSupport::solidPicture(Qt::blue, QSize(1920, 1080), "JPG")),
             action(2, QStringLiteral("P"), 0, 0, TestSupport::solidPicture(Qt::green, QSize(300, 600), "PNG")),
             action(3, QStringLiteral("X"), 0, 0, QByteArray("not a picture at all")),
             action(4, QStringLiteral("N"), 0, 0, std::nullopt)});
        const auto main = window(catalogue->folder(), settingsWith(""));
        CatalogueModel &model = main->model();
        // Without a shown window no column width sets the size, so it is given directly: 96×54.
        model.setThumbnailSize(QSize(96, 54)); // the window was never shown: no column to fit
        // Nothing is queued before any row's picture has been asked for.
        QCOMPARE(model.pendingThumbnails(), 0);
        QHash<qint32, QSize> sizes;
        for (int row = 0; row < model.rowCount(); ++row)
            model.data(model.index(row, CatalogueModel::ColBODY), Qt::DecorationRole);
        // Three of the four rows have stored bytes, even the one that will not decode, so three
        // requests wait.
        QCOMPARE(model.pendingThumbnails(), 3); // no request for the row without a picture
        // Decodes the queued pictures in one go; the second pass then reads the finished
        // thumbnails.
        model.loadPendingThumbnails();
        for (int row = 0; row < model.rowCount(); ++row) {
            const QVariant decoration = model.data(model.index(row, CatalogueModel::ColBODY), Qt::DecorationRole);
            // A row without an image records an empty size, so failure and absence compare alike.
            sizes.insert(model.idAt(row), decoration.isValid() ? decoration.value<QImage>().size() : QSize());
        }
        // 1920×1080 scales by 0.05 in both directions and fills 96×54 exactly.
        QCOMPARE(sizes.value(1), QSize(96, 54));
        // 300×600 is limited by height: 54 / 600 = 0.09, and 300 × 0.09 = 27.
        QCOMPARE(sizes.value(2), QSize(27, 54)); // proportions kept
        QCOMPARE(sizes.value(3), QSize());       // undecodable: no picture, no crash
        QCOMPARE(sizes.value(4), QSize());
    }

    // The hint says "part of the name or the command": IDs, order numbers and the rest do not count.
    void filterLooksAtNameAndCodeOnly_data()
    {
        QTest::addColumn<QString>("filter");
        QTest::addColumn<QList<qint32>>("shown");
        // With codes C1, C2, C3, C10 and C11, "3" occurs only in C3.
        QTest::newRow("digit of the code only, not of IDs or numbers") << "3" << QList<qint32>{3};
        // Matching ignores case: "c1" finds C1, C10 and C11 but not C2 or C3.
        QTest::newRow("code, either case") << "c1" << QList<qint32>{1, 10, 11};
        // The names are written "Зал 1" and so on with a capital, so this row also shows that
        // names match case-insensitively.
        QTest::newRow("part of the name") << "зал 1" << QList<qint32>{1, 10, 11};
        QTest::newRow("nothing matches") << "9999" << QList<qint32>{};
        // An empty filter shows all five rows.
        QTest::newRow("empty: every row") << "" << QList<qint32>{1, 2, 3, 10, 11};
    }

    void filterLooksAtNameAndCodeOnly()
    {
        QFETCH(QString, filter);
        QFETCH(QList<qint32>, shown);
        auto catalogue = std::make_unique<TestSupport::TempCatalogue>();
        QList<ActionRecord> rows;
        // IDs jump from 3 to 10 so that "1" and "3" occur in more than one row's fields.
        for (const qint32 id : {1, 2, 3, 10, 11}) {
            // The fourth value, 3 × id, puts a 3 into another field for IDs 1, 10 and 11 (3, 30,
            // 33), which the filter must not see.
            ActionRecord row = action(id, QStringLiteral("C%1").arg(id), 1, 3 * id);
            row.name = QStringLiteral("Зал %1").arg(id);
            row.idx = 30 + id; // every order number holds a 3
            rows << row;
        }
        TestSupport::insertActions(catalogue->path(), rows);
        const auto main = window(catalogue->folder(), settingsWith(""));
        // Setting the text filters at once; the proxy's rows are read without waiting.
        child<QLineEdit>(*main, "FilterEdit")->setText(filter);
        QList<qint32> ids;
        for (int row = 0; row < main->proxy().rowCount(); ++row)
            ids << main->proxy().index(row, CatalogueModel::ColID).data().toInt();
        // Sorted because only which rows show is checked, not their order.
        std::sort(ids.begin(), ids.end());
        QCOMPARE(ids, shown);
    }

    // Enter anywhere in the window runs Start, but in the filter line it only confirms the filter.
    void enterStartsButNotFromTheFilterLine_data()
    {
        // Rows name the widget that has focus by its object name and the key pressed there.
        QTest::addColumn<QString>("where");
        QTest::addColumn<int>("key");
        QTest::addColumn<bool>("starts");
        // Return and keypad Enter are different keys, so both are tried in the filter line.
        QTest::newRow("filter line, Return") << "FilterEdit" << int(Qt::Key_Return) << false;
        QTest::newRow("filter line, keypad Enter") << "FilterEdit" << int(Qt::Key_Enter) << false;
        QTest::newRow("grid, Return") << "cxGrid1" << int(Qt::Key_Return) << true;
        QTest::newRow("TEST box, keypad Enter") << "CheckBox1" << int(Qt::Key_Enter) << true;
    }

    void enterStartsButNotFromTheFilterLine()
    {
        QFETCH(QString, where);
        QFETCH(int, key);
        QFETCH(bool, starts);
        const auto catalogue = catalogueWith(3);
        // No such port: a Start that runs fails at once and says so.
        const auto main = window(catalogue->folder(), settingsWith("[ComPort1]\nPort=/nonexistent/ttyK0\n"));
        // Shortcuts only fire in the active window.
        QVERIFY(activate(*main));
        auto *filter = child<QLineEdit>(*main, "FilterEdit");
        // "C2" leaves one row in the proxy, which the filter-line rows check after Enter.
        filter->setText(QStringLiteral("C2"));
        auto *target = main->findChild<QWidget *>(where);
        target->setFocus();
        // Focus may arrive only after an event round, so QTRY waits for it.
        QTRY_VERIFY(target->hasFocus());
        QTest::keyClick(target, Qt::Key(key));
        // A Start that ran produces exactly one report; Enter in the filter line produces none.
        QCOMPARE(m_errors.size(), starts ? 1 : 0);
        if (starts) {
            // The report begins with the failure to open the port named in the settings.
            QVERIFY2(m_errors[0].startsWith(QStringLiteral("Unable to open com port")), qPrintable(m_errors[0]));
        } else {
            // The filter stays applied and the operator is on its rows.
            QCOMPARE(main->proxy().rowCount(), 1);
            QVERIFY(main->grid()->hasFocus());
            QVERIFY(main->grid()->currentIndex().isValid());
        }
        // In every row no picture window exists afterwards: a Start that fails leaves none and a
        // Start never run makes none.
        QVERIFY(!main->FIMG());
    }

    // A key held down as X11 delivers it: a release and a press at one instant for each repeat,
    // flagged as repeats or, when the program is busy, not flagged at all.
    static void holdReturn(QWidget *target, bool flagged, bool withShortcuts)
    {
        // The target may go away or hide during the loop, for example a box closed by a key, so
        // each repeat first checks it is still there and visible.
        const QPointer<QWidget> alive(target);
        // Five repeats at 1500, 1540, 1580, 1620 and 1660 ms, all after the first press the
        // callers send at 1000.
        for (quint64 time = 1500; time < 1700 && alive && alive->isVisible(); time += 40) {
            QKeyEvent release(QEvent::KeyRelease, Qt::Key_Return, {}, QStringLiteral("\r"), flagged);
            release.setTimestamp(time);
            QApplication::sendEvent(target, &release);
            // When shortcuts are in play, a shortcut that takes the override event consumes the
            // press, so the plain key press is not sent.
            if (withShortcuts
                && qt_sendShortcutOverrideEvent(target, ulong(time), Qt::Key_Return, {}, QStringLiteral("\r"), flagged))
                continue;
            QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, {}, QStringLiteral("\r"), flagged);
            press.setTimestamp(time);
            // Release and press carry the same timestamp, which is all that marks an unflagged
            // repeat in the second data row.
            QApplication::sendEvent(target, &press);
        }
    }

    void heldEnterStartsOnce_data()
    {
        // Whether each repeat's events carry the auto-repeat flag.
        QTest::addColumn<bool>("flagged");
        QTest::newRow("repeats flagged") << true;
        QTest::newRow("repeats not flagged, timed with their releases") << false;
    }

    // A key held down repeats its presses: one Start, not one per repeat.
    void heldEnterStartsOnce()
    {
        QFETCH(bool, flagged);
        const auto catalogue = catalogueWith(2);
        const auto main = window(catalogue->folder(), settingsWith("[ComPort1]\nPort=/nonexistent/ttyK0\n"));
        QVERIFY(activate(*main));
        QWidget *grid = main->grid();
        grid->setFocus();
        // The first press goes through the shortcut path at time 1000; the Start fails on the
        // missing port and reports once.
        QVERIFY(qt_sendShortcutOverrideEvent(grid, 1000, Qt::Key_Return, {}, QStringLiteral("\r"), false));
        QCOMPARE(m_errors.size(), 1);
        // The five repeats from 1500 to 1660 must add no further Start.
        holdReturn(grid, flagged, true);
        QCOMPARE(m_errors.size(), 1);
        // Released, then pressed again by hand: a new Start.
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_Return, {}, QStringLiteral("\r"), false);
        // A release at 1800 with no press at the same instant ends the hold.
        release.setTimestamp(1800);
        QApplication::sendEvent(grid, &release);
        // The press at 2100 comes 300 ms after the release, so it is a fresh press and reports a
        // second failure.
        QVERIFY(qt_sendShortcutOverrideEvent(grid, 2100, Qt::Key_Return, {}, QStringLiteral("\r"), false));
        QCOMPARE(m_errors.size(), 2);
    }

    // Reuses the same two rows, flagged and unflagged repeats.
    void failedStartByEnterKeepsItsBox_data() { heldEnterStartsOnce_data(); }

    // The box of a Start by Enter comes up while the key is still down: the key's repeats must
    // not press its OK before the operator has read it.
    void failedStartByEnterKeepsItsBox()
    {
        QFETCH(bool, flagged);
        const auto catalogue = catalogueWith(1);
        // errorBoxes is set, so the failure comes up as a message box instead of landing in
        // m_errors.
        const auto main = window(catalogue->folder(), settingsWith("[ComPort1]\nPort=/nonexistent/ttyK0\n"), true);
        QVERIFY(activate(*main));
        main->grid()->setFocus();
        QString text;
        bool upAfterRepeats = false;
        DialogDriver driver;
        // The handler runs while the box is up: it records the text, sends the repeats to the
        // box's focused button or the box itself, notes whether the box survived them and then
        // presses OK.
        driver.then<QMessageBox>([&](QMessageBox &box) {
            text = box.text();
            // No shortcuts here; the repeats go to the box as plain key events.
            holdReturn(box.focusWidget() ? box.focusWidget() : &box, flagged, false);
            upAfterRepeats = box.isVisible();
            DialogDriver::press(box.button(QMessageBox::Ok));
        });
        driver.start();
        // The press that starts also brings up the box; the empty pending list shows the handler
        // has run by the time this returns.
        QVERIFY(qt_sendShortcutOverrideEvent(main->grid(), 1000, Qt::Key_Return, {}, QStringLiteral("\r"), false));
        QVERIFY(driver.pending().isEmpty());
        QVERIFY2(text.startsWith(QStringLiteral("Unable to open com port")), qPrintable(text));
        // The box must still be visible after all five repeats.
        QVERIFY(upAfterRepeats);
    }

    void toolbarShowsNoHints()
    {
        const auto catalogue = catalogueWith(1);
        const auto main = window(catalogue->folder(), settingsWith(""));
        QVERIFY(activate(*main));
        auto *toolbar = child<QToolBar>(*main, "dxBarManager1Bar1");
        // Five actions are expected on the toolbar, each checked below.
        QCOMPARE(toolbar->actions().size(), 5);
        for (QAction *action : toolbar->actions()) {
            QWidget *button = toolbar->widgetForAction(action);
            const QPoint inside = button->rect().center();
            // A tool-tip request at each button's centre, as the window system sends when the
            // pointer rests there.
            QHelpEvent hint(QEvent::ToolTip, inside, button->mapToGlobal(inside));
            QApplication::sendEvent(button, &hint);
            // On failure the message shows the text of whatever hint came up.
            QVERIFY2(!QToolTip::isVisible(), qPrintable(QToolTip::text()));
        }
    }

    // A bad picture budget is named at start-up and the default is used; good values are taken.
    void pictureBudgetFromTheSettings_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<qint64>("mib");
        QTest::addColumn<bool>("warned");
        // Absent gives the 512 MiB default without any warning.
        QTest::newRow("absent") << QByteArray() << qint64(512) << false;
        QTest::newRow("64 MiB") << QByteArray("64") << qint64(64) << false;
        QTest::newRow("not a number") << QByteArray("lots") << qint64(512) << true;
        QTest::newRow("negative") << QByteArray("-8") << qint64(512) << true;
        // 1048576 MiB is 1 TiB; it is rejected with a warning and the default used.
        QTest::newRow("more than any machine's memory") << QByteArray("1048576") << qint64(512) << true;
    }

    void pictureBudgetFromTheSettings()
    {
        QFETCH(QByteArray, value);
        QFETCH(qint64, mib);
        QFETCH(bool, warned);
        const auto catalogue = catalogueWith(1);
        // A pseudo-terminal pair makes the port in the settings real, so Start can open it and the
        // picture window exists for the budget check.
        PtyPair line(catalogue->folder(), QStringLiteral("line"));
        QVERIFY(line.start());
        QByteArray settings = "[ComPort1]\nPort=" + line.portPath().toUtf8() + "\n";
        if (!value.isEmpty())
            settings += "[Show]\nPictureBudgetMiB=" + value + "\n";
        const auto main = window(catalogue->folder(), settingsWith(settings));
        QCOMPARE(m_errors.size(), warned ? 1 : 0);
        if (warned)
            QVERIFY2(m_errors[0].startsWith(QString::fromUtf8("PictureBudgetMiB=" + value + " ")),
                     qPrintable(m_errors[0]));
        main->onStartClicked();
        QVERIFY(main->FIMG());
        // The budget is in bytes: mib << 20 multiplies by 1048576, so 64 MiB is 67108864 bytes.
        QCOMPARE(main->FIMG()->session()->pictureCache().budget(), mib << 20);
        // Opening the picture window reads no budget again, so the count is the same as after
        // start-up.
        QCOMPARE(m_errors.size(), warned ? 1 : 0); // once, at start-up: never again over the pictures
    }

    // The ID and order columns are as wide as their numbers, not shares of the width; the name, the command
    // and the picture share the rest.
    void numberColumnsFitTheirContents()
    {
        auto catalogue = std::make_unique<TestSupport::TempCatalogue>();
        // A ten-digit ID and a ten-digit order number make both number columns need their widest
        // text.
        ActionRecord wide = action(1234567890, QStringLiteral("W1"), 1, 3);
        wide.idx = 1234567890;
        wide.subIdx = 7;
        // The narrow row N1 sits beside the wide one, so each column must fit its widest value.
        TestSupport::insertActions(catalogue->path(), {action(1, QStringLiteral("N1")), wide});
        const auto main = window(catalogue->folder(), settingsWith(""));
        main->show();
        QVERIFY(QTest::qWaitForWindowExposed(main.get()));
        const QTreeView *grid = main->grid();
        const QFontMetrics metrics = grid->fontMetrics();
        const auto width = [&](int column) { return grid->columnWidth(column); };
        for (const int column : {CatalogueModel::ColID, CatalogueModel::ColIDX}) {
            // At least the width of the ten digits in the grid's font.
            QVERIFY2(width(column) >= metrics.horizontalAdvance(QStringLiteral("1234567890")),
                     qPrintable(QString::number(width(column))));
            // Yet under a third of the name column, so the rest of the width goes to the text
            // columns.
            QVERIFY2(
                width(column) * 3 < width(CatalogueModel::ColNAME),
                qPrintable(
                    QStringLiteral("%1 beside a name %2 wide").arg(width(column)).arg(width(CatalogueModel::ColNAME))));
        }
        // Their headers are not cut.
        QVERIFY(width(CatalogueModel::ColTIMERTIME) >= metrics.horizontalAdvance(QStringLiteral("TIMERTIME")));
        // The widths add up to the viewport width within 2 pixels, so the columns fill it with no
        // gap and no scrolling.
        int total = 0;
        for (int column = 0; column < CatalogueModel::ColumnCount; ++column)
            total += width(column);
        QVERIFY(std::abs(total - grid->viewport()->width()) <= 2);
    }

    // A header dragged up into the box above the grid groups the rows by its column; dropped anywhere
    // else, or the picture's, it does nothing, and sorts nothing either.
    void groupingByADraggedHeader_data()
    {
        QTest::addColumn<int>("column");
        QTest::addColumn<QString>("target");
        QTest::addColumn<bool>("straightUp");
        QTest::addColumn<QStringList>("rows");
        // Without grouping the top rows are the six IDs in order.
        const QStringList flat{"1", "2", "3", "4", "5", "6"};
        // Captions count the rows in each group: A1 holds IDs 1, 3 and 5, B2 holds 2 and 6, C3
        // holds 4.
        const QStringList byCode{"Команда: A1 (3)", "Команда: B2 (2)", "Команда: C3 (1)"};
        QTest::newRow("Команда straight up into the box")
            << int(CatalogueModel::ColCODE) << "GroupByBox" << true << byCode;
        QTest::newRow("Команда across into the box") << int(CatalogueModel::ColCODE) << "GroupByBox" << false << byCode;
        QTest::newRow("ISTIMER across into the box") << int(CatalogueModel::ColISTIMER) << "GroupByBox" << false
                                                     << QStringList{"ISTIMER: 0 (3)", "ISTIMER: 1 (3)"};
        // The picture column cannot be dropped into grouping, so the rows stay flat.
        QTest::newRow("Картинка into the box: pictures do not group")
            << int(CatalogueModel::ColBODY) << "GroupByBox" << true << flat;
        // A drop anywhere but the box leaves the rows flat.
        QTest::newRow("Команда straight up onto the filter line")
            << int(CatalogueModel::ColCODE) << "FilterEdit" << true << flat;
    }

    void groupingByADraggedHeader()
    {
        QFETCH(int, column);
        QFETCH(QString, target);
        QFETCH(bool, straightUp);
        QFETCH(QStringList, rows);
        const auto catalogue = sequences();
        const auto main = window(catalogue->folder(), settingsWith(""));
        QVERIFY(activate(*main));
        // Looked up by object name, so each row's target must exist in the window.
        auto *drop = main->findChild<QWidget *>(target);
        QVERIFY(drop);
        dragHeader(*main, column, drop, straightUp);
        QCOMPARE(topRows(*main), rows);
        // -1 means no sort column: the press and release on the header must not count as a click.
        QCOMPARE(main->proxy().sortColumn(), -1);
        // The drag must not move the section either: the order stays as the panel declares its
        // fields.
        QCOMPARE(visualOrder(main->grid()->header()), CatalogueGridPanel::fields());
        // No data row produces a report.
        QCOMPARE(m_errors, QStringList());
    }

    // Grouped by the command, each sequence's rows show together under a row that opens and closes; the
    // grid keeps open what the operator opened when it reads the catalogue again; only rows are taken
    // as selected, and only those in open groups; the box's button ends the grouping.
    void groupsOpenAndKeepTheirPlace()
    {
        const auto catalogue = sequences();
        const auto main = window(catalogue->folder(), settingsWith(""));
        QVERIFY(activate(*main));
        // The box above the grid; its button later ends the grouping.
        auto *box = child<GroupByBox>(*main, "GroupByBox");
        dragHeader(*main, CatalogueModel::ColCODE, box);
        QTreeView *grid = main->grid();
        // After grouping, proxy row 0 is A1's caption and row 1 is B2's.
        const QModelIndex a1 = main->proxy().index(0, 0);
        const QModelIndex b2 = main->proxy().index(1, 0);
        // The current row, action 1, stays current: its group is open, the others closed.
        QCOMPARE(main->gridPanel().modelRow(grid->currentIndex()), main->model().rowOfId(1));
        QVERIFY(grid->isExpanded(a1));
        QVERIFY(!grid->isExpanded(b2));
        // An empty visual rect means the first row under B2 is hidden inside its closed group.
        QVERIFY(grid->visualRect(main->proxy().index(0, 0, b2)).isEmpty());

        grid->setCurrentIndex(b2);
        // The right arrow on a closed caption opens it.
        QTest::keyClick(grid, Qt::Key_Right);
        QVERIFY(grid->isExpanded(b2));
        // B2 holds IDs 2 and 6, so its second child is 6.
        const QModelIndex six = main->proxy().index(1, 0, b2);
        QCOMPARE(six.siblingAtColumn(CatalogueModel::ColID).data().toInt(), 6);
        QVERIFY(!grid->visualRect(six).isEmpty());

        QItemSelectionModel *selection = grid->selectionModel();
        const auto rowsOf = QItemSelectionModel::Select | QItemSelectionModel::Rows;
        selection->clearSelection();
        // Selects A1's caption, ID 2, ID 6 and A1's second child, ID 3; the caption is not a row
        // and drops out.
        for (const QModelIndex &index : {a1, main->proxy().index(0, 0, b2), six, main->proxy().index(1, 0, a1)})
            selection->select(index, rowsOf);
        // IDs come in the order the rows stand on screen: 3 under A1, then 2 and 6 under B2.
        QCOMPARE(main->selectedIds(), (QList<qint32>{3, 2, 6}));

        main->onRefreshTriggered();
        // The two groups opened before Refresh stay open after it, while C3, never opened, stays
        // closed.
        QVERIFY(grid->isExpanded(main->proxy().index(0, 0)));
        QVERIFY(grid->isExpanded(main->proxy().index(1, 0)));
        QVERIFY(!grid->isExpanded(main->proxy().index(2, 0)));

        selection->clearSelection();
        // The second child of B2, ID 6.
        selection->select(main->proxy().index(1, 0, main->proxy().index(1, 0)), rowsOf);
        QCOMPARE(main->selectedIds(), QList<qint32>{6});
        grid->collapse(main->proxy().index(1, 0));
        // Closing the group hides ID 6, and a hidden row no longer counts as selected.
        QCOMPARE(main->selectedIds(), QList<qint32>());

        // Delete takes the selected row, not its group.
        selection->select(main->proxy().index(0, 0), rowsOf);
        selection->select(main->proxy().index(2, 0, main->proxy().index(0, 0)), rowsOf); // action 5
        // The caption A1 is selected too, but only ID 5 comes out.
        QCOMPARE(main->selectedIds(), QList<qint32>{5});
        DialogDriver driver;
        // Answers the delete question with OK.
        driver.then<QMessageBox>([](QMessageBox &question) { question.button(QMessageBox::Ok)->click(); });
        driver.start();
        main->onDeleteTriggered();
        // The question was asked and answered.
        QVERIFY(driver.pending().isEmpty());
        // A1 now counts two rows; the others are unchanged.
        QCOMPARE(topRows(*main), (QStringList{"Команда: A1 (2)", "Команда: B2 (2)", "Команда: C3 (1)"}));

        grid->setCurrentIndex(main->proxy().index(0, 0, main->proxy().index(2, 0))); // action 4
        // Clicking the box's button ends the grouping.
        QTest::mouseClick(child<QToolButton>(*box, "GroupByColumn"), Qt::LeftButton);
        // Back to flat rows, without the deleted ID 5.
        QCOMPARE(topRows(*main), (QStringList{"1", "2", "3", "4", "6"}));
        QCOMPARE(main->gridPanel().modelRow(grid->currentIndex()), main->model().rowOfId(4));
        // Flat rows carry no expand marks.
        QVERIFY(!grid->rootIsDecorated());
        QCOMPARE(m_errors, QStringList());
    }

    // An action saved into a closed group is shown: its group opens, the row is current, selected and
    // on screen.
    void savedRowOpensItsGroup()
    {
        const auto catalogue = sequences();
        const auto main = window(catalogue->folder(), settingsWith(""));
        QVERIFY(activate(*main));
        dragHeader(*main, CatalogueModel::ColCODE, child<GroupByBox>(*main, "GroupByBox"));
        QTreeView *grid = main->grid();
        // Makes ID 4, the only C3 row, current.
        TestSupport::focusRowOf(*main, 4);
        for (int row = 0; row < main->proxy().rowCount(); ++row)
            grid->collapse(main->proxy().index(row, 0));
        DialogDriver driver;
        driver.then<ActionDialog>([](ActionDialog &dialog) {
            // Changing the code moves ID 4 from C3 into B2.
            child<QLineEdit>(dialog, "DBEditCODE")->setText(QStringLiteral("B2"));
            // Presses the dialog's BitBtn1 to save.
            DialogDriver::press(&dialog, QStringLiteral("BitBtn1"));
        });
        driver.start();
        // Edits the current row.
        main->onEditTriggered();
        QVERIFY(driver.pending().isEmpty());
        QCOMPARE(m_errors, QStringList());
        QCOMPARE(main->selectedIds(), QList<qint32>{4});
        const QModelIndex current = grid->currentIndex();
        QCOMPARE(main->gridPanel().modelRow(current), main->model().rowOfId(4));
        // B2 now counts three rows: 2, 4 and 6.
        QCOMPARE(current.parent().data().toString(), QStringLiteral("Команда: B2 (3)"));
        QVERIFY(grid->isExpanded(current.parent()));
        // The row lies inside the visible part of the grid.
        QVERIFY(grid->viewport()->rect().intersects(grid->visualRect(current)));
    }

    // The window's place, size and state, the columns' order and widths, the row height and the grouping
    // come back in the next window as the operator left them; a window closed unchanged rewrites nothing.
    void layoutSurvivesANewWindow_data()
    {
        QTest::addColumn<bool>("maximized");
        QTest::newRow("normal") << false;
        QTest::newRow("maximised") << true;
    }

    void layoutSurvivesANewWindow()
    {
        QFETCH(bool, maximized);
        const auto catalogue = sequences();
        // The comment line and the port line are the operator's own and must still be there after
        // both windows close.
        const QString settings = settingsWith("# the operator's notes\n[ComPort1]\nPort=ttyS3\n");
        auto first = window(catalogue->folder(), settings);
        QVERIFY(activate(*first));
        QHeaderView *header = first->grid()->header();
        // The command column moves to the front and the picture column to third place.
        header->moveSection(header->visualIndex(CatalogueModel::ColCODE), 0);
        header->moveSection(header->visualIndex(CatalogueModel::ColBODY), 2);
        // Widths are set per logical section.
        header->resizeSection(CatalogueModel::ColNAME, 300);
        header->resizeSection(CatalogueModel::ColID, 70);
        auto *box = child<GroupByBox>(*first, "GroupByBox");
        dragHeader(*first, CatalogueModel::ColISTIMER, box);
        // Row height 64 is within the 32 to 256 the settings accept.
        first->gridPanel().setRowHeight(64);
        // The grid's layout is stored a moment after the operator changed it; the window's place when it closes.
        QTRY_VERIFY(TestSupport::readFile(settings).contains("GroupBy=ISTIMER"));
        // Set after the grid changes and before any maximising, so it is the normal geometry that
        // should come back.
        first->setGeometry(60, 40, 900, 450);
        if (maximized) {
            first->showMaximized();
            QTRY_VERIFY(first->isMaximized());
        }
        // Read before closing, to compare with the next window.
        const QStringList order = visualOrder(header);
        const int nameShare = header->sectionSize(CatalogueModel::ColNAME);
        // close() returns true when the window accepted closing.
        QVERIFY(first->close());
        first.reset();
        // A note the operator adds now is lost only if something rewrites the file.
        const QByteArray stored = TestSupport::readFile(settings) + "; a note\n";
        // The first window wrote its own section and kept the port line.
        QVERIFY2(stored.contains("[MainWindow]") && stored.contains("Port=ttyS3"), stored.constData());
        // The appended note is written back, so a later rewrite would drop it.
        QVERIFY(TestSupport::writeFile(settings, stored));

        const auto next = window(catalogue->folder(), settings);
        QVERIFY(activate(*next));
        // The new window opens maximised only if the first one closed that way.
        QCOMPARE(next->isMaximized(), maximized);
        if (maximized) {
            // Geometry is compared in the normal state, so a maximised window is restored first.
            next->showNormal();
            QTRY_VERIFY(!next->isMaximized());
        }
        // QTRY because the window system may apply the geometry after an event round.
        QTRY_COMPARE(next->geometry(), QRect(60, 40, 900, 450));
        QCOMPARE(visualOrder(next->grid()->header()), order);
        // The width set by hand comes back exactly.
        QCOMPARE(next->grid()->columnWidth(CatalogueModel::ColID), 70);
        // The name's share is compared only for the window that never maximised, within 2 pixels.
        if (!maximized)
            QVERIFY2(std::abs(next->grid()->columnWidth(CatalogueModel::ColNAME) - nameShare) <= 2,
                     qPrintable(QString::number(next->grid()->columnWidth(CatalogueModel::ColNAME))));
        // Grouping by ISTIMER comes back: three rows at 0 and three at 1.
        QCOMPARE(topRows(*next), (QStringList{"ISTIMER: 0 (3)", "ISTIMER: 1 (3)"}));
        // The box's button is named after the grouped column.
        QCOMPARE(child<QToolButton>(*next, "GroupByColumn")->text(), QStringLiteral("ISTIMER"));
        QCOMPARE(next->gridPanel().rowHeight(), 64);
        // Back to the state it opened in, so closing leaves nothing changed.
        if (maximized)
            next->showMaximized();
        QTRY_COMPARE(next->isMaximized(), maximized);
        QVERIFY(next->close());
        // Byte for byte the file written before the second window: the note is still there, so
        // nothing rewrote it.
        QCOMPARE(TestSupport::readFile(settings), stored);
        QCOMPARE(m_errors, QStringList());
    }

    // A place on no screen (a screen unplugged since) keeps the size and lets the window system place it;
    // a value that cannot be read is named in the log and the window opens as designed.
    void layoutThatCannotBeUsed()
    {
        const auto catalogue = catalogueWith(2);
        // These warnings go to the log; each must appear, and QTest fails the slot if an expected
        // message does not come.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("RowHeight=7 in \\[MainWindow\\] of .*Kestrova.conf is "
                                                              "not a height from 32 to 256 pixels; it is ignored"));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("GroupBy=PICTURE in \\[MainWindow\\] of .* is none of "
                                                              "the columns"));
        // 50000, 40000 lies on no screen; 900×450 is the size to keep.
        const auto main = window(catalogue->folder(), settingsWith("[MainWindow]\nGeometry=50000, 40000, 900, 450\n"
                                                                   "RowHeight=7\nGroupBy=PICTURE\n"));
        QVERIFY(activate(*main));
        QCOMPARE(main->size(), QSize(900, 450));
        // The window lands somewhere on its screen's usable area.
        QVERIFY(main->screen()->availableGeometry().intersects(main->geometry()));
        // A height outside 32 to 256 leaves the default.
        QCOMPARE(main->gridPanel().rowHeight(), MainWindowSettings::kDefaultRowHeight);
        // The unknown GroupBy column leaves the rows flat.
        QCOMPARE(topRows(*main), (QStringList{"1", "2"}));
        // None of these reach the error reports.
        QCOMPARE(m_errors, QStringList());
    }

    // A line error while the pictures show: nothing covers them or takes their keyboard; the
    // notice waits on the main window and comes up as a box once the picture window is hidden.
    void lineErrorWaitsUntilThePicturesAreHidden()
    {
        const auto catalogue = catalogueWith(1);
        // A pseudo-terminal pair gives the port a real device to open.
        PtyPair line(catalogue->folder(), QStringLiteral("line"));
        QVERIFY(line.start());
        const auto main =
            window(catalogue->folder(), settingsWith("[ComPort1]\nPort=" + line.portPath().toUtf8() + "\n"));
        QVERIFY(activate(*main));
        // CheckBox1 is checked before Start.
        main->CheckBox1()->setChecked(true);
        main->onStartClicked();
        QCOMPARE(m_errors, QStringList());
        // A guarded pointer, since the picture window may go away while the slot runs.
        QPointer<PictureWindow> pictures = main->FIMG();
        QVERIFY(pictures && pictures->isVisible());
        // The picture window takes the keyboard once Start shows it.
        QTRY_COMPARE(QApplication::activeWindow(), pictures.data());

        // Emits the port's error signal directly, as the port does on a line error.
        Q_EMIT main->station().port().lineError(QStringLiteral("framing error"));
        // Lets the window react before anything is checked.
        QCoreApplication::processEvents();
        // No box comes up while the pictures show.
        QCOMPARE(visibleBoxes(), QList<QMessageBox *>());
        QCOMPARE(QApplication::activeWindow(), pictures.data());
        // The notice is on the main window's status line.
        QVERIFY2(main->statusText().contains(QStringLiteral("Ошибка COM порта")), qPrintable(main->statusText()));
        auto *memo = child<QPlainTextEdit>(*pictures, "Memo1");
        // It is also in the picture window's Memo1.
        QVERIFY(memo->toPlainText().contains(QStringLiteral("Ошибка COM порта")));

        pictures->onHideTriggered(); // F2
        // Hiding the pictures lets the waiting box come up.
        QTRY_COMPARE(visibleBoxes().size(), 1);
        // The box shows the notice, not the port's own message.
        QCOMPARE(visibleBoxes().constFirst()->text(), QStringLiteral("Ошибка COM порта"));

        // A new Start puts the pictures up again: the box makes way and comes back after F2.
        main->onStartClicked();
        // Start shows the picture window again.
        QVERIFY(main->FIMG() && main->FIMG()->isVisible());
        // The box makes way for the pictures.
        QTRY_COMPARE(visibleBoxes(), QList<QMessageBox *>());
        main->FIMG()->onHideTriggered();
        QTRY_COMPARE(visibleBoxes().size(), 1);
        // Closed so that no box is left up when the slot ends.
        visibleBoxes().constFirst()->close();
    }
};

// QTEST_MAIN makes main() create the application object and run the slots; the moc file is
// included because the Q_OBJECT class is declared in this source file.
QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
