#pragma once

#include "core/ShowSettings.h"
#include "forms/ErrorReporter.h"
#include "station/ShowForm.h"

#include <QDialog>

class QCheckBox;
class QComboBox;
class QFormLayout;
class QLineEdit;
class QSpinBox;

// The show dialog ("Показ"), opened from the settings dialog: how pictures are laid on the screen and
// give way to one another, which screen is covered, the command log and the picture before the first
// command. OK is taken only when every field holds a usable value (ShowForm::check); otherwise the
// reporter names the field, the field gets the focus and everything typed stays. settings() gives the
// checked values; the settings dialog's OK stores them.
class ShowDialog final : public QDialog
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ShowDialog)

public:
    ShowDialog(const ShowSettings &current, ErrorReporter reporter, QWidget *parent = nullptr);
    ~ShowDialog() override;

    const ShowSettings &settings() const { return m_settings; }

public Q_SLOTS:
    void accept() override;

private:
    QWidget *fieldWidget(ShowForm::Field field) const;

    ErrorReporter m_reporter;
    ShowSettings m_settings;
    QComboBox *CbScale = nullptr;
    QLineEdit *EdBackground = nullptr;
    QComboBox *CbRotate = nullptr;
    QComboBox *CbTransition = nullptr;
    QSpinBox *SeTransitionMs = nullptr;
    QComboBox *CbScreen = nullptr;
    QCheckBox *CbTest = nullptr;
    QLineEdit *EdIdlePicture = nullptr;
};
