#pragma once

#include "core/NetworkSettings.h"
#include "forms/ErrorReporter.h"
#include "station/NetworkForm.h"

#include <QDialog>

class QFormLayout;
class QLineEdit;
class QSpinBox;

// The network dialog ("Network"), opened from the settings dialog: where commands may come from
// besides the serial line. OK is taken only when every field holds a value the network input can
// use (NetworkForm::check); otherwise the reporter names the field, the field gets the focus and
// everything typed stays. It opens nothing itself: settings() gives the checked values.
class NetworkDialog final : public QDialog
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(NetworkDialog)

public:
    NetworkDialog(const NetworkSettings &current, ErrorReporter reporter, QWidget *parent = nullptr);
    ~NetworkDialog() override;

    // The checked values once the dialog is accepted.
    const NetworkSettings &settings() const { return m_settings; }

public Q_SLOTS:
    void accept() override;

private:
    QLineEdit *addAddress(const char *name, NetworkForm::Field field, const QString &text);
    QWidget *fieldWidget(NetworkForm::Field field) const;

    ErrorReporter m_reporter;
    NetworkSettings m_settings;
    QLineEdit *EdUdp = nullptr;
    QLineEdit *EdTcp = nullptr;
    QLineEdit *EdOsc = nullptr;
    QLineEdit *EdAllow = nullptr;
    QSpinBox *SeMaxPerSecond = nullptr;
    QFormLayout *m_form = nullptr;
};
