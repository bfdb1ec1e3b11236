/*
 * A dialog that edits one catalogue action. fill copies an ActionRecord into the fields and record
 * reads them back. accept runs validate, then confirmCode, then the optional commit handler, and
 * only then closes. The transition and video-end fields appear only when the record carries those
 * columns, and record leaves them unset while hidden, so an absent column stays absent. The
 * picture lives in m_picture. Its preview is decoded at the box's pixel size and decoded again
 * through a single-shot timer when the box grows. Picture errors thrown by handlers reach the
 * reporter through runReported.
 */
#include "forms/ActionDialog.h"

#include "core/KestrovaError.h"
#include "core/Logging.h"
#include "core/Transition.h"
#include "core/VideoEnd.h"
#include "catalogue/RowCheck.h"
#include "forms/DesignedLayout.h"
#include "forms/PictureBox.h"
#include "forms/PictureFileDialogs.h"
#include "forms/PictureMenu.h"
#include "protocol/CommandCode.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QStyle>

#include <algorithm>
#include <limits>

namespace {

// The designed client size. Anchored controls move by how far the window differs from it.
constexpr QSize kClientSize(650, 406);
constexpr QRect kImage1(328, 12, 309, 312);
constexpr QRect kButton1(329, 330, 313, 34);
constexpr QRect kBitBtn1(475, 370, 75, 25);
constexpr QRect kBitBtn2(559, 370, 75, 25);
// Each resize restarts the single-shot timer, so a box being dragged larger is decoded once, after
// the resizing pauses.
constexpr int kPreviewDelayMs = 120;
// The choices of «В конце ролика»: the show's default first.
const QStringList kVideoEndChoices = {QString(), VideoEnds::name(VideoEnd::Hold), VideoEnds::name(VideoEnd::Loop),
                                      VideoEnds::name(VideoEnd::Back)};

// The maximum is int's, so a spin box does not clamp a value beyond SMALLINT silently. Such a
// value reaches validate and is refused there.
QSpinBox *makeSpin(QWidget *parent, const char *name, int minimum, QRect geometry)
{
    auto *spin = new QSpinBox(parent);
    spin->setObjectName(QString::fromLatin1(name));
    spin->setRange(minimum, std::numeric_limits<int>::max());
    spin->setGeometry(geometry);
    return spin;
}

// What the editor says of a value the catalogue would refuse, in the field labelled `label`.
QString refusalText(const StoredValues::Fault &fault, const QString &label)
{
    switch (fault.kind) {
    case StoredValues::Fault::Kind::Empty:
        return QStringLiteral("Поле «%1» не заполнено.").arg(label);
    case StoredValues::Fault::Kind::Unstorable:
        return QStringLiteral("Поле «%1» содержит символ «%2» (%3), который каталог не может сохранить: "
                              "текст хранится в кодировке WIN1251.")
            .arg(label, QString(fault.character), StoredValues::codePoint(fault.character));
    case StoredValues::Fault::Kind::TooLong:
        return QStringLiteral("Поле «%1» длиннее %2 символов (%3).")
            .arg(label)
            .arg(StoredValues::kTextLimit)
            .arg(fault.value);
    case StoredValues::Fault::Kind::OutOfRange:
        return QStringLiteral("Поле «%1»: значение %2 вне пределов от %3 до %4.")
            .arg(label)
            .arg(fault.value)
            .arg(StoredValues::kSmallIntMin)
            .arg(StoredValues::kSmallIntMax);
    // validate never asks for this kind, so the empty text is not shown.
    case StoredValues::Fault::Kind::CannotArrive:
        break;
    }
    return {};
}

} // namespace

ActionDialog::ActionDialog(ErrorReporter reporter, QWidget *parent) : QDialog(parent), m_reporter(std::move(reporter))
{
    setObjectName(QStringLiteral("FAction"));
    m_previewTimer.setSingleShot(true);
    m_previewTimer.setInterval(kPreviewDelayMs);
    connect(&m_previewTimer, &QTimer::timeout, this, &ActionDialog::decodePreview);
    buildUi();
    // The three spin fields start at 0.
    SEIDX->setValue(0);
    SETimerTime->setValue(0);
    SESubIDX->setValue(0);
}

ActionDialog::~ActionDialog() = default;

void ActionDialog::buildUi()
{
    setWindowTitle(QStringLiteral("Действия"));
    QFont dialogFont(QStringLiteral("Tahoma"));
    dialogFont.setPointSize(8);
    setFont(dialogFont);
    // Sized to the designed size, so the first placement at zero delta matches it.
    resize(kClientSize);
    // Room for every field down to «В конце ролика», shown where the catalogue keeps it.
    setMinimumSize(480, 352);

    const auto label = [this](const char *name, const QString &text, QPoint at, int room) {
        return DesignedLayout::label(this, name, text, at, room);
    };
    const auto edit = [this](const char *name, QRect geometry) {
        auto *widget = new QLineEdit(this);
        widget->setObjectName(QString::fromLatin1(name));
        widget->setGeometry(geometry);
        return widget;
    };

    // The label's room is the gap to the field's left edge less 4 px: 112 - 24 - 4 = 84.
    Label1 = label("Label1", QStringLiteral("ID События"), {24, 20}, 112 - 24 - 4);
    DBEditID = edit("DBEditID", {112, 17, 121, 21});
    // The text stays until fill or setIdText replaces it. The field is disabled, so the id is
    // never typed.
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
    connect(cbTimer, &QCheckBox::toggled, this, &ActionDialog::cbTimerPropertiesEditValueChanged);

    Label7 = label("Label7", QStringLiteral("Время"), {24, 202}, 112 - 24 - 4);
    // Negative values are allowed in the field so that check, not the spin box, reports them as
    // out of range.
    SETimerTime = makeSpin(this, "SETimerTime", std::numeric_limits<int>::min(), {112, 199, 121, 21});
    Label6 = label("Label6", QStringLiteral("Номер картинки"), {24, 243}, 112 - 24 - 4);
    SESubIDX = makeSpin(this, "SESubIDX", std::numeric_limits<int>::min(), {112, 240, 121, 21});
    Label5 = label("Label5", QStringLiteral("Картинка"), {264, 20}, 328 - 264 - 4);
    Label8 = label("Label8", QStringLiteral("Переход"), {24, 284}, 112 - 24 - 4);
    DBEditTRANSITION = edit("DBEditTRANSITION", {112, 281, 121, 21});
    DBEditTRANSITION->setPlaceholderText(QStringLiteral("crossfade 400"));
    DBEditTRANSITION->setToolTip(QStringLiteral("cut, fade MS или crossfade MS; пусто: как в настройках показа"));
    // Hidden until fill meets a record that has the column.
    Label8->hide();
    DBEditTRANSITION->hide();
    Label9 = label("Label9", QStringLiteral("В конце ролика"), {24, 325}, 112 - 24 - 4);
    DBComboVIDEOEND = new QComboBox(this);
    DBComboVIDEOEND->setObjectName(QStringLiteral("DBComboVIDEOEND"));
    DBComboVIDEOEND->setGeometry(112, 322, 121, 21);
    DBComboVIDEOEND->addItems(kVideoEndChoices);
    DBComboVIDEOEND->setToolTip(QStringLiteral("Hold: последний кадр остаётся, Loop: ролик сначала, Back: картинка, "
                                               "что была до ролика; пусто: как в настройках показа"));
    Label9->hide();
    DBComboVIDEOEND->hide();

    Image1 = new PictureBox(this);
    Image1->setObjectName(QStringLiteral("Image1"));
    Image1->onResized = [this] {
        // The 2 px of slack mean a 300 x 300 preview is decoded again once the box is 303 px wide,
        // but not at 302.
        const QSize wanted = Image1->pixelSize();
        // A preview decoded smaller than the picture is decoded again once the box outgrows it.
        if (hasPicture() && !m_preview.isNull()
            && (wanted.width() > m_preview.width() + 2 || wanted.height() > m_preview.height() + 2))
            m_previewTimer.start();
    };

    // A picture file dropped on the box loads as one chosen with the button does.
    Image1->setAcceptDrops(true);
    // An error while loading goes to the reporter and leaves the previous picture in place.
    Image1->onFileDropped = [this](const QString &path) { runReported([&] { loadPictureFile(path); }); };

    Button1 = new QPushButton(QStringLiteral("Выбрать картинку"), this);
    Button1->setObjectName(QStringLiteral("Button1"));
    connect(Button1, &QPushButton::clicked, this, &ActionDialog::onLoadPictureClicked);

    BitBtn1 = new QPushButton(style()->standardIcon(QStyle::SP_DialogOkButton), QStringLiteral("OK"), this);
    BitBtn1->setObjectName(QStringLiteral("BitBtn1"));
    // Enter presses OK, which runs accept and its checks.
    BitBtn1->setDefault(true);
    connect(BitBtn1, &QPushButton::clicked, this, &ActionDialog::accept);
    BitBtn2 = new QPushButton(style()->standardIcon(QStyle::SP_DialogCancelButton), QStringLiteral("Cancel"), this);
    BitBtn2->setObjectName(QStringLiteral("BitBtn2"));
    connect(BitBtn2, &QPushButton::clicked, this, &ActionDialog::reject);

    placeAnchoredControls({});

    // SESubIDX comes last, although it is drawn above the transition field.
    const QList<QWidget *> tabOrder = {DBEditID,    DBEditNAME,       DBEditCODE,      SEIDX,   cbTimer,
                                       SETimerTime, DBEditTRANSITION, DBComboVIDEOEND, Button1, BitBtn1,
                                       BitBtn2,     Image1,           SESubIDX};
    // Each widget is chained after the one before it, hence the start at 1.
    for (qsizetype i = 1; i < tabOrder.size(); ++i)
        setTabOrder(tabOrder[i - 1], tabOrder[i]);
    DBEditNAME->setFocus();

    buildPictureMenu();
}

void ActionDialog::buildPictureMenu()
{
    m_menu = new PictureMenu(Image1, {.hasPicture = [this] { return hasPicture(); },
                                      .cut =
                                          [this] {
                                              // If copying throws, runReported stops before
                                              // clearPicture, so a failed cut keeps the picture.
                                              runReported([this] {
                                                  copyPicture();
                                                  clearPicture();
                                              });
                                          },
                                      .copy = [this] { runReported([this] { copyPicture(); }); },
                                      .paste = [this] { runReported([this] { pastePicture(); }); },
                                      .remove = [this] { clearPicture(); },
                                      .load = [this] { onLoadPictureClicked(); },
                                      .saveAs = [this] { savePictureAs(); }});
}

void ActionDialog::resizeEvent(QResizeEvent *event)
{
    QDialog::resizeEvent(event);
    // Skips resize events that come before Image1 exists.
    if (Image1)
        placeAnchoredControls(size() - kClientSize);
}

// `delta` is the growth over the designed size, e.g. (50, 44) for a 700 x 450 window. The picture
// is anchored on all four edges, its button on left, right and bottom, and OK and Cancel on right
// and bottom.
void ActionDialog::placeAnchoredControls(QSize delta)
{
    DesignedLayout::placeAnchored(Image1, kImage1, Qt::LeftEdge | Qt::TopEdge | Qt::RightEdge | Qt::BottomEdge, delta);
    DesignedLayout::placeAnchored(Button1, kButton1, Qt::LeftEdge | Qt::RightEdge | Qt::BottomEdge, delta);
    DesignedLayout::placeAnchored(BitBtn1, kBitBtn1, Qt::RightEdge | Qt::BottomEdge, delta);
    DesignedLayout::placeAnchored(BitBtn2, kBitBtn2, Qt::RightEdge | Qt::BottomEdge, delta);
}

void ActionDialog::fill(const ActionRecord &record)
{
    setIdText(QString::number(record.id));
    DBEditNAME->setText(record.name);
    DBEditCODE->setText(record.code);
    SEIDX->setValue(record.idx);
    // Only 1 ticks the box, and record writes back 0 or 1, so a stored 2 comes back as 0.
    cbTimer->setChecked(record.isTimer == 1);
    SETimerTime->setValue(record.timerTime);
    SESubIDX->setValue(record.subIdx);
    // A record that has the column but no text shows an empty field. One without the column hides
    // it.
    DBEditTRANSITION->setText(record.transition.value_or(QString()));
    Label8->setVisible(record.transition.has_value());
    DBEditTRANSITION->setVisible(record.transition.has_value());
    // A text another writer stored stays in view until it is replaced, rather than be cleared unseen.
    const QString videoEnd = record.videoEnd.value_or(QString()).trimmed();
    const std::optional<VideoEnd> end = VideoEnds::parse(videoEnd);
    // Cleared and refilled, so a text kept by a previous fill does not linger as a choice.
    DBComboVIDEOEND->clear();
    DBComboVIDEOEND->addItems(kVideoEndChoices);
    // A stored "loop" is shown, and written back by record, as "Loop".
    if (end)
        DBComboVIDEOEND->setCurrentText(VideoEnds::name(*end));
    else if (!videoEnd.isEmpty()) {
        DBComboVIDEOEND->addItem(videoEnd);
        // With neither a known word nor text, the index stays at 0: the empty choice, which
        // follows the show's setting.
        DBComboVIDEOEND->setCurrentIndex(DBComboVIDEOEND->count() - 1);
    }
    Label9->setVisible(record.videoEnd.has_value());
    DBComboVIDEOEND->setVisible(record.videoEnd.has_value());
    // An empty body counts as no picture.
    if (record.body && !record.body->isEmpty())
        setPicture(*record.body);
    else
        clearPicture();
}

void ActionDialog::setIdText(const QString &text)
{
    DBEditID->setText(text);
}

// The caller gives the id, since the disabled id field is never read. A hidden field, or a missing
// picture, leaves its member unset.
ActionRecord ActionDialog::record(qint32 id) const
{
    ActionRecord record;
    record.id = id;
    record.name = DBEditNAME->text();
    record.code = DBEditCODE->text();
    record.idx = SEIDX->value();
    record.isTimer = cbTimer->isChecked() ? 1 : 0;
    record.timerTime = SETimerTime->value();
    record.subIdx = SESubIDX->value();
    // isHidden holds only after an explicit hide. It works before the dialog is shown, when
    // isVisible would still be false.
    if (!DBEditTRANSITION->isHidden())
        record.transition = DBEditTRANSITION->text().trimmed();
    if (!DBComboVIDEOEND->isHidden())
        record.videoEnd = DBComboVIDEOEND->currentText();
    if (hasPicture())
        record.body = m_picture.bytes();
    return record;
}

// Hidden fields are still read by record and checked by validate, which then says which box to
// tick.
void ActionDialog::cbTimerPropertiesEditValueChanged()
{
    const bool timed = cbTimer->isChecked();
    SETimerTime->setVisible(timed);
    SESubIDX->setVisible(timed);
}

void ActionDialog::setPicture(QByteArray bytes, QByteArray format)
{
    m_picture.set(std::move(bytes), std::move(format));
    decodePreview();
    // The menu refreshes, since its entries depend on hasPicture.
    m_menu->update();
}

void ActionDialog::clearPicture()
{
    m_picture.clear();
    m_preview = {};
    Image1->showImage({}, {});
    m_menu->update();
}

void ActionDialog::decodePreview()
{
    if (m_picture.isEmpty()) {
        m_preview = {};
        Image1->showImage({}, {});
        return;
    }
    // Decoded at the box's pixel size, not at the picture's full size.
    const PictureDecoder::Result decoded = m_picture.preview(Image1->pixelSize());
    m_preview = decoded.image;
    if (m_preview.isNull()) {
        qCWarning(lcCatalogue).noquote() << "the picture cannot be shown:" << decoded.error << "; its"
                                         << m_picture.bytes().size() << "bytes are kept as they are";
        // The box shows a text instead. The bytes are kept, so record still returns them
        // unchanged.
        Image1->showImage({}, EditedPicture::unshownText(decoded, m_picture.bytes().size()));
    } else {
        Image1->showImage(m_preview, {});
    }
}

void ActionDialog::loadPictureFile(const QString &path)
{
    // Errors from load propagate to the runReported that called this.
    m_preview = m_picture.load(path, Image1->pixelSize());
    Image1->showImage(m_preview, {});
    m_menu->update();
}

void ActionDialog::savePictureFile(const QString &path) const
{
    m_picture.save(path);
}

void ActionDialog::copyPicture() const
{
    const PictureDecoder::Result full = m_picture.full();
    // The exception becomes a report through runReported, and a cut then keeps the picture.
    if (!full.isValid())
        throw KestrovaError(QStringLiteral("The picture cannot be copied: %1").arg(full.error));
    QApplication::clipboard()->setImage(full.image);
}

void ActionDialog::pastePicture()
{
    // A file copied in a file manager: loaded as one chosen with the button is, a clip too.
    if (const QString file = PictureMenu::pastedFile(); !file.isEmpty()) {
        loadPictureFile(file);
        return;
    }
    const QImage image = QApplication::clipboard()->image();
    // With no image on the clipboard, the picture stays as it was, and nothing is reported.
    if (image.isNull())
        return;
    m_picture.setImage(image);
    decodePreview();
    m_menu->update();
}

void ActionDialog::savePictureAs()
{
    if (!hasPicture())
        return;
    // The dialog is offered the picture's own file extension.
    SavePictureDialog dialog(m_picture.fileExtension().toLatin1(), this);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return;
    const QString path = dialog.selectedFiles().constFirst();
    runReported([&] { savePictureFile(path); });
}

void ActionDialog::onLoadPictureClicked()
{
    OpenPictureDialog dialog(this);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return;
    const QString path = dialog.selectedFiles().constFirst();
    runReported([&] { loadPictureFile(path); });
}

bool ActionDialog::validate()
{
    using Kind = StoredValues::Fault::Kind;
    // Only the four columns named below are looked up among the faults, so id 0 does not change
    // what is reported.
    const QList<StoredValues::Fault> faults = StoredValues::check(record(0));
    struct Field
    {
        QWidget *widget;
        QString label;
        QString column;
    };
    // The first field refused, in the form's order; of a text's faults, the one said first below.
    for (const Field &field : {Field{DBEditNAME, Label2->text(), QStringLiteral("NAME")},
                               Field{DBEditCODE, Label4->text(), QStringLiteral("CODE")},
                               Field{SETimerTime, Label7->text(), QStringLiteral("TIMERTIME")},
                               Field{SESubIDX, Label6->text(), QStringLiteral("SUBIDX")}}) {
        // This order decides which fault is reported first. A name that is both too long and holds
        // an unstorable character is reported as unstorable.
        for (const Kind kind : {Kind::Empty, Kind::Unstorable, Kind::TooLong, Kind::OutOfRange}) {
            const auto fault = std::find_if(faults.cbegin(), faults.cend(), [&](const StoredValues::Fault &each) {
                return each.column == field.column && each.kind == kind;
            });
            if (fault == faults.cend())
                continue;
            QString refusal = refusalText(*fault, field.label);
            // TIMERTIME and SUBIDX are hidden while the timer box is unticked. The message names
            // the box, and the focus stays where it is.
            if (field.widget->isHidden())
                refusal += QStringLiteral(" Поле скрыто: отметьте «%1», чтобы его изменить.").arg(cbTimer->text());
            report(refusal);
            if (!field.widget->isHidden())
                field.widget->setFocus();
            return false;
        }
    }
    // Empty means the show's own transition, and the field is checked only while it is shown.
    if (const QString transition = DBEditTRANSITION->text().trimmed();
        !DBEditTRANSITION->isHidden() && !transition.isEmpty() && !Transition::parse(transition)) {
        report(QStringLiteral("Поле «%1»: «%2» не прочитать. Пишите cut, fade 300 или crossfade 400 (миллисекунды, "
                              "от 0 до %3) или оставьте поле пустым: тогда переход как в настройках показа.")
                   .arg(Label8->text(), transition)
                   .arg(Transition::kLongest.count()));
        DBEditTRANSITION->setFocus();
        return false;
    }
    if (const QString videoEnd = DBComboVIDEOEND->currentText();
        !DBComboVIDEOEND->isHidden() && !videoEnd.isEmpty() && !VideoEnds::parse(videoEnd)) {
        report(QStringLiteral("Поле «%1»: «%2» не прочитать. Выберите Hold, Loop или Back или оставьте поле пустым: "
                              "тогда как в настройках показа.")
                   .arg(Label9->text(), videoEnd));
        DBComboVIDEOEND->setFocus();
        return false;
    }
    return true;
}

bool ActionDialog::confirmCode()
{
    const QString code = DBEditCODE->text();
    // An empty reason means the code can be received.
    const QString reason = CommandCode::unreceivableReason(code);
    if (reason.isEmpty())
        return true;
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Kestrova"),
                    QStringLiteral("Команду «%1» устройство никогда не сможет прислать: %2.\n\nСохранить действие "
                                   "всё равно?")
                        .arg(code, reason),
                    QMessageBox::Yes | QMessageBox::No, this);
    box.setObjectName(QStringLiteral("CodeWarning"));
    // No is the default, so pressing Enter does not keep an unreceivable code.
    box.setDefaultButton(QMessageBox::No);
    const bool keep = box.exec() == QMessageBox::Yes;
    qCInfo(lcCatalogue).noquote() << "code" << code << "cannot be received (" << reason << "); kept:" << keep;
    if (!keep)
        DBEditCODE->setFocus();
    return keep;
}

void ActionDialog::accept()
{
    // validate runs first, so the code question is asked only of values the catalogue can hold.
    if (!validate() || !confirmCode())
        return;
    // When the commit fails, the dialog stays open with the operator's values.
    if (m_commit && !reportErrors(m_reporter, this, m_commit))
        return;
    QDialog::accept();
}

void ActionDialog::report(const QString &message)
{
    qCInfo(lcCatalogue).noquote() << "action refused:" << message;
    // With no reporter, the refusal is only logged.
    if (m_reporter)
        m_reporter(this, message);
}

void ActionDialog::runReported(const std::function<void()> &handler)
{
    // The result is dropped: the reporter has already told the operator.
    reportErrors(m_reporter, this, handler);
}
