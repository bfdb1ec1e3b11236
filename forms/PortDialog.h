#pragma once

#include "core/PortSettings.h"

#include <QDialog>
#include <QList>

#include <functional>

class QComboBox;
class QFormLayout;

// Where the port list comes from; tests hand in their own.
using PortLister = std::function<QList<SerialPortEntry>()>;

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
