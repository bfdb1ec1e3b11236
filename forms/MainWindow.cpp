#include "forms/MainWindow.h"

#include "forms/HeldKeys.h"
#include "forms/MainToolbar.h"
#include "forms/StartPanel.h"
#include "forms/StatusLine.h"
#include "forms/CatalogueGridPanel.h"
#include "forms/PictureWindow.h"
#include "core/Logging.h"
#include "show/ShowSession.h"
#include "station/Station.h"

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QTime>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

MainWindow::MainWindow(Station &station, MainWindowEnvironment environment, QWidget *parent)
    : QMainWindow(parent),
      m_station(station),
      m_environment(std::move(environment)),
      m_notices(*this, m_environment.showMessage),
      m_controller(station.store(), m_commands, m_commands, m_commands)
{
    setObjectName(QStringLiteral("FMain"));
    // Known before anything is reported: an unattended start puts up no box.
    m_startPending = m_station.showSettings().autoStart;
    connect(&m_station, &Station::showStarted, this, [this](ShowSession *session) { showSession(session); });
    connect(&m_station, &Station::failed, this, &MainWindow::reportError);
    connect(&m_station, &Station::status, this, &MainWindow::showStatus);
    connect(&m_station, &Station::notice, this, &MainWindow::showNotice);
    connect(&m_station, &Station::lastingProblemsChanged, this, &MainWindow::showLastingProblems);
    connect(&m_station, &Station::catalogueChanged, this, &MainWindow::followCatalogueInGrid);
    connect(&m_station, &Station::catalogueFound, this, [this] {
        // The grid below was read at start-up unless the catalogue was not there yet.
        if (m_model.rowCount() == 0)
            m_controller.refresh();
    });
    buildUi();
    m_model.setBodyReader([this](qint32 id) { return m_station.store().body(id); });
    reportSettings();
    showLastingProblems();
    if (m_station.showSettings().autoStart) {
        // Once the program's event loop runs, so that the main window is up below the picture.
        QTimer::singleShot(0, this, &MainWindow::startUnattended);
    }
}

MainWindow::~MainWindow()
{
    // The station outlives the window: nothing it tells from now on may reach a window half gone.
    disconnect(&m_station, nullptr, this, nullptr);
    // A change of the grid's layout not stored yet.
    if (m_layoutSave->isActive())
        storeLayout();
    // The picture windows go first, the newest first; the station's show goes with the station.
    QList<PictureWindow *> windows = findChildren<PictureWindow *>(Qt::FindDirectChildrenOnly);
    std::reverse(windows.begin(), windows.end());
    qDeleteAll(windows);
    m_station.setShowOnScreen(false);
}

void MainWindow::buildUi()
{
    setWindowTitle(QStringLiteral("Kestrova"));
    QFont font(QStringLiteral("Tahoma"));
    font.setPixelSize(11);
    setFont(font);
    resize(1067, 501);

    m_toolbar = new MainToolbar(this);
    connect(m_toolbar->refresh(), &QAction::triggered, this, &MainWindow::onRefreshTriggered);
    connect(m_toolbar->add(), &QAction::triggered, this, &MainWindow::onAddTriggered);
    connect(m_toolbar->edit(), &QAction::triggered, this, &MainWindow::onEditTriggered);
    connect(m_toolbar->remove(), &QAction::triggered, this, &MainWindow::onDeleteTriggered);
    connect(m_toolbar->settings(), &QAction::triggered, this, qOverload<>(&MainWindow::onSettingsTriggered));
    connect(m_toolbar->start(), &QAction::triggered, this, &MainWindow::onStartTriggered);
    addToolBar(Qt::TopToolBarArea, m_toolbar);
    setContextMenuPolicy(Qt::NoContextMenu);

    auto *central = new QWidget(this);
    auto *layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto *filterRow = new QHBoxLayout;
    filterRow->setContentsMargins(6, 4, 6, 4);
    m_filter = new QLineEdit(central);
    m_filter->setObjectName(QStringLiteral("FilterEdit"));
    m_filter->setPlaceholderText(QStringLiteral("Фильтр: часть названия или команды"));
    m_filter->setClearButtonEnabled(true);
    // Enter here confirms the filter: it moves on to the rows and never starts the show.
    m_filter->installEventFilter(this);
    connect(m_filter, &QLineEdit::returnPressed, this, [this] {
        if (!m_grid->currentIndex().isValid() && m_proxy.rowCount() > 0)
            m_grid->setCurrentIndex(m_proxy.index(0, 0));
        m_grid->setFocus(Qt::ShortcutFocusReason);
    });
    filterRow->addWidget(m_filter);
    layout->addLayout(filterRow);

    m_groups.setSourceModel(&m_model);
    m_proxy.setSourceModel(&m_groups);
    m_proxy.setSortRole(CatalogueModel::SortRole);
    m_proxy.setFilterCaseSensitivity(Qt::CaseInsensitive);
    connect(m_filter, &QLineEdit::textChanged, &m_proxy, &QSortFilterProxyModel::setFilterFixedString);

    // The group-by box over the rows; pictures in rows of a height the operator chooses.
    m_gridPanel = new CatalogueGridPanel(m_model, m_groups, m_proxy, central);
    m_grid = m_gridPanel->view();
    m_grid->setObjectName(QStringLiteral("cxGrid1"));
    m_grid->setSortingEnabled(true);
    m_grid->sortByColumn(-1, Qt::AscendingOrder);
    layout->addWidget(m_gridPanel, 1);
    m_layoutSave = new QTimer(this);
    m_layoutSave->setSingleShot(true);
    m_layoutSave->setInterval(1000);
    connect(m_layoutSave, &QTimer::timeout, this, &MainWindow::storeLayout);
    connect(m_gridPanel, &CatalogueGridPanel::changedByOperator, m_layoutSave, qOverload<>(&QTimer::start));

    auto *panel = new StartPanel(m_toolbar->start()->text(), central);
    m_testBox = panel->testBox();
    m_startButton = panel->startButton();
    connect(m_startButton, &QPushButton::clicked, this, &MainWindow::onStartClicked);
    layout->addWidget(panel);
    setCentralWidget(central);
    m_statusLine = new StatusLine(this);
    setStatusBar(m_statusLine);
    // The window opens on the rows, so that Enter right away starts the show; the filter line
    // (where Enter only confirms the filter) is a click or a Tab away.
    setTabOrder(m_grid, m_filter);
    m_grid->setFocus();

    // A main window has no default button of its own: Enter anywhere in it (the filter line
    // aside) presses Start. A key held down repeats its presses; each would be a new Start, and
    // the repeats would close the error box of a failed Start as soon as it came up. Qt flags
    // only some repeats, so the window also tells them by their timing (HeldKeys).
    m_heldKeys = new HeldKeys(nullptr, this);
    for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto *shortcut = new QShortcut(QKeySequence(key), this);
        shortcut->setContext(Qt::WindowShortcut);
        shortcut->setAutoRepeat(false);
        connect(shortcut, &QShortcut::activated, this, [this, key] {
            if (m_heldKeys->lastPressHeld(key)) {
                qCInfo(lcApp) << "Enter held down: no new Start";
                return;
            }
            m_startButton->click();
        });
    }
    restoreLayout();
}

void MainWindow::restoreLayout()
{
    QStringList problems;
    m_layoutStored = MainWindowSettings::load(m_station.settingsFile(), CatalogueGridPanel::fields(),
                                              CatalogueGridPanel::groupableFields(), &problems);
    for (const QString &problem : std::as_const(problems))
        qCWarning(lcSettings).noquote() << problem;
    m_gridPanel->restore(m_layoutStored);
    if (const std::optional<QRect> saved = m_layoutStored.geometry) {
        // A screen unplugged since: the size, and the window system places the window.
        const QList<QScreen *> screens = QGuiApplication::screens();
        const bool onScreen = std::any_of(screens.cbegin(), screens.cend(), [&](const QScreen *screen) {
            const QRect visible = screen->availableGeometry().intersected(*saved);
            return visible.width() >= 64 && visible.height() >= 32;
        });
        if (onScreen)
            setGeometry(*saved);
        else
            resize(saved->size());
    }
    if (m_layoutStored.maximized)
        setWindowState(windowState() | Qt::WindowMaximized);
}

void MainWindow::storeLayout()
{
    m_layoutSave->stop();
    MainWindowSettings now = m_layoutStored;
    m_gridPanel->layoutInto(now);
    // A window never shown has no place of its own yet.
    if (windowHandle()) {
        now.geometry = normalGeometry();
        now.maximized = windowState().testFlag(Qt::WindowMaximized);
    }
    if (now.setChanged(m_station.settingsFile(), m_layoutStored) && m_station.settingsFile().commit())
        m_layoutStored = now;
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    storeLayout();
    QMainWindow::closeEvent(event);
}

bool MainWindow::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::ShortcutOverride:
        if (watched == m_filter) {
            const int key = static_cast<QKeyEvent *>(event)->key();
            if (key == Qt::Key_Return || key == Qt::Key_Enter) {
                // Claimed by the line itself, so the Start shortcut does not see it.
                event->accept();
                return true;
            }
        }
        break;
    case QEvent::Show:
        if (watched == m_FIMG.data())
            followPictureWindow();
        if (watched == m_FIMG.data()) // a notice up now waits until the picture window goes
            m_notices.holdOpenBox();
        break;
    case QEvent::Hide:
        if (qobject_cast<PictureWindow *>(watched)) {
            // After the event: the window counts as hidden only then.
            QTimer::singleShot(0, this, &MainWindow::followPictureWindow);
            if (m_notices.hasHeld())
                QTimer::singleShot(0, this, &MainWindow::showHeldNotice);
        }
        break;
    default:
        break;
    }
    return QMainWindow::eventFilter(watched, event);
}

void MainWindow::showStatus(const QString &text)
{
    qCInfo(lcApp).noquote() << "status:" << text;
    m_statusLine->showMessage(text);
}

QString MainWindow::statusText() const
{
    return m_statusLine->text();
}

void MainWindow::showLastingProblems()
{
    // Each owner keeps its problem and logs it; this only shows them.
    if (m_statusLine)
        m_statusLine->setLastingProblems(m_station.lastingProblems());
}

bool MainWindow::isShowing() const
{
    return m_FIMG && m_FIMG->isVisible();
}

bool MainWindow::isUnattended() const
{
    return m_startPending || isShowing();
}

void MainWindow::reportError(const QString &message)
{
    if (isUnattended()) {
        showStatus(message);
        if (ShowSession *session = m_station.session())
            session->log(message);
        return;
    }
    if (m_environment.reportError)
        m_environment.reportError(this, message);
}

void MainWindow::reportSettings()
{
    for (const QString &problem : m_station.settingsProblems())
        reportError(problem);
    // The catalogue's name does not depend on the port's values: with it set, Refresh and the
    // settings dialog's OK can still open the catalogue and store corrected port values.
    if (m_station.portSettingsLoaded())
        m_controller.open();
}

void MainWindow::followCatalogueInGrid()
{
    m_controller.followChange();
}

void MainWindow::onAddTriggered()
{
    m_controller.add();
}

void MainWindow::onEditTriggered()
{
    m_controller.edit();
}

void MainWindow::onDeleteTriggered()
{
    m_controller.remove();
}

void MainWindow::onRefreshTriggered()
{
    m_controller.refresh();
}

void MainWindow::onSettingsTriggered()
{
    onSettingsTriggered([this](const PortSettings &settings) { m_station.applyPort(settings); },
                        [this] { return m_station.serialPorts(); });
}

void MainWindow::onSettingsTriggered(const ApplyPort &applyPort, const PortLister &ports)
{
    SettingsDialog dialog(m_station.portSettings(), m_station.networkSettings(), m_station.storedShowSettings(),
                          applyPort, ports, m_environment.reportError, this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    if (const std::optional<NetworkSettings> &chosen = dialog.chosenNetwork()) {
        // One message for all: the operator reads what did not open at a glance.
        const QStringList problems = m_station.changeNetwork(*chosen);
        if (!problems.isEmpty())
            reportError(QStringLiteral("Commands over the network: ") + problems.join(QStringLiteral("; ")) + u'.');
    }
    if (const std::optional<ShowSettings> &chosen = dialog.chosenShow())
        m_station.changeShow(*chosen);
    // Values in effect but not stored because an earlier OK failed are stored now.
    if (m_controller.settingsConfirmed(m_station.portSettings(), m_station.settingsFile(),
                                       [this](SettingsFile &file) {
                                           m_station.storeNetwork(file);
                                           m_station.storeShow(file);
                                       })) {
        m_station.networkStored();
        m_station.showStored();
    }
}

void MainWindow::onStartTriggered()
{
    m_startButton->click();
}

void MainWindow::onStartClicked()
{
    if (m_model.rowCount() == 0 || !m_station.store().isConnected())
        return;
    m_startPending = false;
    m_station.start(m_testBox->isChecked());
}

void MainWindow::startUnattended()
{
    m_testBox->setChecked(m_station.showSettings().test);
    m_station.startUnattended(m_testBox->isChecked());
    m_startPending = false;
}

void MainWindow::showSession(ShowSession *session)
{
    PictureWindow *const previous = m_FIMG.data();
    PictureWindowOptions options;
    const ShowSettings &show = m_station.showSettings();
    options.background = QColor::fromRgba(show.background);
    options.present = show.present == ShowSettings::Present::Immediate ? PictureWindowOptions::Present::Immediate
                                                                       : PictureWindowOptions::Present::VSync;
    options.textureBudget = show.textureBudget;
    options.audio = show.audio;
    options.audioDevice = show.audioDevice;
    m_FIMG = new PictureWindow(*session, options, this);
    connect(session, &ShowSession::preparing, this, [this](qsizetype done, qsizetype total) {
        // Said only when it takes a while: a prepared catalogue is ready within the first second.
        if (done < total)
            m_statusLine->showMessage(
                QStringLiteral("Preparing pictures for the screen: %1 of %2").arg(done).arg(total));
        else
            m_statusLine->showMessage(QStringLiteral("Pictures prepared for the screen: %1").arg(total), 10000);
    });
    // Its showing and hiding decide whether a notice may come up as a box.
    m_FIMG->installEventFilter(this);
    connect(m_FIMG, &QObject::destroyed, this, &MainWindow::showHeldNotice, Qt::QueuedConnection);
    connect(m_FIMG, &QObject::destroyed, this, &MainWindow::followPictureWindow, Qt::QueuedConnection);
    m_FIMG->followScreen(&m_station.screenChoice());
    // The new window covers the screen already, so no desktop shows in between.
    delete previous;
}

void MainWindow::showNotice(const QString &message)
{
    if (!isShowing()) {
        m_notices.show(message);
        return;
    }
    // A box over the picture would stay there until somebody clicks it, and could take the keyboard
    // from the picture window (F2 would stop working). The notice waits on the main window, under the
    // picture, and comes up as a box once the picture window is hidden.
    m_notices.hold(message);
    showStatus(QStringLiteral("%1 (%2)").arg(message, QTime::currentTime().toString(QStringLiteral("HH:mm:ss"))));
    if (ShowSession *session = m_station.session())
        session->log(message);
    qCInfo(lcShow).noquote() << "notice held while the picture window is up:" << message;
}

void MainWindow::followPictureWindow()
{
    m_station.setShowOnScreen(isShowing());
}

void MainWindow::showHeldNotice()
{
    if (!isShowing())
        m_notices.showHeld();
}

PictureWindow *MainWindow::FIMG() const
{
    return m_FIMG.data();
}

QList<qint32> MainWindow::selectedIds() const
{
    return m_commands.selectedIds();
}
