#include "forms/ErrorReporter.h"

#include "forms/HeldKeys.h"
#include "core/Logging.h"

#include <QLineEdit>
#include <QMessageBox>

void reportAtField(const ErrorReporter &reporter, QWidget *dialog, const QString &message, QWidget *field)
{
    if (reporter)
        reporter(dialog, message);
    if (!field)
        return;
    field->setFocus();
    if (auto *edit = qobject_cast<QLineEdit *>(field))
        edit->selectAll();
}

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
