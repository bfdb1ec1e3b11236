#pragma once

#include "core/PortSettings.h"
#include "serial/SerialLine.h"

#include <QDialog>
#include <QList>

#include <functional>

class QComboBox;
class QFormLayout;

// A serial port the system knows: the name that is stored and opened, and what it is.
struct SerialPortEntry
{
    QString name;
    QString description;
};

// Where the port list comes from; tests hand in their own.
using PortLister = std::function<QList<SerialPortEntry>()>;

// The serial ports present now, as QSerialPortInfo reports them. An adapter that has a link in
// `byIdFolder` is offered under that link, whose name stays when the adapter becomes another
// ttyUSB, with its description and the device it is now.
QList<SerialPortEntry> serialPortsWithLinksIn(const QString &byIdFolder);
// The same with the system's by-id folder.
QList<SerialPortEntry> systemSerialPorts();

// The port set-up dialog ("Setup"): six pick-only lists over a copy of the port settings.
// It never touches a port; settings() gives the chosen values for whoever owns the port.
class PortDialog final : public QDialog
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(PortDialog)

public:
    PortDialog(const PortSettings &current, QList<SerialPortEntry> ports, QWidget *parent = nullptr);
    ~PortDialog() override;

    // The current settings with the six lists applied in the order Port, Baud rate, Data bits,
    // Stop bits, Parity, Flow control. No port chosen gives the empty name; "Custom" flow control
    // changes no flag, and a "Custom" rate runs at the kept CustomBaudRate.
    PortSettings settings() const;

    // Port names sorted as text ignoring letter case ("COM10" before "COM2").
    static void sortPorts(QList<SerialPortEntry> &ports);

private:
    QComboBox *addList(const char *name, const QString &label, const QStringList &entries, const QString &current);

    PortSettings m_current;
    QComboBox *m_port = nullptr;
    QComboBox *m_baudRate = nullptr;
    QComboBox *m_dataBits = nullptr;
    QComboBox *m_stopBits = nullptr;
    QComboBox *m_parity = nullptr;
    QComboBox *m_flowControl = nullptr;
    QFormLayout *m_form = nullptr;
};
