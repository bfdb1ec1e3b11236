#include "forms/ErrorReporter.h"

#include "serial/Logging.h"

#include <QMessageBox>

ErrorReporter errorBoxReporter()
{
    return [](QWidget *parent, const QString &message) {
        QMessageBox box(QMessageBox::Critical, QStringLiteral("Kestrova"), message, QMessageBox::Ok, parent);
        box.exec();
    };
}
