#include "catalogue/FirebirdEnvironment.h"

#include "core/KestrovaError.h"
#include "core/Logging.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Firebird loads a character-set module only from a real file inside its root folder (a symbolic
// link to the system's copy is refused), so the module is hard-linked, or else copied, and kept
// in step with the system's file.
bool ensureFileCopy(const QString &source, const QString &copy)
{
    const QFileInfo from(source);
    const QFileInfo to(copy);
    if (to.exists() && !to.isSymLink() && to.size() == from.size() && to.lastModified() >= from.lastModified())
        return true;
    QFile::remove(copy);
    if (::link(QFile::encodeName(source).constData(), QFile::encodeName(copy).constData()) == 0)
        return true;
    return QFile::copy(source, copy);
}

bool ensureLink(const QString &target, const QString &link)
{
    const QFileInfo info(link);
    if (info.isSymLink() && info.symLinkTarget() == target)
        return true;
    QFile::remove(link);
    return QFile::link(target, link);
}

// A Firebird root of ours: the system's engine, messages and character sets, our configuration.
QString prepareRoot()
{
    const QString system = FirebirdEnvironment::systemFirebirdDir();
    if (system.isEmpty()) {
        qCWarning(lcCatalogue) << "no Firebird 3 engine found under /usr/lib; the client library's defaults apply";
        return {};
    }
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    if (base.isEmpty())
        base = QDir::tempPath();
    const QString root = base + QStringLiteral("/kestrova/firebird");
    if (!QDir().mkpath(root))
        return {};
    const QString intl = root + QStringLiteral("/intl");
    if (QFileInfo(intl).isSymLink())
        QFile::remove(intl);
    bool ok = QDir().mkpath(intl) && ensureLink(system + QStringLiteral("/plugins"), root + QStringLiteral("/plugins"))
              && ensureLink(system + QStringLiteral("/firebird.msg"), root + QStringLiteral("/firebird.msg"))
              && ensureFileCopy(system + QStringLiteral("/intl/fbintl.conf"), intl + QStringLiteral("/fbintl.conf"))
              && ensureFileCopy(system + QStringLiteral("/intl/libfbintl.so"), intl + QStringLiteral("/libfbintl.so"));
    const QByteArray conf = "# Written by Kestrova: several processes may open one catalogue file.\n"
                            "ServerMode = SuperClassic\n";
    QFile existing(root + QStringLiteral("/firebird.conf"));
    if (!existing.open(QIODevice::ReadOnly) || existing.readAll() != conf) {
        QSaveFile out(existing.fileName());
        ok = ok && out.open(QIODevice::WriteOnly) && out.write(conf) == conf.size() && out.commit();
    }
    if (!ok) {
        qCWarning(lcCatalogue) << "cannot prepare the Firebird root folder" << root;
        return {};
    }
    return root;
}

const QString kSharedLockBase = QStringLiteral("/var/tmp/kestrova-locks");

QString modeText(mode_t mode)
{
    return QStringLiteral("%1").arg(uint(mode & 07777), 4, 8, QLatin1Char('0'));
}

QString ownerName(uid_t uid)
{
    if (const passwd *entry = ::getpwuid(uid))
        return QString::fromLocal8Bit(entry->pw_name);
    return QString::number(uid);
}

// The catalogue file's group when the file is shared by group (its group may write it), else nullopt.
std::optional<gid_t> sharingGroup(const QString &databaseName)
{
    struct stat file = {};
    if (::stat(QFile::encodeName(databaseName).constData(), &file) != 0 || !S_ISREG(file.st_mode))
        return std::nullopt;
    if (!(file.st_mode & S_IWGRP))
        return std::nullopt;
    return file.st_gid;
}

// The machine-wide parent of the fallback lock folders: like /tmp, anyone may add a folder, and
// the sticky bit keeps each user's folder from being renamed or replaced by another. A parent
// that someone else owns, or that lacks the sticky bit while others may write it, would let that
// user swap the folders under us, so it is refused.
void ensureSharedBase(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    if (::mkdir(name.constData(), 01777) == 0)
        ::chmod(name.constData(), 01777); // the umask took bits away
    struct stat info = {};
    if (::lstat(name.constData(), &info) != 0) {
        throw KestrovaError(QStringLiteral("Cannot create the lock folder %1: %2")
                                .arg(path, QString::fromLocal8Bit(std::strerror(errno))));
    }
    const bool trustedOwner = info.st_uid == 0 || info.st_uid == ::geteuid();
    const bool othersWrite = info.st_mode & (S_IWGRP | S_IWOTH);
    if (!S_ISDIR(info.st_mode) || !trustedOwner || (othersWrite && !(info.st_mode & S_ISVTX))) {
        throw KestrovaError(
            QStringLiteral("The folder %1 is not safe for the catalogue's lock files: it is %2. Another user could "
                           "replace the lock folders inside it. Ask an administrator to remove it "
                           "(sudo rm -r %1); Kestrova creates it again, owned by you and with the sticky bit, "
                           "or move the catalogue to a folder you may write.")
                .arg(path, !S_ISDIR(info.st_mode) ? QStringLiteral("not a folder")
                           : !trustedOwner        ? QStringLiteral("owned by %1").arg(ownerName(info.st_uid))
                                           : QStringLiteral("writable by others without the sticky bit (mode %1)")
                                                 .arg(modeText(info.st_mode))));
    }
}

// Makes the catalogue's lock folder, or checks the one there, so that nobody but the operator
// (and, for a catalogue shared by group, that group) can put files in it. The engine creates its
// lock files there without refusing symbolic links and makes them mode 0660: a folder another
// user may write would let that user plant a link named like a lock file and have the engine
// turn any file of the operator's into a lock table.
void ensureOwnFolder(const QString &path, std::optional<gid_t> group)
{
    const QByteArray name = QFile::encodeName(path);
    if (::mkdir(name.constData(), 0700) == 0) {
        if (group && ::chown(name.constData(), uid_t(-1), *group) == 0)
            ::chmod(name.constData(), 02770); // new files take the catalogue's group, for every member to open
        else if (group)
            qCWarning(lcCatalogue).noquote() << "cannot give the lock folder" << path
                                             << "the catalogue's group; other members of it cannot open the catalogue";
        qCInfo(lcCatalogue).noquote() << "lock folder created:" << path;
    } else if (errno != EEXIST) {
        throw KestrovaError(QStringLiteral("Cannot create the lock folder %1: %2")
                                .arg(path, QString::fromLocal8Bit(std::strerror(errno))));
    }

    struct stat info = {};
    if (::lstat(name.constData(), &info) != 0) {
        throw KestrovaError(QStringLiteral("Cannot read the lock folder %1: %2")
                                .arg(path, QString::fromLocal8Bit(std::strerror(errno))));
    }
    const QString remedy =
        QStringLiteral(
            "It holds no data: ask its owner or an administrator to remove it (rm -r '%1'), then open the catalogue "
            "again, and Kestrova creates it for you alone.")
            .arg(path);
    if (!S_ISDIR(info.st_mode)) {
        throw KestrovaError(QStringLiteral("The catalogue's lock folder %1 is not a folder (a link or a file "
                                           "stands in its place), so it is not used. %2")
                                .arg(path, remedy));
    }
    const bool groupMember = group && info.st_gid == *group;
    if (info.st_uid != ::geteuid() && !groupMember) {
        throw KestrovaError(QStringLiteral("The catalogue's lock folder %1 belongs to %2, not to you, so it is not "
                                           "used: whoever owns it controls the files the database engine writes "
                                           "there. %3")
                                .arg(path, ownerName(info.st_uid), remedy));
    }
    const mode_t foreignWrite = S_IWOTH | (groupMember ? 0 : S_IWGRP);
    if (info.st_mode & foreignWrite) {
        throw KestrovaError(QStringLiteral("The catalogue's lock folder %1 may be written by other users (mode %2), "
                                           "so it is not used. Make it yours alone with chmod 700 '%1' (chmod 2770 "
                                           "when the catalogue is shared by its group), or remove it (rm -r '%1') "
                                           "and open the catalogue again.")
                                .arg(path, modeText(info.st_mode)));
    }

    // A link can only be there by mistake or from before the folder was safe: the engine's own files
    // are plain files, and a link would send it writing elsewhere.
    QDir folder(path);
    for (const QFileInfo &entry :
         folder.entryInfoList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot)) {
        if (!entry.isSymLink())
            continue;
        if (::unlink(QFile::encodeName(entry.absoluteFilePath()).constData()) != 0) {
            throw KestrovaError(QStringLiteral("The catalogue's lock folder %1 holds the link %2, which cannot be "
                                               "removed, so the folder is not used. %3")
                                    .arg(path, entry.fileName(), remedy));
        }
        qCWarning(lcCatalogue).noquote() << "removed the link" << entry.absoluteFilePath() << "from the lock folder";
    }
}

// A file descriptor closed when it leaves the scope.
struct Descriptor
{
    int fd = -1;
    explicit Descriptor(int value) : fd(value) {}
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Q_DISABLE_COPY_MOVE(Descriptor)
};

// Takes the engine's own lock on one of its files without waiting; true when granted (or when
// the file is not there, so nobody holds it). The lock goes with the descriptor.
bool lockExclusively(const QString &file, Descriptor &held)
{
    held.fd = ::open(QFile::encodeName(file).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (held.fd < 0)
        return errno == ENOENT;
    return ::flock(held.fd, LOCK_EX | LOCK_NB) == 0;
}

// A process killed while it had a catalogue open leaves the trace configuration file it created
// (fb_trace_XXXXXX) in the lock folder; the next first process makes a new one, so they pile up.
// They are stale when no process has the engine's trace storage mapped: each process holds a
// shared lock on that storage (fb<N>_trace) as long as it lives, and takes its first steps
// under the lock on fb_init. Holding both exclusively here, no process can be using or be about
// to use any of the old files.
void removeStaleTraceFiles(const QString &lockFolder)
{
    QDir folder(lockFolder);
    const QStringList stale =
        folder.entryList({QStringLiteral("fb_trace_*")}, QDir::Files | QDir::System | QDir::Hidden);
    if (stale.isEmpty())
        return;
    Descriptor init(-1);
    bool initLocked = false;
    for (int attempt = 0; attempt < 20 && !initLocked; ++attempt) {
        if (attempt > 0)
            ::usleep(50 * 1000);
        initLocked = lockExclusively(folder.filePath(QStringLiteral("fb_init")), init);
        if (!initLocked) {
            ::close(init.fd);
            init.fd = -1;
        }
    }
    if (!initLocked) {
        qCInfo(lcCatalogue).noquote() << "lock folder busy; old trace files left for later:" << lockFolder;
        return;
    }
    static const QRegularExpression storageName(QStringLiteral("^fb[0-9]*_trace$"));
    std::vector<std::unique_ptr<Descriptor>> storages;
    for (const QString &entry : folder.entryList(QDir::Files | QDir::System | QDir::Hidden)) {
        if (!storageName.match(entry).hasMatch())
            continue;
        storages.push_back(std::make_unique<Descriptor>(-1));
        if (!lockExclusively(folder.filePath(entry), *storages.back())) {
            qCInfo(lcCatalogue).noquote()
                << "another process has the catalogue open; trace files kept in" << lockFolder;
            return;
        }
    }
    int removed = 0;
    for (const QString &entry : stale) {
        if (::unlink(QFile::encodeName(folder.filePath(entry)).constData()) == 0)
            ++removed;
    }
    qCInfo(lcCatalogue).noquote() << "removed" << removed << "trace files left by ended processes from" << lockFolder;
}

// The lock folder this process set FIREBIRD_LOCK to, if it did.
QString &ownLockFolder()
{
    static QString folder;
    return folder;
}

} // namespace

bool FirebirdEnvironment::isRemote(const QString &databaseName)
{
    // "C:\..." is a Windows drive, not a host; a host part has at least two characters or a port.
    static const QRegularExpression remote(QStringLiteral("^[^/\\\\:]{2,}(/[0-9]+)?:"));
    return remote.match(databaseName).hasMatch();
}

QString FirebirdEnvironment::lockFolderFor(const QString &databaseName)
{
    const QFileInfo file(databaseName);
    const QFileInfo dir(file.absolutePath());
    if (dir.isDir() && dir.isWritable())
        return file.absoluteFilePath() + QStringLiteral(".lock");
    // A folder the user cannot write (a catalogue beside a program installed by root): one folder
    // for the whole machine, named after the file itself (device and inode), so that every
    // process of every user that opens this file shares its locks. Separate folders would let
    // two engines write the same file unaware of each other.
    struct stat info = {};
    QByteArray key;
    if (::stat(QFile::encodeName(file.absoluteFilePath()).constData(), &info) == 0)
        key = QByteArray::number(quint64(info.st_dev), 16) + '-' + QByteArray::number(quint64(info.st_ino), 16);
    else
        key = QCryptographicHash::hash(file.absoluteFilePath().toUtf8(), QCryptographicHash::Sha1).toHex().left(16);
    return kSharedLockBase + QLatin1Char('/') + QString::fromLatin1(key);
}

QString FirebirdEnvironment::prepare(const QString &databaseName)
{
    if (isRemote(databaseName))
        return QStringLiteral("catalogue on a Firebird server: %1").arg(databaseName);

    QStringList notes;
    if (qEnvironmentVariableIsSet("FIREBIRD")) {
        notes << QStringLiteral("FIREBIRD=%1 (kept)").arg(qEnvironmentVariable("FIREBIRD"));
    } else if (const QString root = prepareRoot(); !root.isEmpty()) {
        qputenv("FIREBIRD", QFile::encodeName(root));
        notes << QStringLiteral("FIREBIRD=%1").arg(root);
    }
    const QString ours = ownLockFolder();
    if (qEnvironmentVariableIsSet("FIREBIRD_LOCK")
        && (ours.isEmpty() || qEnvironmentVariable("FIREBIRD_LOCK") != ours)) {
        notes << QStringLiteral("FIREBIRD_LOCK=%1 (kept)").arg(qEnvironmentVariable("FIREBIRD_LOCK"));
    } else {
        // Checked at every connection: the engine reads the variable once, but the folder may have
        // been removed or tampered with meanwhile.
        const QString lock = ours.isEmpty() ? lockFolderFor(databaseName) : ours;
        if (!lock.endsWith(QLatin1String(".lock")))
            ensureSharedBase(QFileInfo(lock).absolutePath());
        ensureOwnFolder(lock, sharingGroup(databaseName));
        if (ours.isEmpty()) // later on, this process's own engine holds the trace storage
            removeStaleTraceFiles(lock);
        qputenv("FIREBIRD_LOCK", QFile::encodeName(lock));
        ownLockFolder() = lock;
        notes << QStringLiteral("FIREBIRD_LOCK=%1").arg(lock);
    }
    return QStringLiteral("embedded Firebird engine: ") + notes.join(QStringLiteral(", "));
}

QString FirebirdEnvironment::systemFirebirdDir()
{
    QStringList candidates;
    const QDir lib(QStringLiteral("/usr/lib"));
    for (const QString &arch : lib.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        candidates << lib.filePath(arch + QStringLiteral("/firebird/3.0"));
    candidates << QStringLiteral("/usr/lib/firebird/3.0") << QStringLiteral("/opt/firebird");
    for (const QString &dir : candidates) {
        if (QFileInfo::exists(dir + QStringLiteral("/plugins/libEngine12.so")))
            return dir;
    }
    return {};
}
