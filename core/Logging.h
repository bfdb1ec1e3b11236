#pragma once

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcApp)
Q_DECLARE_LOGGING_CATEGORY(lcCatalogue)
Q_DECLARE_LOGGING_CATEGORY(lcSerial)
Q_DECLARE_LOGGING_CATEGORY(lcNetwork)
Q_DECLARE_LOGGING_CATEGORY(lcShow)
Q_DECLARE_LOGGING_CATEGORY(lcSettings)

namespace Logging {
// Timestamped "time category level: message" lines on stderr for every program of the suite.
void install();
} // namespace Logging
