#pragma once

#include "forms/ErrorReporter.h"
#include "forms/PortDialog.h"
#include "core/NetworkSettings.h"
#include "core/PortSettings.h"
#include "core/ShowSettings.h"

#include <QDialog>

#include <functional>
#include <optional>

class QPushButton;

// Applies a batch of port settings to the live port (reopening it for a new name, reconfiguring
// it otherwise). Throws KestrovaError when the port refuses them ("SetCommState function failed
// (Error: %d)", "Unable to open com port ..."); a closed port just keeps them for its next opening.
using ApplyPort = std::function<void(const PortSettings &settings)>;

// The settings dialog ("Настройки"): its buttons lead to the port set-up dialog, the network dialog
// and the show dialog. What "Setup" confirms is put into the program's port settings and applied to
// the port at once, whatever this dialog's own result is later. What the network and show dialogs
// confirm is only kept (chosenNetwork(), chosenShow()): it takes effect when this dialog's OK is taken.
class SettingsDialog final : public QDialog
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SettingsDialog)

public:
    SettingsDialog(PortSettings &settings, NetworkSettings network, ShowSettings show, ApplyPort applyPort,
                   PortLister ports, ErrorReporter reporter, QWidget *parent = nullptr);
    ~SettingsDialog() override;

    // The network values confirmed in the network dialog, the last time when it was confirmed more
    // than once; none when it was not.
    const std::optional<NetworkSettings> &chosenNetwork() const { return m_chosenNetwork; }
    // The same for the show dialog.
    const std::optional<ShowSettings> &chosenShow() const { return m_chosenShow; }

public Q_SLOTS:
    void onPortSetupClicked();
    void onNetworkSetupClicked();
    void onShowSetupClicked();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    PortSettings &m_settings;
    ApplyPort m_applyPort;
    PortLister m_ports;
    ErrorReporter m_reporter;
    NetworkSettings m_network;
    std::optional<NetworkSettings> m_chosenNetwork;
    ShowSettings m_show;
    std::optional<ShowSettings> m_chosenShow;

    QPushButton *Btn1 = nullptr;
    QPushButton *BtnNetwork = nullptr;
    QPushButton *BtnShow = nullptr;
    QPushButton *btnOk = nullptr;
    QPushButton *btnCancel = nullptr;
};
