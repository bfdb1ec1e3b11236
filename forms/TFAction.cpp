/*
 * Edits one action record in a dialog: name, command, order, timer settings and an optional
 * picture kept as its encoded bytes. fill loads a record into the fields, and record builds one
 * back from them. accept closes the dialog only after validate, confirmCode and the optional
 * commit callback all pass. The stored data is the bytes in m_picture and their format in
 * m_pictureFormat; m_preview is only a decode sized to Image1, redone through the single-shot
 * timer when the box outgrows it. Picture operations throw KestrovaError on failure and run
 * through runReported.
 */
#include "forms/TFAction.h"

#include "core/KestrovaError.h"
#include "core/Logging.h"
#include "core/PictureDecoder.h"

#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QCheckBox>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QImageReader>
#include <QImageWriter>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QMimeDatabase>
#include <QPainter>
#include <QPushButton>
#include <QSaveFile>
#include <QSpinBox>
#include <QStyle>

#include <QMap>

#include <algorithm>
#include <array>
#include <limits>

namespace {

// These are the geometries as designed for the 650×406 client area; placeAnchoredControls adds the
// difference between the current size and kClientSize to them.
constexpr QSize kClientSize(650, 406);
constexpr QRect kImage1(328, 12, 309, 312);
constexpr QRect kButton1(329, 330, 313, 34);
constexpr QRect kBitBtn1(475, 370, 75, 25);
constexpr QRect kBitBtn2(559, 370, 75, 25);
// Resizes that come within this delay of each other restart the single-shot timer, so a drag ends
// in one preview decode.
constexpr int kPreviewDelayMs = 120;

// Moves a control that keeps its distance to the given edges of the client area; an edge pair
// anchored on both sides stretches the control.
void placeAnchored(QWidget *widget, QRect designed, Qt::Edges edges, QSize delta)
{
    // Example: a dialog 100 wider and 50 taller gives delta (100, 50). Image1, anchored on all
    // edges, grows from 309×312 to 409×362, while BitBtn1, anchored right and bottom, moves from
    // (475, 370) to (575, 420). A stretched size is clamped at zero.
    QRect rect = designed;
    if (edges.testFlag(Qt::RightEdge)) {
        if (edges.testFlag(Qt::LeftEdge))
            rect.setWidth(qMax(0, designed.width() + delta.width()));
        else
            rect.moveLeft(designed.left() + delta.width());
    }
    if (edges.testFlag(Qt::BottomEdge)) {
        if (edges.testFlag(Qt::TopEdge))
            rect.setHeight(qMax(0, designed.height() + delta.height()));
        else
            rect.moveTop(designed.top() + delta.height());
    }
    widget->setGeometry(rect);
}

// The characters that WIN1251 puts at the bytes 0x80 to 0xBF (0x98 is unassigned); 0xC0 to 0xFF are А to я.
constexpr std::array<char16_t, 64> kWin1251High = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409, 0x2039, 0x040A,
    0x040C, 0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x0000, 0x2122,
    0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, 0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6,
    0x00A7, 0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407, 0x00B0, 0x00B1, 0x0406, 0x0456,
    0x0491, 0x00B5, 0x00B6, 0x00B7, 0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,
};

// Tests in three steps: ASCII first, then the contiguous Cyrillic block, then the 64-entry table
// for the remaining upper bytes.
bool isWin1251(char16_t c)
{
    if (c < 0x80)
        return true;
    if (c >= 0x0410 && c <= 0x044F) // А to я, the bytes 0xC0 to 0xFF
        return true;
    return std::find(kWin1251High.begin(), kWin1251High.end(), c) != kWin1251High.end();
}

// Lowercases a format name and folds the short spellings, so formats compare equal: "JPG" becomes
// "jpeg", "Tif" becomes "tiff" and "PNG" becomes "png".
QByteArray canonicalFormat(QByteArray format)
{
    format = format.toLower();
    if (format == "jpg")
        return QByteArrayLiteral("jpeg");
    if (format == "tif")
        return QByteArrayLiteral("tiff");
    return format;
}

// Holds the result of decode: the image (null on failure), the format in canonical spelling, the
// size the header declares and the decoder's error text.
struct Decoded
{
    QImage image;
    QByteArray format;
    QSize fullSize;
    QString error;
    bool tooLarge = false; // refused for the size its header declares, not decoded at all
};

// Decodes encoded bytes at no more than `box` (proportions kept), never the full picture when
// it is larger: a JPEG is then decoded at a fraction of its size. A non-empty format is the only
// one tried; otherwise the content decides. A picture that declares an absurd size is refused.
Decoded decode(const QByteArray &bytes, const QByteArray &format, QSize box)
{
    if (box.isValid())
        box = box.expandedTo(QSize(1, 1)); // a box not laid out yet: decode small, not in full
    // An invalid box, such as the {} passed by copyPicture and savePictureFile, skips the 1×1
    // floor and reaches the decoder unchanged.
    PictureDecoder::Result result
        = PictureDecoder::decode(bytes, box, PictureDecoder::Scale::ShrinkToFit, format);
    Decoded decoded;
    decoded.fullSize = result.declaredSize;
    // The caller's format wins when one is given; otherwise the format the decoder recognised is
    // named.
    decoded.format = canonicalFormat(format.isEmpty() ? result.format : format);
    // tooLarge follows only from the declared size, so a refused picture still carries fullSize
    // for the message.
    decoded.tooLarge = !PictureDecoder::refusal(result.declaredSize).isEmpty();
    decoded.image = std::move(result.image);
    decoded.error = std::move(result.error);
    return decoded;
}

// What the operator reads in place of a picture that cannot be shown.
QString unshownText(const Decoded &decoded, qsizetype bytes)
{
    // Example: a header declaring 20000 × 15000 gives a text naming 20000 × 15000 and the whole
    // millions in PictureDecoder::kMaxPixels. Every other failure shows the byte count instead.
    if (decoded.tooLarge) {
        return QStringLiteral("Картинка слишком велика: %1 × %2 точек, больше %3 млн точек")
            .arg(decoded.fullSize.width())
            .arg(decoded.fullSize.height())
            .arg(PictureDecoder::kMaxPixels / 1'000'000);
    }
    return QStringLiteral("Картинку не удаётся показать (%1 байт)").arg(bytes);
}

// Gives the absolute path with the platform's separators, for messages: on Windows a relative
// "a/b.png" reads as the full path with backslashes.
QString nativePath(const QString &path)
{
    return QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath());
}

// Writes at least four hex digits in uppercase: 'é' gives "U+00E9" and 'Ё' gives "U+0401".
QString codePoint(QChar c)
{
    return QStringLiteral("U+%1").arg(c.unicode(), 4, 16, QLatin1Char('0')).toUpper();
}

// Shows the picture scaled to fit, proportions kept, enlarged or reduced.
class PictureBox final : public QFrame
{
public:
    // Strong focus lets the box take focus by click or Tab. The picture shortcuts need this,
    // because they are bound to this box with Qt::WidgetShortcut.
    explicit PictureBox(QWidget *parent) : QFrame(parent)
    {
        setFrameShape(QFrame::StyledPanel);
        setFrameShadow(QFrame::Sunken);
        setFocusPolicy(Qt::StrongFocus);
        setBackgroundRole(QPalette::Base);
        setAutoFillBackground(true);
    }

    // Draws either an image or a placeholder text; passing both empty leaves a blank box.
    void showImage(const QImage &image, const QString &placeholder)
    {
        m_image = image;
        m_placeholder = placeholder;
        setToolTip(placeholder); // the whole text, should the box be too small for it
        update();
    }

    std::function<void()> onResized;

protected:
    void paintEvent(QPaintEvent *event) override
    {
        QFrame::paintEvent(event);
        QPainter painter(this);
        const QRect area = contentsRect();
        if (!m_image.isNull()) {
            // Example: a 1000×500 image in a 300×300 area becomes 300×150, centred 75 down from
            // the top. A smaller image is enlarged the same way.
            QRect target(QPoint(), m_image.size().scaled(area.size(), Qt::KeepAspectRatio));
            target.moveCenter(area.center());
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
            painter.drawImage(target, m_image);
        } else if (!m_placeholder.isEmpty()) {
            painter.drawText(area.adjusted(8, 8, -8, -8), Qt::AlignCenter | Qt::TextWordWrap, m_placeholder);
        }
        // The dotted rectangle shows the box holds focus, so the operator sees where Ctrl+C and
        // the other shortcuts go.
        if (hasFocus()) {
            painter.setPen(QPen(palette().highlight(), 1, Qt::DotLine));
            painter.drawRect(area.adjusted(1, 1, -2, -2));
        }
    }

    void resizeEvent(QResizeEvent *event) override
    {
        QFrame::resizeEvent(event);
        // TFAction sets onResized to decide whether the preview must be decoded again at the new
        // size.
        if (onResized)
            onResized();
    }

private:
    QImage m_image;
    QString m_placeholder;
};

// The picture file dialog: every readable picture type, with a preview of the selected file.
class OpenPictureDialog final : public QFileDialog
{
public:
    explicit OpenPictureDialog(QWidget *parent) : QFileDialog(parent)
    {
        setObjectName(QStringLiteral("OpenPictureDialog1"));
        setOption(QFileDialog::DontUseNativeDialog); // the native dialogs cannot show our preview
        setAcceptMode(QFileDialog::AcceptOpen);
        setFileMode(QFileDialog::ExistingFile);
        setNameFilters(TFAction::pictureFilters());
        m_preview = new QLabel(this);
        m_preview->setObjectName(QStringLiteral("Preview"));
        m_preview->setFixedSize(kPreviewSize + QSize(8, 8));
        m_preview->setAlignment(Qt::AlignCenter);
        m_preview->setFrameShape(QFrame::StyledPanel);
        m_preview->setWordWrap(true);
        // The preview goes into a new column spanning every row of the dialog's grid; a layout
        // that is not a grid gets no preview.
        if (auto *grid = qobject_cast<QGridLayout *>(layout()))
            grid->addWidget(m_preview, 0, grid->columnCount(), grid->rowCount(), 1);
        connect(this, &QFileDialog::currentChanged, this, &OpenPictureDialog::showPreview);
    }

private:
    static constexpr QSize kPreviewSize{200, 200};

    void showPreview(const QString &path)
    {
        // The preview is cleared first, so a directory, an unreadable file or a failed decode
        // leaves no earlier preview behind.
        m_preview->clear();
        QFile file(path);
        if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly))
            return;
        // Read by content: the file is only looked at here, whatever its name says.
        const PictureDecoder::Result result
            = PictureDecoder::decode(&file, kPreviewSize, PictureDecoder::Scale::ShrinkToFit);
        if (result.isValid()) {
            m_preview->setPixmap(QPixmap::fromImage(result.image));
        } else if (!PictureDecoder::refusal(result.declaredSize).isEmpty()) {
            m_preview->setText(unshownText({QImage(), result.format, result.declaredSize, result.error, true},
                                           file.size()));
        }
    }

    QLabel *m_preview = nullptr;
};

// Runs from the caller's minimum to the largest int, so any stored value can be shown; validate
// holds the timer and picture-number fields to kSmallIntMin and kSmallIntMax.
QSpinBox *makeSpin(QWidget *parent, const char *name, int minimum, QRect geometry)
{
    auto *spin = new QSpinBox(parent);
    spin->setObjectName(QString::fromLatin1(name));
    spin->setRange(minimum, std::numeric_limits<int>::max());
    spin->setGeometry(geometry);
    return spin;
}

} // namespace

TFAction::TFAction(ErrorReporter reporter, QWidget *parent) : QDialog(parent), m_reporter(std::move(reporter))
{
    setObjectName(QStringLiteral("FAction"));
    // Being single-shot, each start restarts the countdown, so a run of resizes leads to one
    // decodePreview.
    m_previewTimer.setSingleShot(true);
    m_previewTimer.setInterval(kPreviewDelayMs);
    connect(&m_previewTimer, &QTimer::timeout, this, &TFAction::decodePreview);
    buildUi();
    // FormCreate: the three spin fields start at 0.
    SEIDX->setValue(0);
    SETimerTime->setValue(0);
    SESubIDX->setValue(0);
}

TFAction::~TFAction() = default;

// Order matters here: placeAnchoredControls, the tab order and buildPictureMenu all use controls
// created above them, Image1 above all.
void TFAction::buildUi()
{
    setWindowTitle(QStringLiteral("Действия"));
    QFont dialogFont(QStringLiteral("Tahoma"));
    dialogFont.setPointSize(8);
    setFont(dialogFont);
    resize(kClientSize);
    // At the smallest size the deltas are -170 and -106, which leaves Image1 at 139×206.
    setMinimumSize(480, 300);

    // A label ends before the control to its right. Where Tahoma is missing, the font that stands
    // in may be wider: such a label is set condensed rather than run under its field.
    const auto label = [this](const char *name, const QString &text, QPoint at, int room) {
        auto *widget = new QLabel(text, this);
        widget->setObjectName(QString::fromLatin1(name));
        widget->move(at);
        widget->adjustSize();
        // Example: with room 84, a label 90 wide is tried semi-condensed, then condensed. It stops
        // at the first width that fits, or stays condensed if neither fits.
        for (const int stretch : {int(QFont::SemiCondensed), int(QFont::Condensed)}) {
            if (widget->width() <= room)
                break;
            QFont narrow = widget->font();
            narrow.setStretch(stretch);
            widget->setFont(narrow);
            widget->adjustSize();
        }
        return widget;
    };
    const auto edit = [this](const char *name, QRect geometry) {
        auto *widget = new QLineEdit(this);
        widget->setObjectName(QString::fromLatin1(name));
        widget->setGeometry(geometry);
        return widget;
    };

    // room is the gap from the label's left edge to the field at x 112, less 4 pixels: 112 − 24 −
    // 4 = 84.
    Label1 = label("Label1", QStringLiteral("ID События"), {24, 20}, 112 - 24 - 4);
    DBEditID = edit("DBEditID", {112, 17, 121, 21});
    // The ID field cannot be edited and shows its own name until fill or setIdText puts an id
    // there.
    DBEditID->setText(QStringLiteral("DBEditID"));
    DBEditID->setEnabled(false);
    Label2 = label("Label2", QStringLiteral("Название"), {24, 56}, 112 - 24 - 4);
    DBEditNAME = edit("DBEditNAME", {112, 53, 121, 21});
    Label4 = label("Label4", QStringLiteral("Команда"), {24, 88}, 112 - 24 - 4);
    DBEditCODE = edit("DBEditCODE", {112, 85, 121, 21});
    Label3 = label("Label3", QStringLiteral("Порядок"), {24, 128}, 112 - 24 - 4);
    SEIDX = makeSpin(this, "SEIDX", 0, {112, 124, 121, 21});

    cbTimer = new QCheckBox(QStringLiteral("По таймеру"), this);
    cbTimer->setObjectName(QStringLiteral("cbTimer"));
    cbTimer->setGeometry(24, 160, 121, 21);
    connect(cbTimer, &QCheckBox::toggled, this, &TFAction::cbTimerPropertiesEditValueChanged);

    Label7 = label("Label7", QStringLiteral("Время"), {24, 202}, 112 - 24 - 4);
    // Timer time and picture number take any int here, even a negative one; validate holds them to
    // the small-integer limits.
    SETimerTime = makeSpin(this, "SETimerTime", std::numeric_limits<int>::min(), {112, 199, 121, 21});
    Label6 = label("Label6", QStringLiteral("Номер картинки"), {24, 243}, 112 - 24 - 4);
    SESubIDX = makeSpin(this, "SESubIDX", std::numeric_limits<int>::min(), {112, 240, 121, 21});
    // The room here runs to the picture box at x 328.
    Label5 = label("Label5", QStringLiteral("Картинка"), {264, 20}, 328 - 264 - 4);

    auto *box = new PictureBox(this);
    box->setObjectName(QStringLiteral("Image1"));
    box->onResized = [this] {
        // Sizes are in device pixels: on a 2× screen a 300×300 box wants 600×600. The 2-pixel
        // margin keeps rounding from starting a decode, and a box that shrinks never starts one,
        // since the larger preview is only drawn smaller.
        const QSize wanted = Image1->contentsRect().size() * Image1->devicePixelRatioF();
        // A preview decoded smaller than the picture is decoded again once the box outgrows it.
        if (hasPicture() && !m_preview.isNull()
            && (wanted.width() > m_preview.width() + 2 || wanted.height() > m_preview.height() + 2))
            m_previewTimer.start();
    };
    Image1 = box;

    Button1 = new QPushButton(QStringLiteral("Выбрать картинку"), this);
    Button1->setObjectName(QStringLiteral("Button1"));
    connect(Button1, &QPushButton::clicked, this, &TFAction::Button1Click);

    // OK goes through accept, so every check runs before the dialog closes; Cancel rejects at
    // once.
    BitBtn1 = new QPushButton(style()->standardIcon(QStyle::SP_DialogOkButton), QStringLiteral("OK"), this);
    BitBtn1->setObjectName(QStringLiteral("BitBtn1"));
    BitBtn1->setDefault(true);
    connect(BitBtn1, &QPushButton::clicked, this, &TFAction::accept);
    BitBtn2 = new QPushButton(style()->standardIcon(QStyle::SP_DialogCancelButton), QStringLiteral("Cancel"), this);
    BitBtn2->setObjectName(QStringLiteral("BitBtn2"));
    connect(BitBtn2, &QPushButton::clicked, this, &TFAction::reject);

    // A zero delta puts the anchored controls at their designed geometry.
    placeAnchoredControls({});

    const QList<QWidget *> tabOrder
        = {DBEditID, DBEditNAME, DBEditCODE, SEIDX, cbTimer, SETimerTime, Button1, BitBtn1, BitBtn2, Image1, SESubIDX};
    // Each pair links one control to the next, leaving Image1 and SESubIDX last in the chain.
    for (qsizetype i = 1; i < tabOrder.size(); ++i)
        setTabOrder(tabOrder[i - 1], tabOrder[i]);
    DBEditNAME->setFocus();

    buildPictureMenu();
}

// The actions belong to Image1 and use Qt::WidgetShortcut, so their keys act only while the
// picture box has focus. The same actions make up its context menu.
void TFAction::buildPictureMenu()
{
    const auto add = [this](const QString &text, QKeySequence shortcut, auto handler) {
        auto *action = new QAction(text, Image1);
        action->setShortcut(shortcut);
        action->setShortcutContext(Qt::WidgetShortcut);
        connect(action, &QAction::triggered, this, handler);
        Image1->addAction(action);
        return action;
    };
    // copyPicture throws when the picture cannot be decoded, and the throw skips clearPicture, so
    // a failed cut keeps the picture.
    m_cut = add(QStringLiteral("Cu&t"), QKeySequence::Cut, [this] {
        runReported([this] {
            copyPicture();
            clearPicture();
        });
    });
    m_copy = add(QStringLiteral("&Copy"), QKeySequence::Copy, [this] { runReported([this] { copyPicture(); }); });
    m_paste = add(QStringLiteral("&Paste"), QKeySequence::Paste, [this] { runReported([this] { pastePicture(); }); });
    m_delete = add(QStringLiteral("&Delete"), QKeySequence::Delete, [this] { clearPicture(); });
    auto *separator = new QAction(Image1);
    separator->setSeparator(true);
    Image1->addAction(separator);
    // Load and Save As have no shortcut; each opens its own file dialog.
    m_load = add(QStringLiteral("&Load..."), QKeySequence(), [this] { Button1Click(); });
    m_saveAs = add(QStringLiteral("Save &As..."), QKeySequence(), [this] { savePictureAs(); });

    Image1->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(Image1, &QWidget::customContextMenuRequested, this, [this](const QPoint &position) {
        // The enabled states are refreshed just before the menu shows, because the picture or the
        // clipboard may have changed.
        updatePictureActions();
        QMenu::exec(Image1->actions(), Image1->mapToGlobal(position), nullptr, Image1);
    });
    // This keeps Paste's state current for its shortcut too, not only when the menu opens.
    connect(QApplication::clipboard(), &QClipboard::dataChanged, this, &TFAction::updatePictureActions);
    updatePictureActions();
}

// Cut, Copy, Delete and Save As need a stored picture; Paste needs an image on the clipboard,
// whatever the dialog holds.
void TFAction::updatePictureActions()
{
    const bool picture = hasPicture();
    m_cut->setEnabled(picture);
    m_copy->setEnabled(picture);
    m_delete->setEnabled(picture);
    m_saveAs->setEnabled(picture);
    const QMimeData *clipboard = QApplication::clipboard()->mimeData();
    m_paste->setEnabled(clipboard && clipboard->hasImage());
}

void TFAction::resizeEvent(QResizeEvent *event)
{
    QDialog::resizeEvent(event);
    // Skipped while Image1 is still null, before buildUi has created the controls.
    if (Image1)
        placeAnchoredControls(size() - kClientSize);
}

void TFAction::placeAnchoredControls(QSize delta)
{
    placeAnchored(Image1, kImage1, Qt::LeftEdge | Qt::TopEdge | Qt::RightEdge | Qt::BottomEdge, delta);
    placeAnchored(Button1, kButton1, Qt::LeftEdge | Qt::RightEdge | Qt::BottomEdge, delta);
    placeAnchored(BitBtn1, kBitBtn1, Qt::RightEdge | Qt::BottomEdge, delta);
    placeAnchored(BitBtn2, kBitBtn2, Qt::RightEdge | Qt::BottomEdge, delta);
}

// A missing or empty body clears the picture rather than leaving the previous record's one shown.
void TFAction::fill(const ActionRecord &record)
{
    setIdText(QString::number(record.id));
    DBEditNAME->setText(record.name);
    DBEditCODE->setText(record.code);
    SEIDX->setValue(record.idx);
    // Only the value 1 checks the box; any other stored value reads as unchecked, and record
    // writes it back as 0.
    cbTimer->setChecked(record.isTimer == 1);
    SETimerTime->setValue(record.timerTime);
    SESubIDX->setValue(record.subIdx);
    if (record.body && !record.body->isEmpty())
        setPicture(*record.body);
    else
        clearPicture();
}

void TFAction::setIdText(const QString &text)
{
    DBEditID->setText(text);
}

// The id comes from the caller, not from DBEditID. Without a picture, body keeps ActionRecord's
// default.
ActionRecord TFAction::record(qint32 id) const
{
    ActionRecord record;
    record.id = id;
    record.name = DBEditNAME->text();
    record.code = DBEditCODE->text();
    record.idx = SEIDX->value();
    record.isTimer = cbTimer->isChecked() ? 1 : 0;
    record.timerTime = SETimerTime->value();
    record.subIdx = SESubIDX->value();
    if (hasPicture())
        record.body = m_picture;
    return record;
}

// Hides the timer time and picture number while the timer is off; validate still checks their
// values and says how to reach them.
void TFAction::cbTimerPropertiesEditValueChanged()
{
    const bool timed = cbTimer->isChecked();
    SETimerTime->setVisible(timed);
    SESubIDX->setVisible(timed);
}

// With no format given, the reader guesses one from the content, so pasted or stored bytes still
// get a suffix for Save As.
void TFAction::setPicture(QByteArray bytes, QByteArray format)
{
    m_picture = std::move(bytes);
    m_pictureFormat = canonicalFormat(std::move(format));
    if (m_pictureFormat.isEmpty() && !m_picture.isEmpty()) {
        QBuffer buffer;
        buffer.setData(m_picture);
        buffer.open(QIODevice::ReadOnly);
        m_pictureFormat = canonicalFormat(QImageReader::imageFormat(&buffer));
    }
    // The preview is decoded at once here, not through the timer.
    decodePreview();
    updatePictureActions();
}

void TFAction::clearPicture()
{
    m_picture.clear();
    m_pictureFormat.clear();
    m_preview = {};
    static_cast<PictureBox *>(Image1)->showImage({}, {});
    updatePictureActions();
}

void TFAction::decodePreview()
{
    auto *box = static_cast<PictureBox *>(Image1);
    // When reached from the timer after a clear, this blanks the box instead of decoding nothing.
    if (m_picture.isEmpty()) {
        m_preview = {};
        box->showImage({}, {});
        return;
    }
    const QSize wanted = Image1->contentsRect().size() * Image1->devicePixelRatioF();
    // The stored format is passed, so bytes of a known format are decoded as that format only.
    Decoded decoded = decode(m_picture, m_pictureFormat, wanted);
    m_preview = decoded.image;
    // Bytes that cannot be decoded stay in m_picture and are stored with the record; only the box
    // shows why.
    if (m_preview.isNull()) {
        qCWarning(lcCatalogue).noquote() << "the picture cannot be shown:" << decoded.error << "; its"
                                         << m_picture.size() << "bytes are kept as they are";
        box->showImage({}, unshownText(decoded, m_picture.size()));
    } else {
        box->showImage(m_preview, {});
    }
}

// Accepts a file only when its lowercase extension is a format the reader supports, and decodes it
// as that format, so a .png holding JPEG data is refused. Every check throws before any member
// changes, so a failed load keeps the current picture.
void TFAction::loadPictureFile(const QString &path)
{
    const QFileInfo info(path);
    const QByteArray format = info.suffix().toLower().toLatin1();
    if (format.isEmpty() || !QImageReader::supportedImageFormats().contains(format))
        throw KestrovaError(QStringLiteral("Unknown picture file extension (.%1)").arg(info.suffix()));

    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw KestrovaError(QStringLiteral("Cannot open file \"%1\". %2").arg(nativePath(path), file.errorString()));
    // The whole file is kept as read; the decode below serves only as the preview.
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw KestrovaError(QStringLiteral("Cannot read file \"%1\". %2").arg(nativePath(path), file.errorString()));

    const QSize wanted = Image1->contentsRect().size() * Image1->devicePixelRatioF();
    Decoded decoded = decode(bytes, format, wanted);
    // Checked before the null image, so a picture refused for its declared size gets its own
    // message apart from a damaged one.
    if (decoded.tooLarge)
        throw KestrovaError(QStringLiteral("The file \"%1\" is not used: %2").arg(nativePath(path), decoded.error));
    if (decoded.image.isNull()) {
        throw KestrovaError(QStringLiteral("The file \"%1\" is not a readable %2 picture (%3)")
                                .arg(nativePath(path), QString::fromLatin1(format).toUpper(), decoded.error));
    }
    // The bytes are stored as read, never re-encoded, and the decoded image doubles as the
    // preview.
    m_picture = std::move(bytes);
    m_pictureFormat = decoded.format;
    m_preview = decoded.image;
    static_cast<PictureBox *>(Image1)->showImage(m_preview, {});
    updatePictureActions();
    qCInfo(lcCatalogue).noquote() << "picture loaded from" << path << ":" << m_picture.size() << "bytes of"
                                  << m_pictureFormat;
}

// Writes through QSaveFile, so the target is replaced only on commit and an error leaves any
// existing file as it was.
void TFAction::savePictureFile(const QString &path) const
{
    if (!hasPicture())
        throw KestrovaError(QStringLiteral("There is no picture to save"));
    const QFileInfo info(path);
    const QByteArray format = canonicalFormat(info.suffix().toLatin1());
    QSaveFile file(path);
    const auto fail = [&] {
        return KestrovaError(QStringLiteral("Cannot create file \"%1\". %2").arg(nativePath(path), file.errorString()));
    };
    // With the same canonical format or no suffix, the stored bytes are written unchanged:
    // "photo.JPG" for jpeg bytes copies them byte for byte.
    if (format == m_pictureFormat || format.isEmpty()) {
        if (!file.open(QIODevice::WriteOnly) || file.write(m_picture) != m_picture.size() || !file.commit())
            throw fail();
        return;
    }
    const QList<QByteArray> writable = QImageWriter::supportedImageFormats();
    // The raw lowercase suffix is looked up here, while format holds the canonical spelling for
    // the writer.
    if (!writable.contains(info.suffix().toLower().toLatin1()))
        throw KestrovaError(QStringLiteral("Unknown picture file extension (.%1)").arg(info.suffix()));
    // The result is re-encoded in the format the target's suffix names.
    const Decoded full = decode(m_picture, m_pictureFormat, {});
    if (full.image.isNull())
        throw KestrovaError(QStringLiteral("The picture cannot be converted: %1").arg(full.error));
    if (!file.open(QIODevice::WriteOnly))
        throw fail();
    QImageWriter writer(&file, format);
    if (!writer.write(full.image)) {
        // Discards the partial file so the target stays as it was.
        file.cancelWriting();
        throw KestrovaError(
            QStringLiteral("Cannot write the picture to \"%1\": %2").arg(nativePath(path), writer.errorString()));
    }
    if (!file.commit())
        throw fail();
}

void TFAction::copyPicture() const
{
    // The clipboard gets the decoded image, not the stored bytes, so their encoding does not
    // travel with it.
    const Decoded full = decode(m_picture, m_pictureFormat, {});
    if (full.image.isNull())
        throw KestrovaError(QStringLiteral("The picture cannot be copied: %1").arg(full.error));
    QApplication::clipboard()->setImage(full.image);
}

void TFAction::pastePicture()
{
    // A clipboard without an image does nothing and reports nothing.
    const QImage image = QApplication::clipboard()->image();
    if (image.isNull())
        return;
    // A pasted picture has no file of its own; PNG keeps every pixel as it was.
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG"))
        throw KestrovaError(QStringLiteral("The pasted picture cannot be encoded"));
    buffer.close();
    // setPicture decodes the preview and refreshes the actions, as for any other picture.
    setPicture(std::move(bytes), QByteArrayLiteral("png"));
}

void TFAction::savePictureAs()
{
    if (!hasPicture())
        return;
    QFileDialog dialog(this);
    dialog.setObjectName(QStringLiteral("SavePictureDialog"));
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    // The default name uses "jpg" for jpeg and the stored format otherwise: a pasted picture is
    // offered as "picture.png".
    const QString suffix = QString::fromLatin1(m_pictureFormat == "jpeg" ? QByteArrayLiteral("jpg") : m_pictureFormat);
    dialog.setDefaultSuffix(suffix);
    dialog.selectFile(QStringLiteral("picture.") + suffix);
    // Cancelling leaves everything as it was.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return;
    const QString path = dialog.selectedFiles().constFirst();
    runReported([&] { savePictureFile(path); });
}

void TFAction::Button1Click()
{
    OpenPictureDialog dialog(this);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return;
    const QString path = dialog.selectedFiles().constFirst();
    runReported([&] { loadPictureFile(path); });
}

// Builds one filter with every readable extension, then one per MIME description, sorted by that
// description through the map. Extensions sharing a type share a filter with both patterns. An
// extension the MIME database does not know is shown by its uppercase name.
QStringList TFAction::pictureFilters()
{
    const QList<QByteArray> formats = QImageReader::supportedImageFormats();
    QStringList all;
    QMap<QString, QStringList> byType; // the type's description, then its patterns
    const QMimeDatabase mimes;
    for (const QByteArray &format : formats) {
        const QString pattern = QStringLiteral("*.") + QString::fromLatin1(format);
        all << pattern;
        const QMimeType type
            = mimes.mimeTypeForFile(QStringLiteral("x.") + QString::fromLatin1(format), QMimeDatabase::MatchExtension);
        const QString name = type.isDefault() ? QString::fromLatin1(format).toUpper() : type.comment();
        byType[name] << pattern;
    }
    QStringList filters{QStringLiteral("All pictures (%1)").arg(all.join(QLatin1Char(' ')))};
    for (auto it = byType.cbegin(); it != byType.cend(); ++it)
        filters << QStringLiteral("%1 (%2)").arg(it.key(), it.value().join(QLatin1Char(' ')));
    return filters;
}

// Returns the index of the first character WIN1251 cannot hold, or -1 when every character fits:
// "Привет" gives -1, since all its letters lie in А–я.
qsizetype TFAction::firstUnstorable(const QString &text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (!isWin1251(text.at(i).unicode()))
            return i;
    }
    return -1;
}

// Explains why a command can never arrive from the line, or returns empty when it can; the first
// reason found wins. Example: " go" fails for its leading space, and "a>b" for the '>' that ends a
// packet.
QString TFAction::unreceivableReason(const QString &code)
{
    if (code.isEmpty())
        return {};
    // Any character up to U+0020 counts, space and control characters alike, but only at the two
    // ends.
    if (code.front().unicode() <= 0x20 || code.back().unicode() <= 0x20) {
        return QStringLiteral("в начале или в конце стоит пробел или управляющий символ, а принятая команда "
                              "очищается от них");
    }
    for (const QChar c : code) {
        // Characters are checked in order, so one above U+00FF is reported before a later '>'.
        if (c.unicode() > 0xFF) {
            return QStringLiteral("символ «%1» (%2) не может прийти по линии: с неё приходят только символы "
                                  "U+0000–U+00FF, по одному на байт")
                .arg(c)
                .arg(codePoint(c));
        }
        if (c == QLatin1Char('>'))
            return QStringLiteral("символ «>» завершает пакет команды");
    }
    return {};
}

// Checks the name, then the code, each for emptiness, unstorable characters and length in that
// order, then the two numbers against the small-integer range. It stops at the first refusal and
// puts focus on that field when it can.
bool TFAction::validate()
{
    struct Text
    {
        QLineEdit *field;
        QString label;
    };
    for (const Text &text : {Text{DBEditNAME, Label2->text()}, Text{DBEditCODE, Label4->text()}}) {
        const QString value = text.field->text();
        QString refusal;
        if (value.isEmpty()) {
            refusal = QStringLiteral("Поле «%1» не заполнено.").arg(text.label);
        } else if (const qsizetype at = firstUnstorable(value); at >= 0) {
            refusal = QStringLiteral("Поле «%1» содержит символ «%2» (%3), который каталог не может сохранить: "
                                     "текст хранится в кодировке WIN1251.")
                          .arg(text.label, QString(value.at(at)), codePoint(value.at(at)));
        } else if (value.size() > kTextLimit) {
            refusal = QStringLiteral("Поле «%1» длиннее %2 символов (%3).")
                          .arg(text.label)
                          .arg(kTextLimit)
                          .arg(value.size());
        }
        if (!refusal.isEmpty()) {
            report(refusal);
            text.field->setFocus();
            return false;
        }
    }
    struct Number
    {
        QSpinBox *field;
        QString label;
    };
    // Hidden fields are still checked, because record stores their values whether or not the timer
    // is on.
    for (const Number &number : {Number{SETimerTime, Label7->text()}, Number{SESubIDX, Label6->text()}}) {
        const int value = number.field->value();
        if (value >= kSmallIntMin && value <= kSmallIntMax)
            continue;
        QString refusal = QStringLiteral("Поле «%1»: значение %2 вне пределов от %3 до %4.")
                              .arg(number.label)
                              .arg(value)
                              .arg(kSmallIntMin)
                              .arg(kSmallIntMax);
        if (number.field->isHidden())
            refusal += QStringLiteral(" Поле скрыто: отметьте «%1», чтобы его изменить.").arg(cbTimer->text());
        report(refusal);
        // A hidden field cannot take focus, so the message above tells how to show it instead.
        if (!number.field->isHidden())
            number.field->setFocus();
        return false;
    }
    return true;
}

// Asks before saving a code the device can never send. No is the default answer, and a refusal
// returns focus to the code field.
bool TFAction::confirmCode()
{
    const QString code = DBEditCODE->text();
    const QString reason = unreceivableReason(code);
    if (reason.isEmpty())
        return true;
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Kestrova"),
                    QStringLiteral("Команду «%1» устройство никогда не сможет прислать: %2.\n\nСохранить действие "
                                   "всё равно?")
                        .arg(code, reason),
                    QMessageBox::Yes | QMessageBox::No, this);
    box.setObjectName(QStringLiteral("CodeWarning"));
    box.setDefaultButton(QMessageBox::No);
    const bool keep = box.exec() == QMessageBox::Yes;
    qCInfo(lcCatalogue).noquote() << "code" << code << "cannot be received (" << reason << "); kept:" << keep;
    if (!keep)
        DBEditCODE->setFocus();
    return keep;
}

void TFAction::accept()
{
    // Order matters: the field checks run first, the question is asked only for valid fields, and
    // the commit runs last, so nothing is committed for a refused record.
    if (!validate() || !confirmCode())
        return;
    // When a commit callback is set and reportErrors reports it failing, the dialog stays open
    // with everything typed.
    if (m_commit && !reportErrors(m_reporter, this, m_commit))
        return;
    QDialog::accept();
}

// Logs every refusal and shows it only when a reporter was given.
void TFAction::report(const QString &message)
{
    qCInfo(lcCatalogue).noquote() << "action refused:" << message;
    if (m_reporter)
        m_reporter(this, message);
}

// Errors the handler raises go through reportErrors to the same reporter; its result is dropped,
// so callers carry on either way.
void TFAction::runReported(const std::function<void()> &handler)
{
    reportErrors(m_reporter, this, handler);
}
