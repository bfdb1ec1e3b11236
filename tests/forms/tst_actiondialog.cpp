/*
 * Drives ActionDialog, the form that edits one action row, through its controls found by object
 * name and through fill, record, setPicture, loadPictureFile, savePictureFile and setCommit.
 * Errors reach the ErrorReporter built by collector(), which appends them to m_errors instead of
 * showing a box; init empties that list before each test. Tests that need the dialog modal queue
 * callbacks on a DialogDriver, each run against the next window of the given type that appears,
 * and then check pending() for callbacks that never ran. Picture tests compare the stored bytes
 * with the file's, since the dialog keeps them as loaded and shows a separately decoded preview.
 */
#include "catalogue/CatalogueStore.h"
#include "core/DatabaseSettings.h"
#include "core/StoredValues.h"
#include "forms/ActionDialog.h"
#include "core/KestrovaError.h"
#include "tests/support/DialogDriver.h"
#include "tests/support/LargeJpeg.h"
#include "tests/support/PictureBomb.h"
#include "tests/support/TestSupport.h"
#include "tests/support/VideoSupport.h"

#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QFileDialog>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <QMimeData>

using TestSupport::child;
using TestSupport::encodePicture;
using TestSupport::patternedImage;

namespace {

// Looks an item up by its exact text, accelerator ampersand included, among the actions of the
// picture box. qFatal ends the whole run when the item is missing, so callers never get a null
// action.
QAction *menuItem(ActionDialog &dialog, const QString &text)
{
    for (QAction *action : child<QWidget>(dialog, "Image1")->actions()) {
        if (action->text() == text)
            return action;
    }
    qFatal("the picture menu has no item %s", qPrintable(text));
}

} // namespace

class TestActionDialog : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    // The clip made by the first clipsComeInAsPicturesDo row, reused by the others so the clip is
    // made once.
    QByteArray m_clip;
    QStringList m_errors;

    // The widget argument is ignored; only the message is kept, in the order the dialog reports
    // it.
    ErrorReporter collector()
    {
        return [this](QWidget *, const QString &message) { m_errors << message; };
    }

    // Writes bytes into the shared temporary folder and returns the path. A failed write ends the
    // run, since every caller needs the file. Names differ from row to row, so files from earlier
    // rows are not overwritten by accident.
    QString file(const QString &name, const QByteArray &bytes)
    {
        const QString path = m_dir.filePath(name);
        if (!TestSupport::writeFile(path, bytes))
            qFatal("cannot write %s", qPrintable(path));
        return path;
    }

private Q_SLOTS:
    void initTestCase()
    {
        TestSupport::isolateEnvironment();
        QVERIFY(m_dir.isValid());
    }

    // Runs before every test function and every data row, so each row's error count starts at
    // zero.
    void init() { m_errors.clear(); }

    void newDialogStartsEmpty()
    {
        ActionDialog dialog(collector());
        dialog.show();
        // The dialog must be shown and exposed before focus and visibility can be checked.
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Действия"));
        QCOMPARE(dialog.size(), QSize(650, 406));
        QCOMPARE(child<QSpinBox>(dialog, "SEIDX")->value(), 0);
        QCOMPARE(child<QSpinBox>(dialog, "SETimerTime")->value(), 0);
        QCOMPARE(child<QSpinBox>(dialog, "SESubIDX")->value(), 0);
        QVERIFY(!child<QCheckBox>(dialog, "cbTimer")->isChecked());
        QVERIFY(child<QSpinBox>(dialog, "SETimerTime")->isVisible());
        QVERIFY(child<QSpinBox>(dialog, "SESubIDX")->isVisible());
        QVERIFY(!child<QLineEdit>(dialog, "DBEditID")->isEnabled());
        QVERIFY(!dialog.hasPicture());
        // Keyboard focus starts in the name field.
        QCOMPARE(QApplication::focusWidget(), child<QWidget>(dialog, "DBEditNAME"));
        // OK is the default button, which closingWays relies on when Enter is pressed.
        QVERIFY(child<QPushButton>(dialog, "BitBtn1")->isDefault());
        // record takes the row id; an untouched dialog gives empty text, an unticked timer and no
        // picture at all rather than empty bytes.
        const ActionRecord record = dialog.record(5);
        QCOMPARE(record.name, QString());
        QCOMPARE(record.isTimer, 0);
        QVERIFY(!record.body.has_value());
    }

    void captions_data()
    {
        QTest::addColumn<QString>("control");
        QTest::addColumn<QString>("text");
        QTest::newRow("ID label") << "Label1"
                                  << "ID События";
        QTest::newRow("name label") << "Label2"
                                    << "Название";
        QTest::newRow("code label") << "Label4"
                                    << "Команда";
        QTest::newRow("order label") << "Label3"
                                     << "Порядок";
        QTest::newRow("time label") << "Label7"
                                    << "Время";
        QTest::newRow("picture number label") << "Label6"
                                              << "Номер картинки";
        QTest::newRow("picture label") << "Label5"
                                       << "Картинка";
        QTest::newRow("timer box") << "cbTimer"
                                   << "По таймеру";
        QTest::newRow("picture button") << "Button1"
                                        << "Выбрать картинку";
        QTest::newRow("OK") << "BitBtn1"
                            << "OK";
        QTest::newRow("Cancel") << "BitBtn2"
                                << "Cancel";
    }

    void captions()
    {
        QFETCH(QString, control);
        QFETCH(QString, text);
        ActionDialog dialog(collector());
        // findChild rather than child, so a missing control fails just this row through QVERIFY.
        QWidget *widget = dialog.findChild<QWidget *>(control);
        QVERIFY(widget);
        QString shown;
        // Only labels and buttons have captions; any other widget leaves shown empty and fails the
        // comparison.
        if (auto *label = qobject_cast<QLabel *>(widget))
            shown = label->text();
        else if (auto *button = qobject_cast<QAbstractButton *>(widget))
            shown = button->text();
        QCOMPARE(shown, text);
    }

    void tabOrderFollowsTheForm()
    {
        ActionDialog dialog(collector());
        const QStringList expected = {"DBEditNAME", "DBEditCODE", "SEIDX",   "cbTimer", "SETimerTime",
                                      "Button1",    "BitBtn1",    "BitBtn2", "Image1",  "SESubIDX"};
        QStringList order;
        QWidget *widget = child<QWidget>(dialog, "DBEditID");
        // The walk starts at the disabled ID field and records each listed control the first time
        // it comes round, skipping unlisted ones. The guard of 100 steps ends the loop when the
        // chain cycles without reaching every listed control.
        for (int guard = 0; guard < 100 && order.size() < expected.size(); ++guard) {
            widget = widget->nextInFocusChain();
            if (expected.contains(widget->objectName()) && !order.contains(widget->objectName()))
                order << widget->objectName();
        }
        QCOMPARE(order, expected);
    }

    void controlsFollowTheirAnchors_data()
    {
        QTest::addColumn<QString>("control");
        QTest::addColumn<QRect>("designed");
        // The window grows from 650 x 406 to 750 x 466. A control anchored left and right widens
        // by 100, one anchored at the bottom moves down by 60: OK goes from (475, 370) to (575,
        // 430) with its size kept.
        QTest::addColumn<QRect>("grown"); // after the window grew by 100 x 60
        QTest::newRow("picture box: all four sides")
            << "Image1" << QRect(328, 12, 309, 312) << QRect(328, 12, 409, 372);
        QTest::newRow("picture button: left, right, bottom")
            << "Button1" << QRect(329, 330, 313, 34) << QRect(329, 390, 413, 34);
        QTest::newRow("OK: right, bottom") << "BitBtn1" << QRect(475, 370, 75, 25) << QRect(575, 430, 75, 25);
        QTest::newRow("Cancel: right, bottom") << "BitBtn2" << QRect(559, 370, 75, 25) << QRect(659, 430, 75, 25);
        QTest::newRow("name field stays") << "DBEditNAME" << QRect(112, 53, 121, 21) << QRect(112, 53, 121, 21);
        QTest::newRow("picture number stays") << "SESubIDX" << QRect(112, 240, 121, 21) << QRect(112, 240, 121, 21);
    }

    void controlsFollowTheirAnchors()
    {
        QFETCH(QString, control);
        QFETCH(QRect, designed);
        QFETCH(QRect, grown);
        ActionDialog dialog(collector());
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QWidget *widget = dialog.findChild<QWidget *>(control);
        QCOMPARE(widget->geometry(), designed);
        dialog.resize(750, 466);
        // The new geometry can be applied only after the resize is processed, so QTRY waits for
        // it.
        QTRY_COMPARE(widget->geometry(), grown);
    }

    void labelsEndBeforeTheirFields()
    {
        ActionDialog dialog(collector());
        dialog.show();
        // 112 is the left edge of the fields, as the name field's rectangle shows; Label5 stands
        // beside the picture box, whose left edge is 328.
        for (const char *name : {"Label1", "Label2", "Label4", "Label3", "Label7", "Label6"})
            QVERIFY2(child<QLabel>(dialog, name)->geometry().right() < 112, name);
        QVERIFY(child<QLabel>(dialog, "Label5")->geometry().right() < 328);
    }

    void timerBoxShowsAndHidesTheTimerFields()
    {
        ActionDialog dialog(collector());
        dialog.show();
        auto *timer = child<QCheckBox>(dialog, "cbTimer");
        auto *time = child<QSpinBox>(dialog, "SETimerTime");
        auto *number = child<QSpinBox>(dialog, "SESubIDX");
        timer->setChecked(true);
        // Both values are far outside SMALLINT but inside the spin boxes' range, so they are kept
        // for now and only checked on OK.
        time->setValue(-7);
        number->setValue(40000);
        QVERIFY(time->isVisible() && number->isVisible());

        timer->setChecked(false);
        // Unticking hides the two spin boxes but not their labels.
        QVERIFY(!time->isVisible());
        QVERIFY(!number->isVisible());
        QVERIFY(child<QLabel>(dialog, "Label7")->isVisible());
        QVERIFY(child<QLabel>(dialog, "Label6")->isVisible());
        const ActionRecord hidden = dialog.record(1);
        QCOMPARE(hidden.isTimer, 0);
        // The checked-out values go into the record even though the fields are hidden.
        QCOMPARE(hidden.timerTime, -7); // hidden values are kept and stored
        QCOMPARE(hidden.subIdx, 40000);

        timer->setChecked(true);
        QVERIFY(time->isVisible() && number->isVisible());
        // Ticking again shows the same values, so hiding did not reset them.
        QCOMPARE(time->value(), -7);
        QCOMPARE(number->value(), 40000);
    }

    void fillTicksTheBoxOnlyForOne_data()
    {
        QTest::addColumn<int>("isTimer");
        QTest::addColumn<bool>("ticked");
        QTest::newRow("1 ticks") << 1 << true;
        QTest::newRow("0 does not") << 0 << false;
        QTest::newRow("2 does not") << 2 << false;
        QTest::newRow("-1 does not") << -1 << false;
    }

    void fillTicksTheBoxOnlyForOne()
    {
        QFETCH(int, isTimer);
        QFETCH(bool, ticked);
        ActionDialog dialog(collector());
        dialog.show();
        // The second argument is the action's name and the third its isTimer value; any value but
        // 1 leaves the box unticked.
        dialog.fill(TestSupport::action(4, QStringLiteral("B2"), isTimer, 3));
        QCOMPARE(child<QCheckBox>(dialog, "cbTimer")->isChecked(), ticked);
        QVERIFY(child<QSpinBox>(dialog, "SETimerTime")->isVisible()); // both shown on opening, ticked or not
        QVERIFY(child<QSpinBox>(dialog, "SESubIDX")->isVisible());
        // The read-only ID field shows the row's id as text.
        QCOMPARE(child<QLineEdit>(dialog, "DBEditID")->text(), QStringLiteral("4"));
        // record normalises isTimer to 1 or 0, so a stored 2 or -1 is written back as 0.
        QCOMPARE(dialog.record(4).isTimer, ticked ? 1 : 0);
    }

    void spinFieldBounds()
    {
        ActionDialog dialog(collector());
        auto *order = child<QSpinBox>(dialog, "SEIDX");
        // The order field cannot go below 0, but it takes 100000.
        order->setValue(-5);
        QCOMPARE(order->value(), 0);
        order->setValue(100000);
        QCOMPARE(order->value(), 100000);
        for (const char *name : {"SETimerTime", "SESubIDX"}) {
            auto *spin = child<QSpinBox>(dialog, name);
            // Both timer fields take the whole range from -100000 to 100000; the SMALLINT limits
            // are enforced on OK instead, as okIsRefusedAndEveryValueKept shows.
            spin->setValue(-100000);
            QCOMPARE(spin->value(), -100000);
            spin->setValue(100000);
            QCOMPARE(spin->value(), 100000);
        }
    }

    void pictureFileKeepsItsBytes_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("bytes");
        // The format the dialog must report, in lower case; an empty value marks the GIF row,
        // whose bytes are set in the test.
        QTest::addColumn<QByteArray>("format");
        const QImage image = patternedImage({640, 400}, 3);
        QTest::newRow("JPEG stays the same JPEG") << "a.jpg" << encodePicture(image, "JPEG", 85) << QByteArray("jpeg");
        // Extension case does not matter, and .JPEG counts as JPEG.
        QTest::newRow("upper-case .JPEG") << "b.JPEG" << encodePicture(image, "JPEG", 60) << QByteArray("jpeg");
        QTest::newRow("PNG stays PNG") << "c.png" << encodePicture(image, "PNG") << QByteArray("png");
        QTest::newRow("bitmap is accepted as it is") << "d.bmp" << encodePicture(image, "BMP") << QByteArray("bmp");
        // 16384 x 12288 is 201,326,592 pixels; the file is still taken and must still get a
        // preview.
        QTest::newRow("a 200-megapixel phone photograph")
            << "phone.jpg" << LargeJpeg::make({16384, 12288}, qRgb(255, 0, 0), qRgb(0, 0, 255)) << QByteArray("jpeg");
        QTest::newRow("GIF is accepted as it is")
            << "e.gif" << encodePicture(patternedImage({40, 30}), "PNG") << QByteArray();
    }

    void pictureFileKeepsItsBytes()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, bytes);
        QFETCH(QByteArray, format);
        if (format.isEmpty()) {
            // Qt reads GIF but cannot write it: the classic one-pixel GIF.
            bytes = QByteArray::fromHex(
                "47494638396101000100800000000000ffffff21f90401000000002c00000000010001000002024401003b");
            format = "gif";
        }
        const QString path = file(name, bytes);
        ActionDialog dialog(collector());
        dialog.show();
        // The stored bytes must equal the file's bytes exactly, with no re-encoding, and the
        // record carries the same bytes.
        dialog.loadPictureFile(path);
        QCOMPARE(dialog.pictureBytes(), bytes);
        QCOMPARE(dialog.pictureFormat(), format);
        QVERIFY(!dialog.preview().isNull());
        QCOMPARE(dialog.record(1).body.value(), bytes);
    }

    void refusedPictureLeavesThePictureAsItWas_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("error");
        const QByteArray png = encodePicture(patternedImage({32, 32}), "PNG");
        // Without an extension the message shows a bare dot.
        QTest::newRow("unknown extension") << "notes.txt" << png << "Unknown picture file extension (.txt)";
        QTest::newRow("no extension") << "picture" << png << "Unknown picture file extension (.)";
        // The bytes start like a JPEG but hold no picture; the message quotes the file name.
        QTest::newRow("broken JPEG names the file") << "broken.jpg" << QByteArray("\xff\xd8\xff\xe0 not really", 16)
                                                    << "broken.jpg\" is not a readable JPG picture";
        // The content is checked against the extension, so PNG bytes under a .jpg name are
        // refused.
        QTest::newRow("PNG content under a .jpg name")
            << "png-inside.jpg" << png << "png-inside.jpg\" is not a readable JPG picture";
        QTest::newRow("empty file") << "empty.png" << QByteArray() << "empty.png\" is not a readable PNG picture";
        // This row writes no file, and the load is pointed at a name that does not exist.
        QTest::newRow("missing file") << "" << QByteArray() << "Cannot open file";
        // The file declares 60000 x 60000 pixels, and the message gives the declared size.
        QTest::newRow("declares 60000 x 60000 pixels")
            << "huge.png" << PictureBomb::png() << "huge.png\" is not used: the picture declares 60000 x 60000 pixels";
    }

    void refusedPictureLeavesThePictureAsItWas()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, bytes);
        QFETCH(QString, error);
        const QByteArray kept = encodePicture(patternedImage({50, 20}, 9), "PNG");
        ActionDialog dialog(collector());
        // A picture is set first, so a refused load can be seen to leave both its bytes and its
        // format untouched.
        dialog.setPicture(kept);
        const QString path = name.isEmpty() ? m_dir.filePath(QStringLiteral("missing.png")) : file(name, bytes);
        // errorOf hands back the message the load reported, to be matched by contains.
        const QString message = TestSupport::errorOf([&] { dialog.loadPictureFile(path); });
        QVERIFY2(message.contains(error), qPrintable(message));
        QCOMPARE(dialog.pictureBytes(), kept);
        QCOMPARE(dialog.pictureFormat(), QByteArray("png"));
    }

    // A file dropped on the picture box goes the way of the "Выбрать картинку" button: the same
    // checks, the same messages; drops that are no single local file are not taken.
    void droppedFileLoadsAsTheButtonDoes_data()
    {
        QTest::addColumn<QStringList>("names"); // files written and dropped; "http:" a web address
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("taken");
        QTest::addColumn<QString>("error");
        const QByteArray png = encodePicture(patternedImage({64, 48}, 4), "PNG");
        QTest::newRow("a picture file") << QStringList{"dropped.png"} << png << true << "";
        QTest::newRow("not a picture") << QStringList{"dropped.jpg"} << QByteArray("\xff\xd8 no", 5) << true
                                       << "dropped.jpg\" is not a readable JPG picture";
        QTest::newRow("two files") << QStringList{"one.png", "two.png"} << png << false << "";
        QTest::newRow("a web address") << QStringList{"http:"} << png << false << "";
    }

    void droppedFileLoadsAsTheButtonDoes()
    {
        QFETCH(QStringList, names);
        QFETCH(QByteArray, bytes);
        QFETCH(bool, taken);
        QFETCH(QString, error);
        const QByteArray kept = encodePicture(patternedImage({50, 20}, 9), "PNG");
        ActionDialog dialog(collector());
        dialog.setPicture(kept);
        dialog.show();
        QList<QUrl> urls;
        for (const QString &name : std::as_const(names))
            urls << (name == "http:" ? QUrl("http://example.org/p.png") : QUrl::fromLocalFile(file(name, bytes)));
        QMimeData data;
        data.setUrls(urls);
        QWidget *box = child<QWidget>(dialog, "Image1");
        const QPoint centre = box->rect().center();
        // The drag is accepted only for exactly one local file: two files or a web address are
        // turned away already here.
        QDragEnterEvent enter(centre, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(box, &enter);
        QCOMPARE(enter.isAccepted(), taken);
        // The drop is sent even for a refused drag, and the kept picture must still be there
        // afterwards.
        QDropEvent drop(QPointF(centre), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(box, &drop);
        // A drop that is accepted can still fail to load: the broken JPEG reports one error and
        // leaves the kept picture.
        const bool loaded = taken && error.isEmpty();
        QCOMPARE(dialog.pictureBytes(), loaded ? bytes : kept);
        QCOMPARE(m_errors.size(), error.isEmpty() ? 0 : 1);
        if (!error.isEmpty())
            QVERIFY2(m_errors.first().contains(error), qPrintable(m_errors.first()));
    }

    // A clip comes in by the button, a drop or a paste of a file copied in a file manager, its bytes
    // kept as they are and its first frame shown; one that cannot play is refused, naming it.
    void clipsComeInAsPicturesDo_data()
    {
        QTest::addColumn<QString>("way");
        QTest::addColumn<bool>("whole");
        // Three ways times two clips give six rows.
        for (const char *way : {"button", "drop", "paste"}) {
            QTest::addRow("%s, a clip", way) << QString::fromLatin1(way) << true;
            QTest::addRow("%s, a clip cut off", way) << QString::fromLatin1(way) << false;
        }
    }
    void clipsComeInAsPicturesDo()
    {
        QFETCH(QString, way);
        QFETCH(bool, whole);
        // Clips are made with ffmpeg, so without it each row is skipped rather than failed.
        if (!VideoSupport::canMakeClips())
            QSKIP("ffmpeg is not installed: no clips to load");
        if (m_clip.isEmpty()) {
            VideoSupport::Recipe recipe;
            // The first frame is red and a later one green, so the preview's colour shows which
            // frame was decoded.
            recipe.colours = {QColor(Qt::red), QColor(Qt::green)};
            m_clip = VideoSupport::bytes(recipe);
            QVERIFY(!m_clip.isEmpty());
        }
        // The first third of the clip's bytes, which the dialog must refuse as a clip that cannot
        // be played.
        const QByteArray bytes = whole ? m_clip : m_clip.first(m_clip.size() / 3);
        const QString path = file(whole ? QStringLiteral("clip.mp4") : QStringLiteral("cut.mp4"), bytes);
        const QByteArray kept = encodePicture(patternedImage({50, 20}, 9), "PNG");
        ActionDialog dialog(collector());
        dialog.setPicture(kept);
        dialog.show();
        QString error;
        if (way == QLatin1String("button")) {
            error = TestSupport::errorOf([&] { dialog.loadPictureFile(path); });
        } else if (way == QLatin1String("drop")) {
            QMimeData data;
            data.setUrls({QUrl::fromLocalFile(path)});
            QWidget *box = child<QWidget>(dialog, "Image1");
            QDragEnterEvent enter(box->rect().center(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(box, &enter);
            QVERIFY(enter.isAccepted());
            QDropEvent drop(QPointF(box->rect().center()), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(box, &drop);
            error = m_errors.value(0);
        } else {
            // setMimeData takes ownership of the data, so it is made with new and not deleted
            // here.
            auto *data = new QMimeData;
            data->setUrls({QUrl::fromLocalFile(path)});
            QApplication::clipboard()->setMimeData(data);
            QAction *paste = nullptr;
            // The paste action is found by its standard Paste shortcut among the dialog's actions.
            for (QAction *action : dialog.findChildren<QAction *>())
                if (action->shortcut() == QKeySequence(QKeySequence::Paste))
                    paste = action;
            QVERIFY(paste);
            // Focus goes to the picture box before the paste action is checked and triggered.
            dialog.findChild<QWidget *>(QStringLiteral("Image1"))->setFocus();
            QVERIFY(paste->isEnabled());
            paste->trigger();
            error = m_errors.value(0);
        }
        if (!whole) {
            // The refusal names the file, and the earlier picture stays.
            QVERIFY2(error.contains(QStringLiteral("cut.mp4\" is not used: it is a clip that cannot be played")),
                     qPrintable(error));
            QCOMPARE(dialog.pictureBytes(), kept);
            return;
        }
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(dialog.pictureBytes(), bytes);
        // A clip is stored under the format "video", its bytes as they were.
        QCOMPARE(dialog.pictureFormat(), QByteArray("video"));
        const QImage preview = dialog.preview();
        QVERIFY(!preview.isNull());
        const QRgb centre = preview.pixel(preview.rect().center());
        // The centre pixel must be red, not green, so the preview is taken from the first frame.
        QVERIFY2(qRed(centre) > 200 && qGreen(centre) < 60, qPrintable(QString::number(centre, 16)));
        QCOMPARE(dialog.record(1).body.value(), bytes);
    }

    void largePicturePreviewIsDecodedAtTheBoxSize()
    {
        // A 6000 x 4000 JPEG, far larger than the picture box.
        const QByteArray bytes = encodePicture(patternedImage({6000, 4000}, 5), "JPEG", 95);
        const QString path = file(QStringLiteral("large.jpg"), bytes);
        ActionDialog dialog(collector());
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        dialog.loadPictureFile(path);
        // The box in device pixels: its contents size times the device pixel ratio.
        const QSize box = child<QWidget>(dialog, "Image1")->contentsRect().size() * dialog.devicePixelRatioF();
        QVERIFY2(dialog.preview().width() <= box.width() && dialog.preview().height() <= box.height(),
                 qPrintable(QStringLiteral("%1x%2").arg(dialog.preview().width()).arg(dialog.preview().height())));
        // At 3:2 the picture is wider than the box is in proportion, so the preview fills the
        // width and is shorter than the box.
        QCOMPARE(dialog.preview().width(), box.width()); // wider than tall: it fills the width
        QCOMPARE(dialog.pictureBytes(), bytes);

        // The picture box is anchored on all four sides, so it grows with the window, and QTRY
        // waits for a wider preview to be decoded.
        dialog.resize(1300, 900); // a grown box gets a sharper preview, still no larger than the box
        QTRY_VERIFY(dialog.preview().width() > box.width());
        const QSize grown = child<QWidget>(dialog, "Image1")->contentsRect().size() * dialog.devicePixelRatioF();
        QVERIFY(dialog.preview().width() <= grown.width() && dialog.preview().height() <= grown.height());
        // The stored bytes stay the same through both previews.
        QCOMPARE(dialog.pictureBytes(), bytes);
    }

    void undecodableStoredBytesAreKept_data()
    {
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<QString>("told"); // what the picture box says instead
        QTest::newRow("not a picture")
            << QByteArray("not a picture at all, but the row's own bytes") << "Картинку не удаётся показать (45 байт)";
        QTest::newRow("declares 60000 x 60000 pixels")
            << PictureBomb::png() << "Картинка слишком велика: 60000 × 60000 точек, больше 100 млн точек";
    }

    void undecodableStoredBytesAreKept()
    {
        QFETCH(QByteArray, stored);
        QFETCH(QString, told);
        ActionDialog dialog(collector());
        dialog.show();
        // The stored body is filled as it is, without being checked.
        dialog.fill(TestSupport::action(2, QStringLiteral("X"), 0, 0, stored));
        QVERIFY(dialog.hasPicture());
        // The row has a picture, yet no preview can be made, so the tooltip says why instead.
        QVERIFY(dialog.preview().isNull());
        QCOMPARE(child<QWidget>(dialog, "Image1")->toolTip(), told);
        // The bytes go back unchanged into the record, so saving the row does not lose them.
        QCOMPARE(dialog.record(2).body.value(), stored);
    }

    void pictureMenuItems()
    {
        ActionDialog dialog(collector());
        QStringList texts;
        for (QAction *action : child<QWidget>(dialog, "Image1")->actions()) {
            if (!action->isSeparator())
                texts << action->text();
        }
        // Separators are skipped; the six items come in this order.
        QCOMPARE(texts, (QStringList{"Cu&t", "&Copy", "&Paste", "&Delete", "&Load...", "Save &As..."}));
        // The clipboard is cleared so Paste has nothing to offer.
        QApplication::clipboard()->clear();
        // With no picture and an empty clipboard, only Load is enabled.
        for (const char *text : {"Cu&t", "&Copy", "&Delete", "Save &As...", "&Paste"})
            QVERIFY2(!menuItem(dialog, text)->isEnabled(), text);
        QVERIFY(menuItem(dialog, "&Load...")->isEnabled());
        // Once a picture is set, the four items that work on it are enabled.
        dialog.setPicture(encodePicture(patternedImage({8, 8}), "PNG"));
        for (const char *text : {"Cu&t", "&Copy", "&Delete", "Save &As..."})
            QVERIFY2(menuItem(dialog, text)->isEnabled(), text);
    }

    void menuDeleteRemovesThePicture()
    {
        ActionDialog dialog(collector());
        dialog.setPicture(encodePicture(patternedImage({8, 8}), "JPEG"));
        menuItem(dialog, "&Delete")->trigger();
        QVERIFY(!dialog.hasPicture());
        // Deleting leaves the record with no body at all, not an empty one.
        QVERIFY(!dialog.record(1).body.has_value());
    }

    void cutAndPasteGiveTheSamePixelsAsPng()
    {
        const QImage image = patternedImage({120, 80}, 2);
        const QByteArray bmp = encodePicture(image, "BMP");
        ActionDialog dialog(collector());
        dialog.setPicture(bmp);
        // Cut puts the picture on the clipboard and removes it from the dialog, which enables
        // Paste.
        menuItem(dialog, "Cu&t")->trigger();
        QVERIFY(!dialog.hasPicture());
        QVERIFY(menuItem(dialog, "&Paste")->isEnabled());
        menuItem(dialog, "&Paste")->trigger();
        // A pasted picture is stored as PNG whatever format it was cut from; here it was BMP.
        QCOMPARE(dialog.pictureFormat(), QByteArray("png"));
        QVERIFY(dialog.pictureBytes().startsWith("\x89PNG"));
        // Comparing in RGB32 leaves out differences of pixel format, so only the pixels count.
        QImage pasted = QImage::fromData(dialog.pictureBytes()).convertToFormat(QImage::Format_RGB32);
        QCOMPARE(pasted, image);
        QVERIFY(m_errors.isEmpty());
    }

    void saveAsWritesTheOwnBytesOrConverts_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("sameBytes");
        QTest::addColumn<QByteArray>("readAs");
        // Saving under the picture's own type writes its stored bytes unchanged.
        QTest::newRow("same type: the picture's own bytes") << "copy.jpg" << true << QByteArray("jpeg");
        QTest::newRow(".jpeg is the same type as .jpg") << "copy2.jpeg" << true << QByteArray("jpeg");
        // Another extension makes the dialog convert, so the bytes differ while the size stays 64
        // x 48.
        QTest::newRow("another type is converted") << "copy.png" << false << QByteArray("png");
    }

    void saveAsWritesTheOwnBytesOrConverts()
    {
        QFETCH(QString, name);
        QFETCH(bool, sameBytes);
        QFETCH(QByteArray, readAs);
        const QByteArray jpeg = encodePicture(patternedImage({64, 48}, 4), "JPEG", 70);
        ActionDialog dialog(collector());
        dialog.loadPictureFile(file(QStringLiteral("source.jpg"), jpeg));
        const QString target = m_dir.filePath(name);
        dialog.savePictureFile(target);
        const QByteArray written = TestSupport::readFile(target);
        QCOMPARE(written == jpeg, sameBytes);
        QBuffer buffer;
        buffer.setData(written);
        buffer.open(QIODevice::ReadOnly);
        // imageFormat reads the content, not the name, so it shows what was really written.
        QCOMPARE(QImageReader::imageFormat(&buffer), readAs);
        QCOMPARE(QImage::fromData(written).size(), QSize(64, 48));
    }

    void pictureButtonOpensAFileDialogOfEveryType()
    {
        const QByteArray png = encodePicture(patternedImage({30, 20}), "PNG");
        const QString path = file(QStringLiteral("chosen.png"), png);
        ActionDialog dialog(collector());
        dialog.show();
        QStringList filters;
        bool preview = false;
        DialogDriver driver;
        // Runs once the file dialog opens inside the button's click. It records the filters and
        // whether the dialog has a child label named Preview, then chooses the file.
        driver.then<QFileDialog>([&](QFileDialog &files) {
            filters = files.nameFilters();
            preview = files.findChild<QLabel *>(QStringLiteral("Preview")) != nullptr;
            files.selectFile(path);
            static_cast<QDialog &>(files).accept(); // QFileDialog::accept is protected
        });
        driver.start();
        child<QPushButton>(dialog, "Button1")->click();
        // An empty pending list means the file dialog really opened and the callback ran.
        QVERIFY2(driver.pending().isEmpty(), qPrintable(driver.pending().join(QLatin1Char(','))));
        QVERIFY(preview);
        QVERIFY(!filters.isEmpty());
        // The first filter must list every format the Qt image reader supports.
        for (const QByteArray &format : QImageReader::supportedImageFormats())
            QVERIFY2(filters.constFirst().contains(QStringLiteral("*.") + QString::fromLatin1(format)),
                     format.constData());
        QCOMPARE(dialog.pictureBytes(), png);

        DialogDriver cancel;
        // A cancelled second file dialog must leave the chosen picture as it was and report no
        // error.
        cancel.then<QFileDialog>([](QFileDialog &files) { files.reject(); });
        cancel.start();
        child<QPushButton>(dialog, "Button1")->click();
        QVERIFY(cancel.pending().isEmpty());
        QCOMPARE(dialog.pictureBytes(), png);
        QVERIFY(m_errors.isEmpty());
    }

    void closingWays_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<int>("result");
        QTest::newRow("OK button") << "ok" << int(QDialog::Accepted);
        QTest::newRow("Enter presses OK") << "enter" << int(QDialog::Accepted);
        QTest::newRow("Cancel button") << "cancel" << int(QDialog::Rejected);
        QTest::newRow("Esc") << "esc" << int(QDialog::Rejected);
        QTest::newRow("close box") << "close" << int(QDialog::Rejected);
    }

    void closingWays()
    {
        QFETCH(QString, how);
        QFETCH(int, result);
        ActionDialog dialog(collector());
        int commits = 0;
        // The commit callback counts saves; it must run once for an accepted dialog and never
        // otherwise.
        dialog.setCommit([&] { ++commits; });
        DialogDriver driver;
        // Runs while exec is running. Name and code are filled so OK is not refused, and focus is
        // put in the code field so Enter and Esc go to a field, as they would for a user.
        driver.then<ActionDialog>([&](ActionDialog &shown) {
            child<QLineEdit>(shown, "DBEditNAME")->setText(QStringLiteral("Зал"));
            child<QLineEdit>(shown, "DBEditCODE")->setText(QStringLiteral("A1"));
            QWidget *focus = child<QLineEdit>(shown, "DBEditCODE");
            focus->setFocus();
            if (how == QLatin1String("ok"))
                DialogDriver::press(&shown, QStringLiteral("BitBtn1"));
            else if (how == QLatin1String("cancel"))
                DialogDriver::press(&shown, QStringLiteral("BitBtn2"));
            else if (how == QLatin1String("enter"))
                QTest::keyClick(focus, Qt::Key_Return);
            else if (how == QLatin1String("esc"))
                QTest::keyClick(focus, Qt::Key_Escape);
            else
                shown.close();
        });
        driver.start();
        QCOMPARE(dialog.exec(), result);
        QCOMPARE(commits, result == QDialog::Accepted ? 1 : 0);
    }

    // The field "Переход" is there for a catalogue that keeps transitions: what is typed is stored trimmed,
    // empty for the show's default, and a text that is no transition is refused with how to write one.
    void transitionField_data()
    {
        // No value means the catalogue has no transition column, and then the field is hidden.
        QTest::addColumn<std::optional<QString>>("stored");
        QTest::addColumn<QString>("typed"); // null: left as filled
        QTest::addColumn<std::optional<QString>>("kept");
        QTest::addColumn<QString>("error"); // empty: OK is accepted
        const std::optional<QString> none;
        QTest::newRow("a catalogue without transitions: no field") << none << QString() << none << "";
        QTest::newRow("its own crossfade, kept") << std::optional<QString>("crossfade 400") << QString()
                                                 << std::optional<QString>("crossfade 400") << "";
        // Stored empty, the field is shown empty; what is typed is stored trimmed but in the case
        // it was typed, not in the form Transition writes.
        QTest::newRow("typed with spaces") << std::optional<QString>("") << "  Fade 300 "
                                           << std::optional<QString>("Fade 300") << "";
        // Emptying the field stores an empty text, not no value.
        QTest::newRow("emptied: the show's default") << std::optional<QString>("cut") << ""
                                                     << std::optional<QString>("") << "";
        QTest::newRow("no transition")
            << std::optional<QString>("") << "wipe" << none
            << "Поле «Переход»: «wipe» не прочитать. Пишите cut, fade 300 или crossfade 400 (миллисекунды, от 0 до "
               "10000) или оставьте поле пустым: тогда переход как в настройках показа.";
        // A fade without a duration is refused with the same opening as any text that cannot be
        // read.
        QTest::newRow("a fade without its duration") << std::optional<QString>("") << "fade" << none
                                                     << "Поле «Переход»: «fade» не прочитать.";
    }

    void transitionField()
    {
        QFETCH(std::optional<QString>, stored);
        QFETCH(QString, typed);
        QFETCH(std::optional<QString>, kept);
        QFETCH(QString, error);
        ActionRecord filled = TestSupport::action(7, "A1", 0, 0, encodePicture(patternedImage({16, 16}), "PNG"));
        filled.transition = stored;
        ActionDialog dialog(collector());
        std::optional<ActionRecord> committed;
        // The commit takes a snapshot of the record, so committed holds what OK would store.
        dialog.setCommit([&] { committed = dialog.record(7); });
        dialog.fill(filled);
        bool fieldShown = false;
        bool openAfterOk = false;
        DialogDriver driver;
        driver.then<ActionDialog>([&](ActionDialog &shown) {
            auto *field = child<QLineEdit>(shown, "DBEditTRANSITION");
            fieldShown = field->isVisible();
            if (!typed.isNull())
                field->setText(typed);
            child<QPushButton>(shown, "BitBtn1")->click();
            // A dialog still visible after OK refused it; reject then closes it so exec can
            // return.
            openAfterOk = shown.isVisible();
            if (openAfterOk)
                shown.reject();
        });
        driver.start();
        dialog.exec();
        QVERIFY(driver.pending().isEmpty());
        // The field is shown exactly when the catalogue keeps transitions.
        QCOMPARE(fieldShown, stored.has_value());
        QCOMPARE(openAfterOk, !error.isEmpty());
        if (error.isEmpty()) {
            QVERIFY(committed);
            QCOMPARE(committed->transition, kept);
            QCOMPARE(m_errors, QStringList());
        } else {
            QVERIFY(!committed);
            QCOMPARE(m_errors.size(), 1);
            QVERIFY2(m_errors.first().contains(error), qPrintable(m_errors.first()));
        }
    }

    // The field «В конце ролика» is there for a catalogue that keeps what follows a clip: the choice is
    // stored in its own spelling, empty for the show's default; a text stored by another writer that is
    // none of the choices stays in view and is refused on OK until it is replaced.
    void videoEndField_data()
    {
        QTest::addColumn<std::optional<QString>>("stored");
        QTest::addColumn<QString>("chosen"); // null: left as filled
        QTest::addColumn<QStringList>("choices");
        QTest::addColumn<std::optional<QString>>("kept");
        QTest::addColumn<QString>("error"); // empty: OK is accepted
        const std::optional<QString> none;
        // The empty first item stands for the show's default.
        const QStringList offered = {"", "Hold", "Loop", "Back"};
        QTest::newRow("a catalogue without the column: no field") << none << QString() << offered << none << "";
        QTest::newRow("its own Back, kept") << std::optional<QString>("Back") << QString() << offered
                                            << std::optional<QString>("Back") << "";
        // A stored value is matched regardless of case and surrounding blanks, and it is written
        // back in the choice's own spelling.
        QTest::newRow("stored in another case") << std::optional<QString>("loop ") << QString() << offered
                                                << std::optional<QString>("Loop") << "";
        QTest::newRow("Hold chosen") << std::optional<QString>("") << "Hold" << offered
                                     << std::optional<QString>("Hold") << "";
        QTest::newRow("emptied: the show's default") << std::optional<QString>("Back") << "" << offered
                                                     << std::optional<QString>("") << "";
        // An unknown stored value is added as an extra item, so it stays in view. OK refuses it
        // with exactly this message, which is compared whole here.
        QTest::newRow("none of the choices, left")
            << std::optional<QString>("Rewind") << QString() << (offered + QStringList{"Rewind"}) << none
            << "Поле «В конце ролика»: «Rewind» не прочитать. Выберите Hold, Loop или Back или оставьте поле "
               "пустым: тогда как в настройках показа.";
        QTest::newRow("none of the choices, replaced") << std::optional<QString>("Rewind") << "Loop"
                                                       << (offered + QStringList{"Rewind"})
                                                       << std::optional<QString>("Loop") << "";
    }

    void videoEndField()
    {
        QFETCH(std::optional<QString>, stored);
        QFETCH(QString, chosen);
        QFETCH(QStringList, choices);
        QFETCH(std::optional<QString>, kept);
        QFETCH(QString, error);
        ActionRecord filled = TestSupport::action(7, "A1", 0, 0, encodePicture(patternedImage({16, 16}), "PNG"));
        filled.videoEnd = stored;
        ActionDialog dialog(collector());
        std::optional<ActionRecord> committed;
        dialog.setCommit([&] { committed = dialog.record(7); });
        // A dialog filled before from a row without the column, and from one with another value, shows
        // only this row's.
        ActionRecord before = filled;
        // Filling first from a row with another unknown value checks that a refill drops that
        // item: the offered list is compared exactly.
        before.videoEnd = QStringLiteral("Sideways");
        dialog.fill(before);
        dialog.fill(filled);
        bool fieldShown = false;
        bool labelShown = false;
        QString labelText;
        QStringList offered;
        bool openAfterOk = false;
        DialogDriver driver;
        driver.then<ActionDialog>([&](ActionDialog &shown) {
            auto *field = child<QComboBox>(shown, "DBComboVIDEOEND");
            auto *label = child<QLabel>(shown, "Label9");
            fieldShown = field->isVisible();
            labelShown = label->isVisible();
            labelText = label->text();
            for (int i = 0; i < field->count(); ++i)
                offered << field->itemText(i);
            if (!chosen.isNull())
                field->setCurrentIndex(field->findText(chosen));
            child<QPushButton>(shown, "BitBtn1")->click();
            openAfterOk = shown.isVisible();
            if (openAfterOk)
                shown.reject();
        });
        driver.start();
        dialog.exec();
        QVERIFY(driver.pending().isEmpty());
        QCOMPARE(fieldShown, stored.has_value());
        QCOMPARE(labelShown, stored.has_value());
        // The label's text is checked even in rows where it is hidden.
        QCOMPARE(labelText, QStringLiteral("В конце ролика"));
        QCOMPARE(offered, choices);
        QCOMPARE(openAfterOk, !error.isEmpty());
        if (error.isEmpty()) {
            QVERIFY(committed);
            QCOMPARE(committed->videoEnd, kept);
            QCOMPARE(m_errors, QStringList());
        } else {
            QVERIFY(!committed);
            QCOMPARE(m_errors.size(), 1);
            QCOMPARE(m_errors.first(), error);
        }
    }

    void okIsRefusedAndEveryValueKept_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("code");
        QTest::addColumn<bool>("timer");
        QTest::addColumn<int>("time");
        QTest::addColumn<int>("number");
        QTest::addColumn<QString>("error"); // empty: OK is accepted
        QTest::newRow("empty name") << ""
                                    << "A1" << true << 1 << 1 << "«Название» не заполнено";
        QTest::newRow("empty code") << "Зал"
                                    << "" << true << 1 << 1 << "«Команда» не заполнено";
        // 21 Cyrillic characters, so the limit counts characters.
        QTest::newRow("name of 21 characters")
            << QString(21, QChar(0x0416)) << "A1" << true << 1 << 1 << "«Название» длиннее 20 символов (21)";
        QTest::newRow("code of 21 characters")
            << "Зал" << QString(21, 'x') << true << 1 << 1 << "«Команда» длиннее 20 символов (21)";
        // The message names the first character WIN1251 cannot hold, with its code point.
        QTest::newRow("name WIN1251 cannot hold") << "Straße"
                                                  << "A1" << true << 1 << 1 << "«ß» (U+00DF)";
        QTest::newRow("code WIN1251 cannot hold") << "Зал"
                                                  << "中1" << true << 1 << 1 << "«中» (U+4E2D)";
        // SMALLINT runs from -32768 to 32767, so 32768 is one too many.
        QTest::newRow("time above SMALLINT")
            << "Зал"
            << "A1" << true << 32768 << 1 << "«Время»: значение 32768 вне пределов от -32768 до 32767";
        QTest::newRow("number below SMALLINT")
            << "Зал"
            << "A1" << true << 1 << -32769 << "«Номер картинки»: значение -32769 вне пределов";
        // With the timer unticked, the out-of-range time is hidden, so the message tells how to
        // bring the field back.
        QTest::newRow("hidden time out of range says how to reach it")
            << "Зал"
            << "A1" << false << 70000 << 1 << "Поле скрыто: отметьте «По таймеру»";
        QTest::newRow("20 characters and the SMALLINT ends are accepted")
            << QString(20, QChar(0x0451)) << QString(20, 'Z') << true << -32768 << 32767 << "";
        // Guillemets, the numero sign, the dash and the euro sign all have WIN1251 bytes.
        QTest::newRow("every WIN1251 sign is accepted") << "«№ 5 — €»"
                                                        << "A1" << true << 0 << 0 << "";
    }

    void okIsRefusedAndEveryValueKept()
    {
        QFETCH(QString, name);
        QFETCH(QString, code);
        QFETCH(bool, timer);
        QFETCH(int, time);
        QFETCH(int, number);
        QFETCH(QString, error);
        const QByteArray picture = encodePicture(patternedImage({16, 16}), "PNG");
        ActionDialog dialog(collector());
        int commits = 0;
        dialog.setCommit([&] { ++commits; });
        bool openAfterOk = false;
        ActionRecord after;
        DialogDriver driver;
        driver.then<ActionDialog>([&](ActionDialog &shown) {
            child<QLineEdit>(shown, "DBEditNAME")->setText(name);
            child<QLineEdit>(shown, "DBEditCODE")->setText(code);
            // The box is ticked first so the values are set into visible fields, then it is set to
            // the row's value, which may hide them again.
            child<QCheckBox>(shown, "cbTimer")->setChecked(true);
            child<QSpinBox>(shown, "SETimerTime")->setValue(time);
            child<QSpinBox>(shown, "SESubIDX")->setValue(number);
            child<QCheckBox>(shown, "cbTimer")->setChecked(timer);
            shown.setPicture(picture);
            child<QPushButton>(shown, "BitBtn1")->click();
            openAfterOk = shown.isVisible();
            // The record is read right after the OK click, so a refused OK must still keep every
            // value entered.
            after = shown.record(7);
            if (openAfterOk)
                shown.reject();
        });
        driver.start();
        const int result = dialog.exec();
        QVERIFY(driver.pending().isEmpty());
        // Refused rows end rejected because the callback closes the dialog with reject.
        QCOMPARE(result, error.isEmpty() ? int(QDialog::Accepted) : int(QDialog::Rejected));
        QCOMPARE(openAfterOk, !error.isEmpty());
        QCOMPARE(commits, error.isEmpty() ? 1 : 0);
        if (error.isEmpty()) {
            QCOMPARE(m_errors, QStringList());
        } else {
            QCOMPARE(m_errors.size(), 1);
            QVERIFY2(m_errors.constFirst().contains(error), qPrintable(m_errors.constFirst()));
        }
        QCOMPARE(after.name, name);
        QCOMPARE(after.code, code);
        QCOMPARE(after.isTimer, timer ? 1 : 0);
        QCOMPARE(after.timerTime, time);
        QCOMPARE(after.subIdx, number);
        QCOMPARE(after.body.value(), picture);
    }

    void codeTheLineCannotDeliverIsQuestioned_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("answer"); // "" when no question is expected
        QTest::addColumn<bool>("saved");
        QTest::newRow("plain code: no question") << "A1"
                                                 << "" << true;
        // Guillemets are below U+0100 and raise no question.
        QTest::newRow("Latin-1 signs arrive as bytes: no question") << "«A»"
                                                                    << "" << true;
        QTest::newRow("leading blank, kept on Yes") << " A1"
                                                    << "yes" << true;
        // Answering No goes back to the open dialog, so the last callback runs and nothing is
        // saved.
        QTest::newRow("trailing blank, back to the dialog on No") << "A1 "
                                                                  << "no" << false;
        // The first letter here is Cyrillic, above U+00FF.
        QTest::newRow("Cyrillic letter above U+00FF") << "А1"
                                                      << "yes" << true;
        // A '>' inside the code raises the question too.
        QTest::newRow("the end marker inside") << "A>1"
                                               << "no" << false;
    }

    void codeTheLineCannotDeliverIsQuestioned()
    {
        QFETCH(QString, code);
        QFETCH(QString, answer);
        QFETCH(bool, saved);
        ActionDialog dialog(collector());
        int commits = 0;
        dialog.setCommit([&] { ++commits; });
        QString question;
        bool openAfter = false;
        DialogDriver driver;
        // The first callback presses OK. If a question is expected, the next answers it. The last
        // one runs only if the dialog is still open after that, marking it and closing it.
        driver.then<ActionDialog>([&](ActionDialog &shown) {
            child<QLineEdit>(shown, "DBEditNAME")->setText(QStringLiteral("Зал"));
            child<QLineEdit>(shown, "DBEditCODE")->setText(code);
            DialogDriver::press(&shown, QStringLiteral("BitBtn1"));
        });
        if (!answer.isEmpty()) {
            driver.then<QMessageBox>([&](QMessageBox &box) {
                // The question box is recognised by its object name, CodeWarning, and must quote
                // the code.
                question = box.objectName() + QLatin1Char(':') + box.text();
                box.button(answer == QLatin1String("yes") ? QMessageBox::Yes : QMessageBox::No)->click();
            });
        }
        driver.then<ActionDialog>([&](ActionDialog &shown) {
            openAfter = true;
            shown.reject();
        });
        driver.start();
        dialog.exec();
        QCOMPARE(commits, saved ? 1 : 0);
        QCOMPARE(openAfter, !saved);
        QCOMPARE(question.isEmpty(), answer.isEmpty());
        if (!answer.isEmpty())
            QVERIFY2(question.startsWith(QStringLiteral("CodeWarning:")) && question.contains(code),
                     qPrintable(question));
        QVERIFY(m_errors.isEmpty());
    }

    void failedCommitKeepsTheDialogOpen()
    {
        ActionDialog dialog(collector());
        int attempts = 0;
        // The first commit throws the kind of error the database gives for a duplicate key, and
        // the second succeeds.
        dialog.setCommit([&] {
            if (++attempts == 1)
                throw KestrovaError(QStringLiteral("violation of PRIMARY or UNIQUE KEY constraint"));
        });
        bool openAfterRefusal = false;
        DialogDriver driver;
        driver.then<ActionDialog>([&](ActionDialog &shown) {
            child<QLineEdit>(shown, "DBEditNAME")->setText(QStringLiteral("Зал"));
            child<QLineEdit>(shown, "DBEditCODE")->setText(QStringLiteral("A1"));
            child<QPushButton>(shown, "BitBtn1")->click();
            // After the failed commit the dialog must still be open with the name as entered.
            openAfterRefusal =
                shown.isVisible() && child<QLineEdit>(shown, "DBEditNAME")->text() == QStringLiteral("Зал");
            DialogDriver::press(&shown, QStringLiteral("BitBtn1"));
        });
        driver.start();
        QCOMPARE(dialog.exec(), int(QDialog::Accepted));
        QVERIFY(openAfterRefusal);
        QCOMPARE(attempts, 2);
        // The thrown message reaches the reporter once and unchanged.
        QCOMPARE(m_errors, QStringList{"violation of PRIMARY or UNIQUE KEY constraint"});
    }

    // The character check must agree with the database: what it lets through is stored and read
    // back unchanged, and what it refuses the database cannot hold either.
    void storableCharactersMatchTheDatabase()
    {
        TestSupport::TempCatalogue catalogue;
        QVERIFY(catalogue.isValid());
        // A store connected to the temporary catalogue; the test uses it through a reference.
        const auto connected = TestSupport::connectedStore(catalogue.path());
        CatalogueStore &store = *connected;

        QString storable;
        // Every character from U+0080 to U+FFFE that the check lets through. Surrogates are
        // skipped since one alone is no character.
        for (char16_t c = 0x80; c < 0xFFFF; ++c) {
            if (!QChar::isSurrogate(c) && StoredValues::firstUnstorable(QString(QChar(c))) < 0)
                storable += QChar(c);
        }
        QCOMPARE(storable.size(), 127); // the upper half of WIN1251 but its one unassigned byte
        qint32 id = 0;
        QStringList written;
        // The characters go in as names of kTextLimit characters each, the last one shorter, so no
        // name passes the length limit.
        for (qsizetype at = 0; at < storable.size(); at += StoredValues::kTextLimit) {
            ActionRecord record = TestSupport::action(++id, QStringLiteral("C"));
            record.name = storable.mid(at, StoredValues::kTextLimit);
            store.insert(record);
            written << record.name;
        }
        QStringList read;
        for (const CatalogueRow &row : store.readCatalogue())
            read << row.name;
        // Both lists are sorted, since the order readCatalogue returns is not relied on.
        std::sort(written.begin(), written.end());
        std::sort(read.begin(), read.end());
        QCOMPARE(read, written);

        for (const QString &refused : {QStringLiteral("ß"), QStringLiteral("中"), QStringLiteral("ä")}) {
            // firstUnstorable gives the index of the first character refused: after "ok" that is
            // 2.
            QCOMPARE(StoredValues::firstUnstorable(QStringLiteral("ok") + refused), 2);
            ActionRecord record = TestSupport::action(++id, QStringLiteral("C"));
            record.name = refused;
            bool held = false;
            // The database may refuse the name with an error or store something else; either way
            // the exact text must not come back under that id.
            try {
                store.insert(record);
                for (const CatalogueRow &row : store.readCatalogue())
                    held = held || (row.id == id && row.name == refused);
            } catch (const KestrovaError &) {
                // refused outright
            }
            QVERIFY2(!held, qPrintable(refused));
        }
    }
};

QTEST_MAIN(TestActionDialog)
#include "tst_actiondialog.moc"
