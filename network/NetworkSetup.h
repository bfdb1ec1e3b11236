#pragma once

#include "core/NetworkSettings.h"

#include <QString>
#include <QStringList>


class NetworkInput;
class SettingsFile;

// The network settings in effect and their changes from the settings dialog (checked by
// NetworkForm before the dialog closes); confirmed values make the input listen as they say at
// once and go into the settings file with the next store, committed by the caller with the port
// values. Values in effect but not yet in the file are stored by every later store until one is
// committed.
class NetworkSetup final
{
public:
    explicit NetworkSetup(NetworkInput &input);

    // At start-up: the file's values, and the input started with them. Returns the values that
    // cannot be read and what cannot be opened.
    QStringList load(const SettingsFile &file);
    const NetworkSettings &settings() const { return m_settings; }

    // Confirmed values: the input listens as they say (what listened before is closed). Returns
    // what cannot be opened or used; the values are stored all the same, since a port taken now
    // may be free at the next start.
    QStringList change(const NetworkSettings &settings);
    // Puts values changed since the last committed store into the file; the caller commits, and
    // calls committed() once the file holds them.
    void store(SettingsFile &file) const;
    void committed() { m_unstored = false; }

private:
    NetworkInput &m_input;
    NetworkSettings m_settings;
    bool m_unstored = false;
};
