// The grid's pictures and timer flags as the main window shows them, from real catalogue files.
#include "forms/TFMain.h"
#include "tests/PictureBomb.h"
#include "tests/TestSupport.h"

#include <QHeaderView>
#include <QSqlQuery>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>

using TestSupport::action;
using TestSupport::solidPicture;

// Each test builds its own catalogue and window through init and window(). It then reads
// thumbnails and flags back through the window's proxy model, finding rows by ID rather than by
// position.
class TestThumbnails : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    // Recreated by init before each test, so rows inserted by one test never reach the next.
    std::unique_ptr<TestSupport::TempCatalogue> m_catalogue;
    // Collects what the window reports through the environment's error sink. It is cleared in
    // init, and the tests that compare it expect it empty.
    QStringList m_errors;

    // Inserts the rows before the window is made, so the window's first load already sees them.
    // The settings file is written empty each time. A failure to write it stops the whole run with
    // qFatal instead of failing one test.
    std::unique_ptr<TFMain> window(const QList<ActionRecord> &rows)
    {
        TestSupport::insertActions(m_catalogue->path(), rows);
        const QString settings = m_dir->filePath(QStringLiteral("Kestrova.conf"));
        if (!TestSupport::writeFile(settings, {}))
            qFatal("cannot write %s", qPrintable(settings));
        return std::make_unique<TFMain>(
            TestSupport::windowEnvironment(m_catalogue->folder(), settings, TestSupport::collectInto(m_errors)));
    }

    // Shows the window and lets the grid ask for the thumbnails of the rows on screen, until
    // every one of them is in the model.
    static void showAndLoad(TFMain &main)
    {
        main.show();
        QVERIFY(QTest::qWaitForWindowExposed(&main));
        // Each round repaints, which lets the grid ask for the visible rows' thumbnails, and then
        // waits up to 30 s for them. The loop ends at the first repaint that leaves nothing
        // pending, or after 20 rounds.
        for (int round = 0; round < 20; ++round) {
            main.grid()->viewport()->repaint();
            if (main.model().pendingThumbnails() == 0)
                break;
            QTRY_COMPARE_WITH_TIMEOUT(main.model().pendingThumbnails(), 0, 30000);
        }
    }

    // Scans the proxy row by row, because the proxy's order need not follow IDs. It returns -1
    // when no row has the ID, which makes any index built from it invalid.
    static int proxyRowOf(TFMain &main, qint32 id)
    {
        for (int row = 0; row < main.proxy().rowCount(); ++row) {
            if (main.proxy().index(row, CatalogueModel::ColID).data().toInt() == id)
                return row;
        }
        return -1;
    }

    // Reads the picture the way the view does, from the body column's decoration role. An unknown
    // ID gives an invalid index and so a null image.
    static QImage thumbnailOf(TFMain &main, qint32 id)
    {
        return main.proxy()
            .index(proxyRowOf(main, id), CatalogueModel::ColBODY)
            .data(Qt::DecorationRole)
            .value<QImage>();
    }

private Q_SLOTS:
    void initTestCase() { TestSupport::isolateEnvironment(); }

    // Runs before each test function, giving it a new temporary folder and an empty catalogue.
    void init()
    {
        m_errors.clear();
        m_dir = std::make_unique<QTemporaryDir>();
        m_catalogue = std::make_unique<TestSupport::TempCatalogue>();
    }

    // Covers a wide picture (1920x1080), a tall one (300x400) and a tiny one (40x30) that must be
    // enlarged. Action 3 has no picture and serves as the text-only reference row.
    void picturesFillTheCellWidthAndSetTheRowHeight()
    {
        const auto main = window({action(1, "W", 0, 0, solidPicture(Qt::blue, QSize(1920, 1080), "JPG")),
                                  action(2, "T", 0, 0, solidPicture(Qt::green, QSize(300, 400), "PNG")), action(3, "N"),
                                  action(4, "S", 0, 0, solidPicture(Qt::red, QSize(40, 30), "BMP"))});
        showAndLoad(*main);
        QCOMPARE(m_errors, QStringList());
        QTableView *grid = main->grid();
        const int cell = grid->columnWidth(CatalogueModel::ColBODY);
        QVERIFY2(cell > 150, qPrintable(QString::number(cell))); // the column's share of the designed width

        struct Expected
        {
            qint32 id;
            double aspect; // height / width
        };
        // The aspect is height over width, so width W predicts height W × aspect. For example,
        // action 1 drawn 288 wide should be 288 × 0.5625 = 162 high, within one pixel.
        for (const Expected expected : {Expected{1, 1080.0 / 1920}, Expected{2, 4.0 / 3}, Expected{4, 0.75}}) {
            const QImage image = thumbnailOf(*main, expected.id);
            const QString what = QStringLiteral("action %1: %2x%3 in a cell %4 wide")
                                     .arg(expected.id)
                                     .arg(image.width())
                                     .arg(image.height())
                                     .arg(cell);
            // Across the cell, less the delegate's margins; a small picture is enlarged.
            QVERIFY2(image.width() <= cell && image.width() >= cell - 12, qPrintable(what));
            QVERIFY2(std::abs(image.height() - image.width() * expected.aspect) <= 1, qPrintable(what));
            // The row may exceed the picture by up to 12 pixels, the same allowance the width
            // check gives for the delegate's margins.
            const int rowHeight = grid->rowHeight(proxyRowOf(*main, expected.id));
            QVERIFY2(rowHeight >= image.height() && rowHeight <= image.height() + 12,
                     qPrintable(what + QStringLiteral(", row %1 high").arg(rowHeight)));
        }
        // A row without a picture is one line of text high.
        const int textRow = grid->rowHeight(proxyRowOf(*main, 3));
        // A limit of 40 separates a text row from any picture row here. Every image is at least
        // cell − 12 > 138 wide, and at aspect 0.75 or more that is over 103 high.
        QVERIFY2(textRow < 40 && textRow >= grid->fontMetrics().height(), qPrintable(QString::number(textRow)));

        // A wider window widens the column; the pictures follow once the resizing rests.
        const int before = thumbnailOf(*main, 1).width();
        // Widening by 400 pixels must give the body column more than 40 of them. The pictures are
        // rebuilt asynchronously, so the check waits up to 30 s for both a wider image and an
        // empty queue.
        main->resize(main->width() + 400, main->height());
        QTRY_VERIFY(grid->columnWidth(CatalogueModel::ColBODY) > cell + 40);
        QTRY_VERIFY_WITH_TIMEOUT(thumbnailOf(*main, 1).width() > before + 40 && main->model().pendingThumbnails() == 0,
                                 30000);
        const QImage wider = thumbnailOf(*main, 1);
        QVERIFY(wider.width() <= grid->columnWidth(CatalogueModel::ColBODY));
        QVERIFY(grid->rowHeight(proxyRowOf(*main, 1)) >= wider.height());
    }

    // The test relies on forty rows not all fitting in the window. An undecoded row keeps the
    // height estimated for 16:9, which is below the 4:3 height of a decoded row of the same width.
    void onlyRowsOnScreenAreDecoded()
    {
        // 4:3 pictures: a row still at the 16:9 estimate's height was never decoded.
        QList<ActionRecord> rows;
        const QByteArray picture = solidPicture(Qt::darkCyan, QSize(800, 600), "JPG");
        for (int id = 1; id <= 40; ++id)
            rows << action(id, QStringLiteral("C%1").arg(id), 0, 0, picture);
        const auto main = window(rows);
        showAndLoad(*main);
        QTableView *grid = main->grid();
        const QImage first = thumbnailOf(*main, 1);
        QVERIFY(!first.isNull());
        // Checks 4:3 by cross-multiplying with 4 pixels of slack for rounding. For example, 288
        // wide and 216 high gives 864 on both sides.
        QVERIFY(std::abs(first.height() * 4 - first.width() * 3) <= 4);
        QVERIFY(grid->rowHeight(0) >= first.height());
        const int last = main->proxy().rowCount() - 1;
        // The proxy's bottom row is never scrolled to by showAndLoad, so it should still have the
        // estimated height.
        QVERIFY2(grid->rowHeight(last) < first.height(), "the last row was decoded although never on screen");
    }

    // A picture that declares 60000 x 60000 pixels must be refused, with the reason given both as
    // a warning and as the cell's tooltip, while the row above it still loads.
    void absurdPictureIsRefusedWithItsReason()
    {
        const auto main = window({action(1, "A", 0, 0, solidPicture(Qt::blue, QSize(320, 180), "JPG")),
                                  action(2, "B", 0, 0, PictureBomb::png())});
        // ignoreMessage must be set before showAndLoad, where the load happens. It also makes the
        // test fail if the warning never comes.
        QTest::ignoreMessage(
            QtWarningMsg, QRegularExpression("picture of action 2 is not shown: the picture declares 60000 x 60000"));
        showAndLoad(*main);
        QVERIFY(!thumbnailOf(*main, 1).isNull());
        const QModelIndex bomb = main->proxy().index(proxyRowOf(*main, 2), CatalogueModel::ColBODY);
        QVERIFY(bomb.data(Qt::DecorationRole).isNull());
        const QString tip = bomb.data(Qt::ToolTipRole).toString();
        QVERIFY2(tip.contains("60000 x 60000"), qPrintable(tip));
        // The row keeps one line's height rather than an empty picture's.
        QVERIFY(main->grid()->rowHeight(proxyRowOf(*main, 2)) < main->grid()->rowHeight(proxyRowOf(*main, 1)));
        // The refusal reaches the log and the tooltip but not the window's error sink.
        QCOMPARE(m_errors, QStringList());
    }

    // Covers the values 0 and 1 as well as values written straight into the database: another
    // number, a negative one and NULL. Any value other than 0 or 1 shows as partially checked,
    // with the raw number as text and "ISTIMER = n" in the tooltip. NULL has no text and only a
    // tooltip.
    void timerFlagShowsValuesTheProgramNeverWrites_data()
    {
        // The value is spliced into the SQL text, so "null" becomes the NULL literal rather than a
        // string.
        QTest::addColumn<QString>("stored"); // an SQL value
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("tip");
        QTest::newRow("0") << "0" << int(Qt::Unchecked) << ""
                           << "";
        QTest::newRow("1") << "1" << int(Qt::Checked) << ""
                           << "";
        QTest::newRow("2") << "2" << int(Qt::PartiallyChecked) << "2"
                           << "ISTIMER = 2";
        QTest::newRow("-1") << "-1" << int(Qt::PartiallyChecked) << "-1"
                            << "ISTIMER = -1";
        QTest::newRow("NULL") << "null" << int(Qt::PartiallyChecked) << ""
                              << "NULL";
    }

    void timerFlagShowsValuesTheProgramNeverWrites()
    {
        QFETCH(QString, stored);
        QFETCH(int, state);
        QFETCH(QString, text);
        QFETCH(QString, tip);
        const auto main = window({action(5, "T")});
        {
            // Uses a separate connection that closes at the end of this block, before the window
            // reads again.
            const auto store = TestSupport::connectedStore(m_catalogue->path());
            QSqlQuery query(store->database());
            QVERIFY(query.exec(QStringLiteral("update ACTIONS set ISTIMER = %1 where ID = 5").arg(stored)));
        }
        // Reloads from the catalogue. Action 5 is the only row, so it is proxy row 0.
        main->ARefreshExecute();
        const QModelIndex flag = main->proxy().index(0, CatalogueModel::ColISTIMER);
        QCOMPARE(flag.data(Qt::CheckStateRole).toInt(), state);
        QCOMPARE(flag.data(Qt::DisplayRole).toString(), text);
        const QString shownTip = flag.data(Qt::ToolTipRole).toString();
        // An empty expected tip means the cell must have none. Otherwise only containment is
        // checked, so the tip may carry more words.
        QVERIFY2(tip.isEmpty() ? shownTip.isEmpty() : shownTip.contains(tip), qPrintable(shownTip));
    }
};

QTEST_MAIN(TestThumbnails)
#include "tst_thumbnails.moc"
