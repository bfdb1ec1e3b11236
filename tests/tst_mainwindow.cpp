/*
 * Tests the main window by building TFMain with a TFMainEnvironment naming an executable folder, a
 * settings file in a per-test temporary folder, and an error reporter that appends each message to
 * m_errors instead of showing it, so tests can count messages. Catalogues are made by
 * TempCatalogue and filled with rows built by action(). The tests cover where the database name
 * comes from, start-up loading, missing, damaged, locked or column-less catalogues and settings
 * that fail to load, what Refresh does afterwards, selection and sorting in the grid, and
 * thumbnails decoded only when asked for. initTestCase isolates the environment once; init clears
 * the messages and makes a new folder for each test.
 */
#include "catalogue/DatabaseSettings.h"
#include "catalogue/DemoCatalogue.h"
#include "forms/TFMain.h"
#include "tests/TestSupport.h"

#include <QFile>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QProcess>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>

using TestSupport::action;

class TestMainWindow : public QObject
{
    Q_OBJECT

    QStringList m_errors;
    std::unique_ptr<QTemporaryDir> m_dir;

    // Always the same file name in the test's folder; qFatal ends the whole run if it cannot be
    // written.
    SettingsFile::Location settingsWith(const QByteArray &content)
    {
        const QString path = m_dir->filePath(QStringLiteral("Kestrova.conf"));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            qFatal("cannot write %s", qPrintable(path));
        file.write(content);
        return {path, QString()};
    }

    std::unique_ptr<TFMain> window(const QString &executableDir, const SettingsFile::Location &settings)
    {
        TFMainEnvironment environment;
        environment.executableDir = executableDir;
        environment.settingsLocation = settings;
        // Messages are appended in the order they are reported, so tests check both their count
        // and their text.
        environment.reportError = [this](QWidget *, const QString &message) { m_errors << message; };
        return std::make_unique<TFMain>(std::move(environment));
    }

    // A catalogue beside a pretend executable, holding rows with IDs 1..count.
    std::unique_ptr<TestSupport::TempCatalogue> catalogueWith(int count)
    {
        auto catalogue = std::make_unique<TestSupport::TempCatalogue>();
        QList<ActionRecord> rows;
        for (int id = 1; id <= count; ++id) {
            // Each row has ID id and code "C" followed by id; the red BMP grows 16 pixels wider
            // per id, so id 1 is 80x48 and id 3 is 112x48.
            rows << action(id, QStringLiteral("C%1").arg(id), id % 2, id,
                           DemoCatalogue::picture(Qt::red, {}, QSize(64 + 16 * id, 48), "BMP"));
        }
        TestSupport::insertActions(catalogue->path(), rows);
        return catalogue;
    }

private Q_SLOTS:
    void initTestCase() { TestSupport::isolateEnvironment(); }

    void init()
    {
        m_errors.clear();
        m_dir = std::make_unique<QTemporaryDir>();
    }

    void databaseNameBesideTheExecutable_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("name");
        QTest::newRow("ordinary folder") << "/opt/kestrova/bin" << "/opt/kestrova/bin/Kestrova.gdb";
        QTest::newRow("trailing separator dropped") << "/opt/kestrova/" << "/opt/kestrova/Kestrova.gdb";
        // A lone root folder is not trimmed, so the file name follows it after another separator.
        QTest::newRow("root keeps its separator") << "/" << "//Kestrova.gdb";
    }

    void databaseNameBesideTheExecutable()
    {
        QFETCH(QString, folder);
        QFETCH(QString, name);
        QCOMPARE(DatabaseSettings::besideExecutable(folder), name);
    }

    void startUpListsTheCatalogue()
    {
        const auto catalogue = catalogueWith(3);
        // The catalogue is found beside the executable folder, while the port comes from the
        // settings file.
        const auto main = window(catalogue->folder(), settingsWith("[ComPort1]\nPort=ttyS3\n"));
        QCOMPARE(m_errors, QStringList());
        QCOMPARE(main->windowTitle(), QStringLiteral("Kestrova"));
        QCOMPARE(main->store().databaseName(), catalogue->path());
        QCOMPARE(main->portSettings().port, QStringLiteral("ttyS3"));
        QCOMPARE(main->grid()->model()->rowCount(), 3);
        // After start-up the first row is current.
        QCOMPARE(main->grid()->currentIndex().row(), 0);
        QCOMPARE(main->grid()->model()->headerData(0, Qt::Horizontal).toString(), QStringLiteral("ID"));
        QCOMPARE(main->grid()->model()->headerData(4, Qt::Horizontal).toString(), QStringLiteral("Картинка"));
    }

    void configuredDatabaseNameWins()
    {
        const auto catalogue = catalogueWith(2);
        // The executable folder given below is the empty temporary folder, so rows can only come
        // from the configured name.
        const QByteArray settings = "[Database]\nName=" + catalogue->path().toUtf8() + "\n";
        const auto main = window(m_dir->path(), settingsWith(settings));
        QCOMPARE(m_errors, QStringList());
        QCOMPARE(main->grid()->model()->rowCount(), 2);
    }

    void missingDatabaseIsReportedAndRefreshRetries()
    {
        // No Kestrova.gdb exists in the folder: one message naming the expected path, no rows, and
        // the window stays usable.
        const auto main = window(m_dir->path(), settingsWith(""));
        QCOMPARE(m_errors.size(), 1);
        QVERIFY2(m_errors[0].contains(m_dir->filePath(QStringLiteral("Kestrova.gdb"))), qPrintable(m_errors[0]));
        QCOMPARE(main->grid()->model()->rowCount(), 0);
        QVERIFY(main->isEnabled());

        // Refresh with the file still missing reports once more.
        main->ARefreshExecute();
        QCOMPARE(m_errors.size(), 2);

        // Once the file appears, Refresh connects with the name set at start-up.
        const auto catalogue = catalogueWith(2);
        QVERIFY(QFile::copy(catalogue->path(), m_dir->filePath(QStringLiteral("Kestrova.gdb"))));
        main->ARefreshExecute();
        QCOMPARE(m_errors.size(), 2);
        QCOMPARE(main->grid()->model()->rowCount(), 2);
    }

    void damagedDatabaseIsReportedAndLeftAsItIs()
    {
        const QString path = m_dir->filePath(QStringLiteral("Kestrova.gdb"));
        // 64 KiB of filler behind a text header; it is read back at the end to show that opening
        // did not rewrite the file.
        QByteArray garbage(64 * 1024, 'k');
        garbage.prepend("not a Firebird database");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(garbage);
        file.close();
        const auto main = window(m_dir->path(), settingsWith(""));
        QCOMPARE(m_errors.size(), 1);
        QVERIFY(!m_errors[0].isEmpty());
        QCOMPARE(main->grid()->model()->rowCount(), 0);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), garbage);
    }

    // A Firebird tool run with the engine's default, exclusive mode holds the file: the message says so.
    void catalogueHeldExclusivelyIsExplained()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("isql-fb")).isEmpty())
            QSKIP("isql-fb (firebird3.0-utils) is not installed");
        const auto catalogue = catalogueWith(1);
        QProcess isql;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("FIREBIRD")); // the system's configuration: ServerMode Super
        isql.setProcessEnvironment(environment);
        isql.start(QStringLiteral("isql-fb"), {QStringLiteral("-q"), QStringLiteral("-user"), QStringLiteral("SYSDBA"),
                                               catalogue->path()});
        QVERIFY(isql.waitForStarted());
        isql.write("select count(*) from ACTIONS;\n");
        // Waiting for isql's answer means it has attached before the window tries to open the same
        // file.
        QVERIFY(isql.waitForReadyRead(10000)); // attached and answering
        const auto main = window(catalogue->folder(), settingsWith(""));
        // The window already exists and has reported; only now does isql let go.
        isql.write("quit;\n");
        isql.closeWriteChannel();
        QVERIFY(isql.waitForFinished(10000));
        QCOMPARE(m_errors.size(), 1);
        QVERIFY2(m_errors[0].contains(QStringLiteral("Another program has the catalogue file open")), qPrintable(m_errors[0]));
        // Once it is closed, Refresh gets in.
        main->ARefreshExecute();
        QCOMPARE(m_errors.size(), 1);
        QCOMPARE(main->grid()->model()->rowCount(), 1);
    }

    void settingsFailureSkipsTheDatabase()
    {
        const auto catalogue = catalogueWith(1);
        // A Custom rate without its number stops settings from loading, and the database is then
        // not opened even though a catalogue sits beside the executable.
        const auto main = window(catalogue->folder(), settingsWith("[ComPort1]\nPort=ttyS0\nBaudRate=Custom\n"));
        QCOMPARE(m_errors, QStringList{QStringLiteral("Failed to load settings")});
        QVERIFY(!main->store().isConnected());
        QCOMPARE(main->grid()->model()->rowCount(), 0);
        // The value that failed is still what the window holds.
        QCOMPARE(main->portSettings().baudRate, QStringLiteral("Custom"));
        // No name was set: Refresh fails with a message of its own and changes nothing.
        main->ARefreshExecute();
        QCOMPARE(m_errors.size(), 2);
        QCOMPARE(main->grid()->model()->rowCount(), 0);
    }

    void tableWithoutAColumnIsReported()
    {
        const auto catalogue = catalogueWith(1);
        {
            // The store lives only inside this block, so its connection is closed before the
            // window opens the file.
            const auto store = TestSupport::connectedStore(catalogue->path());
            QSqlQuery query(store->database());
            QVERIFY(query.exec(QStringLiteral("alter table ACTIONS drop TIMERTIME")));
        }
        const auto main = window(catalogue->folder(), settingsWith(""));
        // The connection succeeds but loading the table fails, so the window is connected yet
        // shows no rows.
        QCOMPARE(m_errors, QStringList{QStringLiteral("IBTActions: Field 'TIMERTIME' not found")});
        QVERIFY(main->store().isConnected());
        QCOMPARE(main->grid()->model()->rowCount(), 0);
    }

    void refreshDropsTheSelection()
    {
        const auto catalogue = catalogueWith(4);
        const auto main = window(catalogue->folder(), settingsWith(""));
        QTableView *grid = main->grid();
        // Rows 1 and 3 are both selected before the refresh.
        grid->selectRow(1);
        grid->selectionModel()->select(grid->model()->index(3, 0),
                                       QItemSelectionModel::Select | QItemSelectionModel::Rows);
        QCOMPARE(main->selectedIds().size(), 2);
        main->ARefreshExecute();
        // The several rows are no longer selected; the first row is current (and its own selection).
        QCOMPARE(grid->currentIndex().row(), 0);
        QCOMPARE(main->selectedIds(), QList<qint32>{main->model().idAt(0)});
    }

    void selectedIdsIgnoreColumnOrderAndSorting()
    {
        const auto catalogue = catalogueWith(5);
        const auto main = window(catalogue->folder(), settingsWith(""));
        QTableView *grid = main->grid();
        grid->horizontalHeader()->moveSection(0, 6); // the ID column dragged to the right
        // With codes descending the view shows C5 first and C1 last, so view rows 0 and 4 hold IDs
        // 5 and 1, in that order.
        grid->sortByColumn(CatalogueModel::ColCODE, Qt::DescendingOrder); // C5, C4, ... C1
        grid->selectRow(0);
        grid->selectionModel()->select(grid->model()->index(4, 0),
                                       QItemSelectionModel::Select | QItemSelectionModel::Rows);
        QCOMPARE(main->selectedIds(), (QList<qint32>{5, 1}));
    }

    void headerClicksSortButNotByPicture()
    {
        const auto catalogue = catalogueWith(4);
        const auto main = window(catalogue->folder(), settingsWith(""));
        main->show();
        QVERIFY(QTest::qWaitForWindowExposed(main.get()));
        QHeaderView *header = main->grid()->horizontalHeader();
        // Reads IDs in the proxy's row order, which is the order on screen.
        const auto idsOnScreen = [&] {
            QList<qint32> ids;
            for (int row = 0; row < main->proxy().rowCount(); ++row)
                ids << main->proxy().index(row, CatalogueModel::ColID).data().toInt();
            return ids;
        };
        // The first click on the ID header sorts one way and the second reverses it; after both,
        // the IDs read 4, 3, 2, 1.
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                          QPoint(header->sectionViewportPosition(CatalogueModel::ColID) + 5, 5));
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                          QPoint(header->sectionViewportPosition(CatalogueModel::ColID) + 5, 5));
        const QList<qint32> byIdDescending = idsOnScreen();
        QCOMPARE(byIdDescending, (QList<qint32>{4, 3, 2, 1}));
        // A click on the picture column leaves the order as it was.
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                          QPoint(header->sectionViewportPosition(CatalogueModel::ColBODY) + 5, 5));
        QCOMPARE(idsOnScreen(), byIdDescending);
    }

    void thumbnailsAreDecodedOnDemand()
    {
        auto catalogue = std::make_unique<TestSupport::TempCatalogue>();
        // Row 1 is a 1920x1080 picture in the default format, row 2 a 300x600 PNG, row 3 bytes
        // that are no image, row 4 no picture at all.
        TestSupport::insertActions(
            catalogue->path(),
            {action(1, QStringLiteral("J"), 0, 0, DemoCatalogue::picture(Qt::blue, {}, QSize(1920, 1080))),
             action(2, QStringLiteral("P"), 0, 0, DemoCatalogue::picture(Qt::green, {}, QSize(300, 600), "PNG")),
             action(3, QStringLiteral("X"), 0, 0, QByteArray("not a picture at all")),
             action(4, QStringLiteral("N"), 0, 0, std::nullopt)});
        const auto main = window(catalogue->folder(), settingsWith(""));
        CatalogueModel &model = main->model();
        // Nothing is queued until the view asks for a decoration.
        QCOMPARE(model.pendingThumbnails(), 0);
        QHash<qint32, QSize> sizes;
        for (int row = 0; row < model.rowCount(); ++row)
            model.data(model.index(row, CatalogueModel::ColBODY), Qt::DecorationRole);
        QCOMPARE(model.pendingThumbnails(), 3); // no request for the row without a picture
        // Decodes what was queued, so the decorations read next are filled in.
        model.loadPendingThumbnails();
        for (int row = 0; row < model.rowCount(); ++row) {
            const QVariant decoration = model.data(model.index(row, CatalogueModel::ColBODY), Qt::DecorationRole);
            sizes.insert(model.idAt(row), decoration.isValid() ? decoration.value<QImage>().size() : QSize());
        }
        // Thumbnails are 54 pixels high: 1920x1080 scales to 1920*54/1080 = 96 wide, and 300x600
        // to 300*54/600 = 27 wide.
        QCOMPARE(sizes.value(1), QSize(96, 54));
        QCOMPARE(sizes.value(2), QSize(27, 54)); // proportions kept
        QCOMPARE(sizes.value(3), QSize());       // undecodable: no picture, no crash
        QCOMPARE(sizes.value(4), QSize());
    }
};

QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
