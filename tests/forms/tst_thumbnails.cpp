// The grid's pictures, rows and timer flags as the main window shows them, from real catalogue files.
#include "core/MainWindowSettings.h"
#include "forms/MainWindow.h"
#include "tests/support/PictureBomb.h"
#include "tests/support/TestSupport.h"
#include "tests/support/VideoSupport.h"

#include <QApplication>
#include <QFile>
#include <QHeaderView>
#include <QScrollBar>
#include <QSqlQuery>
#include <QTreeView>
#include <QTemporaryDir>
#include <QTest>
#include <QWheelEvent>

using TestSupport::action;
using TestSupport::solidPicture;

// Each test builds a fresh catalogue and settings file and opens a main window over them. It then
// checks what the grid's model and view report for pictures, row heights and the timer column.
// Reports the window would show the operator are collected in m_errors, so a test can require that
// there were none.
class TestThumbnails : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    // Made anew by init before each test function, so rows inserted by one test never reach
    // another.
    std::unique_ptr<TestSupport::TempCatalogue> m_catalogue;
    // Filled through collectInto from the window's environment; comparing it with an empty list
    // shows that nothing was put in front of the operator.
    QStringList m_errors;

    std::unique_ptr<MainWindow> window(const QList<ActionRecord> &rows)
    {
        // Rows go into the catalogue before the window exists, so its first load already sees
        // them.
        TestSupport::insertActions(m_catalogue->path(), rows);
        // The settings file is written empty, so every setting takes its default, e.g. the row
        // height kDefaultRowHeight. ctrlWheelSetsTheRowHeight reopens this same name to read what
        // was stored. A failed write stops the whole run through qFatal.
        const QString settings = m_dir->filePath(QStringLiteral("Kestrova.conf"));
        if (!TestSupport::writeFile(settings, {}))
            qFatal("cannot write %s", qPrintable(settings));
        return TestSupport::mainWindow(
            TestSupport::windowEnvironment(m_catalogue->folder(), settings, TestSupport::collectInto(m_errors)));
    }

    // Shows the window and lets the grid ask for the thumbnails of the rows on screen, until
    // every one of them is in the model.
    static void showAndLoad(MainWindow &main)
    {
        main.show();
        QVERIFY(QTest::qWaitForWindowExposed(&main));
        // Showing pictures changes row heights and can bring more rows into view, so the grid is
        // repainted until a paint leaves nothing pending. This runs for at most 20 rounds, each
        // waiting up to 30 seconds. A failed check returns from this helper, not from the calling
        // test.
        for (int round = 0; round < 20; ++round) {
            main.grid()->viewport()->repaint();
            if (main.model().pendingThumbnails() == 0)
                break;
            QTRY_COMPARE_WITH_TIMEOUT(main.model().pendingThumbnails(), 0, 30000);
        }
    }

    static int proxyRowOf(MainWindow &main, qint32 id)
    {
        // Linear search by the ID column of the sorted or filtered proxy. It returns -1 when the
        // ID is absent, which makes the callers ask for an index outside the model.
        for (int row = 0; row < main.proxy().rowCount(); ++row) {
            if (main.proxy().index(row, CatalogueModel::ColID).data().toInt() == id)
                return row;
        }
        return -1;
    }

    static int rowHeightOf(MainWindow &main, qint32 id)
    {
        // Measures column 0's visual rect, which is the height the view actually lays out, not the
        // model's size hint.
        return main.grid()->visualRect(main.proxy().index(proxyRowOf(main, id), 0)).height();
    }

    // What the picture cell's row is sized for, without asking for the picture.
    static QSize sizeShownFor(MainWindow &main, qint32 id)
    {
        // sizeShownFor is compared with the decoded thumbnail in onlyRowsOnScreenAreDecoded to
        // tell decoded rows from estimated ones.
        return main.proxy().index(proxyRowOf(main, id), CatalogueModel::ColBODY).data(Qt::SizeHintRole).toSize();
    }

    static QImage thumbnailOf(MainWindow &main, qint32 id)
    {
        // A null image means the picture was not decoded, or was refused.
        return main.proxy()
            .index(proxyRowOf(main, id), CatalogueModel::ColBODY)
            .data(Qt::DecorationRole)
            .value<QImage>();
    }

private Q_SLOTS:
    void initTestCase() { TestSupport::isolateEnvironment(); }

    void init()
    {
        m_errors.clear();
        // Replacing the pointer deletes the previous test's folder, settings file included.
        m_dir = std::make_unique<QTemporaryDir>();
        m_catalogue = std::make_unique<TestSupport::TempCatalogue>();
    }

    // Pictures fit the picture column's width and the row height (96 pixels unless the operator chose
    // another), proportions kept and never enlarged; each row is as high as its picture.
    // A clip's thumbnail is its first frame, with its length marked in the lower left.
    void clipShowsItsFirstFrame()
    {
        if (!VideoSupport::canMakeClips())
            QSKIP("ffmpeg is not installed: no clips to show");
        VideoSupport::Recipe recipe;
        // A 4:3 clip whose colours are red, then green. For example, if the column is wide enough,
        // it fits a 96-pixel row as 128x96, and |128*3 - 96*4| = 0 passes the proportion check
        // below.
        recipe.colours = {QColor(Qt::red), QColor(Qt::green)};
        recipe.size = {320, 240};
        const auto main = window({action(1, "V", 0, 0, VideoSupport::bytes(recipe))});
        showAndLoad(*main);
        QCOMPARE(m_errors, QStringList());
        const QImage image = thumbnailOf(*main, 1);
        QVERIFY(!image.isNull());
        QVERIFY2(image.height() <= MainWindowSettings::kDefaultRowHeight, qPrintable(QString::number(image.height())));
        QVERIFY2(std::abs(image.width() * 3 - image.height() * 4) <= 4, qPrintable(QStringLiteral("%1 x %2").arg(image.width()).arg(image.height())));
        // Sampled 4 pixels from the top in the middle, away from the length mark. Red there shows
        // the first colour is the frame shown.
        const QRgb top = image.pixel(image.width() / 2, 4);
        QVERIFY2(qRed(top) > 200 && qGreen(top) < 60 && qBlue(top) < 60, qPrintable(QString::number(top, 16)));
        // Near the lower left corner, a red frame pixel would exceed 200; the mark must darken it
        // below 160.
        const QRgb mark = image.pixel(3, image.height() - 4);
        QVERIFY2(qRed(mark) < 160, qPrintable(QString::number(mark, 16)));
    }

    // Large landscapes are bounded by the row height, the portrait likewise, the two small
    // pictures must keep their size, and the panorama is bounded by the column width.
    void picturesFitRowsOfBoundedHeight_data()
    {
        QTest::addColumn<QSize>("picture");
        QTest::addColumn<QByteArray>("format");
        QTest::newRow("1080p photograph") << QSize(1920, 1080) << QByteArray("JPG");
        QTest::newRow("12 megapixels, 4:3") << QSize(4000, 3000) << QByteArray("JPG");
        QTest::newRow("portrait") << QSize(300, 400) << QByteArray("PNG");
        QTest::newRow("64x64 icon, not enlarged") << QSize(64, 64) << QByteArray("PNG");
        QTest::newRow("40x30 bitmap, not enlarged") << QSize(40, 30) << QByteArray("BMP");
        QTest::newRow("panorama, as wide as the column") << QSize(3000, 200) << QByteArray("JPG");
    }

    void picturesFitRowsOfBoundedHeight()
    {
        QFETCH(QSize, picture);
        QFETCH(QByteArray, format);
        const auto main =
            window({action(1, "P", 0, 0, solidPicture(Qt::blue, picture, format.constData())), action(2, "N")});
        showAndLoad(*main);
        QCOMPARE(m_errors, QStringList());
        // The cell's width is read from the view after layout, because the bound depends on the
        // window's size.
        const int cell = main->grid()->columnWidth(CatalogueModel::ColBODY);
        const int bound = MainWindowSettings::kDefaultRowHeight;
        const QImage image = thumbnailOf(*main, 1);
        const int row = rowHeightOf(*main, 1);
        const QString what = QStringLiteral("%1x%2 in a cell %3 wide, row %4 high")
                                 .arg(image.width())
                                 .arg(image.height())
                                 .arg(cell)
                                 .arg(row);
        QVERIFY2(image.width() <= cell && image.height() <= bound, qPrintable(what));
        // The cell's margins take less than 16 pixels.
        if (picture.width() <= cell - 16 && picture.height() <= bound - 16) {
            // Small enough to fit with margins: kept pixel for pixel, e.g. 64x64 stays 64x64.
            QVERIFY2(image.size() == picture, qPrintable(what));
        } else {
            // Otherwise one side reaches its limit less the margin. For example, 1920x1080 under a
            // 96 bound gives 171x96, and 96 >= 80.
            QVERIFY2(image.width() >= cell - 16 || image.height() >= bound - 16, qPrintable(what));
            // Cross products allow one pixel of rounding in the scaled side. For 171x96 from
            // 1920x1080: |96*1920 - 171*1080| = 360 <= 1920.
            QVERIFY2(std::abs(image.height() * picture.width() - image.width() * picture.height())
                         <= std::max(picture.width(), picture.height()),
                     qPrintable(what));
        }
        // The row holds the picture plus at most 16 pixels of margin, and never exceeds the bound.
        QVERIFY2(row >= image.height() && row <= image.height() + 16 && row <= bound, qPrintable(what));
        // A row without a picture is one line of text high.
        const int textRow = rowHeightOf(*main, 2);
        // Row 2 has no picture. Its height must be at least one font line and below 32, so it is
        // not sized as if it held a picture.
        QVERIFY2(textRow < 32 && textRow >= main->grid()->fontMetrics().height(), qPrintable(QString::number(textRow)));
    }

    // A wider window widens the picture column; a picture as wide as its column follows once the resizing rests.
    void widerColumnWidensWidePictures()
    {
        // A 3000x200 panorama is limited by the column's width, not by the row, so its thumbnail
        // width follows the column.
        const auto main = window({action(1, "W", 0, 0, solidPicture(Qt::blue, QSize(3000, 200), "JPG"))});
        showAndLoad(*main);
        QTreeView *grid = main->grid();
        const int cell = grid->columnWidth(CatalogueModel::ColBODY);
        const int before = thumbnailOf(*main, 1).width();
        QVERIFY2(before >= cell - 16, qPrintable(QString::number(before)));
        // 400 more pixels of window must give the picture column more than 40 of them.
        main->resize(main->width() + 400, main->height());
        QTRY_VERIFY(grid->columnWidth(CatalogueModel::ColBODY) > cell + 40);
        // The repaint makes the grid ask again for the visible row's thumbnail at the new width.
        grid->viewport()->repaint();
        QTRY_VERIFY_WITH_TIMEOUT(thumbnailOf(*main, 1).width() > before + 40 && main->model().pendingThumbnails() == 0,
                                 30000);
        QVERIFY(thumbnailOf(*main, 1).width() <= grid->columnWidth(CatalogueModel::ColBODY));
    }

    // Ctrl+wheel over the rows sets how high they may be, within 32 to 256 pixels; the next window opens
    // with it. The wheel alone scrolls.
    void ctrlWheelSetsTheRowHeight_data()
    {
        // Each notch is one wheel step of 120 units. The expected heights show 8 pixels per notch
        // from 96: 96 + 2*8 = 112 and 96 - 3*8 = 72. Forty notches would pass the 256 and 32
        // limits and are clamped. Without Ctrl the height stays 96.
        QTest::addColumn<int>("notches"); // up: higher rows
        QTest::addColumn<bool>("control");
        QTest::addColumn<int>("height");
        QTest::newRow("two notches up") << 2 << true << 112;
        QTest::newRow("three notches down") << -3 << true << 72;
        QTest::newRow("far up: the highest") << 40 << true << 256;
        QTest::newRow("far down: the lowest") << -40 << true << 32;
        QTest::newRow("no Ctrl: the rows scroll") << -2 << false << 96;
    }

    void ctrlWheelSetsTheRowHeight()
    {
        QFETCH(int, notches);
        QFETCH(bool, control);
        QFETCH(int, height);
        // Portraits: a picture's row is as high as the rows may be, up to the highest.
        QList<ActionRecord> rows;
        // A 600x800 portrait is taller than wide, so its height always reaches the row bound, and
        // the row height equals the chosen height. Thirty rows leave the list room to scroll.
        const QByteArray portrait = solidPicture(Qt::darkGreen, QSize(600, 800), "JPG");
        for (int id = 1; id <= 30; ++id)
            rows << action(id, QStringLiteral("C%1").arg(id), 0, 0, portrait);
        auto main = window(rows);
        showAndLoad(*main);
        QCOMPARE(rowHeightOf(*main, 1), MainWindowSettings::kDefaultRowHeight);
        QTreeView *grid = main->grid();
        const QPointF inside = grid->viewport()->rect().center();
        for (int notch = 0; notch < std::abs(notches); ++notch) {
            // The event is sent straight to the viewport at its centre, with an empty pixel delta,
            // so only the angle delta counts.
            QWheelEvent wheel(inside, grid->viewport()->mapToGlobal(inside), QPoint(),
                              QPoint(0, notches > 0 ? 120 : -120), Qt::NoButton,
                              control ? Qt::ControlModifier : Qt::NoModifier, Qt::NoScrollPhase, false);
            QApplication::sendEvent(grid->viewport(), &wheel);
        }
        QTRY_COMPARE(rowHeightOf(*main, 1), height);
        // The scroll bar moves only without Ctrl; a Ctrl wheel is taken for the height and never
        // scrolls.
        QCOMPARE(grid->verticalScrollBar()->value() > 0, !control);
        // A second load decodes thumbnails again for the new height, and they must fit it.
        showAndLoad(*main);
        QVERIFY(thumbnailOf(*main, 1).height() <= height);

        main.reset(); // the operator's choice is kept however the window ends
        QFile file(m_dir->filePath(QStringLiteral("Kestrova.conf")));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray stored = file.readAll();
        // The key must be present with the chosen value exactly when that value differs from the
        // default 96, so an unchanged height is not written.
        QCOMPARE(stored.contains(QByteArray("RowHeight=").append(QByteArray::number(height))), height != 96);
        // A second window over the same settings file must start at the stored height.
        const auto next = TestSupport::mainWindow(
            TestSupport::windowEnvironment(m_catalogue->folder(), file.fileName(), TestSupport::collectInto(m_errors)));
        showAndLoad(*next);
        QCOMPARE(rowHeightOf(*next, 1), height);
        QCOMPARE(m_errors, QStringList());
    }

    void onlyRowsOnScreenAreDecoded()
    {
        // 4:3 pictures: a cell that still has the 16:9 estimate's size was never decoded.
        QList<ActionRecord> rows;
        // 800x600 pictures are 4:3. A cell that still reports the 16:9 estimate was never decoded:
        // for example 171x96 gives |96*16 - 171*9| = 3 <= 16.
        const QByteArray picture = solidPicture(Qt::darkCyan, QSize(800, 600), "JPG");
        for (int id = 1; id <= 40; ++id)
            rows << action(id, QStringLiteral("C%1").arg(id), 0, 0, picture);
        const auto main = window(rows);
        showAndLoad(*main);
        const QImage first = thumbnailOf(*main, 1);
        QVERIFY(!first.isNull());
        QVERIFY(std::abs(first.height() * 4 - first.width() * 3) <= 4);
        // For a decoded row, the size hint becomes the thumbnail's actual size.
        QCOMPARE(sizeShownFor(*main, 1), first.size());
        const QSize last = sizeShownFor(*main, 40);
        QVERIFY2(std::abs(last.height() * 16 - last.width() * 9) <= 16,
                 "the last row was decoded although never on screen");
    }

    void absurdPictureIsRefusedWithItsReason()
    {
        const auto main = window({action(1, "A", 0, 0, solidPicture(Qt::blue, QSize(320, 180), "JPG")),
                                  action(2, "B", 0, 0, PictureBomb::png())});
        // ignoreMessage also fails the test if this warning never comes, so the refusal must be
        // logged with the declared size.
        QTest::ignoreMessage(
            QtWarningMsg, QRegularExpression("picture of action 2 is not shown: the picture declares 60000 x 60000"));
        showAndLoad(*main);
        QVERIFY(!thumbnailOf(*main, 1).isNull());
        const QModelIndex bomb = main->proxy().index(proxyRowOf(*main, 2), CatalogueModel::ColBODY);
        // Picture 1 still decodes beside it, so one refused picture does not stop the others.
        QVERIFY(bomb.data(Qt::DecorationRole).isNull());
        const QString tip = bomb.data(Qt::ToolTipRole).toString();
        QVERIFY2(tip.contains("60000 x 60000"), qPrintable(tip));
        // The row keeps one line's height rather than an empty picture's.
        QVERIFY(rowHeightOf(*main, 2) < rowHeightOf(*main, 1));
        QCOMPARE(m_errors, QStringList());
    }

    void timerFlagShowsValuesTheProgramNeverWrites_data()
    {
        // The stored value is pasted into the SQL text unquoted, so "null" stores SQL NULL and
        // "-1" a negative number.
        QTest::addColumn<QString>("stored"); // an SQL value
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("tip");
        // Only 0 and 1 map to a plain check state with no text or tip. Any other integer shows
        // partially checked, with its value as text and in the tip. NULL shows partially checked
        // with no text and NULL in the tip.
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
        // The window is opened before the value is changed behind it, so the value only reaches
        // the model through onRefreshTriggered.
        const auto main = window({action(5, "T")});
        {
            // The braces end this connection before the refresh reads the catalogue.
            const auto store = TestSupport::connectedStore(m_catalogue->path());
            QSqlQuery query(store->database());
            QVERIFY(query.exec(QStringLiteral("update ACTIONS set ISTIMER = %1 where ID = 5").arg(stored)));
        }
        main->onRefreshTriggered();
        // The catalogue holds a single action, so it is proxy row 0.
        const QModelIndex flag = main->proxy().index(0, CatalogueModel::ColISTIMER);
        QCOMPARE(flag.data(Qt::CheckStateRole).toInt(), state);
        QCOMPARE(flag.data(Qt::DisplayRole).toString(), text);
        const QString shownTip = flag.data(Qt::ToolTipRole).toString();
        // An empty expected tip requires no tip at all; otherwise the tip need only contain the
        // expected text.
        QVERIFY2(tip.isEmpty() ? shownTip.isEmpty() : shownTip.contains(tip), qPrintable(shownTip));
    }
};

QTEST_MAIN(TestThumbnails)
#include "tst_thumbnails.moc"
