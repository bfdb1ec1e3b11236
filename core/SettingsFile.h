#pragma once

#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <QList>

#include <memory>
#include <utility>

// The program's stored settings: where they live and the name of every stored value.
// Elsewhere than Windows they are an INI file in the user's configuration folder; a value
// missing there is read from the system-wide file. On Windows they are the registry key.
class SettingsFile final
{
public:
    struct Location
    {
        QString userFile;   // read and written; on Windows the registry key
        QString systemFile; // read only, for values the user file lacks; may be empty
    };

    static inline const QString kPortGroup = QStringLiteral("ComPort1");
    static inline const QString kPort = QStringLiteral("Port");
    static inline const QString kBaudRate = QStringLiteral("BaudRate");
    static inline const QString kCustomBaudRate = QStringLiteral("CustomBaudRate");
    static inline const QString kStopBits = QStringLiteral("StopBits");
    static inline const QString kDataBits = QStringLiteral("DataBits");
    static inline const QString kParity = QStringLiteral("Parity");
    static inline const QString kFlowControl = QStringLiteral("FlowControl");

    static inline const QString kShowGroup = QStringLiteral("Show");
    static inline const QString kPictureBudgetMiB = QStringLiteral("PictureBudgetMiB");
    static inline const QString kFrameCacheMiB = QStringLiteral("FrameCacheMiB");
    static inline const QString kAutoStart = QStringLiteral("AutoStart");
    static inline const QString kTest = QStringLiteral("Test");
    static inline const QString kScreen = QStringLiteral("Screen");
    static inline const QString kIdlePicture = QStringLiteral("IdlePicture");
    static inline const QString kFollowCatalogue = QStringLiteral("FollowCatalogue");
    static inline const QString kScale = QStringLiteral("Scale");
    static inline const QString kBackground = QStringLiteral("Background");
    static inline const QString kRotate = QStringLiteral("Rotate");
    static inline const QString kTextureBudgetMiB = QStringLiteral("TextureBudgetMiB");
    static inline const QString kPresent = QStringLiteral("Present");
    static inline const QString kTransition = QStringLiteral("Transition");
    static inline const QString kTransitionMs = QStringLiteral("TransitionMs");
    static inline const QString kAudio = QStringLiteral("Audio");
    static inline const QString kAudioDevice = QStringLiteral("AudioDevice");
    static inline const QString kVideoEnd = QStringLiteral("VideoEnd");
    static inline const QString kReadyVideos = QStringLiteral("ReadyVideos");

    static inline const QString kDatabaseGroup = QStringLiteral("Database");
    static inline const QString kDatabaseName = QStringLiteral("Name");
    static inline const QString kDatabaseUser = QStringLiteral("User");
    static inline const QString kDatabasePassword = QStringLiteral("Password");

    static inline const QString kNetworkGroup = QStringLiteral("Network");
    static inline const QString kUdp = QStringLiteral("Udp");
    static inline const QString kTcp = QStringLiteral("Tcp");
    static inline const QString kOsc = QStringLiteral("Osc");
    static inline const QString kAllow = QStringLiteral("Allow");
    static inline const QString kMaxPerSecond = QStringLiteral("MaxPerSecond");
    // Where each play is told as an OSC message (host:port); empty or missing: nowhere.
    static inline const QString kOscFeedback = QStringLiteral("OscFeedback");

    // Every group and its keys that this program reads: the one list a settings file is checked
    // against. A new key is added here beside its name above.
    struct KnownGroup
    {
        QString name;
        QStringList keys;
    };
    static const QList<KnownGroup> &knownGroups();
    // How the operator left the main window (MainWindowSettings).
    static inline const QString kMainWindowGroup = QStringLiteral("MainWindow");
    static inline const QString kGeometry = QStringLiteral("Geometry");
    static inline const QString kState = QStringLiteral("State");
    static inline const QString kRowHeight = QStringLiteral("RowHeight");
    static inline const QString kColumns = QStringLiteral("Columns");
    static inline const QString kGroupBy = QStringLiteral("GroupBy");

    static Location defaultLocation();
    // The default location with `userFile` (the command line's --config) in place of the user's
    // file; the default location itself when `userFile` is empty.
    static Location locationFor(const QString &userFile);
    // Why `path` cannot be a settings file named on the command line, for the operator: it does not
    // exist, is a folder, is not a regular file (a device, a FIFO) or cannot be read. Empty when it
    // can be used.
    static QString unusableReason(const QString &path);
    // `text` as one log line may show it: control characters escaped ("\n", "\x1b"), so that a
    // value holding a line break cannot pass for a log line of its own.
    static QString printable(const QString &text);

    explicit SettingsFile(Location location = defaultLocation());
    ~SettingsFile();
    Q_DISABLE_COPY_MOVE(SettingsFile)

    const Location &location() const { return m_location; }

    // The stored value, or an invalid QVariant when neither file holds it.
    QVariant value(const QString &group, const QString &key) const;
    // A stored value as it is written in the file: an INI value with commas reads as a list, and one
    // stored by this program may be a number.
    static QString text(const QVariant &value);
    // The file the value is read from: the user file, or the system file when only that holds
    // it. For messages that name where a wrong value is.
    QString fileHolding(const QString &group, const QString &key) const;
    // Where a stored value is written, for messages: "FILE, line N", or FILE alone when the
    // line cannot be told.
    QString placeOf(const QString &group, const QString &key) const;
    // One warning for each group and each key of a group that the files hold and this program does
    // not know (a typo: [Databse], AutoStrat=), naming the file and the line and, for a near miss,
    // the name meant. Such values are never read; nothing is said about them otherwise.
    QStringList unknownEntries() const;
    // True when a file could not be parsed; its values then read as absent.
    bool isDamaged() const;
    // For a damaged file, what the operator should know, e.g. "the settings file X cannot be
    // parsed ...; the file as it was is kept in X.damaged". A damaged user file is copied there
    // first (the next commit() rewrites it). Empty when both files parse.
    QString damageReport() const;

    // Writes go to the user file when commit() saves them all at once (atomically: a new file
    // replaces the old); it tells whether they are there.
    void setValue(const QString &group, const QString &key, const QVariant &value);
    bool hasPendingValues() const { return !m_pending.isEmpty(); }
    bool commit();

    // The copy a damaged user file is kept in.
    QString damagedCopyPath() const { return m_location.userFile + QStringLiteral(".damaged"); }

private:
    bool keepDamagedCopy() const;
    QSettings &user() const;
    QSettings *system() const;

    Location m_location;
    mutable std::unique_ptr<QSettings> m_user;
    mutable std::unique_ptr<QSettings> m_system;
    QList<std::pair<QString, QVariant>> m_pending;
};
