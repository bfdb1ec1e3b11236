#pragma once

#include "core/PortSettings.h"

class SettingsFile;

// Loads and stores the port's settings in the settings file's ComPort1 group.
namespace PortSettingsStore {

// Reads the values in the stored order. Absent or unknown texts give the fallbacks (empty port,
// 9600, 1, 8, None, flags unchanged). A needed "CustomBaudRate" that is absent or not an integer,
// or a value that is not text, stops the loading there: values already read keep their new
// values, the rest their old ones, and KestrovaError "Failed to load settings: " followed by
// the value, its file and what is wrong is thrown. A file that cannot be parsed reads as far
// as it can and the same error follows the loading, saying where the damaged copy is kept.
void load(PortSettings &settings, const SettingsFile &file);

// True when the file holds `settings` already: loading it at start-up would give the same port
// name and line settings (values it lacks count as their fallbacks). False for a file that does
// not load (damaged, a missing CustomBaudRate). Says nothing in the log.
bool isStored(const PortSettings &settings, const SettingsFile &file);

// Writes Port, BaudRate, CustomBaudRate (for "Custom" only), StopBits, DataBits, Parity and
// FlowControl; throws KestrovaError "Failed to store settings" when the file cannot be written.
void store(const PortSettings &settings, SettingsFile &file);

} // namespace PortSettingsStore
