/*
 * Gives the default allow list, splits an allow text into items, and writes every Network value to
 * a settings file.
 */
#include "core/NetworkSettings.h"

#include "core/SettingsFile.h"

#include <QRegularExpression>

QStringList NetworkSettings::defaultAllow()
{
    return {QStringLiteral("127.0.0.0/8"), QStringLiteral("::1")};
}

QStringList NetworkSettings::splitAllow(const QString &text)
{
    static const QRegularExpression separators(QStringLiteral("[,\\s]+"));
    return text.split(separators, Qt::SkipEmptyParts);
}

void NetworkSettings::store(SettingsFile &file) const
{
    file.setValue(SettingsFile::kNetworkGroup, SettingsFile::kUdp, udp);
    file.setValue(SettingsFile::kNetworkGroup, SettingsFile::kTcp, tcp);
    file.setValue(SettingsFile::kNetworkGroup, SettingsFile::kOsc, osc);
    // Joined with ", ", which splitAllow reads back as the same list.
    file.setValue(SettingsFile::kNetworkGroup, SettingsFile::kAllow, allow.join(QStringLiteral(", ")));
    file.setValue(SettingsFile::kNetworkGroup, SettingsFile::kMaxPerSecond, maxPerSecond);
}
