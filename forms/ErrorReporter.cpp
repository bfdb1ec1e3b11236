#include "forms/ErrorReporter.h"

#include "forms/HeldKeys.h"
#include "core/Logging.h"

#include <QMessageBox>

ErrorReporter errorBoxReporter()
{
    return [](QWidget *parent, const QString &message) {
        QMessageBox box(QMessageBox::Critical, QStringLiteral("Kestrova"), message, QMessageBox::Ok, parent);
        box.setObjectName(QStringLiteral("ErrorBox"));
        // The key that started a failing command (Enter on the main window) is often still down
        // when its box comes up: its repeats must not press OK before the operator has read it.
        const HeldKeys guard(&box);
        box.exec();
    };
}
