/*
 * Turns the [Show] group of the settings into a ShowSettings value and queues the user's choices
 * back into the file. Each key is read through SettingsFile::value(), so the user file wins over
 * the system file. An absent value gives the default silently; a value that cannot be read gives
 * the default plus a line in problems naming the file that holds it. The two memory sizes are read
 * apart from load(), are capped by the machine's memory or by a fixed bound, and log their own
 * warnings.
 */
#include "core/ShowSettings.h"

#include "core/Logging.h"
#include "core/SettingsFile.h"

#include <QVariant>

#include <algorithm>
#include <optional>

#include <unistd.h>

namespace {
// Reads a yes/no key, trimmed and case-insensitive: true, 1, yes or on give true, and false, 0, no
// or off give false. An empty value is false, not the fallback. Anything else gives the fallback
// and, when problems is given, a line naming the file that holds the key.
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

// Returns the trimmed text of a [Show] key, or empty when it is absent, so callers see absent and
// blank alike.
QString text(const SettingsFile &file, const QString &key)
{
    const QVariant stored = file.value(SettingsFile::kShowGroup, key);
    return stored.isValid() ? SettingsFile::text(stored).trimmed() : QString();
}

// The value under `key` as `parse` reads it; absent or empty gives `fallback` silently, anything it cannot
// read gives `fallback` and a problem naming the file and what the key takes.
template<typename Value, typename Parse>
Value choice(const SettingsFile &file, const QString &key, Value fallback, const QString &fallbackText,
             const QString &takes, Parse &&parse, QStringList *problems)
{
    const QString stored = text(file, key);
    // Blank counts as absent here, unlike in flag(), where blank means false.
    if (stored.isEmpty())
        return fallback;
    // parse gives no value for text it does not accept; fallbackText serves only to name the
    // default in the message.
    if (const std::optional<Value> value = parse(stored))
        return *value;
    if (problems)
        *problems << QStringLiteral("%1=%2 in [Show] of %3 is not %4; %5 is used.")
                         .arg(key, SettingsFile::printable(stored), file.fileHolding(SettingsFile::kShowGroup, key),
                              takes, fallbackText);
    return fallback;
}


// Accepts either word in any letter case, so vsync works too; anything else is left for choice()
// to report.
std::optional<ShowSettings::Present> parsePresent(const QString &text)
{
    if (text.compare(u"VSync", Qt::CaseInsensitive) == 0)
        return ShowSettings::Present::VSync;
    if (text.compare(u"Immediate", Qt::CaseInsensitive) == 0)
        return ShowSettings::Present::Immediate;
    return std::nullopt;
}

std::optional<int> parseReadyVideos(const QString &text)
{
    bool ok = false;
    const int count = text.toInt(&ok);
    // Accepts only whole numbers from 0 to kMostReadyVideos; toInt() fails on text such as 2.5.
    if (!ok || count < 0 || count > ShowSettings::kMostReadyVideos)
        return std::nullopt;
    return count;
}

// Accepts 16 to 1048576 MiB and returns bytes, so 256 gives 268435456; the upper bound keeps the
// shift well within qint64.
std::optional<qint64> parseMiB(const QString &text)
{
    bool ok = false;
    const qint64 mib = text.toLongLong(&ok);
    if (!ok || mib < 16 || mib > (qint64(1) << 20))
        return std::nullopt;
    return mib << 20;
}
} // namespace

// Accepts only #RRGGBB, after trimming, and makes the colour opaque, so #102030 gives 0xff102030.
std::optional<quint32> ShowSettings::parseColour(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.size() != 7 || !trimmed.startsWith(u'#'))
        return std::nullopt;
    bool ok = false;
    const uint rgb = trimmed.mid(1).toUInt(&ok, 16);
    if (!ok)
        return std::nullopt;
    return 0xff000000u | rgb;
}

// Drops the alpha byte and writes six lower-case hex digits with leading zeros, so 0xff0a0b0c
// gives #0a0b0c, which parseColour() reads back.
QString ShowSettings::colourName(quint32 argb)
{
    return QStringLiteral("#%1").arg(argb & 0xffffffu, 6, 16, QLatin1Char('0'));
}

// Queues only the scale, background, rotation, transition, screen, test and idle-picture choices.
// They reach the file only when the caller commits it.
void ShowSettings::storeChoices(SettingsFile &file) const
{
    const QString &group = SettingsFile::kShowGroup;
    file.setValue(group, SettingsFile::kScale, Framing::scaleName(framing.scale));
    file.setValue(group, SettingsFile::kBackground, colourName(background));
    file.setValue(group, SettingsFile::kRotate, framing.rotation);
    QString kind = Transition::kindName(transition.kind);
    // Only the first letter is upper-cased, so the stored name begins with a capital whatever case
    // kindName() returns.
    kind[0] = kind[0].toUpper();
    file.setValue(group, SettingsFile::kTransition, kind);
    file.setValue(group, SettingsFile::kTransitionMs, qint64(transition.duration.count()));
    file.setValue(group, SettingsFile::kScreen, screen);
    file.setValue(group, SettingsFile::kTest, test);
    file.setValue(group, SettingsFile::kIdlePicture, idlePicture);
}

// Starts from a default ShowSettings and replaces each field whose stored value is accepted.
// problems gets one line for each value that could not be read.
ShowSettings ShowSettings::load(const SettingsFile &file, QStringList *problems)
{
    ShowSettings settings;
    settings.autoStart = flag(file, SettingsFile::kAutoStart, false, problems);
    settings.test = flag(file, SettingsFile::kTest, false, problems);
    settings.screen = text(file, SettingsFile::kScreen);
    settings.idlePicture = text(file, SettingsFile::kIdlePicture);
    settings.followCatalogue = flag(file, SettingsFile::kFollowCatalogue, false, problems);
    settings.framing.scale = choice(file, SettingsFile::kScale, Framing::Scale::Stretch, QStringLiteral("Stretch"),
                                    QStringLiteral("Stretch, Fit or Fill"), &Framing::parseScale, problems);
    settings.framing.rotation = choice(file, SettingsFile::kRotate, 0, QStringLiteral("0"),
                                       QStringLiteral("0, 90, 180 or 270 (degrees clockwise)"),
                                       &Framing::parseRotation, problems);
    settings.background = choice(file, SettingsFile::kBackground, kDefaultBackground, QStringLiteral("#000000"),
                                 QStringLiteral("a colour written #RRGGBB"), &ShowSettings::parseColour, problems);
    settings.present = choice(file, SettingsFile::kPresent, Present::VSync, QStringLiteral("VSync"),
                              QStringLiteral("VSync or Immediate"), &parsePresent, problems);
    settings.transition.kind =
        choice(file, SettingsFile::kTransition, Transition::Kind::Cut, QStringLiteral("Cut"),
               QStringLiteral("Cut, Fade or Crossfade"), &Transition::parseKind, problems);
    settings.transition.duration =
        choice(file, SettingsFile::kTransitionMs, kDefaultTransitionDuration,
               QString::number(kDefaultTransitionDuration.count()),
               QStringLiteral("a number of milliseconds from 0 to %1").arg(Transition::kLongest.count()),
               &Transition::parseDuration, problems);
    settings.textureBudget =
        choice(file, SettingsFile::kTextureBudgetMiB, kDefaultTextureBudget, QStringLiteral("256"),
               QStringLiteral("a size from 16 to 1048576 MiB"), &parseMiB, problems);
    settings.audio = flag(file, SettingsFile::kAudio, true, problems);
    settings.audioDevice = text(file, SettingsFile::kAudioDevice);
    settings.videoEnd = choice(file, SettingsFile::kVideoEnd, VideoEnd::Hold, QStringLiteral("Hold"),
                               QStringLiteral("Hold, Loop or Back"), &VideoEnds::parse, problems);
    settings.readyVideos = choice(file, SettingsFile::kReadyVideos, kDefaultReadyVideos,
                                  QString::number(kDefaultReadyVideos),
                                  QStringLiteral("a number of clips from 0 to %1").arg(kMostReadyVideos),
                                  &parseReadyVideos, problems);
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

// Reads the trimmed text as a whole number, and 0 is accepted, unlike in parseMiB(). The callers
// shift the result to bytes.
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

// Caps the accepted size at the machine's physical memory, or at 1048576 MiB when that is smaller
// or sysconf() cannot tell. For example, 8 GiB of memory gives a cap of 8192 MiB. A value of 0 is
// accepted and gives a budget of 0 bytes.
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
    // The same message is logged and handed back, so the caller can also show it to the operator.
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
    // The cap is 2^30 MiB, a bound on the number and not on the machine's memory. A value that
    // cannot be read is only logged; the caller is not told.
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
