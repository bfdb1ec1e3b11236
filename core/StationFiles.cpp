/*
 * Works out where a station's side files live from the path of its settings file. The constructor
 * resolves that path, hashes it and, unless it is the user's own settings file, builds a short
 * folder name from the file's base name and the hash. Each path method then puts that name between
 * the standard folder and the file. The lock takes the hash for every station, the user's own
 * included. Resolving comes before hashing, so two spellings of one file give one hash.
 */
#include "core/StationFiles.h"

#include "core/LastShownFile.h"
#include "core/SettingsFile.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace {
// Enough of a name to tell the folders apart at a glance; the hash tells them apart for sure.
constexpr qsizetype kShownNameLength = 32;
} // namespace

StationFiles::StationFiles(const QString &settingsFile)
    : m_settings(canonical(settingsFile.isEmpty() ? SettingsFile::defaultLocation().userFile : settingsFile))
{
    // The first 16 hex digits, that is 8 bytes, of the SHA-256 of the path's local encoding.
    m_hash = QString::fromLatin1(
        QCryptographicHash::hash(QFile::encodeName(m_settings), QCryptographicHash::Sha256).toHex().left(16));
    // Returning here leaves m_name empty, which isDefault reads.
    if (m_settings == canonical(SettingsFile::defaultLocation().userFile))
        return;
    QString shown = QFileInfo(m_settings).completeBaseName().left(kShownNameLength);
    for (QChar &c : shown) {
        // Letters and digits beyond ASCII, spaces and other signs become '_', so "зал 2" gives
        // "____2".
        if (!(c.isLetterOrNumber() && c.unicode() < 0x80) && c != u'-' && c != u'_' && c != u'.')
            c = u'_';
    }
    // An empty name or one starting with '.' is prefixed with 's', e.g. "s-1f3a9c0d".
    if (shown.isEmpty() || shown.startsWith(u'.'))
        shown.prepend(u's');
    // "hall-2" and a hash beginning 1f3a9c0d give "hall-2-1f3a9c0d".
    m_name = shown + u'-' + m_hash.left(8);
}

QString StationFiles::lastShownFile() const
{
    const QString standard = LastShownFile::defaultPath();
    if (isDefault())
        return standard;
    const QFileInfo info(standard);
    return info.path() + u'/' + m_name + u'/' + info.fileName();
}

QString StationFiles::playLogFolder() const
{
    const QString state = QFileInfo(LastShownFile::defaultPath()).path();
    return state + (isDefault() ? QString() : u'/' + m_name) + QStringLiteral("/plays");
}

QString StationFiles::exportFile() const
{
    return runtimeFolder() + (isDefault() ? QString() : u'/' + m_name) + QStringLiteral("/1.jpg");
}

QString StationFiles::lockFile() const
{
    // The lock is named by the hash alone.
    return runtimeFolder() + u'/' + m_hash + QStringLiteral(".lock");
}

QString StationFiles::runtimeFolder()
{
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty())
        folder = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    return folder + QStringLiteral("/kestrova");
}

QString StationFiles::canonical(const QString &path)
{
    const QFileInfo info(path);
    // canonicalFilePath is empty when the file does not exist.
    if (const QString resolved = info.canonicalFilePath(); !resolved.isEmpty())
        return resolved;
    // A file not made yet: its folder may exist, and be reached through a link.
    if (const QString folder = QFileInfo(info.absolutePath()).canonicalFilePath(); !folder.isEmpty())
        return folder + u'/' + info.fileName();
    // Neither file nor folder exists: ".." is removed from the text alone, and no link is
    // followed.
    return QDir::cleanPath(info.absoluteFilePath());
}
