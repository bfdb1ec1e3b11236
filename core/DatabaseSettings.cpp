/*
 * Reads the Database group of a settings file into name, user and password, with a default
 * wherever a key is absent or not text. It also resolves the name to connect to: a leading home
 * prefix is expanded, and an empty name becomes the catalogue file beside the executable.
 */
#include "core/DatabaseSettings.h"

#include "core/SettingsFile.h"

#include <QDir>

namespace {
QString textOr(const SettingsFile &file, const QString &key, const QString &fallback)
{
    const QVariant value = file.value(SettingsFile::kDatabaseGroup, key);
    // A value stored as something other than a string, such as a number, counts as absent, so the
    // fallback is used.
    return value.isValid() && value.typeId() == QMetaType::QString ? value.toString() : fallback;
}
} // namespace

DatabaseSettings DatabaseSettings::load(const SettingsFile &file)
{
    DatabaseSettings settings;
    settings.name = expandHome(textOr(file, SettingsFile::kDatabaseName, QString()), QDir::homePath());
    settings.user = textOr(file, SettingsFile::kDatabaseUser, kDefaultUser);
    settings.password = textOr(file, SettingsFile::kDatabasePassword, kDefaultPassword);
    return settings;
}

QString DatabaseSettings::besideExecutable(const QString &executableDir)
{
    QString dir = executableDir;
    // For example, "/opt/app//" chops to "/opt/app"; a one-character folder is never chopped.
    while (dir.size() > 1 && (dir.endsWith(QLatin1Char('/')) || dir.endsWith(QLatin1Char('\\'))))
        dir.chop(1);
    return dir + QLatin1Char('/') + kFileName;
}

QString DatabaseSettings::effectiveName(const QString &executableDir) const
{
    return name.isEmpty() ? besideExecutable(executableDir) : name;
}

QString DatabaseSettings::expandHome(const QString &name, const QString &home)
{
    // Only a leading ~ or $HOME: a server's path ("host:/path") and any other $ stay as written.
    for (const QString &prefix : {QStringLiteral("~"), QStringLiteral("$HOME"), QStringLiteral("${HOME}")}) {
        // With home "/home/op", "~/c.gdb" gives "/home/op/c.gdb" and "~" alone gives the home,
        // while "~x/c.gdb" and "$HOMEX" stay unchanged.
        if (name == prefix)
            return home;
        if (name.startsWith(prefix + QLatin1Char('/')))
            return home + name.mid(prefix.size());
    }
    return name;
}
