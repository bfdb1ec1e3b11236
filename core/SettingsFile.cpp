/*
 * Reads the program's settings from a user file backed by a read-only system-wide file, queues
 * writes and saves them to the user file in one commit, and checks both files for damage and for
 * names the program does not know. Each QSettings reader is created on first use, and commit()
 * drops the user reader so that later reads see the new file. A separate line scanner reads INI
 * files directly to give line numbers and to find unknown groups and keys, which are compared with
 * knownGroups(). An edit distance turns a near miss into a suggestion.
 */
#include "core/SettingsFile.h"

#include "core/Logging.h"
#include "core/SafeFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// A settings file far larger than this is no settings file; its lines are not looked at.
constexpr qint64 kMaxScannedBytes = 1 << 20;

// A group header or a key as a settings file holds it, with its line (from 1).
struct IniEntry
{
    bool isGroup = false;
    QString group; // for a key, the group it is in; empty outside any group
    QString key;
    int line = 0;
};

// The headers and keys of an INI file, read as QSettings reads them: ';' and '#' start a comment
// line, a backslash at the end of a line continues it, keys before any header or under [General]
// are outside any group.
QList<IniEntry> scanIni(const QString &path)
{
    // An empty path, a missing file, a folder or a file over the limit gives no entries, so
    // callers find nothing to warn about and no line to name.
    const QFileInfo info(path);
    if (path.isEmpty() || !info.isFile() || info.size() > kMaxScannedBytes)
        return {};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // Splitting on '\n' alone leaves a '\r' at the end of each line of a CRLF file; the loop below
    // removes it.
    const QStringList lines = QString::fromUtf8(file.read(kMaxScannedBytes)).split(u'\n');
    QList<IniEntry> entries;
    QString group;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        // The number is taken before continuation lines are joined, so an entry spanning several
        // lines is reported at its first line.
        const int number = int(i + 1);
        QString line = lines[i];
        while (line.endsWith(u'\r'))
            line.chop(1);
        // Each trailing backslash is dropped and the next line is appended, moving i past it; a
        // backslash on the very last line stays.
        while (line.endsWith(u'\\') && i + 1 < lines.size())
            line = line.chopped(1) + lines[++i];
        // A byte order mark can only stand before the first line. If it were left in place, the
        // first header or key would look unknown.
        if (number == 1 && line.startsWith(QChar(0xFEFF)))
            line.remove(0, 1);
        const QString trimmed = line.trimmed();
        if (trimmed.isEmpty() || trimmed.startsWith(u';') || trimmed.startsWith(u'#'))
            continue;
        if (trimmed.startsWith(u'[')) {
            const qsizetype close = trimmed.indexOf(u']');
            // A header without ']' takes the rest of the line as its name, so "[Show" gives Show;
            // any text after ']' is ignored.
            group = (close < 0 ? trimmed.mid(1) : trimmed.mid(1, close - 1)).trimmed();
            // QSettings puts keys of no group under [General], so its keys count as outside any
            // group and the header itself is not reported.
            if (group == QLatin1String("General"))
                group.clear();
            if (!group.isEmpty())
                entries.append({true, group, QString(), number});
            continue;
        }
        const qsizetype equals = trimmed.indexOf(u'=');
        // A line starting with '=' gives equals 0, and a line with no '=' gives -1; both are
        // skipped.
        if (equals <= 0)
            continue; // no key: QSettings reports the file as damaged
        entries.append({false, group, trimmed.left(equals).trimmed(), number});
    }
    return entries;
}

// Levenshtein distance between a and b with letter case ignored, kept in two rows of b.size() + 1
// counts that are swapped after each letter of a. For example, Databse against Database gives 1
// (one missing a), and autostart against AutoStart gives 0.
qsizetype editDistance(const QString &a, const QString &b)
{
    QList<qsizetype> previous(b.size() + 1);
    QList<qsizetype> current(b.size() + 1);
    for (qsizetype j = 0; j <= b.size(); ++j)
        previous[j] = j;
    for (qsizetype i = 1; i <= a.size(); ++i) {
        current[0] = i;
        for (qsizetype j = 1; j <= b.size(); ++j) {
            const qsizetype change = previous[j - 1] + (a[i - 1].toLower() == b[j - 1].toLower() ? 0 : 1);
            // Takes the cheapest of deleting a letter of a, inserting a letter of b, or changing
            // one letter (free when the two match).
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, change});
        }
        std::swap(previous, current);
    }
    // After the final swap, previous holds the last row. When a is empty it is still the first
    // row, so the result is b.size().
    return previous[b.size()];
}

// The known name that `typed` most likely misspells: the same but for letter case, or at most two
// letters off; empty when none is that close.
QString nearMiss(const QString &typed, const QStringList &known)
{
    QString best;
    // Starting at 3 lets only distances of 0, 1 or 2 through; because the comparison is strict, a
    // tie keeps the earlier name in known.
    qsizetype bestDistance = 3;
    for (const QString &name : known) {
        const qsizetype distance = editDistance(typed, name);
        // The distance must also be below the name's length, so a short name is not offered for a
        // word that could be made from it only by replacing every letter.
        if (distance < bestDistance && distance < name.size()) {
            best = name;
            bestDistance = distance;
        }
    }
    return best;
}

QString bracketed(const QStringList &groups)
{
    QStringList shown;
    for (const QString &group : groups)
        shown << u'[' + group + u']';
    return shown.join(QStringLiteral(", "));
}

// Builds the warnings for one file in file order. An unknown group is reported once, at its first
// header, and its keys are not reported. A key outside any group, or an unknown key in a known
// group, is reported once, at its first line. Names taken from the file pass through printable()
// so that they cannot break a log line.
QStringList unknownIn(const QString &path)
{
    QStringList groups;
    for (const SettingsFile::KnownGroup &known : SettingsFile::knownGroups())
        groups << known.name;
    const auto keysOf = [](const QString &group) {
        for (const SettingsFile::KnownGroup &known : SettingsFile::knownGroups()) {
            if (known.name == group)
                return known.keys;
        }
        return QStringList();
    };
    QStringList warnings;
    QStringList told; // "[group]" or "group/key", once each
    for (const IniEntry &entry : scanIni(path)) {
        const QString where =
            QStringLiteral("the settings file %1, line %2").arg(SettingsFile::printable(path)).arg(entry.line);
        if (entry.isGroup) {
            if (groups.contains(entry.group) || told.contains(u'[' + entry.group + u']'))
                continue;
            told << u'[' + entry.group + u']';
            const QString meant = nearMiss(entry.group, groups);
            warnings << QStringLiteral("%1: unknown group [%2]: its keys are ignored (%3)")
                            .arg(where, SettingsFile::printable(entry.group),
                                 meant.isEmpty() ? QStringLiteral("the groups are ") + bracketed(groups)
                                                 : QStringLiteral("did you mean [%1]?").arg(meant));
            continue;
        }
        if (!entry.group.isEmpty() && !groups.contains(entry.group))
            continue; // said once for its group
        const QString id = entry.group + u'/' + entry.key;
        if (told.contains(id))
            continue;
        // Keys before any header or under [General] end up here, because scanIni leaves their
        // group empty.
        if (entry.group.isEmpty()) {
            told << id;
            warnings << QStringLiteral("%1: the key %2 is outside any group: it is ignored (the groups are %3)")
                            .arg(where, SettingsFile::printable(entry.key), bracketed(groups));
            continue;
        }
        // This line is reached only for a non-empty group found in the known list, so keys is
        // never keysOf's empty fallback.
        const QStringList keys = keysOf(entry.group);
        if (keys.contains(entry.key))
            continue;
        told << id;
        const QString meant = nearMiss(entry.key, keys);
        warnings
            << QStringLiteral("%1: unknown key %2 in [%3]: it is ignored (%4)")
                   .arg(
                       where, SettingsFile::printable(entry.key), entry.group,
                       meant.isEmpty()
                           ? QStringLiteral("the keys of [%1] are %2").arg(entry.group, keys.join(QStringLiteral(", ")))
                           : QStringLiteral("did you mean %1?").arg(meant));
    }
    return warnings;
}

} // namespace

// Built once, on the first call, and shared by all callers. unknownIn matches names exactly and
// with case, so [show] counts as unknown and is offered [Show].
const QList<SettingsFile::KnownGroup> &SettingsFile::knownGroups()
{
    static const QList<KnownGroup> groups = {
        {kPortGroup, {kPort, kBaudRate, kCustomBaudRate, kStopBits, kDataBits, kParity, kFlowControl}},
        {kShowGroup, {kPictureBudgetMiB, kFrameCacheMiB, kAutoStart, kTest, kScreen, kIdlePicture, kFollowCatalogue,
                       kScale, kBackground, kRotate, kTextureBudgetMiB, kPresent, kTransition, kTransitionMs, kAudio, kAudioDevice, kVideoEnd, kReadyVideos}},
        {kDatabaseGroup, {kDatabaseName, kDatabaseUser, kDatabasePassword}},
        {kNetworkGroup, {kUdp, kTcp, kOsc, kAllow, kMaxPerSecond, kOscFeedback}},
        {kMainWindowGroup, {kGeometry, kState, kRowHeight, kColumns, kGroupBy}},
    };
    return groups;
}

// On Windows the user location is a registry key and there is no system file. Elsewhere the user
// file is under the writable generic config folder. The system file is under the first entry of
// XDG_CONFIG_DIRS, or under /etc/xdg when that variable is unset, empty or holds only separators.
// For example, XDG_CONFIG_DIRS=/opt/conf:/etc/xdg gives /opt/conf.
SettingsFile::Location SettingsFile::defaultLocation()
{
#ifdef Q_OS_WIN
    return {QStringLiteral("HKEY_LOCAL_MACHINE\\Software\\Kestrova"), QString()};
#else
    const QString userDir = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    QString systemDir = QStringLiteral("/etc/xdg");
    const QString xdgDirs = qEnvironmentVariable("XDG_CONFIG_DIRS");
    if (!xdgDirs.isEmpty())
        systemDir = xdgDirs.split(QLatin1Char(':'), Qt::SkipEmptyParts).value(0, systemDir);
    return {userDir + QStringLiteral("/Kestrova/Kestrova.conf"), systemDir + QStringLiteral("/Kestrova/Kestrova.conf")};
#endif
}

SettingsFile::Location SettingsFile::locationFor(const QString &userFile)
{
    Location location = defaultLocation();
    if (!userFile.isEmpty())
        location.userFile = userFile;
    return location;
}

QString SettingsFile::unusableReason(const QString &path)
{
    struct stat info
    {
    };
    const QByteArray name = QFile::encodeName(path);
    if (::stat(name.constData(), &info) != 0) {
        // A missing file, or a path through something that is not a folder, gets advice to create
        // the file empty first. Other failures, such as denied search permission on a folder, give
        // the system's own message.
        if (errno == ENOENT || errno == ENOTDIR) {
            return QStringLiteral("the settings file %1 does not exist: name an existing file (to begin a new one, "
                                  "create it empty first: touch %1)")
                .arg(printable(path));
        }
        return QStringLiteral("the settings file %1 cannot be used: %2")
            .arg(printable(path), QString::fromLocal8Bit(std::strerror(errno)));
    }
    // stat() follows symbolic links, so a link to a readable regular file passes these checks.
    if (S_ISDIR(info.st_mode)) {
        return QStringLiteral("%1 is a folder, not a settings file: name a file, e.g. %1/Kestrova.conf")
            .arg(printable(path));
    }
    if (!S_ISREG(info.st_mode)) {
        return QStringLiteral("%1 is not a regular file (it is %2): name a settings file")
            .arg(printable(path), SafeFile::kindOf(info.st_mode));
    }
    // access() checks read permission with the process's real user and group IDs.
    if (::access(name.constData(), R_OK) != 0) {
        return QStringLiteral("the settings file %1 cannot be read: %2")
            .arg(printable(path), QString::fromLocal8Bit(std::strerror(errno)));
    }
    return {};
}

QString SettingsFile::printable(const QString &text)
{
    QString shown;
    shown.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u == u'\n')
            shown += QLatin1String("\\n");
        else if (u == u'\r')
            shown += QLatin1String("\\r");
        else if (u == u'\t')
            shown += QLatin1String("\\t");
        else if (u < 0x20 || u == 0x7f || (u >= 0x80 && u < 0xa0))
            shown += QStringLiteral("\\x%1").arg(uint(u), 2, 16, QLatin1Char('0'));
        else if (u == 0x2028 || u == 0x2029)
            shown += QStringLiteral("\\u%1").arg(uint(u), 4, 16, QLatin1Char('0'));
        else
            shown += c;
    }
    return shown;
}

SettingsFile::SettingsFile(Location location) : m_location(std::move(location))
{
}

SettingsFile::~SettingsFile() = default;

// Created on first use and kept until commit() resets it. Fallbacks are off, so a missing key is
// not looked up in the other scopes QSettings would otherwise search; only value() goes on to the
// system file.
QSettings &SettingsFile::user() const
{
    if (!m_user) {
#ifdef Q_OS_WIN
        m_user = std::make_unique<QSettings>(m_location.userFile, QSettings::NativeFormat);
#else
        m_user = std::make_unique<QSettings>(m_location.userFile, QSettings::IniFormat);
#endif
        m_user->setFallbacksEnabled(false);
    }
    return *m_user;
}

QSettings *SettingsFile::system() const
{
    if (m_location.systemFile.isEmpty())
        return nullptr;
    if (!m_system) {
        m_system = std::make_unique<QSettings>(m_location.systemFile, QSettings::IniFormat);
        m_system->setFallbacksEnabled(false);
    }
    return m_system.get();
}

QString SettingsFile::text(const QVariant &value)
{
    // QSettings reads an unquoted INI value with commas as a string list, and joining it with ','
    // gives the text back, so 1,2 read as [1, 2] returns 1,2. Any other type, including a number
    // stored by this program, goes through toString().
    return value.typeId() == QMetaType::QStringList ? value.toStringList().join(u',') : value.toString();
}

// A key the user file holds wins even when its value is empty; only a key it lacks is looked up in
// the system file.
QVariant SettingsFile::value(const QString &group, const QString &key) const
{
    const QString path = group + QLatin1Char('/') + key;
    if (user().contains(path))
        return user().value(path);
    if (QSettings *sys = system(); sys && sys->contains(path))
        return sys->value(path);
    return {};
}

// Uses the same order as value(), so it names the file value() read from. When neither file holds
// the key, the user file is named.
QString SettingsFile::fileHolding(const QString &group, const QString &key) const
{
    const QString path = group + QLatin1Char('/') + key;
    if (!user().contains(path)) {
        if (QSettings *sys = system(); sys && sys->contains(path))
            return m_location.systemFile;
    }
    return m_location.userFile;
}

QString SettingsFile::placeOf(const QString &group, const QString &key) const
{
    const QString file = fileHolding(group, key);
    int line = 0;
    // On Windows the user location is a registry key, not a file, so scanIni finds nothing and
    // only the name is returned.
    for (const IniEntry &entry : scanIni(file)) {
        if (!entry.isGroup && entry.group == group && entry.key == key)
            line = entry.line; // the last one is the one read
    }
    return line > 0 ? QStringLiteral("%1, line %2").arg(file).arg(line) : file;
}

QStringList SettingsFile::unknownEntries() const
{
    QStringList warnings = unknownIn(m_location.userFile);
    if (!m_location.systemFile.isEmpty())
        warnings << unknownIn(m_location.systemFile);
    return warnings;
}

bool SettingsFile::isDamaged() const
{
    if (user().status() == QSettings::FormatError)
        return true;
    QSettings *sys = system();
    return sys && sys->status() == QSettings::FormatError;
}

QString SettingsFile::damageReport() const
{
    QStringList report;
    if (user().status() == QSettings::FormatError) {
        QString text = QStringLiteral("the settings file %1 cannot be parsed: what could not be read takes its "
                                      "default value")
                           .arg(m_location.userFile);
        // Each call copies the damaged file again, replacing any earlier copy. The report names
        // the copy only when this copy succeeded.
        if (keepDamagedCopy())
            text += QStringLiteral("; the file as it was is kept in %1").arg(damagedCopyPath());
        text += QStringLiteral(", and confirming Настройки with OK writes a new one");
        report << text;
    }
    // The system file gets no copy, and its report says only that its unreadable part is ignored.
    if (QSettings *sys = system(); sys && sys->status() == QSettings::FormatError) {
        report << QStringLiteral("the system-wide settings file %1 cannot be parsed: what could not be read from it "
                                 "is ignored")
                      .arg(m_location.systemFile);
    }
    return report.join(QStringLiteral("; "));
}

bool SettingsFile::keepDamagedCopy() const
{
    // Rewriting drops what could not be parsed: keep the damaged file beside it, as it was.
    const QString backup = damagedCopyPath();
    // QFile::copy() does not overwrite an existing file, so the older copy is removed first.
    QFile::remove(backup);
    if (!QFile::copy(m_location.userFile, backup)) {
        qCWarning(lcSettings) << "the settings file" << m_location.userFile << "could not be parsed and cannot be"
                              << "copied to" << backup;
        return false;
    }
    qCWarning(lcSettings)
        << "the settings file" << m_location.userFile << "could not be parsed; a copy is kept in" << backup;
    return true;
}

void SettingsFile::setValue(const QString &group, const QString &key, const QVariant &value)
{
    // This only queues the value. A key set twice is queued twice and its later value is applied
    // last, so the later value wins.
    m_pending.append({group + QLatin1Char('/') + key, value});
}

bool SettingsFile::commit()
{
    // The queue is emptied before writing, so queued values are dropped whether or not the write
    // succeeds; retrying needs them set again.
    const QList<std::pair<QString, QVariant>> pending = std::exchange(m_pending, {});
#ifdef Q_OS_WIN
    QSettings settings(m_location.userFile, QSettings::NativeFormat);
#else
    // Creates the missing folders and an empty file readable and writable by its owner only,
    // before QSettings first writes it.
    if (!QFileInfo::exists(m_location.userFile)) {
        // The file may hold the database password: a new one is readable by its owner only.
        QDir().mkpath(QFileInfo(m_location.userFile).absolutePath());
        QFile file(m_location.userFile);
        if (file.open(QIODevice::WriteOnly))
            file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
    // A fresh object each time: a parse error of an earlier read would stick to a kept one and
    // make every later write look failed.
    QSettings settings(m_location.userFile, QSettings::IniFormat);
    if (settings.status() == QSettings::FormatError)
        keepDamagedCopy();
#endif
    settings.setFallbacksEnabled(false);
    for (const auto &[key, value] : pending)
        settings.setValue(key, value);
    settings.sync();
    // FormatError still counts as written because the status may only recall the parse of the old
    // file; the re-read below decides.
    const bool written = settings.isWritable()
                         && (settings.status() == QSettings::NoError || settings.status() == QSettings::FormatError);
    bool stored = written;
    if (written) {
        // Judge by what a new reader finds, not by a status that may only recall the old parse error.
        QSettings check(m_location.userFile, QSettings::IniFormat);
        // Each value is compared as text with what a fresh reader finds, and any single mismatch
        // makes the whole commit report failure.
        for (const auto &[key, value] : pending)
            stored = stored && check.value(key).toString() == value.toString();
    }
    m_user.reset(); // later reads see what was written
    if (!stored)
        qCWarning(lcSettings) << "cannot write settings to" << m_location.userFile << "status" << settings.status();
    return stored;
}
