#pragma once

#include "forms/ErrorReporter.h"
#include "forms/TComSetupFrm.h"
#include "core/PortSettings.h"

#include <QDialog>

#include <functional>

class QPushButton;

// Applies a batch of port settings to the live port (reopening it for a new name, reconfiguring
// it otherwise). Throws KestrovaError when the port refuses them ("SetCommState function failed
// (Error: %d)", "Unable to open com port ..."); a closed port just keeps them for its next opening.
using ApplyPort = std::function<void(const PortSettings &settings)>;

// The settings dialog ("Настройки"): its one button leads to the port set-up dialog. What
// "Setup" confirms is put into the program's port settings and applied to the port at once,
// whatever this dialog's own result is later.
class TFrmSettings final : public QDialog
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TFrmSettings)

public:
    TFrmSettings(PortSettings &settings, ApplyPort applyPort, PortLister ports, ErrorReporter reporter,
                 QWidget *parent = nullptr);
    ~TFrmSettings() override;

public Q_SLOTS:
    void Btn1Click();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    PortSettings &m_settings;
    ApplyPort m_applyPort;
    PortLister m_ports;
    ErrorReporter m_reporter;

    QPushButton *Btn1 = nullptr;
    QPushButton *btnOk = nullptr;
    QPushButton *btnCancel = nullptr;
};
