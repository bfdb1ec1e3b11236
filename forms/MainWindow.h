#pragma once

#include "catalogue/CatalogueController.h"
#include "grid/CatalogueGroups.h"
#include "grid/CatalogueModel.h"
#include "grid/CatalogueSortProxy.h"
#include "catalogue/CatalogueStore.h"
#include "forms/CatalogueCommands.h"
#include "forms/CatalogueView.h"
#include "forms/ErrorReporter.h"
#include "forms/SettingsDialog.h"
#include "core/LastShownFile.h"
#include "core/MainWindowSettings.h"
#include "core/PortSettings.h"
#include "core/SettingsFile.h"
#include "core/ShowSettings.h"
#include "show/ShowAction.h"

#include <QList>
#include <QMainWindow>
#include <QPointer>
#include <QSortFilterProxyModel>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QAction;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QMessageBox;
class QTimer;
class QToolBar;
class ComPort;
class IdleInhibitor;
class ScreenChoice;
class RetryLoop;
class HeldKeys;
class PictureWindow;
class FrameStore;
class CatalogueWatcher;
class CatalogueGridPanel;
class NetworkInput;
class NetworkSetup;
struct NetworkCommand;
struct ShowCatalogueRows;
class ShowCatalogue;

// What the main window needs from outside: where it runs and how it reports errors.
struct MainWindowEnvironment
{
    QString executableDir;
    SettingsFile::Location settingsLocation = SettingsFile::defaultLocation();
    ErrorReporter reportError = errorBoxReporter();
    // Shows one of the program's plain notices ("Ошибка COM порта"); the default is a box that
    // does not stop the program, one at a time.
    ErrorReporter showMessage;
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
};

// The main window: the catalogue grid, the toolbar commands and the Start panel.
// It owns the catalogue connection and the port settings that the other windows use.
class MainWindow final : public QMainWindow
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(MainWindow)

public:
    explicit MainWindow(MainWindowEnvironment environment, QWidget *parent = nullptr);
    ~MainWindow() override;

    CatalogueStore &store() { return m_store; }
    // Follows the changes other stations commit to the catalogue.
    CatalogueWatcher &catalogueWatcher() const { return *m_watcher; }
    CatalogueModel &model() { return m_model; }
    QSortFilterProxyModel &proxy() { return m_proxy; }
    CatalogueView *grid() const { return m_grid; }
    CatalogueGridPanel &gridPanel() const { return *m_gridPanel; }
    QLineEdit *filterLine() const { return m_filter; }
    PortSettings &portSettings() { return m_portSettings; }
    ComPort &ComPort1() { return *m_ComPort1; }
    SettingsFile &settingsFile() { return m_settingsFile; }
    const MainWindowEnvironment &environment() const { return m_environment; }

    // The current picture window, made by the last Start; null before the first.
    PictureWindow *FIMG() const;
    QCheckBox *CheckBox1() const { return m_testBox; }

    // A received command, markers removed: trimmed and handed to the current picture window.
    void onPacket(const QString &packet);
    // A command from the network, handled as one from the line and answered with the matched action
    // IDs, "none", or "busy" while a sequence plays (the first one that came meanwhile is kept, and
    // taken at its end unless the line sent a command meanwhile).
    void networkCommand(const NetworkCommand &command);
    NetworkInput &networkInput() const { return *m_network; }

    // IDs of the selected rows, read from the ID column whatever the on-screen order, in view order.
    QList<qint32> selectedIds() const;

    // A line of text for the operator at the foot of the window; it never covers the pictures.
    void showStatus(const QString &text);
    // What the status line shows: the last line of text, then what stands in the way until it is
    // solved (the catalogue out of reach, a network port that cannot be opened, what an unattended
    // start waits for), which no later line covers.
    QString statusText() const;
    // True while a picture window is up: nothing may then cover it or take its keyboard.
    bool isShowing() const;
    // Whether errors go to the log, the status line and the picture window's log instead of a box:
    // while a picture window is up, and while an unattended start waits with nobody to click.
    bool isUnattended() const;
    const ShowSettings &showSettings() const { return m_show; }
    ScreenChoice &screenChoice() const { return *m_screen; }
    // A failure for the operator: a box, or while unattended the log, the status line and the
    // picture window's log.
    void reportError(const QString &message);

    // The settings command with the port's hooks given. "Setup" applies what it confirms through
    // `applyPort` at once; OK then makes the network input listen as the network dialog confirmed
    // (what cannot be opened is reported), closes the catalogue connection, opens it again, reads the
    // catalogue again and stores the port settings with the network settings
    // (CatalogueController::settingsConfirmed). Cancel stores nothing and leaves the network input
    // as it was (changes made in "Setup" still hold for the run).
    void onSettingsTriggered(const ApplyPort &applyPort, const PortLister &ports);

public Q_SLOTS:
    // The catalogue commands; CatalogueController has their steps.
    void onAddTriggered();
    void onEditTriggered();
    void onDeleteTriggered();
    void onRefreshTriggered();
    void onStartTriggered();
    void onSettingsTriggered();
    void onStartClicked();

Q_SIGNALS:
    // The show runs: the picture window is up with the catalogue, and the port is open.
    void showRunning();
    // An unattended start is waiting, and why; said again only when the reason changes.
    void waitingForShow(const QString &cause);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    // Stores the layout the operator leaves.
    void closeEvent(QCloseEvent *event) override;

private:
    void buildUi();
    // The window's place and state and the grid's layout as the operator left them ([MainWindow]).
    void restoreLayout();
    // Stores what differs from what is stored; nothing when nothing does.
    void storeLayout();
    void loadSettings();
    // Enters show mode with no one at the keyboard: the picture window comes up at once, and the
    // catalogue and the port are tried until both are there.
    void startUnattended();
    // One try of an unattended start; what is still missing, or empty when the show runs.
    QString tryToRunShow();
    // Puts up a new picture window for `rows`, in front of the one it replaces, which then goes.
    void enterShow(ShowCatalogueRows rows, bool unattended);
    // Where every picture window keeps prepared pictures across restarts; made at the first Start.
    std::shared_ptr<FrameStore> frameStore();
    void onLineError(const QString &errors);
    void showLastingProblems();
    void showNotice(const QString &message);
    // Shows the notice held back while a picture window was up, once none is.
    void showHeldNotice();
    // The display may blank only while no picture window is shown.
    void keepDisplayAwake();
    // Somebody committed a change to the catalogue: the grid follows, at once or, while a picture
    // window is up, once it goes.
    void catalogueChanged();
    void followCatalogueInGrid();
    // [Show] FollowCatalogue: the catalogue is read again for the show off this thread, and handed to
    // the picture window, which takes it between commands.
    void followCatalogueInShow();
    // Hands a command, from any source, to the picture window, and holds the line while the sequence it
    // started plays; the actions it matched.
    ArrImage handleCommand(const QString &command);
    // Hands the picture window a network command and answers it.
    void deliverNetworkCommand(const NetworkCommand &command);
    void takeHeldNetworkCommand();

    MainWindowEnvironment m_environment;
    SettingsFile m_settingsFile;
    PortSettings m_portSettings;
    CatalogueStore m_store;
    ComPort *m_ComPort1 = nullptr;
    CatalogueWatcher *m_watcher = nullptr;
    NetworkInput *m_network = nullptr;
    // The network settings in effect, and those not yet stored.
    std::unique_ptr<NetworkSetup> m_networkSetup;
    // The first network command that came while a sequence played, and the commands handled so far
    // (to tell whether the line sent one when the sequence ended).
    std::unique_ptr<NetworkCommand> m_heldNetworkCommand;
    quint64 m_commandsHandled = 0;
    quint64 m_commandsAtSequenceEnd = 0;
    // The catalogue changed while a picture window was up: the grid is read again once it goes.
    bool m_gridBehind = false;
    // Opens a show catalogue on a thread of its own and hands it, or why it failed, to `then` on this
    // window's thread, unless the window is gone by then.
    void openShowCatalogue(std::function<void(std::shared_ptr<ShowCatalogue> catalogue, const QString &error)> then);
    struct CatalogueOpening;
    std::shared_ptr<CatalogueOpening> m_opening;
    // A Start on a catalogue server waits for its catalogue off this thread.
    bool m_startOpening = false;
    // The catalogue is being read again for a show that follows it; and whether it changed again meanwhile.
    bool m_showRereading = false;
    bool m_showRereadAgain = false;
    QPointer<QMessageBox> m_notice;
    // Why the catalogue watcher cannot reach the catalogue, while it cannot.
    QString m_catalogueProblem;
    QLabel *m_lastingProblems = nullptr;
    // A notice that came while a picture window was up, shown once the window is hidden or gone.
    QString m_heldNotice;
    CatalogueModel m_model;
    CatalogueGroups m_groups;
    CatalogueSortProxy m_proxy;
    CatalogueCommands m_commands{*this};
    CatalogueController m_controller{m_store, m_commands, m_commands, m_commands};

    QToolBar *m_toolbar = nullptr;
    CatalogueGridPanel *m_gridPanel = nullptr;
    CatalogueView *m_grid = nullptr;
    // The layout as stored, and the store a moment after the operator changed the grid's.
    MainWindowSettings m_layoutStored;
    QTimer *m_layoutSave = nullptr;
    QLineEdit *m_filter = nullptr;
    QPushButton *m_startButton = nullptr;
    QCheckBox *m_testBox = nullptr;
    QPointer<PictureWindow> m_FIMG;
    ShowSettings m_show;
    std::shared_ptr<FrameStore> m_frames;
    bool m_framesMade = false;
    LastShownFile m_lastShown;
    RetryLoop *m_startRetry = nullptr;
    // Keeps the display awake while a picture window is shown.
    IdleInhibitor *m_inhibitor = nullptr;
    // The screen picture windows cover, followed as it comes, goes and changes.
    ScreenChoice *m_screen = nullptr;
    // From construction until an unattended start is under way: no box may wait for a click.
    bool m_startPending = false;
    // The picture window of an unattended start holds the catalogue.
    bool m_showHasCatalogue = false;
    HeldKeys *m_heldKeys = nullptr;
    QAction *m_add = nullptr;
    QAction *m_edit = nullptr;
    QAction *m_delete = nullptr;
    QAction *m_refresh = nullptr;
    QAction *m_start = nullptr;
    QAction *m_settings = nullptr;
};
