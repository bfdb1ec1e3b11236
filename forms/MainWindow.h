#pragma once

#include "catalogue/CatalogueController.h"
#include "grid/CatalogueGroups.h"
#include "grid/CatalogueModel.h"
#include "grid/CatalogueSortProxy.h"
#include "forms/CatalogueCommands.h"
#include "forms/CatalogueView.h"
#include "forms/ErrorReporter.h"
#include "forms/NoticeBox.h"
#include "forms/SettingsDialog.h"
#include "core/MainWindowSettings.h"

#include <QList>
#include <QMainWindow>
#include <QPointer>
#include <QSortFilterProxyModel>

class QAction;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QMessageBox;
class QTimer;
class MainToolbar;
class StatusLine;
class HeldKeys;
class PictureWindow;
class CatalogueGridPanel;
class ShowSession;
class Station;

// How the main window reports to the operator.
struct MainWindowEnvironment
{
    ErrorReporter reportError = errorBoxReporter();
    // Shows one of the program's plain notices ("Ошибка COM порта"); the default is a box that
    // does not stop the program, one at a time.
    ErrorReporter showMessage;
};

// The main window: the catalogue grid, the toolbar commands and the Start panel, over a station, and the
// picture window of each show the station starts.
class MainWindow final : public QMainWindow
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(MainWindow)

public:
    explicit MainWindow(Station &station, MainWindowEnvironment environment = {}, QWidget *parent = nullptr);
    ~MainWindow() override;

    Station &station() const { return m_station; }
    const MainWindowEnvironment &environment() const { return m_environment; }
    CatalogueModel &model() { return m_model; }
    QSortFilterProxyModel &proxy() { return m_proxy; }
    CatalogueView *grid() const { return m_grid; }
    CatalogueGridPanel &gridPanel() const { return *m_gridPanel; }
    QLineEdit *filterLine() const { return m_filter; }

    // The current picture window, made by the last Start; null before the first.
    PictureWindow *FIMG() const;
    QCheckBox *CheckBox1() const { return m_testBox; }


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
    // Reports what the station's settings hold that cannot be used, and opens the catalogue for the grid.
    void reportSettings();
    // Enters show mode with no one at the keyboard.
    void startUnattended();
    // Puts up a picture window for the session a Start made, in front of the one it replaces, which
    // then goes.
    void showSession(ShowSession *session);
    void showLastingProblems();
    void showNotice(const QString &message);
    // Shows the notice held back while a picture window was up, once none is.
    void showHeldNotice();
    // Tells the station whether a picture window is up.
    void followPictureWindow();
    // Somebody committed a change to the catalogue: the grid follows.
    void followCatalogueInGrid();

    Station &m_station;
    MainWindowEnvironment m_environment;
    NoticeBox m_notices;
    StatusLine *m_statusLine = nullptr;
    CatalogueModel m_model;
    CatalogueGroups m_groups;
    CatalogueSortProxy m_proxy;
    CatalogueCommands m_commands{*this};
    CatalogueController m_controller;

    MainToolbar *m_toolbar = nullptr;
    CatalogueGridPanel *m_gridPanel = nullptr;
    CatalogueView *m_grid = nullptr;
    // The layout as stored, and the store a moment after the operator changed the grid's.
    MainWindowSettings m_layoutStored;
    QTimer *m_layoutSave = nullptr;
    QLineEdit *m_filter = nullptr;
    QPushButton *m_startButton = nullptr;
    QCheckBox *m_testBox = nullptr;
    QPointer<PictureWindow> m_FIMG;
    // From construction until an unattended start is under way: no box may wait for a click.
    bool m_startPending = false;
    HeldKeys *m_heldKeys = nullptr;
};
