#include "forms/MainWindow.h"

#include "forms/HeldKeys.h"
#include "forms/Icons.h"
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
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QStatusBar>
#include <QTime>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

MainWindow::MainWindow(Station &station, MainWindowEnvironment environment, QWidget *parent)
    : QMainWindow(parent),
      m_station(station),
      m_environment(std::move(environment)),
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
            followPictureWindow();
        if (watched == m_FIMG.data() && m_notice) {
            // A picture window just came up over a notice: the notice waits until it goes.
            m_heldNotice = m_notice->text();
            m_notice->close();
        }
        break;
    case QEvent::Hide:
        if (qobject_cast<PictureWindow *>(watched)) {
            // After the event: the window counts as hidden only then.
            QTimer::singleShot(0, this, &MainWindow::followPictureWindow);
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
    const QString text = m_station.lastingProblems().join(QStringLiteral(" · "));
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
    onSettingsTriggered([this](const PortSettings &settings) { m_station.applyPort(settings); }, systemSerialPorts);
}

void MainWindow::onSettingsTriggered(const ApplyPort &applyPort, const PortLister &ports)
{
    SettingsDialog dialog(m_station.portSettings(), m_station.networkSettings(), applyPort, ports, m_environment.reportError,
                          this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    if (const std::optional<NetworkSettings> &chosen = dialog.chosenNetwork()) {
        // One message for all: the operator reads what did not open at a glance.
        const QStringList problems = m_station.changeNetwork(*chosen);
        if (!problems.isEmpty())
            reportError(QStringLiteral("Commands over the network: ") + problems.join(QStringLiteral("; ")) + u'.');
    }
    // Values in effect but not stored because an earlier OK failed are stored now.
    if (m_controller.settingsConfirmed(m_station.portSettings(), m_station.settingsFile(),
                                       [this](SettingsFile &file) { m_station.storeNetwork(file); }))
        m_station.networkStored();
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
    m_FIMG = new PictureWindow(*session, {}, this);
    connect(session, &ShowSession::preparing, this, [this](qsizetype done, qsizetype total) {
        // Said only when it takes a while: a prepared catalogue is ready within the first second.
        if (done < total)
            statusBar()->showMessage(
                QStringLiteral("Preparing pictures for the screen: %1 of %2").arg(done).arg(total));
        else
            statusBar()->showMessage(QStringLiteral("Pictures prepared for the screen: %1").arg(total), 10000);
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
    if (isShowing()) {
        // A box over the picture would stay there until somebody clicks it, and could take the
        // keyboard from the picture window (F2 would stop working). The notice waits on the main
        // window, under the picture, and comes up as a box once the picture window is hidden.
        m_heldNotice = message;
        showStatus(QStringLiteral("%1 (%2)").arg(message, QTime::currentTime().toString(QStringLiteral("HH:mm:ss"))));
        if (ShowSession *session = m_station.session())
            session->log(message);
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

void MainWindow::followPictureWindow()
{
    m_station.setShowOnScreen(isShowing());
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
