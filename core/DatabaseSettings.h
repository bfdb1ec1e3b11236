#pragma once

#include <QString>

class SettingsFile;

// How the program reaches its catalogue: the Database group of the settings file.
struct DatabaseSettings
{
    static inline const QString kDefaultUser = QStringLiteral("SYSDBA");
    static inline const QString kDefaultPassword = QStringLiteral("coralwisp");
    static inline const QString kFileName = QStringLiteral("Kestrova.gdb");

    QString name; // empty: the catalogue file beside the executable; "host:/path" reaches a server
    QString user = kDefaultUser;
    QString password = kDefaultPassword;

    // A name that starts with ~/ or $HOME/ is in `home`: one system-wide setting gives every
    // operator a catalogue of their own (~/.local/share/Kestrova/Kestrova.gdb).
    static DatabaseSettings load(const SettingsFile &file);
    static QString expandHome(const QString &name, const QString &home);

    // The executable's folder without its trailing separator (a root keeps its own), then "/Kestrova.gdb".
    static QString besideExecutable(const QString &executableDir);

    // The name to connect to: the configured one, or the file beside the executable.
    QString effectiveName(const QString &executableDir) const;
};
