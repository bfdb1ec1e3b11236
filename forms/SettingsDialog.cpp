/*
 * Builds the settings dialog with its buttons placed by hand at a fixed design size, and opens a
 * modal sub-dialog from each of its three buttons. Each sub-dialog starts from the latest values:
 * the port one from the shared settings reference, the network and show ones from the last
 * confirmed choice, or else from the values passed in. A cancelled sub-dialog changes nothing.
 */
#include "forms/SettingsDialog.h"

#include "core/Logging.h"
#include "forms/NetworkDialog.h"
#include "forms/ShowDialog.h"

#include <QPushButton>
#include <QStyle>

namespace {

// The design client size; resizeEvent measures its offset from this to move OK and Cancel. The
// rects are x, y, width and height at this size.
constexpr QSize kClientSize(412, 224);
constexpr QRect kBtn1(128, 32, 153, 25);
constexpr QRect kBtnNetwork(128, 64, 153, 25);
constexpr QRect kBtnShow(128, 96, 153, 25);
constexpr QRect kBtnOk(329, 191, 75, 25);
constexpr QRect kBtnCancel(8, 191, 75, 25);

} // namespace

SettingsDialog::SettingsDialog(PortSettings &settings, NetworkSettings network, ShowSettings show,
                               ApplyPort applyPort, PortLister ports, ErrorReporter reporter, QWidget *parent)
    : QDialog(parent),
      m_settings(settings),
      m_applyPort(std::move(applyPort)),
      m_ports(std::move(ports)),
      m_reporter(std::move(reporter)),
      m_network(std::move(network)),
      m_show(std::move(show))
{
    setObjectName(QStringLiteral("FrmSettings"));
    setWindowTitle(QStringLiteral("Настройки"));
    QFont dialogFont(QStringLiteral("Tahoma"));
    dialogFont.setPointSize(8);
    setFont(dialogFont);
    resize(kClientSize);

    Btn1 = new QPushButton(QStringLiteral("Настройка COM порта"), this);
    Btn1->setObjectName(QStringLiteral("Btn1"));
    // Without auto-default, Enter presses only OK, the one default button.
    Btn1->setAutoDefault(false);
    connect(Btn1, &QPushButton::clicked, this, &SettingsDialog::onPortSetupClicked);

    BtnNetwork = new QPushButton(QStringLiteral("Настройка сети"), this);
    BtnNetwork->setObjectName(QStringLiteral("BtnNetwork"));
    BtnNetwork->setAutoDefault(false);
    connect(BtnNetwork, &QPushButton::clicked, this, &SettingsDialog::onNetworkSetupClicked);

    BtnShow = new QPushButton(QStringLiteral("Показ"), this);
    BtnShow->setObjectName(QStringLiteral("BtnShow"));
    BtnShow->setAutoDefault(false);
    connect(BtnShow, &QPushButton::clicked, this, &SettingsDialog::onShowSetupClicked);

    btnOk = new QPushButton(style()->standardIcon(QStyle::SP_DialogOkButton), QStringLiteral("OK"), this);
    btnOk->setObjectName(QStringLiteral("btnOk"));
    btnOk->setDefault(true);
    connect(btnOk, &QPushButton::clicked, this, &QDialog::accept);

    btnCancel = new QPushButton(style()->standardIcon(QStyle::SP_DialogCancelButton), QStringLiteral("Cancel"), this);
    btnCancel->setObjectName(QStringLiteral("btnCancel"));
    btnCancel->setAutoDefault(false);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);

    Btn1->setGeometry(kBtn1);
    BtnNetwork->setGeometry(kBtnNetwork);
    BtnShow->setGeometry(kBtnShow);
    btnOk->setGeometry(kBtnOk);
    btnCancel->setGeometry(kBtnCancel);
    // The tab order follows the buttons from top to bottom, then OK and Cancel.
    setTabOrder(Btn1, BtnNetwork);
    setTabOrder(BtnNetwork, BtnShow);
    setTabOrder(BtnShow, btnOk);
    setTabOrder(btnOk, btnCancel);
    Btn1->setFocus();
}

SettingsDialog::~SettingsDialog() = default;

void SettingsDialog::resizeEvent(QResizeEvent *event)
{
    QDialog::resizeEvent(event);
    // A resize that arrives before the buttons exist is ignored.
    if (!btnOk)
        return;
    // For example, a dialog grown to 500×300 gives a delta of 88×76: OK moves to (417, 267) and
    // Cancel to (8, 267).
    const QSize delta = size() - kClientSize;
    // Btn1, BtnNetwork and BtnShow keep their places at the top left; OK follows the bottom right corner, Cancel the bottom left.
    btnOk->move(kBtnOk.topLeft() + QPoint(delta.width(), delta.height()));
    btnCancel->move(kBtnCancel.left(), kBtnCancel.top() + delta.height());
}

void SettingsDialog::onPortSetupClicked()
{
    // Without a lister the port list is empty, but the other settings can still be edited.
    PortDialog setup(m_settings, m_ports ? m_ports() : QList<SerialPortEntry>(), this);
    if (setup.exec() != QDialog::Accepted)
        return;
    // Written through the reference before applying, so the choice is kept even when applying it
    // throws.
    m_settings = setup.settings();
    qCInfo(lcSettings).noquote()
        << "port settings chosen: port" << m_settings.port << "rate" << m_settings.baudRate
        << m_settings.dataBits + m_settings.parity.left(1) + m_settings.stopBits << "flow" << m_settings.flowControl();
    if (m_applyPort)
        reportErrors(m_reporter, this, [this] { m_applyPort(m_settings); });
}

void SettingsDialog::onNetworkSetupClicked()
{
    // value_or reopens the network dialog with the last confirmed values rather than the ones
    // passed in; a cancel keeps the earlier choice.
    NetworkDialog network(m_chosenNetwork.value_or(m_network), m_reporter, this);
    if (network.exec() == QDialog::Accepted)
        m_chosenNetwork = network.settings();
}

void SettingsDialog::onShowSetupClicked()
{
    // As for the network dialog: the show dialog reopens with its last confirmed values, and a
    // cancel keeps the earlier choice.
    ShowDialog show(m_chosenShow.value_or(m_show), m_reporter, this);
    if (show.exec() == QDialog::Accepted)
        m_chosenShow = show.settings();
}
