#include "catalogue/FirebirdEnvironment.h"

#include "serial/Logging.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>

#include <sys/stat.h>
#include <unistd.h>

namespace {

QString systemFirebirdDir()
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
    const QString system = systemFirebirdDir();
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
    bool ok = QDir().mkpath(intl)
        && ensureLink(system + QStringLiteral("/plugins"), root + QStringLiteral("/plugins"))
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

// A folder every user may add files to (like /tmp); true when it is there.
bool makeSharedFolder(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    if (::mkdir(name.constData(), 01777) == 0)
        ::chmod(name.constData(), 01777); // the umask took bits away
    return QFileInfo(path).isDir();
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
    return QStringLiteral("/var/tmp/kestrova-locks/") + QString::fromLatin1(key);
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
    if (qEnvironmentVariableIsSet("FIREBIRD_LOCK")) {
        notes << QStringLiteral("FIREBIRD_LOCK=%1 (kept)").arg(qEnvironmentVariable("FIREBIRD_LOCK"));
    } else {
        const QString lock = lockFolderFor(databaseName);
        const bool beside = lock.endsWith(QLatin1String(".lock"));
        const bool made = beside ? QDir().mkpath(lock)
                                 : makeSharedFolder(QFileInfo(lock).absolutePath()) && makeSharedFolder(lock);
        if (made) {
            qputenv("FIREBIRD_LOCK", QFile::encodeName(lock));
            notes << QStringLiteral("FIREBIRD_LOCK=%1").arg(lock);
        } else {
            qCWarning(lcCatalogue) << "cannot create the lock folder" << lock;
        }
    }
    return QStringLiteral("embedded Firebird engine: ") + notes.join(QStringLiteral(", "));
}
