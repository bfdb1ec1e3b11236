#include "core/Logging.h"

// Info and above by default: a station runs for weeks, and a debug line per read would fill its log.
// QT_LOGGING_RULES (e.g. "kestrova.serial.debug=true") still turns debug lines on.
Q_LOGGING_CATEGORY(lcApp, "kestrova.app", QtInfoMsg)
Q_LOGGING_CATEGORY(lcCatalogue, "kestrova.catalogue", QtInfoMsg)
Q_LOGGING_CATEGORY(lcSerial, "kestrova.serial", QtInfoMsg)
Q_LOGGING_CATEGORY(lcNetwork, "kestrova.network", QtInfoMsg)
Q_LOGGING_CATEGORY(lcShow, "kestrova.show", QtInfoMsg)
Q_LOGGING_CATEGORY(lcSettings, "kestrova.settings", QtInfoMsg)

void Logging::install()
{
    qSetMessagePattern(QStringLiteral("%{time yyyy-MM-ddTHH:mm:ss.zzz} %{category} %{type}: %{message}"));
}
