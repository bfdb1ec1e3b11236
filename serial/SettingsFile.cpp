#include "serial/SettingsFile.h"

#include "serial/Logging.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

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

SettingsFile::SettingsFile(Location location) : m_location(std::move(location)) {}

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

QVariant SettingsFile::value(const QString &group, const QString &key) const
{
    const QString path = group + QLatin1Char('/') + key;
    if (user().contains(path))
        return user().value(path);
    if (QSettings *sys = system(); sys && sys->contains(path))
        return sys->value(path);
    return {};
}

bool SettingsFile::isDamaged() const
{
    if (user().status() == QSettings::FormatError)
        return true;
    QSettings *sys = system();
    return sys && sys->status() == QSettings::FormatError;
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
    if (settings.status() == QSettings::FormatError) {
        // Rewriting drops what could not be parsed: keep the damaged file beside it.
        const QString backup = m_location.userFile + QStringLiteral(".damaged");
        QFile::remove(backup);
        QFile::copy(m_location.userFile, backup);
        qCWarning(lcSettings) << "the settings file" << m_location.userFile << "could not be parsed; a copy is kept in"
                              << backup;
    }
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
