#pragma once

#include "core/LastShownFile.h"
#include "core/NetworkSettings.h"
#include "core/PortSettings.h"
#include "core/SettingsFile.h"
#include "core/ShowSettings.h"
#include "station/CommandGate.h"
#include "station/PlayLog.h"

#include <QObject>
#include <QPointer>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class CatalogueStore;
class CatalogueWatcher;
class ComPort;
class FrameStore;
class IdleInhibitor;
class NetworkInput;
class NetworkSetup;
class OscFeedback;
class PlayRecorder;
class RetryLoop;
class ScreenChoice;
class ShowCatalogue;
#include "show/ShowSession.h"
struct NetworkCommand;

// Where a station runs and what its command line chose.
struct StationEnvironment
{
    QString executableDir;
    SettingsFile::Location settingsLocation = SettingsFile::defaultLocation();
    // How long one second of a sequence step lasts; tests shorten it.
    std::chrono::milliseconds second{1000};
    // Enter show mode right after start-up, as [Show] AutoStart does (the command line's --start).
    bool startShow = false;
    // The screen to cover instead of [Show] Screen (the command line's --screen).
    std::optional<QString> screen;
    // How often an unattended start tries again for a catalogue or a port that is not there yet.
    std::chrono::milliseconds retryInterval{3000};
    // Where the action shown last is kept across restarts; empty keeps nothing.
    QString lastShownFile = LastShownFile::defaultPath();
    // Where the picture on screen is written for other programs; empty: PictureExport's default.
    QString exportFile;
    // Where the records of plays are kept; empty keeps none.
    QString playLogFolder = PlayLog::defaultFolder();
};

// What one display station runs, without a window: its settings, the catalogue connection, the command
// inputs (the serial line and the network) and their one gate, the catalogue watcher, the prepared
// frames on disk, the display kept awake, the screen to cover, the retry loop of an unattended start
// and the record of the action shown last. A Start makes a ShowSession; whoever draws it hears of it
// through showStarted().
class Station final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Station)

public:
    // Reads the settings; what cannot be used is in settingsProblems().
    explicit Station(StationEnvironment environment, QObject *parent = nullptr);
    // Ends the show, stops the watcher and gives threads a server holds a few seconds.
    ~Station() override;

    const StationEnvironment &environment() const { return m_environment; }
    SettingsFile &settingsFile() { return m_settingsFile; }
    const ShowSettings &showSettings() const { return m_show; }
    PortSettings &portSettings() { return m_portSettings; }
    // Whether the port's values could be read: without them the catalogue is not opened for the grid.
    bool portSettingsLoaded() const { return m_portSettingsLoaded; }
    // What the settings hold that cannot be used, found at construction, for the operator.
    const QStringList &settingsProblems() const { return m_settingsProblems; }
    // Applies port values at once (the settings dialog's "Setup").
    void applyPort(const PortSettings &settings);
    // The serial ports present now, an adapter under its stable by-id name.
    QList<SerialPortEntry> serialPorts() const;

    // The network settings in effect; changed ones make the input listen as they say at once and
    // return what cannot be opened or used. Stored with the next storeNetwork(), until one is committed.
    const NetworkSettings &networkSettings() const;
    QStringList changeNetwork(const NetworkSettings &settings);
    void storeNetwork(SettingsFile &file);
    void networkStored();

    // The [Show] values as the settings file holds them (without the command line's --start and
    // --screen), for the show dialog.
    const ShowSettings &storedShowSettings() const { return m_storedShow; }
    // The show dialog's values: the screen is chosen again at once, the rest is taken at the next Start.
    // Stored with the next storeShow(), until one is committed.
    void changeShow(const ShowSettings &settings);
    void storeShow(SettingsFile &file);
    void showStored() { m_showUnstored = false; }

    CatalogueStore &store() { return *m_store; }
    CatalogueWatcher &catalogueWatcher() const { return *m_watcher; }
    ComPort &port() const { return *m_port; }
    NetworkInput &networkInput() const { return *m_network; }
    NetworkSetup &networkSetup() const { return *m_networkSetup; }
    ScreenChoice &screenChoice() const { return *m_screen; }
    CommandGate &gate() { return m_gate; }
    // The records of plays on disk: what every command offered to the gate became.
    const PlayLog &playLog() const;
    // Where plays are told over OSC ([Network] OscFeedback).
    OscFeedback &oscFeedback() const { return *m_feedback; }
    // The show of the last Start; null before the first.
    ShowSession *session() const { return m_session.data(); }

    // The operator's Start: opens the port and reads the catalogue, then shows it (on a catalogue
    // server once it is read, off this thread). `showLog`: the TEST box. What fails is told by failed().
    void start(bool showLog);
    // Whether a Start on a catalogue server still waits for its catalogue.
    bool isStarting() const { return m_startOpening; }
    // Show mode with nobody at the keyboard: a show comes up at once, and the catalogue and the port are
    // tried until both are there.
    void startUnattended(bool showLog);
    bool isWaitingToRun() const;
    // What stands in the way until it is solved: what an unattended start waits for, the catalogue out
    // of reach, network values or ports that cannot be used.
    QStringList lastingProblems() const;

    // Whether a picture of the show is on screen: the display is kept awake, and catalogue changes go to
    // the show ([Show] FollowCatalogue) instead of the grid.
    void setShowOnScreen(bool onScreen);
    bool isShowOnScreen() const { return m_onScreen; }

Q_SIGNALS:
    // A Start made `session`; it draws nothing until a view is given it. The session of the Start
    // before goes once this returns.
    void showStarted(ShowSession *session, bool unattended);
    // The show runs: its session holds the catalogue and the port is open.
    void running();
    // An unattended start is waiting, and why; said again only when the reason changes.
    void waiting(const QString &cause);
    // What a Start the operator asked for could not do.
    void failed(const QString &message);
    // A passing line for the operator ("Start: 12 actions.").
    void status(const QString &text);
    // One of the program's plain notices ("Ошибка COM порта").
    void notice(const QString &message);
    void lastingProblemsChanged();
    // Somebody committed a change to the catalogue while no show was on screen, or the show went since.
    void catalogueChanged();
    // An unattended start has read the catalogue for the first time.
    void catalogueFound();
    // A command offered to the gate is recorded: what it showed, or why nothing.
    void played(const PlayRecord &record);

private:
    void loadSettings();
    QString tryToRunShow();
    void enterShow(ShowCatalogueRows rows, bool unattended);
    std::shared_ptr<FrameStore> frameStore();
    void onPacket(const QString &packet);
    void onNetworkCommand(const NetworkCommand &command);
    void onCatalogueChanged();
    void followCatalogueInShow();
    // Opens a show catalogue on a thread of its own and hands it, or why it failed, to `then` on this
    // thread, unless the station is gone by then.
    void openShowCatalogue(std::function<void(std::shared_ptr<ShowCatalogue> catalogue, const QString &error)> then);

    StationEnvironment m_environment;
    SettingsFile m_settingsFile;
    PortSettings m_portSettings;
    bool m_portSettingsLoaded = false;
    QStringList m_settingsProblems;
    ShowSettings m_show;
    ShowSettings m_storedShow;
    bool m_showUnstored = false;
    // `stored` with what this run's command line says in its place.
    ShowSettings inEffect(ShowSettings stored) const;
    std::unique_ptr<CatalogueStore> m_store;
    ComPort *m_port = nullptr;
    NetworkInput *m_network = nullptr;
    std::unique_ptr<NetworkSetup> m_networkSetup;
    CatalogueWatcher *m_watcher = nullptr;
    QString m_catalogueProblem;
    IdleInhibitor *m_inhibitor = nullptr;
    ScreenChoice *m_screen = nullptr;
    RetryLoop *m_startRetry = nullptr;
    LastShownFile m_lastShown;
    std::shared_ptr<FrameStore> m_frames;
    bool m_framesMade = false;
    CommandGate m_gate;
    PlayRecorder *m_plays = nullptr;
    OscFeedback *m_feedback = nullptr;
    QPointer<ShowSession> m_session;
    bool m_showLog = false;
    bool m_onScreen = false;
    // The catalogue changed while a show was on screen: told once none is.
    bool m_changeBehind = false;
    bool m_startOpening = false;
    bool m_showHasCatalogue = false;
    bool m_showRereading = false;
    bool m_showRereadAgain = false;
    struct CatalogueOpening;
    std::shared_ptr<CatalogueOpening> m_opening;
};
