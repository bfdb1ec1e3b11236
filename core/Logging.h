#pragma once

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcApp)
Q_DECLARE_LOGGING_CATEGORY(lcCatalogue)
Q_DECLARE_LOGGING_CATEGORY(lcSerial)
Q_DECLARE_LOGGING_CATEGORY(lcNetwork)
Q_DECLARE_LOGGING_CATEGORY(lcWeb)
Q_DECLARE_LOGGING_CATEGORY(lcShow)
Q_DECLARE_LOGGING_CATEGORY(lcVideo)
Q_DECLARE_LOGGING_CATEGORY(lcSettings)

namespace Logging {
// "category level: message" lines on stderr for every program of the suite: timestamped, or, when
// stderr is the systemd journal's stream, with the journal's priority prefix (`<4>` for a warning)
// on every line and no time of our own (the journal stamps each line itself).
void install();
} // namespace Logging
