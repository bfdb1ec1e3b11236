/*
 * Builds the port set-up dialog: the given ports are sorted, each setting gets a pick-only list in
 * a form inside a group box, and each list is preselected from the current settings. The port list
 * shows a name with its description but keeps the bare name as item data, and settings() reads
 * that data. settings() starts from the copy taken at construction and overwrites a value only
 * where its list has a selection, so a value no entry names comes back unchanged.
 */
#include "forms/PortDialog.h"

#include "core/Logging.h"
#include "forms/DialogButtons.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

void PortDialog::sortPorts(QList<SerialPortEntry> &ports)
{
    // A stable sort: names that differ only in letter case keep the order the lister gave them.
    std::stable_sort(ports.begin(), ports.end(), [](const SerialPortEntry &a, const SerialPortEntry &b) {
        return a.name.compare(b.name, Qt::CaseInsensitive) < 0;
    });
}

PortDialog::PortDialog(const PortSettings &current, QList<SerialPortEntry> ports, QWidget *parent)
    : QDialog(parent),
      m_current(current)
{
    setObjectName(QStringLiteral("ComSetupFrm"));
    setWindowTitle(QStringLiteral("Setup"));
    QFont dialogFont(QStringLiteral("Tahoma"));
    dialogFont.setPointSize(8);
    setFont(dialogFont);

    auto *group = new QGroupBox(QStringLiteral(" Settings "), this);
    group->setObjectName(QStringLiteral("GroupBox1"));
    m_form = new QFormLayout(group);

    sortPorts(ports);
    // Starts with no entries; the ports are added below with their bare name as item data, because
    // the shown text may carry a description.
    m_port = addList("cbPort", QStringLiteral("Port"), {}, {});
    for (const SerialPortEntry &port : ports) {
        // For example, name ttyUSB0 with description "USB serial" shows as "ttyUSB0  —  USB
        // serial"; a port without a description shows its name alone.
        const QString shown =
            port.description.isEmpty() ? port.name : port.name + QStringLiteral("  —  ") + port.description;
        m_port->addItem(shown, port.name);
    }
    int selected = -1;
    for (int i = 0; i < m_port->count(); ++i) {
        // The first pass looks for the stored name itself, ignoring case, so that when a device is
        // listed under several names the stored one is chosen before the device match below.
        if (m_port->itemData(i).toString().compare(current.port, Qt::CaseInsensitive) == 0) {
            selected = i;
            break;
        }
    }
    // A port stored as ttyUSB0 is offered under its by-id name now: OK keeps the device and stores
    // the name that stays.
    for (int i = 0; selected < 0 && i < m_port->count(); ++i) {
        if (PortSettings::sameDevice(m_port->itemData(i).toString(), current.port))
            selected = i;
    }
    // When neither pass matched, selected stays -1: the list shows nothing, and settings() then
    // gives an empty port name rather than the first port.
    m_port->setCurrentIndex(selected);
    // An empty stored port is not logged, because nothing was chosen before either.
    if (selected < 0 && !current.port.isEmpty())
        qCInfo(lcSettings).noquote() << "the port" << current.port << "is not present; no port is selected";

    m_baudRate = addList("cbBaudRate", QStringLiteral("Baud rate"), PortSettings::baudRateNames(), current.baudRate);
    m_dataBits = addList("cbDataBits", QStringLiteral("Data bits"), PortSettings::dataBitsNames(), current.dataBits);
    m_stopBits = addList("cbStopBits", QStringLiteral("Stop bits"), PortSettings::stopBitsNames(), current.stopBits);
    m_parity = addList("cbParity", QStringLiteral("Parity"), PortSettings::parityNames(), current.parity);
    // Flow control is read through flowControl() and written back through setFlowControl() in
    // settings(), not as a plain field.
    m_flowControl = addList("cbFlowControl", QStringLiteral("Flow control"), PortSettings::flowControlNames(),
                            current.flowControl());

    QDialogButtonBox *buttons = okCancelButtons(this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(group);
    layout->addWidget(buttons);
    // Leaves room for about 24 characters, so that entries carrying a description stay readable.
    m_port->setMinimumContentsLength(24);
}

PortDialog::~PortDialog() = default;

QComboBox *PortDialog::addList(const char *name, const QString &label, const QStringList &entries,
                               const QString &current)
{
    auto *list = new QComboBox(this);
    list->setObjectName(QString::fromLatin1(name));
    list->setEditable(false);
    list->addItems(entries);
    // indexOf gives -1 when matchName's result is not among the entries, which leaves the list
    // without a selection; settings() then keeps the old value.
    list->setCurrentIndex(int(entries.indexOf(PortSettings::matchName(entries, current))));
    m_form->addRow(label, list);
    return list;
}

PortSettings PortDialog::settings() const
{
    PortSettings chosen = m_current;
    // Reads the item data and not the text, since the text may include the description.
    chosen.port = m_port->currentIndex() < 0 ? QString() : m_port->currentData().toString();
    // A list without a selection (a value none of its entries names) keeps the current value.
    const auto pick = [](const QComboBox *list, const QString &kept) {
        return list->currentIndex() < 0 ? kept : list->currentText();
    };
    chosen.baudRate = pick(m_baudRate, chosen.baudRate);
    chosen.dataBits = pick(m_dataBits, chosen.dataBits);
    chosen.stopBits = pick(m_stopBits, chosen.stopBits);
    chosen.parity = pick(m_parity, chosen.parity);
    // An unselected flow control list leaves the value copied from m_current untouched.
    if (m_flowControl->currentIndex() >= 0)
        chosen.setFlowControl(m_flowControl->currentText());
    return chosen;
}
