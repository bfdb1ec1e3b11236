#include "core/DatabaseSettings.h"

#include "core/SettingsFile.h"

namespace {
QString textOr(const SettingsFile &file, const QString &key, const QString &fallback)
{
    const QVariant value = file.value(SettingsFile::kDatabaseGroup, key);
    return value.isValid() && value.typeId() == QMetaType::QString ? value.toString() : fallback;
}
} // namespace

DatabaseSettings DatabaseSettings::load(const SettingsFile &file)
{
    DatabaseSettings settings;
    settings.name = textOr(file, SettingsFile::kDatabaseName, QString());
    settings.user = textOr(file, SettingsFile::kDatabaseUser, kDefaultUser);
    settings.password = textOr(file, SettingsFile::kDatabasePassword, kDefaultPassword);
    return settings;
}

QString DatabaseSettings::besideExecutable(const QString &executableDir)
{
    QString dir = executableDir;
    while (dir.size() > 1 && (dir.endsWith(QLatin1Char('/')) || dir.endsWith(QLatin1Char('\\'))))
        dir.chop(1);
    return dir + QLatin1Char('/') + kFileName;
}

QString DatabaseSettings::effectiveName(const QString &executableDir) const
{
    return name.isEmpty() ? besideExecutable(executableDir) : name;
}
