#include "catalogue/FirebirdEnvironment.h"

#include "core/KestrovaError.h"
#include "core/Logging.h"
#include "core/PrivateFolder.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStandardPaths>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// A Firebird root of a process: the system's engine, messages and character sets, our configuration.
// Firebird loads a character-set module only from a real file inside its root folder (a symbolic
// link to the system's copy is refused), so the module is hard-linked, or else copied, and kept the
// same as the system's file byte for byte: a root is a folder of the user's alone, since a library
// another user put there would run as the operator.
const QByteArray kConfiguration =
    "# Written by Kestrova: several processes may open one catalogue file, and a server that does not\n"
    "# answer is given up after a few seconds.\n"
    "ServerMode = SuperClassic\n"
    "ConnectionTimeout = "
    + QByteArray::number(qint64(FirebirdEnvironment::kConnectTimeout.count())) + "\n";

QString systemText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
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

int openForReading(const QString &path)
{
    return ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
}

// Reads up to `size` bytes; fewer only at the end of the file; -1 at an error.
qint64 readUpTo(int fd, char *data, qint64 size)
{
    qint64 done = 0;
    while (done < size) {
        const ssize_t got = ::read(fd, data + done, size_t(size - done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        done += got;
    }
    return done;
}

bool writeFully(int fd, const char *data, qint64 size)
{
    while (size > 0) {
        const ssize_t put = ::write(fd, data, size_t(size));
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            if (put == 0)
                errno = ENOSPC;
            return false;
        }
        data += put;
        size -= put;
    }
    return true;
}

// Whether `copy` is a file of ours holding exactly the bytes of `source`: compared by content, as a
// file of the same size and a later date may hold anything.
bool sameContent(const QString &source, const QString &copy)
{
    const Descriptor mine(openForReading(copy));
    const Descriptor theirs(::open(QFile::encodeName(source).constData(), O_RDONLY | O_CLOEXEC));
    struct stat mineStatus = {};
    struct stat theirsStatus = {};
    if (mine.fd < 0 || theirs.fd < 0 || ::fstat(mine.fd, &mineStatus) != 0 || ::fstat(theirs.fd, &theirsStatus) != 0
        || !PrivateFolder::isOwnFile(mineStatus) || mineStatus.st_size != theirsStatus.st_size)
        return false;
    if (mineStatus.st_dev == theirsStatus.st_dev && mineStatus.st_ino == theirsStatus.st_ino)
        return true; // the hard link made earlier
    constexpr qint64 kChunk = 1 << 16;
    std::vector<char> a(kChunk);
    std::vector<char> b(kChunk);
    for (;;) {
        const qint64 gotA = readUpTo(mine.fd, a.data(), kChunk);
        const qint64 gotB = readUpTo(theirs.fd, b.data(), kChunk);
        if (gotA < 0 || gotA != gotB || std::memcmp(a.data(), b.data(), size_t(gotA)) != 0)
            return false;
        if (gotA < kChunk)
            return true;
    }
}

QString temporaryNameFor(const QString &path)
{
    return path + QStringLiteral(".tmp-") + QString::number(QRandomGenerator::global()->generate64(), 16);
}

// Puts the file under a temporary name in place of `path`, replacing a link rather than writing
// through it; the file at `path` stays as it was until the new one is whole.
QString renameIntoPlace(const QString &temporary, const QString &path)
{
    if (::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(path).constData()) == 0) {
        // Two names of one file are left as they are by rename(): the new name goes.
        ::unlink(QFile::encodeName(temporary).constData());
        return {};
    }
    const int error = errno;
    ::unlink(QFile::encodeName(temporary).constData());
    return QStringLiteral("Cannot put %1 in place: %2").arg(path, systemText(error));
}

// Writes `bytes` to a new file `temporary`, owner-only; empty, or why not (a full disk).
QString writeNew(const QString &temporary, const std::function<bool(int)> &write)
{
    const QByteArray name = QFile::encodeName(temporary);
    const Descriptor out(::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.fd < 0)
        return QStringLiteral("Cannot write %1: %2").arg(temporary, systemText(errno));
    bool ok = write(out.fd);
    int error = errno;
    if (ok && ::fsync(out.fd) != 0) {
        ok = false;
        error = errno;
    }
    if (ok)
        return {};
    ::unlink(name.constData());
    return QStringLiteral("Cannot write %1: %2").arg(temporary, systemText(error));
}

// Makes `copy` hold the bytes of the system's `source`, unless it does already.
QString ensureFileCopy(const QString &source, const QString &copy)
{
    if (sameContent(source, copy))
        return {};
    const QString temporary = temporaryNameFor(copy);
    // The system's file itself, not a link to it (Debian links the configuration to /etc).
    if (::linkat(AT_FDCWD, QFile::encodeName(source).constData(), AT_FDCWD, QFile::encodeName(temporary).constData(),
                 AT_SYMLINK_FOLLOW)
        == 0)
        return renameIntoPlace(temporary, copy);
    const Descriptor in(::open(QFile::encodeName(source).constData(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0)
        return QStringLiteral("Cannot read %1: %2").arg(source, systemText(errno));
    const QString written = writeNew(temporary, [&in](int out) {
        std::vector<char> buffer(1 << 16);
        for (;;) {
            const qint64 got = readUpTo(in.fd, buffer.data(), qint64(buffer.size()));
            if (got < 0 || (got > 0 && !writeFully(out, buffer.data(), got)))
                return false;
            if (got < qint64(buffer.size()))
                return true;
        }
    });
    if (!written.isEmpty())
        return QStringLiteral("Cannot copy %1 to %2: %3").arg(source, copy, written.section(QStringLiteral(": "), -1));
    return renameIntoPlace(temporary, copy);
}

// Makes `path` hold `bytes`, unless it does already.
QString ensureFileContent(const QString &path, const QByteArray &bytes)
{
    {
        const Descriptor in(openForReading(path));
        struct stat status = {};
        if (in.fd >= 0 && ::fstat(in.fd, &status) == 0 && PrivateFolder::isOwnFile(status)
            && status.st_size == bytes.size()) {
            QByteArray found(bytes.size(), Qt::Uninitialized);
            if (readUpTo(in.fd, found.data(), found.size()) == bytes.size() && found == bytes)
                return {};
        }
    }
    const QString temporary = temporaryNameFor(path);
    const QString written =
        writeNew(temporary, [&bytes](int out) { return writeFully(out, bytes.constData(), bytes.size()); });
    return written.isEmpty() ? renameIntoPlace(temporary, path) : written;
}

QString ensureLink(const QString &target, const QString &link)
{
    const QByteArray name = QFile::encodeName(link);
    struct stat status = {};
    if (::lstat(name.constData(), &status) == 0) {
        if (S_ISLNK(status.st_mode) && QFileInfo(link).symLinkTarget() == target)
            return {};
        if (S_ISDIR(status.st_mode)) {
            return QStringLiteral("%1 is a folder where Kestrova keeps a link to the engine's files: remove it "
                                  "(rm -r '%1').")
                .arg(link);
        }
    }
    const QString temporary = temporaryNameFor(link);
    if (::symlink(QFile::encodeName(target).constData(), QFile::encodeName(temporary).constData()) != 0)
        return QStringLiteral("Cannot make the link %1: %2").arg(link, systemText(errno));
    return renameIntoPlace(temporary, link);
}

// A file a process killed while it wrote was left under its temporary name; a minute on, nobody is
// writing it any more.
void removeStaleTemporaries(const QString &folder)
{
    const QDateTime old = QDateTime::currentDateTime().addSecs(-60);
    for (const QFileInfo &entry :
         QDir(folder).entryInfoList({QStringLiteral("*.tmp-*")}, QDir::Files | QDir::System | QDir::Hidden)) {
        if (entry.lastModified() < old)
            ::unlink(QFile::encodeName(entry.absoluteFilePath()).constData());
    }
}

// Makes `root` a Firebird root of ours; empty, or why it cannot be one.
QString prepareRootIn(const QString &root, const QString &system)
{
    if (const QString problem = PrivateFolder::make(root); !problem.isEmpty())
        return problem;
    removeStaleTemporaries(root);
    removeStaleTemporaries(root + QStringLiteral("/intl"));
    struct statvfs disk = {};
    if (::statvfs(QFile::encodeName(root).constData(), &disk) == 0 && (disk.f_flag & ST_NOEXEC)) {
        return QStringLiteral("%1 is on a file system mounted without the right to run programs (noexec), where "
                              "the engine cannot load its character sets.")
            .arg(root);
    }
    const QString intl = root + QStringLiteral("/intl");
    QString problem = PrivateFolder::make(intl);
    const auto step = [&problem](const QString &result) {
        if (problem.isEmpty())
            problem = result;
    };
    if (problem.isEmpty())
        step(ensureLink(system + QStringLiteral("/plugins"), root + QStringLiteral("/plugins")));
    if (problem.isEmpty())
        step(ensureLink(system + QStringLiteral("/firebird.msg"), root + QStringLiteral("/firebird.msg")));
    if (problem.isEmpty())
        step(ensureFileCopy(system + QStringLiteral("/intl/fbintl.conf"), intl + QStringLiteral("/fbintl.conf")));
    if (problem.isEmpty())
        step(ensureFileCopy(system + QStringLiteral("/intl/libfbintl.so"), intl + QStringLiteral("/libfbintl.so")));
    if (problem.isEmpty())
        step(ensureFileContent(root + QStringLiteral("/firebird.conf"), kConfiguration));
    return problem;
}

// A root made for this process alone, when no lasting one could be had; removed when the process ends.
char g_temporaryRoot[PATH_MAX] = {};

void removeTemporaryRoot()
{
    if (!g_temporaryRoot[0])
        return;
    const std::string root = g_temporaryRoot;
    for (const char *entry : {"/intl/libfbintl.so", "/intl/fbintl.conf", "/plugins", "/firebird.msg", "/firebird.conf"})
        ::unlink((root + entry).c_str());
    ::rmdir((root + "/intl").c_str());
    ::rmdir(root.c_str());
}

// A new folder of this process's own in `parent`; empty, with `error` set, when none could be made.
QString makeTemporaryFolder(const QString &parent, int &error)
{
    QByteArray name = QFile::encodeName(parent + QStringLiteral("/kestrova-firebird-XXXXXX"));
    if (!::mkdtemp(name.data())) {
        error = errno;
        return {};
    }
    return QFile::decodeName(name);
}

// Sets up the root this process's engine uses: the user's cache, else the session's runtime folder,
// else a folder of this process's own; each one refused is told with its cause.
QString prepareRoot()
{
    const QString system = FirebirdEnvironment::systemFirebirdDir();
    if (system.isEmpty()) {
        qCWarning(lcCatalogue) << "no Firebird 3 engine found under /usr/lib; the client library's defaults apply";
        return {};
    }
    QStringList lasting;
    if (const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation); !cache.isEmpty())
        lasting << cache + QStringLiteral("/kestrova/firebird");
    if (const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR"); runtime.startsWith(QLatin1Char('/')))
        lasting << runtime + QStringLiteral("/kestrova/firebird");
    QStringList refused;
    const auto refuse = [&refused](const QString &root, const QString &problem) {
        qCWarning(lcCatalogue).noquote() << "the engine's files are not kept in" << root << "-" << problem;
        refused << root;
    };
    for (const QString &root : std::as_const(lasting)) {
        const QString problem = prepareRootIn(root, system);
        if (problem.isEmpty()) {
            if (!refused.isEmpty())
                qCInfo(lcCatalogue).noquote() << "the engine's files are kept in" << root << "instead";
            return root;
        }
        refuse(root, problem);
    }
    for (const QString &parent : {QDir::tempPath(), QStringLiteral("/dev/shm")}) {
        int error = 0;
        const QString root = makeTemporaryFolder(parent, error);
        if (root.isEmpty()) {
            refuse(parent, QStringLiteral("Cannot make a folder there: %1").arg(systemText(error)));
            continue;
        }
        std::strncpy(g_temporaryRoot, QFile::encodeName(root).constData(), sizeof g_temporaryRoot - 1);
        const QString problem = prepareRootIn(root, system);
        if (problem.isEmpty()) {
            std::atexit(removeTemporaryRoot);
            qCWarning(lcCatalogue).noquote()
                << "the engine's files are kept in" << root << "for this run only; it goes when the program ends";
            return root;
        }
        removeTemporaryRoot();
        g_temporaryRoot[0] = '\0';
        refuse(root, problem);
    }
    qCWarning(lcCatalogue).noquote() << "no folder could hold the engine's files; the client library's defaults "
                                        "apply, and a catalogue file this process opens is opened for it alone";
    return {};
}

// What the process's engine was given, once for the process: the engine reads it at its start.
QStringList prepareEngine()
{
    if (qEnvironmentVariableIsSet("FIREBIRD"))
        return {QStringLiteral("FIREBIRD=%1 (kept)").arg(qEnvironmentVariable("FIREBIRD"))};
    const QString root = prepareRoot();
    if (root.isEmpty())
        return {QStringLiteral("no engine root of Kestrova's")};
    qputenv("FIREBIRD", QFile::encodeName(root));
    return {QStringLiteral("FIREBIRD=%1").arg(root)};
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

// The lock folder of this process's engine: decided at the first local catalogue (the engine reads
// FIREBIRD_LOCK once), checked again at every connection, since it may have been removed or tampered
// with meanwhile. Connections are made from several threads at once.
struct LockFolder
{
    std::mutex mutex;
    bool decided = false; // under mutex, as the rest
    bool kept = false;    // the user's FIREBIRD_LOCK
    QString folder;
};

LockFolder &lockFolder()
{
    static LockFolder state;
    return state;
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
    // Once for the process, whichever thread comes first; the others wait for it. Every thread
    // reads the environment unguarded (the client library among them), so it is written only here.
    static std::once_flag engineOnce;
    static QStringList engineNotes;
    std::call_once(engineOnce, [] { engineNotes = prepareEngine(); });
    if (isRemote(databaseName)) {
        return QStringLiteral("catalogue on a Firebird server: %1 (%2)")
            .arg(databaseName, engineNotes.join(QStringLiteral(", ")));
    }

    LockFolder &lock = lockFolder();
    const std::lock_guard guard(lock.mutex);
    if (!lock.decided) {
        if (qEnvironmentVariableIsSet("FIREBIRD_LOCK")) {
            lock.kept = true;
            lock.folder = qEnvironmentVariable("FIREBIRD_LOCK");
        } else {
            const QString folder = lockFolderFor(databaseName);
            if (!folder.endsWith(QLatin1String(".lock")))
                ensureSharedBase(QFileInfo(folder).absolutePath());
            ensureOwnFolder(folder, sharingGroup(databaseName));
            removeStaleTraceFiles(folder); // later on, this process's own engine holds the trace storage
            qputenv("FIREBIRD_LOCK", QFile::encodeName(folder));
            lock.folder = folder;
        }
        lock.decided = true;
    } else if (!lock.kept) {
        if (!lock.folder.endsWith(QLatin1String(".lock")))
            ensureSharedBase(QFileInfo(lock.folder).absolutePath());
        ensureOwnFolder(lock.folder, sharingGroup(databaseName));
    }
    const QString lockNote = lock.kept ? QStringLiteral("FIREBIRD_LOCK=%1 (kept)").arg(lock.folder)
                                       : QStringLiteral("FIREBIRD_LOCK=%1").arg(lock.folder);
    return QStringLiteral("embedded Firebird engine: ")
           + (engineNotes + QStringList{lockNote}).join(QStringLiteral(", "));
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
