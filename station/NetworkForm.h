#pragma once

#include "core/NetworkSettings.h"

#include <QString>

#include <variant>

// What the network dialog's fields hold and the check of what the operator typed, before the dialog
// closes: an address that cannot be listened on, an allow entry that is no address or network, an empty
// allow list while something listens, a rate below 1.
class NetworkForm final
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

};
