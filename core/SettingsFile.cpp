#include "core/SettingsFile.h"

#include "core/Logging.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStringList>

#include <utility>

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

SettingsFile::SettingsFile(Location location) : m_location(std::move(location))
{
}

SettingsFile::~SettingsFile() = default;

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
    return value.typeId() == QMetaType::QStringList ? value.toStringList().join(u',') : value.toString();
}

QVariant SettingsFile::value(const QString &group, const QString &key) const
{
    const QString path = group + QLatin1Char('/') + key;
    if (user().contains(path))
        return user().value(path);
    if (QSettings *sys = system(); sys && sys->contains(path))
        return sys->value(path);
    return {};
}

QString SettingsFile::fileHolding(const QString &group, const QString &key) const
{
    const QString path = group + QLatin1Char('/') + key;
    if (!user().contains(path)) {
        if (QSettings *sys = system(); sys && sys->contains(path))
            return m_location.systemFile;
    }
    return m_location.userFile;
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
        if (keepDamagedCopy())
            text += QStringLiteral("; the file as it was is kept in %1").arg(damagedCopyPath());
        text += QStringLiteral(", and confirming Настройки with OK writes a new one");
        report << text;
    }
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
    m_pending.append({group + QLatin1Char('/') + key, value});
}

bool SettingsFile::commit()
{
    const QList<std::pair<QString, QVariant>> pending = std::exchange(m_pending, {});
#ifdef Q_OS_WIN
    QSettings settings(m_location.userFile, QSettings::NativeFormat);
#else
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
    const bool written = settings.isWritable()
                         && (settings.status() == QSettings::NoError || settings.status() == QSettings::FormatError);
    bool stored = written;
    if (written) {
        // Judge by what a new reader finds, not by a status that may only recall the old parse error.
        QSettings check(m_location.userFile, QSettings::IniFormat);
        for (const auto &[key, value] : pending)
            stored = stored && check.value(key).toString() == value.toString();
    }
    m_user.reset(); // later reads see what was written
    if (!stored)
        qCWarning(lcSettings) << "cannot write settings to" << m_location.userFile << "status" << settings.status();
    return stored;
}
