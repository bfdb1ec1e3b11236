#pragma once

#include "network/NetworkAddress.h"

#include <QByteArray>
#include <QList>
#include <QStringList>

#include <optional>

class SettingsFile;

// The web console's settings, the [Web] group, as the server uses them. Off unless Listen is set; a
// value that cannot be used is named and never opens more than was asked: a bad Listen, or one beyond
// this machine without a token of at least kShortestToken characters, leaves the server off.
struct WebConfig
{
    static constexpr qsizetype kShortestToken = 24;

    std::optional<NetworkAddress::Listen> listen; // nullopt: off
    // Who may connect: loopback unless Allow says otherwise (entries as for the network input).
    QList<NetworkAddress::Network> allow;
    // Requests that change something carry it as "Authorization: Bearer TOKEN"; empty: none may.
    QByteArray token;

    static WebConfig load(const SettingsFile &file, QStringList *problems = nullptr);
};
