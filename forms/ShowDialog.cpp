/*
 * Builds the show dialog: its fields are loaded from ShowForm::form(current), and on OK they are
 * checked as a whole by ShowForm::check. A failed check names a field; fieldWidget maps that field
 * to its widget so the reporter can point at it, and the dialog stays open. A passing check
 * replaces m_settings, which the caller reads after the dialog closes. The combo boxes carry enum
 * values as int item data, and accept() casts them back.
 */
#include "forms/ShowDialog.h"

#include "forms/DialogButtons.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLineEdit>
#include <QScreen>
#include <QSpinBox>
#include <QVBoxLayout>

namespace {

// Fills a combo box with text and value pairs and selects the item whose value equals current.
// When no value matches, the box keeps the first item, which QComboBox selects on the first
// insert.
template<typename Value>
QComboBox *choices(QWidget *parent, const char *name, const QList<std::pair<QString, Value>> &items, Value current)
{
    auto *box = new QComboBox(parent);
    box->setObjectName(QString::fromLatin1(name));
    for (const auto &[text, value] : items) {
        // Stored as int so that accept() can rebuild the value with a plain cast, whether it is an
        // enum or an int.
        box->addItem(text, QVariant::fromValue(int(value)));
        if (value == current)
            box->setCurrentIndex(box->count() - 1);
    }
    return box;
}

} // namespace

ShowDialog::ShowDialog(const ShowSettings &current, ErrorReporter reporter, QWidget *parent)
    : QDialog(parent),
      m_reporter(std::move(reporter)),
      m_settings(current)
{
    setObjectName(QStringLiteral("FrmShow"));
    setWindowTitle(QStringLiteral("Показ"));
    QFont dialogFont(QStringLiteral("Tahoma"));
    dialogFont.setPointSize(8);
    setFont(dialogFont);

    // The settings as the fields show them; each widget below is set from one member of this form.
    const ShowForm::Form form = ShowForm::form(current);
    auto *group = new QGroupBox(QStringLiteral(" Картинки на экране "), this);
    group->setObjectName(QStringLiteral("GroupBox1"));
    auto *fields = new QFormLayout(group);
    using Scale = Framing::Scale;
    CbScale = choices<Scale>(this, "CbScale",
                             {{QStringLiteral("Растянуть на весь экран"), Scale::Stretch},
                              {QStringLiteral("Вписать целиком, поля цветом фона"), Scale::Fit},
                              {QStringLiteral("Заполнить экран, лишнее обрезать"), Scale::Fill}},
                             form.scale);
    fields->addRow(ShowForm::label(ShowForm::Field::Scale), CbScale);
    EdBackground = new QLineEdit(form.background, this);
    EdBackground->setObjectName(QStringLiteral("EdBackground"));
    EdBackground->setPlaceholderText(QStringLiteral("#000000"));
    fields->addRow(ShowForm::label(ShowForm::Field::Background), EdBackground);
    CbRotate = choices<int>(this, "CbRotate",
                            {{QStringLiteral("0°"), 0},
                             {QStringLiteral("90° по часовой"), 90},
                             {QStringLiteral("180°"), 180},
                             {QStringLiteral("270° по часовой"), 270}},
                            form.rotation);
    fields->addRow(ShowForm::label(ShowForm::Field::Rotation), CbRotate);
    using Kind = Transition::Kind;
    CbTransition = choices<Kind>(this, "CbTransition",
                                 {{QStringLiteral("Сразу"), Kind::Cut},
                                  {QStringLiteral("Через цвет фона"), Kind::Fade},
                                  {QStringLiteral("Наплывом"), Kind::Crossfade}},
                                 form.transition);
    fields->addRow(ShowForm::label(ShowForm::Field::Transition), CbTransition);
    SeTransitionMs = new QSpinBox(this);
    SeTransitionMs->setObjectName(QStringLiteral("SeTransitionMs"));
    // Limited to 0 through Transition::kLongest, in milliseconds, in steps of 100.
    SeTransitionMs->setRange(0, int(Transition::kLongest.count()));
    SeTransitionMs->setSingleStep(100);
    SeTransitionMs->setValue(form.transitionMs);
    fields->addRow(ShowForm::label(ShowForm::Field::TransitionMs), SeTransitionMs);

    // The screens present now, and whatever the settings name that is not here: a screen may be off.
    CbScreen = new QComboBox(this);
    CbScreen->setObjectName(QStringLiteral("CbScreen"));
    // Editable, so a name not in the list can be typed or kept. The empty first entry stands for
    // the primary screen, shown by the placeholder.
    CbScreen->setEditable(true);
    CbScreen->addItem(QString());
    for (const QScreen *screen : QGuiApplication::screens())
        CbScreen->addItem(screen->name());
    // On an editable box this puts the stored name in the edit field even when no listed screen
    // has it, so a screen that is switched off is not lost.
    CbScreen->setCurrentText(form.screen);
    CbScreen->lineEdit()->setPlaceholderText(QStringLiteral("основной"));
    fields->addRow(ShowForm::label(ShowForm::Field::Screen), CbScreen);
    CbTest = new QCheckBox(this);
    CbTest->setObjectName(QStringLiteral("CbTest"));
    CbTest->setChecked(form.test);
    CbTest->setToolTip(QStringLiteral("При запуске без оператора: команды видны поверх картинки"));
    fields->addRow(ShowForm::label(ShowForm::Field::Test), CbTest);
    EdIdlePicture = new QLineEdit(form.idlePicture, this);
    EdIdlePicture->setObjectName(QStringLiteral("EdIdlePicture"));
    EdIdlePicture->setPlaceholderText(QStringLiteral("чёрный экран; команда действия или файл картинки"));
    fields->addRow(ShowForm::label(ShowForm::Field::IdlePicture), EdIdlePicture);

    QDialogButtonBox *buttons = okCancelButtons(this);
    // OK goes through ShowDialog::accept, which checks the form before closing.
    connect(buttons, &QDialogButtonBox::accepted, this, &ShowDialog::accept);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(group);
    layout->addWidget(buttons);
    // Wide enough for the placeholder text plus a 16 px margin.
    EdIdlePicture->setMinimumWidth(EdIdlePicture->fontMetrics().horizontalAdvance(EdIdlePicture->placeholderText()) + 16);
}

ShowDialog::~ShowDialog() = default;

// The switch covers each Field value; the nullptr after it is reached only for a value outside the
// enum.
QWidget *ShowDialog::fieldWidget(ShowForm::Field field) const
{
    switch (field) {
    case ShowForm::Field::Scale:
        return CbScale;
    case ShowForm::Field::Background:
        return EdBackground;
    case ShowForm::Field::Rotation:
        return CbRotate;
    case ShowForm::Field::Transition:
        return CbTransition;
    case ShowForm::Field::TransitionMs:
        return SeTransitionMs;
    case ShowForm::Field::Screen:
        return CbScreen;
    case ShowForm::Field::Test:
        return CbTest;
    case ShowForm::Field::IdlePicture:
        return EdIdlePicture;
    }
    return nullptr;
}

void ShowDialog::accept()
{
    // Rebuilds the form from the widgets in the order of ShowForm::Form: the combo boxes give
    // their item data, and the screen box gives its typed text. The settings the dialog opened
    // with are handed in too.
    const auto checked = ShowForm::check({Framing::Scale(CbScale->currentData().toInt()), EdBackground->text(),
                                          CbRotate->currentData().toInt(),
                                          Transition::Kind(CbTransition->currentData().toInt()),
                                          SeTransitionMs->value(), CbScreen->currentText(), CbTest->isChecked(),
                                          EdIdlePicture->text()},
                                         m_settings);
    // On a problem, the message is reported at that field and QDialog::accept is skipped, so the
    // dialog stays open with the entries as typed.
    if (const auto *problem = std::get_if<ShowForm::Problem>(&checked)) {
        reportAtField(m_reporter, this, problem->message, fieldWidget(problem->field));
        return;
    }
    // Only a passing check replaces m_settings; Cancel leaves the settings the dialog opened with.
    m_settings = std::get<ShowSettings>(checked);
    QDialog::accept();
}
