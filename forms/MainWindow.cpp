#include "forms/MainWindow.h"

#include "catalogue/CatalogueWatcher.h"
#include "catalogue/FirebirdEnvironment.h"
#include "core/NetworkSettings.h"
#include "network/NetworkInput.h"
#include "network/NetworkSetup.h"
#include "catalogue/ShowCatalogue.h"
#include "show/FrameStore.h"

#include "core/DatabaseSettings.h"
#include "forms/HeldKeys.h"
#include "forms/Icons.h"
#include "forms/CatalogueGridPanel.h"
#include "forms/PictureWindow.h"
#include "core/RetryLoop.h"
#include "show/IdleInhibitor.h"
#include "show/ScreenChoice.h"
#include "show/UIMG.h"
#include "protocol/PacketFramer.h"
#include "serial/ComPort.h"
#include "core/Logging.h"
#include "core/LingeringWork.h"
#include "core/PortSettingsStore.h"

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QThreadPool>
#include <QScopeGuard>
#include <QShortcut>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>

#include <algorithm>
#include <mutex>
#include <unistd.h>
#include <utility>

// Where a show catalogue's thread hands what it opened: to the window while it lives, to nobody after.
struct MainWindow::CatalogueOpening
{
    std::mutex mutex;
    MainWindow *window = nullptr;
};

MainWindow::MainWindow(MainWindowEnvironment environment, QWidget *parent)
    : QMainWindow(parent),
      m_environment(std::move(environment)),
      m_settingsFile(m_environment.settingsLocation),
      m_lastShown(m_environment.lastShownFile)
{
    setObjectName(QStringLiteral("FMain"));
    m_opening = std::make_shared<CatalogueOpening>();
    m_opening->window = this;
    m_ComPort1 = new ComPort(this);
    m_ComPort1->dataPacket().setPacketHandler([this](const QString &packet) {
        onPacket(packet);
        m_ComPort1->dataPacket().resetBuffer();
    });
    connect(m_ComPort1, &ComPort::lineError, this, &MainWindow::onLineError);
    connect(m_ComPort1, &ComPort::deviceLost, this, [](const QString &reason) {
        qCWarning(lcSerial).noquote() << "the device is gone; the picture stays and the port is watched:" << reason;
    });
    connect(m_ComPort1, &ComPort::deviceReturned, this,
            [] { qCInfo(lcSerial) << "the device is back; commands are received again"; });
    m_network = new NetworkInput(this);
    m_network->setCommandHandler([this](const NetworkCommand &command) { networkCommand(command); });
    // A port another program holds is tried again as the line and the catalogue are.
    m_network->setRetryInterval(m_environment.retryInterval);
    connect(m_network, &NetworkInput::problemsChanged, this, &MainWindow::showLastingProblems);
    m_networkSetup = std::make_unique<NetworkSetup>(*m_network);
    connect(m_network, &NetworkInput::hideRequested, this, [this] {
        if (m_FIMG && m_FIMG->isVisible())
            m_FIMG->onHideTriggered();
    });
    connect(m_network, &NetworkInput::showRequested, this, [this] {
        if (m_FIMG && !m_FIMG->isVisible()) {
            qCInfo(lcShow) << "picture window shown again (network)";
            m_FIMG->followScreen(m_screen);
        }
    });
    m_watcher = new CatalogueWatcher(this);
    connect(m_watcher, &CatalogueWatcher::changed, this, &MainWindow::catalogueChanged);
    connect(m_watcher, &CatalogueWatcher::stateChanged, this,
            [this](CatalogueWatcher::State state, const QString &message) {
                m_catalogueProblem = state == CatalogueWatcher::State::Unreachable ? message : QString();
                showLastingProblems();
            });
    buildUi();
    m_model.setBodyReader([this](qint32 id) { return m_store.body(id); });
    m_inhibitor = new IdleInhibitor(this);
    m_startRetry = new RetryLoop(
        m_environment.retryInterval, [this] { return tryToRunShow(); }, this);
    connect(m_startRetry, &RetryLoop::waiting, this, [this](const QString &cause) {
        showLastingProblems();
        if (m_FIMG)
            m_FIMG->log(cause);
        Q_EMIT waitingForShow(cause);
    });
    connect(m_startRetry, &RetryLoop::succeeded, this, [this] {
        qCInfo(lcApp) << "the show runs";
        showLastingProblems();
        showStatus(QStringLiteral("The show runs."));
        Q_EMIT showRunning();
    });
    loadSettings();
    m_screen = new ScreenChoice(m_show.screen, this);
    if (m_show.autoStart) {
        // Once the program's event loop runs, so that the main window is up below the picture.
        QTimer::singleShot(0, this, &MainWindow::startUnattended);
    }
}

MainWindow::~MainWindow()
{
    {
        // A catalogue still being opened is dropped on its own thread once it is.
        std::lock_guard lock(m_opening->mutex);
        m_opening->window = nullptr;
    }
    // A change of the grid's layout not stored yet.
    if (m_layoutSave->isActive())
        storeLayout();
    // The picture windows go first, the newest first, and with them what they prepared; then the
    // show's catalogue, which closes its connection while the program still has its database driver.
    QList<PictureWindow *> windows = findChildren<PictureWindow *>(Qt::FindDirectChildrenOnly);
    std::reverse(windows.begin(), windows.end());
    qDeleteAll(windows);
    UIMG::snapshot().clear();
    UIMG::currentItem() = ShowAction();
    // Their connections too, while the driver is there. Workers and catalogue threads of earlier
    // windows that a server left waiting are given a few seconds; the program does not wait longer.
    m_watcher->stop();
    if (!LingeringWork::waitForAll(std::chrono::seconds(3)))
        qCWarning(lcCatalogue) << "the show's connection to the catalogue is still waiting for its server; the "
                                  "program ends without it";
}

void MainWindow::buildUi()
{
    setWindowTitle(QStringLiteral("Kestrova"));
    QFont font(QStringLiteral("Tahoma"));
    font.setPixelSize(11);
    setFont(font);
    resize(1067, 501);

    const auto makeAction = [this](const char *name, const QString &caption, Icons::Kind icon) {
        auto *action = new QAction(Icons::make(icon), caption, this);
        action->setObjectName(QString::fromLatin1(name));
        return action;
    };
    m_add = makeAction("AAdd", QStringLiteral("Добавить"), Icons::Kind::Add);
    m_edit = makeAction("AEdit", QStringLiteral("Изменить"), Icons::Kind::Edit);
    m_delete = makeAction("ADel", QStringLiteral("Удалить"), Icons::Kind::Delete);
    m_refresh = makeAction("ARefresh", QStringLiteral("Обновить"), Icons::Kind::Refresh);
    m_start = makeAction("AStart", QStringLiteral("Старт"), Icons::Kind::Start);
    m_settings = makeAction("ASettings", QStringLiteral("Настройки"), Icons::Kind::Settings);
    connect(m_refresh, &QAction::triggered, this, &MainWindow::onRefreshTriggered);
    connect(m_add, &QAction::triggered, this, &MainWindow::onAddTriggered);
    connect(m_edit, &QAction::triggered, this, &MainWindow::onEditTriggered);
    connect(m_delete, &QAction::triggered, this, &MainWindow::onDeleteTriggered);
    connect(m_settings, &QAction::triggered, this, qOverload<>(&MainWindow::onSettingsTriggered));
    connect(m_start, &QAction::triggered, this, &MainWindow::onStartTriggered);

    m_toolbar = new QToolBar(QStringLiteral("Main"), this);
    m_toolbar->setObjectName(QStringLiteral("dxBarManager1Bar1"));
    m_toolbar->setMovable(false);
    m_toolbar->setFloatable(false);
    m_toolbar->setIconSize(QSize(32, 32));
    m_toolbar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    m_toolbar->setContextMenuPolicy(Qt::PreventContextMenu);
    m_toolbar->addAction(m_add);
    m_toolbar->addAction(m_edit);
    m_toolbar->addAction(m_delete);
    m_toolbar->addAction(m_refresh);
    m_toolbar->addAction(m_settings);
    // The buttons carry their captions under the icons and show no hints.
    for (QAction *action : m_toolbar->actions()) {
        if (QWidget *button = m_toolbar->widgetForAction(action))
            button->installEventFilter(this);
    }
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

    auto *panel = new QWidget(central);
    panel->setObjectName(QStringLiteral("Panel1"));
    panel->setFixedHeight(59);
    panel->setAutoFillBackground(true);
    QPalette palette = panel->palette();
    palette.setColor(QPalette::Window, QColor(0xd7, 0xe4, 0xf2));
    panel->setPalette(palette);
    auto *panelLayout = new QHBoxLayout(panel);
    panelLayout->setContentsMargins(16, 6, 12, 8);
    m_testBox = new QCheckBox(QStringLiteral("TEST"), panel);
    m_testBox->setObjectName(QStringLiteral("CheckBox1"));
    m_testBox->setFixedWidth(97);
    panelLayout->addWidget(m_testBox, 0, Qt::AlignLeft | Qt::AlignBottom);
    panelLayout->addStretch(1);
    m_startButton = new QPushButton(m_start->text(), panel);
    m_startButton->setObjectName(QStringLiteral("BStart"));
    m_startButton->setFixedSize(117, 45);
    m_startButton->setDefault(true);
    connect(m_startButton, &QPushButton::clicked, this, &MainWindow::onStartClicked);
    panelLayout->addWidget(m_startButton, 0, Qt::AlignRight | Qt::AlignBottom);
    layout->addWidget(panel);
    setCentralWidget(central);
    statusBar()->setObjectName(QStringLiteral("StatusBar"));
    statusBar()->setSizeGripEnabled(false);
    // What stands in the way until it is solved, beside the passing messages, which never cover it.
    m_lastingProblems = new QLabel(statusBar());
    m_lastingProblems->setObjectName(QStringLiteral("LastingProblems"));
    m_lastingProblems->setMinimumWidth(120); // a long one is cut, not the window widened
    m_lastingProblems->hide();
    statusBar()->addPermanentWidget(m_lastingProblems);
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
    m_layoutStored = MainWindowSettings::load(m_settingsFile, CatalogueGridPanel::fields(),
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
    if (now.setChanged(m_settingsFile, m_layoutStored) && m_settingsFile.commit())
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
    case QEvent::ToolTip:
        if (watched->parent() == m_toolbar)
            return true;
        break;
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
            keepDisplayAwake();
        if (watched == m_FIMG.data() && m_notice) {
            // A picture window just came up over a notice: the notice waits until it goes.
            m_heldNotice = m_notice->text();
            m_notice->close();
        }
        break;
    case QEvent::Hide:
        if (qobject_cast<PictureWindow *>(watched)) {
            // After the event: the window counts as hidden only then.
            QTimer::singleShot(0, this, &MainWindow::keepDisplayAwake);
            if (m_gridBehind)
                QTimer::singleShot(0, this, [this] {
                    if (m_gridBehind && !isShowing())
                        followCatalogueInGrid();
                });
            if (!m_heldNotice.isEmpty())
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
    statusBar()->showMessage(text);
}

QString MainWindow::statusText() const
{
    QStringList shown{statusBar()->currentMessage(), m_lastingProblems->text()};
    shown.removeAll(QString());
    return shown.join(QStringLiteral("  "));
}

void MainWindow::showLastingProblems()
{
    if (!m_lastingProblems)
        return;
    // Each owner keeps its problem and logs it; this only shows them.
    QStringList problems;
    if (m_startRetry && m_startRetry->isRunning())
        problems << m_startRetry->cause();
    problems << m_catalogueProblem;
    if (m_network)
        problems << m_network->problems();
    problems.removeAll(QString());
    problems.removeDuplicates();
    const QString text = problems.join(QStringLiteral(" · "));
    m_lastingProblems->setText(text);
    m_lastingProblems->setToolTip(text);
    m_lastingProblems->setVisible(!text.isEmpty());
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
        if (m_FIMG)
            m_FIMG->log(message);
        return;
    }
    if (m_environment.reportError)
        m_environment.reportError(this, message);
}

void MainWindow::loadSettings()
{
    QStringList showProblems;
    m_show = ShowSettings::load(m_settingsFile, &showProblems);
    if (m_environment.startShow)
        m_show.autoStart = true;
    if (m_environment.screen)
        m_show.screen = *m_environment.screen;
    // Known before anything is reported: an unattended start puts up no box.
    m_startPending = m_show.autoStart;
    QString budgetProblem;
    ShowSettings::pictureBudget(m_settingsFile, &budgetProblem);
    const auto warnOfBudget = qScopeGuard([&] {
        for (const QString &problem : std::as_const(showProblems)) {
            qCWarning(lcSettings).noquote() << problem;
            reportError(problem);
        }
        if (!budgetProblem.isEmpty())
            reportError(budgetProblem);
    });
    const auto report = [this](QWidget *, const QString &message) { reportError(message); };
    const bool settingsLoaded = reportErrors(report, this, [this] {
        // Values read before a failure take effect too. The port is closed here, so handing it the
        // values cannot fail.
        try {
            PortSettingsStore::load(m_portSettings, m_settingsFile);
        } catch (const KestrovaError &) {
            m_ComPort1->setSettings(m_portSettings);
            throw;
        }
        m_ComPort1->setSettings(m_portSettings);
    });
    // The catalogue's name does not depend on the port's values: with it set, Refresh and the
    // settings dialog's OK can still open the catalogue and store corrected port values.
    m_store.disconnect();
    const DatabaseSettings database = DatabaseSettings::load(m_settingsFile);
    m_store.setDatabaseName(database.effectiveName(m_environment.executableDir));
    m_store.setCredentials(database.user, database.password);
    if (settingsLoaded)
        m_controller.open();
    // Commands over the network, when the settings open it; the line works whatever becomes of it.
    for (const QString &problem : m_networkSetup->load(m_settingsFile))
        reportError(problem);
    // Also when the catalogue is not there yet: it is looked for in the background, and the grid
    // fills once it answers.
    m_watcher->watch({m_store.databaseName(), database.user, database.password});
}

void MainWindow::catalogueChanged()
{
    if (isShowing()) {
        // The grid is behind the picture; reading it now would only take time from the show.
        m_gridBehind = true;
        if (m_show.followCatalogue && m_FIMG->hasCatalogue())
            followCatalogueInShow();
        return;
    }
    followCatalogueInGrid();
}

void MainWindow::followCatalogueInShow()
{
    if (m_showRereading) {
        m_showRereadAgain = true; // read again once this reading is over
        return;
    }
    m_showRereading = true;
    openShowCatalogue([this](std::shared_ptr<ShowCatalogue> catalogue, const QString &error) {
        m_showRereading = false;
        if (!catalogue)
            qCWarning(lcShow).noquote()
                << "the catalogue cannot be read again for the show, which goes on as it was:" << error;
        else if (isShowing() && m_FIMG->hasCatalogue())
            m_FIMG->followCatalogue({catalogue->rows(), catalogue});
        if (std::exchange(m_showRereadAgain, false))
            catalogueChanged();
    });
}

void MainWindow::openShowCatalogue(std::function<void(std::shared_ptr<ShowCatalogue>, const QString &)> then)
{
    const ShowCatalogue::Login login{m_store.databaseName(), m_store.user(), m_store.password()};
    ShowCatalogue::open(login, [opening = m_opening, then = std::move(then)](std::shared_ptr<ShowCatalogue> catalogue,
                                                                             const QString &error) mutable {
        std::lock_guard lock(opening->mutex);
        if (!opening->window)
            return;
        QMetaObject::invokeMethod(
            opening->window,
            [then = std::move(then), catalogue = std::move(catalogue), error] { then(catalogue, error); },
            Qt::QueuedConnection);
    });
}

void MainWindow::followCatalogueInGrid()
{
    m_gridBehind = false;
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
    onSettingsTriggered([this](const PortSettings &settings) { m_ComPort1->setSettings(settings); }, systemSerialPorts);
}

void MainWindow::onSettingsTriggered(const ApplyPort &applyPort, const PortLister &ports)
{
    SettingsDialog dialog(m_portSettings, m_networkSetup->settings(), applyPort, ports, m_environment.reportError,
                          this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    if (const std::optional<NetworkSettings> &network = dialog.chosenNetwork()) {
        // One message for all: the operator reads what did not open at a glance.
        const QStringList problems = m_networkSetup->change(*network);
        if (!problems.isEmpty())
            reportError(QStringLiteral("Commands over the network: ") + problems.join(QStringLiteral("; ")) + u'.');
    }
    // Values in effect but not stored because an earlier OK failed are stored now.
    if (m_controller.settingsConfirmed(m_portSettings, m_settingsFile,
                                       [this](SettingsFile &file) { m_networkSetup->store(file); }))
        m_networkSetup->committed();
}

void MainWindow::onStartTriggered()
{
    m_startButton->click();
}

void MainWindow::onStartClicked()
{
    if (m_model.rowCount() == 0 || !m_store.isConnected())
        return;
    if (m_startOpening) {
        qCInfo(lcShow) << "Start: the catalogue is still being read for the Start pressed before";
        return;
    }
    // Somebody is at the keyboard: an unattended start still waiting gives way.
    m_startRetry->stop();
    m_startPending = false;
    showLastingProblems();
    const auto report = [this](QWidget *, const QString &message) { reportError(message); };
    reportErrors(report, this, [this] {
        m_ComPort1->open();
        if (FirebirdEnvironment::isRemote(m_store.databaseName())) {
            // A server may take its time, or not answer at all: the window stays responsive meanwhile,
            // and the show starts once the catalogue is read.
            m_startOpening = true;
            showStatus(QStringLiteral("Start: reading the catalogue %1 ...").arg(m_store.databaseName()));
            openShowCatalogue([this](std::shared_ptr<ShowCatalogue> catalogue, const QString &error) {
                m_startOpening = false;
                if (!catalogue) {
                    reportError(error);
                    return;
                }
                qCInfo(lcShow) << "Start:" << catalogue->rows().size() << "actions";
                showStatus(QStringLiteral("Start: %1 actions.").arg(catalogue->rows().size()));
                enterShow({catalogue->rows(), catalogue}, false);
            });
            return;
        }
        std::shared_ptr<ShowCatalogue> catalogue = m_store.openShowCatalogue();
        qCInfo(lcShow) << "Start:" << catalogue->rows().size() << "actions";
        enterShow({catalogue->rows(), catalogue}, false);
    });
}

void MainWindow::enterShow(ShowCatalogueRows rows, bool unattended)
{
    PictureWindow *const previous = m_FIMG.data();
    // Ends its sequence, which lets the port go on receiving: the new window gets what came.
    if (previous)
        previous->abort();
    PictureWindowOptions options;
    options.showLog = m_testBox->isChecked();
    options.second = m_environment.second;
    options.pictureBudget = ShowSettings::pictureBudget(m_settingsFile); // a bad value was reported at start-up
    if (unattended)
        options.background = Qt::black;
    options.frames = frameStore();
    if (!m_environment.exportFile.isEmpty())
        options.exportPath = m_environment.exportFile;
    m_FIMG = new PictureWindow(std::move(rows), options, this);
    connect(m_FIMG, &PictureWindow::preparing, this, [this](qsizetype done, qsizetype total) {
        // Said only when it takes a while: a prepared catalogue is ready within the first second.
        if (done < total)
            statusBar()->showMessage(
                QStringLiteral("Preparing pictures for the screen: %1 of %2").arg(done).arg(total));
        else
            statusBar()->showMessage(QStringLiteral("Pictures prepared for the screen: %1").arg(total), 10000);
    });
    // What arrives while a sequence plays waits in the port, which hands it over once the
    // sequence is over.
    connect(m_FIMG, &PictureWindow::sequenceFinished, this, [this] { m_commandsAtSequenceEnd = m_commandsHandled; });
    connect(m_FIMG, &PictureWindow::sequenceFinished, m_ComPort1, &ComPort::release);
    connect(m_FIMG, &PictureWindow::sequenceFinished, this, &MainWindow::takeHeldNetworkCommand, Qt::QueuedConnection);
    connect(m_FIMG, &PictureWindow::actionShown, this, [this](qint32 id, const QString &code) {
        m_lastShown.record({id, code});
    });
    // Its showing and hiding decide whether a notice may come up as a box.
    m_FIMG->installEventFilter(this);
    connect(m_FIMG, &QObject::destroyed, this, &MainWindow::showHeldNotice, Qt::QueuedConnection);
    connect(m_FIMG, &QObject::destroyed, this, &MainWindow::keepDisplayAwake, Qt::QueuedConnection);
    m_FIMG->followScreen(m_screen);
    if (unattended) {
        // The action shown last only once the catalogue is there to tell whether it still exists.
        const std::optional<LastShown> last = m_showHasCatalogue ? m_lastShown.read() : std::nullopt;
        m_FIMG->showAtRest(RestPicture::choose(UIMG::snapshot(), last, m_show.idlePicture));
    }
    if (previous) {
        // The new window covers the screen already, so no desktop shows in between. Nothing of the
        // old window is running below this call; it goes at once, and with it the catalogue it
        // held in memory.
        previous->retire();
        delete previous;
    }
}

void MainWindow::startUnattended()
{
    qCInfo(lcApp) << "starting the show unattended";
    m_testBox->setChecked(m_show.test);
    m_startRetry->start();
    m_startPending = false;
}

QString MainWindow::tryToRunShow()
{
    const auto failure = [](auto &&work) {
        try {
            work();
            return QString();
        } catch (const KestrovaError &error) {
            return error.message();
        }
    };
    if (!m_showHasCatalogue) {
        std::shared_ptr<ShowCatalogue> catalogue;
        QString cause = failure([&] {
            m_store.connect();
            catalogue = m_store.openShowCatalogue();
        });
        if (cause.isEmpty() && catalogue->rows().isEmpty())
            cause = QStringLiteral("The catalogue %1 holds no actions yet.").arg(m_store.databaseName());
        if (!cause.isEmpty()) {
            // A connection that failed halfway is made afresh at the next try.
            m_store.disconnect();
            if (!m_FIMG)
                enterShow({}, true); // black, or the idle picture, until the catalogue is there
            return cause;
        }
        qCInfo(lcShow) << "unattended start:" << catalogue->rows().size() << "actions";
        m_showHasCatalogue = true;
        // The grid below was read at start-up unless the catalogue was not there yet.
        if (m_model.rowCount() == 0)
            m_controller.refresh();
        enterShow({catalogue->rows(), catalogue}, true);
    }
    return failure([this] { m_ComPort1->open(); });
}

std::shared_ptr<FrameStore> MainWindow::frameStore()
{
    if (std::exchange(m_framesMade, true))
        return m_frames;
    const qint64 limit = ShowSettings::frameCacheLimit(m_settingsFile);
    if (limit == 0) {
        qCInfo(lcShow) << "prepared pictures are kept in memory only (FrameCacheMiB=0)";
        return m_frames;
    }
    m_frames = std::make_shared<FrameStore>(FrameStore::defaultFolder(), limit);
    return m_frames;
}

void MainWindow::onPacket(const QString &packet)
{
    const QString command = PacketFramer::trimmed(packet);
    // Quoted by QDebug, which escapes control characters: a packet holding a line break and a
    // timestamp cannot pass for a log line of its own.
    qCInfo(lcSerial) << "command received:" << command;
    if (!m_FIMG) {
        qCInfo(lcSerial) << "no picture window yet; command ignored";
        return;
    }
    handleCommand(command);
}

ArrImage MainWindow::handleCommand(const QString &command)
{
    ++m_commandsHandled;
    ArrImage matches = m_FIMG->handleCommand(command);
    if (m_FIMG->isPlaying())
        m_ComPort1->hold();
    return matches;
}

void MainWindow::networkCommand(const NetworkCommand &command)
{
    qCInfo(lcNetwork) << "command received from" << command.source << ":" << command.code;
    const auto answer = [&](const QString &text) {
        if (command.reply)
            command.reply(text);
    };
    if (!m_FIMG) {
        qCInfo(lcNetwork) << "no picture window yet; command ignored";
        answer(QStringLiteral("none"));
        return;
    }
    if (m_FIMG->isPlaying()) {
        // As on the line: the first command that comes while a sequence plays is taken at its end.
        if (!m_heldNetworkCommand) {
            m_heldNetworkCommand = std::make_unique<NetworkCommand>(command);
            qCInfo(lcNetwork) << "a sequence is playing; the command waits for its end";
        } else {
            qCInfo(lcNetwork) << "a sequence is playing and a command waits already; command dropped";
        }
        answer(QStringLiteral("busy"));
        return;
    }
    deliverNetworkCommand(command);
}

void MainWindow::deliverNetworkCommand(const NetworkCommand &command)
{
    const ArrImage matches = handleCommand(command.code);
    if (!command.reply)
        return;
    QStringList ids;
    for (const ShowAction &match : matches)
        ids << QString::number(match.ID);
    command.reply(ids.isEmpty() ? QStringLiteral("none") : ids.join(u' '));
}

void MainWindow::takeHeldNetworkCommand()
{
    std::unique_ptr<NetworkCommand> held = std::move(m_heldNetworkCommand);
    if (!held || !m_FIMG)
        return;
    if (m_commandsHandled != m_commandsAtSequenceEnd || m_FIMG->isPlaying()) {
        qCInfo(lcNetwork) << "the line's command came first; the network's" << held->code << "is dropped";
        return;
    }
    qCInfo(lcNetwork) << "the sequence is over; taking" << held->code << "from" << held->source;
    // Its sender heard "busy" already.
    held->reply = nullptr;
    deliverNetworkCommand(*held);
}

void MainWindow::onLineError(const QString &errors)
{
    qCWarning(lcSerial).noquote() << "line error:" << errors;
    showNotice(QStringLiteral("Ошибка COM порта"));
}

void MainWindow::showNotice(const QString &message)
{
    if (isShowing()) {
        // A box over the picture would stay there until somebody clicks it, and could take the
        // keyboard from the picture window (F2 would stop working). The notice waits on the main
        // window, under the picture, and comes up as a box once the picture window is hidden.
        m_heldNotice = message;
        showStatus(QStringLiteral("%1 (%2)").arg(message, QTime::currentTime().toString(QStringLiteral("HH:mm:ss"))));
        m_FIMG->log(message);
        qCInfo(lcShow).noquote() << "notice held while the picture window is up:" << message;
        return;
    }
    m_heldNotice.clear();
    if (m_environment.showMessage) {
        m_environment.showMessage(this, message);
        return;
    }
    // One box at a time, and it does not hold up reception: a line that keeps failing must not
    // pile up boxes over the pictures.
    // A box closed a moment ago may still wait for its deletion; it counts as gone.
    if (m_notice && m_notice->isVisible())
        return;
    m_notice = new QMessageBox(QMessageBox::NoIcon, QStringLiteral("Kestrova"), message, QMessageBox::Ok, this);
    m_notice->setAttribute(Qt::WA_DeleteOnClose);
    m_notice->setWindowModality(Qt::NonModal);
    m_notice->show();
}

void MainWindow::keepDisplayAwake()
{
    if (isShowing())
        m_inhibitor->inhibit(QStringLiteral("Kestrova shows pictures"));
    else
        m_inhibitor->release();
}

void MainWindow::showHeldNotice()
{
    if (m_heldNotice.isEmpty() || isShowing())
        return;
    showNotice(std::exchange(m_heldNotice, QString()));
}

PictureWindow *MainWindow::FIMG() const
{
    return m_FIMG.data();
}

QList<qint32> MainWindow::selectedIds() const
{
    return m_commands.selectedIds();
}
