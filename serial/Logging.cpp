/*
 * Defines the program's five logging categories and sets one line format: timestamp, category,
 * severity, then message.
 */
#include "serial/Logging.h"

Q_LOGGING_CATEGORY(lcApp, "kestrova.app")
Q_LOGGING_CATEGORY(lcCatalogue, "kestrova.catalogue")
Q_LOGGING_CATEGORY(lcSerial, "kestrova.serial")
Q_LOGGING_CATEGORY(lcShow, "kestrova.show")
Q_LOGGING_CATEGORY(lcSettings, "kestrova.settings")

void Logging::install()
{
    qSetMessagePattern(QStringLiteral("%{time yyyy-MM-ddTHH:mm:ss.zzz} %{category} %{type}: %{message}"));
}
