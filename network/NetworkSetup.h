#pragma once

#include "core/NetworkSettings.h"

#include <QString>
#include <QStringList>

#include <variant>

class NetworkInput;
class SettingsFile;

// The network settings in effect and their changes from the settings dialog. What the operator
// typed is checked before the dialog closes; confirmed values make the input listen as they say at
// once and go into the settings file with the next store, committed by the caller with the port
// values. Values in effect but not yet in the file are stored by every later store until one is
// committed.
class NetworkSetup final
{
public:
    // What the network dialog's fields hold.
    struct Form
    {
        QString udp;
        QString tcp;
        QString osc;
        QString allow; // entries separated by commas or blanks
        int maxPerSecond = NetworkSettings::kDefaultMaxPerSecond;
    };

    enum class Field { Udp, Tcp, Osc, Allow, MaxPerSecond };

    // What is wrong with one field; the message names the field as the dialog labels it.
    struct Problem
    {
        Field field = Field::Udp;
        QString message;
    };

    // The settings as the dialog shows them.
    static Form form(const NetworkSettings &settings);
    // The settings the form says, or what is wrong with its first wrong field. A blank address
    // leaves its transport off; the allow list may be empty only while all three are off.
    static std::variant<NetworkSettings, Problem> check(const Form &form);
    // The field's label in the dialog: "UDP", "TCP", "OSC", "Allow", "Max per second".
    static QString label(Field field);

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
