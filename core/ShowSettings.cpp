#include "core/ShowSettings.h"

#include "core/Logging.h"
#include "core/SettingsFile.h"

#include <QVariant>

#include <algorithm>
#include <optional>

#include <unistd.h>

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

namespace {

// A size in MiB kept under `key` in [Show]: absent, a whole number from 0 to `maxMiB`, or anything else,
// which `shown` then holds as it is written.
struct StoredMiB
{
    bool present = false;
    std::optional<qint64> mib;
    QString shown;
};

StoredMiB storedMiB(const SettingsFile &file, const QString &key, qint64 maxMiB)
{
    const QVariant stored = file.value(SettingsFile::kShowGroup, key);
    if (!stored.isValid())
        return {};
    bool ok = false;
    const QString shown = SettingsFile::text(stored);
    const qint64 mib = shown.trimmed().toLongLong(&ok);
    if (ok && mib >= 0 && mib <= maxMiB)
        return {true, mib, QString()};
    return {true, std::nullopt, shown};
}
} // namespace

qint64 ShowSettings::pictureBudget(const SettingsFile &file, QString *problem)
{
    // Pictures kept beyond the machine's memory would only push the program into swap or be killed.
    qint64 memoryMiB = 1024 * 1024;
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages > 0 && pageSize > 0)
        memoryMiB = std::min(memoryMiB, (qint64(pages) * pageSize) >> 20);
    const StoredMiB stored = storedMiB(file, SettingsFile::kPictureBudgetMiB, memoryMiB);
    if (!stored.present)
        return kDefaultPictureBudget;
    if (stored.mib)
        return *stored.mib << 20;
    const QString message = QStringLiteral("PictureBudgetMiB=%1 in [Show] of %2 is not a size from 0 to %3 MiB (the "
                                           "memory of this computer); the default of %4 MiB is used.")
                                .arg(stored.shown, file.location().userFile)
                                .arg(memoryMiB)
                                .arg(kDefaultPictureBudget >> 20);
    qCWarning(lcSettings).noquote() << message;
    if (problem)
        *problem = message;
    return kDefaultPictureBudget;
}

qint64 ShowSettings::frameCacheLimit(const SettingsFile &file)
{
    const StoredMiB stored = storedMiB(file, SettingsFile::kFrameCacheMiB, qint64(1) << 30);
    if (!stored.present)
        return kDefaultFrameCache;
    if (stored.mib)
        return *stored.mib << 20;
    qCWarning(lcSettings).noquote() << QStringLiteral("FrameCacheMiB=%1 in [Show] of %2 is not a size in MiB; the "
                                                      "default of %3 MiB is used.")
                                           .arg(stored.shown, file.location().userFile)
                                           .arg(kDefaultFrameCache >> 20);
    return kDefaultFrameCache;
}
