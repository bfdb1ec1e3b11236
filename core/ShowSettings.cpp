#include "core/ShowSettings.h"

#include "core/SettingsFile.h"

namespace {
bool flag(const SettingsFile &file, const QString &key, bool fallback, QStringList *problems)
{
    const QVariant stored = file.value(SettingsFile::kShowGroup, key);
    if (!stored.isValid())
        return fallback;
    const QString text = SettingsFile::text(stored).trimmed().toLower();
    if (text == u"true" || text == u"1" || text == u"yes" || text == u"on")
        return true;
    if (text == u"false" || text == u"0" || text == u"no" || text == u"off" || text.isEmpty())
        return false;
    if (problems)
        *problems << QStringLiteral("%1=%2 in [Show] of %3 is neither true nor false; %4 is used.")
                         .arg(key, SettingsFile::text(stored), file.fileHolding(SettingsFile::kShowGroup, key),
                              fallback ? QStringLiteral("true") : QStringLiteral("false"));
    return fallback;
}

QString text(const SettingsFile &file, const QString &key)
{
    const QVariant stored = file.value(SettingsFile::kShowGroup, key);
    return stored.isValid() ? SettingsFile::text(stored).trimmed() : QString();
}
} // namespace

ShowSettings ShowSettings::load(const SettingsFile &file, QStringList *problems)
{
    ShowSettings settings;
    settings.autoStart = flag(file, SettingsFile::kAutoStart, false, problems);
    settings.test = flag(file, SettingsFile::kTest, false, problems);
    settings.screen = text(file, SettingsFile::kScreen);
    settings.idlePicture = text(file, SettingsFile::kIdlePicture);
    settings.followCatalogue = flag(file, SettingsFile::kFollowCatalogue, false, problems);
    return settings;
}
