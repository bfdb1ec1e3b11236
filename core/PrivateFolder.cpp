/*
 * Builds and vets the private folder by walking its absolute path from the root, one component at
 * a time. A missing component is made with mode 0700. A link is accepted only when it belongs to
 * the owner or to root, and its fully resolved target is then checked from the root down. A plain
 * folder is judged by the rule for folders above, or by the private rule when it is the last
 * component. A refusal is a sentence naming the path, the owner or mode at fault, and a shell
 * command with the path quoted for copying. isOwnFile applies the matching test to a file found
 * inside.
 */
#include "core/PrivateFolder.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <pwd.h>

namespace {

// Either bit lets a second user add, remove or rename entries in a folder.
constexpr mode_t kOthersWrite = S_IWGRP | S_IWOTH;

QString systemText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Keeps only the permission and special bits, in octal padded to four digits: a folder mode of
// 040775 gives "0775", and 041777 gives "1777".
QString modeText(mode_t mode)
{
    return QStringLiteral("%1").arg(uint(mode & 07777), 4, 8, QLatin1Char('0'));
}

// Uses the reentrant lookup with a 16 KiB buffer; when the lookup fails or finds no entry, the
// number is shown instead, as "user 1001".
QString userName(uid_t uid)
{
    passwd entry = {};
    passwd *found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return QString::fromLocal8Bit(found->pw_name);
    return QStringLiteral("user %1").arg(uid);
}

// A path as a shell takes it, for a command the operator copies.
QString quoted(const QString &path)
{
    // A path made only of these characters is left as it is. Any other path is wrapped in single
    // quotes, and each quote inside becomes '\'' (close, escaped quote, reopen): a/it's becomes
    // 'a/it'\''s'.
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_./+-]+$"));
    if (plain.match(path).hasMatch())
        return path;
    QString text = path;
    text.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + text + QLatin1Char('\'');
}

QString canonical(const QString &path)
{
    // realpath resolves every link and every "." or ".." on the way; an empty result means some
    // component did not resolve.
    char resolved[PATH_MAX];
    if (!::realpath(QFile::encodeName(path).constData(), resolved))
        return {};
    return QFile::decodeName(resolved);
}

// The rule for a folder above the private one: nobody but its owner (root or the user) may rename
// what it holds.
QString checkAbove(const QString &path, const struct stat &status, const QString &folder, uid_t owner)
{
    if (!S_ISDIR(status.st_mode))
        return QStringLiteral("%1 is not a folder, so %2 cannot be made there.").arg(path, folder);
    // Root is accepted as the owner of a folder above, alongside the user; any other owner is
    // refused.
    if (status.st_uid != owner && status.st_uid != 0) {
        return QStringLiteral("The folder %1 belongs to %2, who could put another folder in place of %3, so nothing "
                              "in %3 is used. Keep it in a folder of your own instead (XDG_CACHE_HOME names where "
                              "the cache goes), or have %1 made yours: sudo chown %4 %5")
            .arg(path, userName(status.st_uid), folder, userName(owner), quoted(path));
    }
    // The sticky bit makes a shared folder such as /tmp acceptable, because others may write there
    // but only an entry's owner may rename or remove that entry.
    if ((status.st_mode & kOthersWrite) && !(status.st_mode & S_ISVTX)) {
        return QStringLiteral("The folder %1 may be written by other users (mode %2) and lacks the sticky bit, so "
                              "they could put another folder in place of %3, and nothing in %3 is used. Close it "
                              "with chmod go-w %4 (or chmod +t %4 when it is shared on purpose).")
            .arg(path, modeText(status.st_mode), folder, quoted(path));
    }
    return {};
}

// The rule for the private folder itself: the user's, and nobody else may put anything in it.
QString checkFolder(const QString &path, const struct stat &status, uid_t owner)
{
    if (!S_ISDIR(status.st_mode)) {
        return QStringLiteral("%1 is not a folder, so nothing is kept there. Remove it (rm %2), and Kestrova makes "
                              "the folder.")
            .arg(path, quoted(path));
    }
    // Unlike the folders above, the private folder itself may not belong to root.
    if (status.st_uid != owner) {
        return QStringLiteral("The folder %1 belongs to %2, not to you, so nothing in it is used: whoever owns it "
                              "chooses what would be loaded from it. Have it removed (sudo rm -r %3), and Kestrova "
                              "makes it again, for you alone.")
            .arg(path, userName(status.st_uid), quoted(path));
    }
    // Here any group or other write bit refuses, whether or not the folder is sticky.
    if (status.st_mode & kOthersWrite) {
        return QStringLiteral("The folder %1 may be written by other users (mode %2), so nothing in it is used: "
                              "they could have put files of their choosing there. Remove it (rm -r %3; it holds "
                              "only what Kestrova can make again), and Kestrova makes it again, for you alone.")
            .arg(path, modeText(status.st_mode), quoted(path));
    }
    return {};
}

// Every folder of a path without links, from the root down: `folder` by the private rule, the others
// by the rule for the folders above it.
QString checkResolved(const QString &resolved, bool isFolderItself, const QString &folder, uid_t owner)
{
    QString path;
    // The path is rebuilt from "/", so every ancestor of a link's target is checked, not just the
    // target itself.
    const QStringList parts = resolved.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (qsizetype i = 0; i < parts.size(); ++i) {
        path += QLatin1Char('/') + parts[i];
        struct stat status = {};
        if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
            return QStringLiteral("Cannot read the folder %1: %2").arg(path, systemText(errno));
        const bool last = i + 1 == parts.size();
        // The private rule applies only when the link being resolved was the final component of
        // the target; when the link was a folder above, even the last folder of its target gets
        // the rule for folders above.
        const QString problem =
            last && isFolderItself ? checkFolder(path, status, owner) : checkAbove(path, status, folder, owner);
        if (!problem.isEmpty())
            return problem;
    }
    return {};
}

} // namespace

QString PrivateFolder::make(const QString &folder, uid_t owner)
{
    // cleanPath folds ".." lexically before any link is looked at: "/a/b/../c" becomes "/a/c".
    const QString target = QDir::cleanPath(QDir(folder).absolutePath());
    const QStringList parts = target.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString path; // the folder reached so far, links resolved
    for (qsizetype i = 0; i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        path += QLatin1Char('/') + parts[i];
        const QByteArray name = QFile::encodeName(path);
        struct stat status = {};
        if (::lstat(name.constData(), &status) != 0) {
            if (errno != ENOENT)
                return QStringLiteral("Cannot read the folder %1: %2").arg(path, systemText(errno));
            // EEXIST is tolerated because something may appear between lstat and mkdir; the second
            // lstat then sees whatever is there, and it is judged like anything else found on the
            // path.
            if (::mkdir(name.constData(), 0700) != 0 && errno != EEXIST)
                return QStringLiteral("Cannot make the folder %1: %2").arg(path, systemText(errno));
            if (::lstat(name.constData(), &status) != 0)
                return QStringLiteral("Cannot read the folder %1: %2").arg(path, systemText(errno));
        }
        if (S_ISLNK(status.st_mode)) {
            // A link of the user's own (a cache moved to a larger disk) is followed; one of another user's
            // could be pointed elsewhere at any time.
            if (status.st_uid != owner && status.st_uid != 0) {
                return QStringLiteral("%1 is a link that belongs to %2, who could point it elsewhere, so nothing "
                                      "in %3 is used. Have the link removed (sudo rm %4), and Kestrova makes a "
                                      "folder there for you alone.")
                    .arg(path, userName(status.st_uid), target, quoted(path));
            }
            const QString resolved = canonical(path);
            if (resolved.isEmpty())
                return QStringLiteral("%1 is a link to nothing there is (%2): remove it (rm %3), and Kestrova makes "
                                      "a folder there.")
                    .arg(path, systemText(errno), quoted(path));
            // Passing `last` means a link that is the final component has its target judged by the
            // private rule.
            if (const QString problem = checkResolved(resolved, last, target, owner); !problem.isEmpty())
                return problem;
            // Later components are appended to the resolved target. For example, when ~/.cache
            // links to /data/cache, the next part "app" is looked up as /data/cache/app.
            path = resolved;
            continue;
        }
        const QString problem = last ? checkFolder(path, status, owner) : checkAbove(path, status, target, owner);
        if (!problem.isEmpty())
            return problem;
    }
    return {};
}

bool PrivateFolder::isOwnFile(const struct stat &status, uid_t owner)
{
    // Requires a regular file owned by the owner or root with no group or other write bit; a
    // status taken by lstat of a link fails the S_ISREG test.
    return S_ISREG(status.st_mode) && (status.st_uid == owner || status.st_uid == 0)
           && !(status.st_mode & kOthersWrite);
}
