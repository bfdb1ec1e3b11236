/*
 * Builds the network settings dialog and checks it before it closes. The constructor fills the
 * fields from the settings passed in, using NetworkForm::form. accept() reads every field, passes
 * them to NetworkForm::check, and gets back either a Problem or a NetworkSettings. On a Problem
 * the reporter is called with that field's widget and the dialog stays open. Otherwise the result
 * is stored for settings() and the dialog closes.
 */
#include "forms/NetworkDialog.h"

#include "forms/DialogButtons.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <limits>

// m_settings starts as the values passed in, so settings() returns them unchanged until an accept
// passes the check.
NetworkDialog::NetworkDialog(const NetworkSettings &current, ErrorReporter reporter, QWidget *parent)
    : QDialog(parent),
      m_reporter(std::move(reporter)),
      m_settings(current)
{
    setObjectName(QStringLiteral("FrmNetwork"));
    setWindowTitle(QStringLiteral("Network"));
    QFont dialogFont(QStringLiteral("Tahoma"));
    dialogFont.setPointSize(8);
    setFont(dialogFont);

    auto *group = new QGroupBox(QStringLiteral(" Commands over the network "), this);
    group->setObjectName(QStringLiteral("GroupBox1"));
    m_form = new QFormLayout(group);

    // The calls below add rows in the order they run: UDP, TCP and OSC, then the allow list, then
    // the per-second limit.
    const NetworkForm::Form form = NetworkForm::form(current);
    EdUdp = addAddress("EdUdp", NetworkForm::Field::Udp, form.udp);
    EdTcp = addAddress("EdTcp", NetworkForm::Field::Tcp, form.tcp);
    EdOsc = addAddress("EdOsc", NetworkForm::Field::Osc, form.osc);

    EdAllow = new QLineEdit(form.allow, this);
    EdAllow->setObjectName(QStringLiteral("EdAllow"));
    EdAllow->setPlaceholderText(QStringLiteral("nobody; e.g. 127.0.0.0/8, ::1, 192.168.1.0/24, 10.0.0.7, fe80::/10"));
    EdAllow->setToolTip(QStringLiteral("Addresses and networks that may send commands, separated by commas"));
    m_form->addRow(NetworkForm::label(NetworkForm::Field::Allow), EdAllow);

    SeMaxPerSecond = new QSpinBox(this);
    SeMaxPerSecond->setObjectName(QStringLiteral("SeMaxPerSecond"));
    // The lowest value is 1, so zero or a negative limit cannot be entered; a stored value below 1
    // is shown as 1 by QSpinBox clamping.
    SeMaxPerSecond->setRange(1, std::numeric_limits<int>::max());
    SeMaxPerSecond->setValue(form.maxPerSecond);
    SeMaxPerSecond->setToolTip(QStringLiteral("Commands taken from one source address per second; more are "
                                              "answered \"limited\""));
    m_form->addRow(NetworkForm::label(NetworkForm::Field::MaxPerSecond), SeMaxPerSecond);

    QDialogButtonBox *buttons = okCancelButtons(this);
    connect(buttons, &QDialogButtonBox::accepted, this, &NetworkDialog::accept);

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(group);
    layout->addWidget(buttons);
    // This runs after the dialog font is set, so the width comes from that font. The whole example
    // list in the placeholder fits, plus 16 pixels of margin.
    EdAllow->setMinimumWidth(EdAllow->fontMetrics().horizontalAdvance(EdAllow->placeholderText()) + 16);
}

NetworkDialog::~NetworkDialog() = default;

// m_form must already exist, because each call appends one row to it.
QLineEdit *NetworkDialog::addAddress(const char *name, NetworkForm::Field field, const QString &text)
{
    auto *edit = new QLineEdit(text, this);
    edit->setObjectName(QString::fromLatin1(name));
    edit->setPlaceholderText(QStringLiteral("off; e.g. 127.0.0.1:7000, 0.0.0.0:7000, [::1]:7000, [::]:7000"));
    m_form->addRow(NetworkForm::label(field), edit);
    return edit;
}

// The widget for the field that a Problem names is the one the reporter points at. A value outside
// the enum gives nullptr.
QWidget *NetworkDialog::fieldWidget(NetworkForm::Field field) const
{
    switch (field) {
    case NetworkForm::Field::Udp:
        return EdUdp;
    case NetworkForm::Field::Tcp:
        return EdTcp;
    case NetworkForm::Field::Osc:
        return EdOsc;
    case NetworkForm::Field::Allow:
        return EdAllow;
    case NetworkForm::Field::MaxPerSecond:
        return SeMaxPerSecond;
    }
    return nullptr;
}

void NetworkDialog::accept()
{
    // The values go to the check in this order: UDP, TCP, OSC, allow list, limit.
    const auto checked =
        NetworkForm::check({EdUdp->text(), EdTcp->text(), EdOsc->text(), EdAllow->text(), SeMaxPerSecond->value()});
    if (const auto *problem = std::get_if<NetworkForm::Problem>(&checked)) {
        reportAtField(m_reporter, this, problem->message, fieldWidget(problem->field));
        return;
    }
    // m_settings changes only here, after the check has passed, so a rejected OK keeps the earlier
    // settings.
    m_settings = std::get<NetworkSettings>(checked);
    QDialog::accept();
}
