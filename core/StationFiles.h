#pragma once

#include <QString>

// The files of a station that live beside its settings rather than in them: the record of the action
// shown last, the records of plays, the picture on screen for other programs, and the lock that keeps a
// second program off the same settings. They follow the settings file, so that two stations on one machine (two --config
// files) never share one; the user's own settings file keeps the paths it always had.
class StationFiles final
{
public:
    // `settingsFile` as the program is given it; empty for the user's own.
    explicit StationFiles(const QString &settingsFile = QString());

    // The settings file with links and ".." resolved: two names of one file are one station.
    const QString &settingsFile() const { return m_settings; }
    // True for the user's own settings file, also when --config names it.
    bool isDefault() const { return m_name.isEmpty(); }
    // What names this station's own files: empty for the user's own settings, else the settings
    // file's name and a hash of its path, e.g. "hall-2-1f3a9c0d".
    const QString &name() const { return m_name; }

    // $XDG_STATE_HOME/kestrova/last-shown, or kestrova/NAME/last-shown there.
    QString lastShownFile() const;
    // $XDG_STATE_HOME/kestrova/plays, or kestrova/NAME/plays there: the records of plays.
    QString playLogFolder() const;
    // kestrova/1.jpg in the runtime folder, or kestrova/NAME/1.jpg there.
    QString exportFile() const;
    // kestrova/HASH.lock in the runtime folder, HASH from the settings file's path.
    QString lockFile() const;

    // $XDG_RUNTIME_DIR/kestrova, or kestrova in the cache folder when there is no runtime folder.
    static QString runtimeFolder();
    // `path` with links and ".." resolved as far as it exists.
    static QString canonical(const QString &path);

private:
    QString m_settings;
    QString m_hash;
    QString m_name;
};
