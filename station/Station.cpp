#include "station/Station.h"

#include "catalogue/CatalogueStore.h"
#include "catalogue/CatalogueWatcher.h"
#include "catalogue/FirebirdEnvironment.h"
#include "catalogue/ShowCatalogue.h"
#include "core/DatabaseSettings.h"
#include "core/KestrovaError.h"
#include "core/LingeringWork.h"
#include "core/Logging.h"
#include "core/PortSettingsStore.h"
#include "core/RetryLoop.h"
#include "network/NetworkAddress.h"
#include "network/NetworkInput.h"
#include "network/NetworkSetup.h"
#include "serial/ComPort.h"
#include "serial/SerialLine.h"
#include "protocol/PacketFramer.h"
#include "show/FrameStore.h"
#include "show/IdleInhibitor.h"
#include "show/RestPicture.h"
#include "show/ScreenChoice.h"
#include "show/ShowSession.h"
#include "show/ShowView.h"
#include "station/OscFeedback.h"
#include "station/PlayRecorder.h"

#include <QTimer>

#include <mutex>
#include <utility>

// Where a show catalogue's thread hands what it opened: to the station while it lives, to nobody after.
struct Station::CatalogueOpening
{
    std::mutex mutex;
    Station *station = nullptr;
};

Station::Station(StationEnvironment environment, QObject *parent)
    : QObject(parent),
      m_environment(std::move(environment)),
      m_settingsFile(m_environment.settingsLocation),
      m_store(std::make_unique<CatalogueStore>()),
      m_lastShown(m_environment.lastShownFile)
{
    m_opening = std::make_shared<CatalogueOpening>();
    m_opening->station = this;
    m_port = new ComPort(this);
    m_port->dataPacket().setPacketHandler([this](const QString &packet) {
        onPacket(packet);
        // One read gives one command.
        m_port->dataPacket().resetBuffer();
    });
    connect(m_port, &ComPort::lineError, this, [this](const QString &errors) {
        qCWarning(lcSerial).noquote() << "line error:" << errors;
        Q_EMIT notice(QStringLiteral("Ошибка COM порта"));
    });
    connect(m_port, &ComPort::deviceLost, this, [](const QString &reason) {
        qCWarning(lcSerial).noquote() << "the device is gone; the picture stays and the port is watched:" << reason;
    });
    connect(m_port, &ComPort::deviceReturned, this,
            [] { qCInfo(lcSerial) << "the device is back; commands are received again"; });
    m_plays = new PlayRecorder(m_gate, m_environment.playLogFolder, this);
    connect(m_plays, &PlayRecorder::played, this, &Station::played);
    m_feedback = new OscFeedback(this);
    m_network = new NetworkInput(this);
    m_network->setCommandHandler([this](const NetworkCommand &command) { onNetworkCommand(command); });
    // A port another program holds is tried again as the line and the catalogue are.
    m_network->setRetryInterval(m_environment.retryInterval);
    connect(m_network, &NetworkInput::problemsChanged, this, &Station::lastingProblemsChanged);
    m_networkSetup = std::make_unique<NetworkSetup>(*m_network);
    connect(m_network, &NetworkInput::hideRequested, this, [this] {
        if (m_session && m_session->view() && m_onScreen) {
            qCInfo(lcShow) << "picture window hidden (network)";
            m_session->view()->hideView();
        }
    });
    connect(m_network, &NetworkInput::showRequested, this, [this] {
        if (m_session && m_session->view() && !m_onScreen && !m_session->isRetired()) {
            qCInfo(lcShow) << "picture window shown again (network)";
            m_session->view()->showView();
        }
    });
    m_watcher = new CatalogueWatcher(this);
    connect(m_watcher, &CatalogueWatcher::changed, this, &Station::onCatalogueChanged);
    connect(m_watcher, &CatalogueWatcher::stateChanged, this,
            [this](CatalogueWatcher::State state, const QString &message) {
                m_catalogueProblem = state == CatalogueWatcher::State::Unreachable ? message : QString();
                Q_EMIT lastingProblemsChanged();
            });
    m_inhibitor = new IdleInhibitor(this);
    m_startRetry = new RetryLoop(
        m_environment.retryInterval, [this] { return tryToRunShow(); }, this);
    connect(m_startRetry, &RetryLoop::waiting, this, [this](const QString &cause) {
        Q_EMIT lastingProblemsChanged();
        if (m_session)
            m_session->log(cause);
        Q_EMIT waiting(cause);
    });
    connect(m_startRetry, &RetryLoop::succeeded, this, [this] {
        qCInfo(lcApp) << "the show runs";
        Q_EMIT lastingProblemsChanged();
        Q_EMIT status(QStringLiteral("The show runs."));
        Q_EMIT running();
    });
    loadSettings();
    m_screen = new ScreenChoice(m_show.screen, this);
}

Station::~Station()
{
    {
        // A catalogue still being opened is dropped on its own thread once it is.
        std::lock_guard lock(m_opening->mutex);
        m_opening->station = nullptr;
    }
    m_gate.setSession(nullptr);
    // The show goes first, and with it what it prepared; then the show's catalogue, which closes its
    // connection while the program still has its database driver.
    delete m_session.data();
    // A command whose outcome was still to come is recorded while the station can still tell it.
    delete std::exchange(m_plays, nullptr);
    // The watcher's connection too, while the driver is there. Workers and catalogue threads of earlier
    // shows that a server left waiting are given a few seconds; the program does not wait longer.
    m_watcher->stop();
    if (!LingeringWork::waitForAll(std::chrono::seconds(3)))
        qCWarning(lcCatalogue) << "the show's connection to the catalogue is still waiting for its server; the "
                                  "program ends without it";
}

void Station::loadSettings()
{
    QStringList showProblems;
    m_storedShow = ShowSettings::load(m_settingsFile, &showProblems);
    m_show = inEffect(m_storedShow);
    for (const QString &problem : std::as_const(showProblems))
        qCWarning(lcSettings).noquote() << problem;
    m_settingsProblems << showProblems;
    QString budgetProblem;
    ShowSettings::pictureBudget(m_settingsFile, &budgetProblem);
    if (!budgetProblem.isEmpty())
        m_settingsProblems << budgetProblem;
    // Values read before a failure take effect too. The port is closed here, so handing it the values
    // cannot fail.
    try {
        PortSettingsStore::load(m_portSettings, m_settingsFile);
        m_portSettingsLoaded = true;
    } catch (const KestrovaError &error) {
        m_settingsProblems << error.message();
    }
    m_port->setSettings(m_portSettings);
    // The catalogue's name does not depend on the port's values.
    m_store->disconnect();
    const DatabaseSettings database = DatabaseSettings::load(m_settingsFile);
    m_store->setDatabaseName(database.effectiveName(m_environment.executableDir));
    m_store->setCredentials(database.user, database.password);
    // Commands over the network, when the settings open it; the line works whatever becomes of it.
    m_settingsProblems << m_networkSetup->load(m_settingsFile);
    QStringList feedbackProblems;
    m_feedback->setTarget(NetworkAddress::feedbackTarget(m_settingsFile, &feedbackProblems));
    for (const QString &problem : std::as_const(feedbackProblems))
        qCWarning(lcSettings).noquote() << problem;
    m_settingsProblems << feedbackProblems;
    // Also when the catalogue is not there yet: it is looked for in the background.
    m_watcher->watch({m_store->databaseName(), database.user, database.password});
}

void Station::applyPort(const PortSettings &settings)
{
    m_port->setSettings(settings);
}

const PlayLog &Station::playLog() const
{
    return m_plays->log();
}

const NetworkSettings &Station::networkSettings() const
{
    return m_networkSetup->settings();
}

QStringList Station::changeNetwork(const NetworkSettings &settings)
{
    return m_networkSetup->change(settings);
}

void Station::storeNetwork(SettingsFile &file)
{
    m_networkSetup->store(file);
}

void Station::networkStored()
{
    m_networkSetup->committed();
}

void Station::changeShow(const ShowSettings &settings)
{
    m_storedShow = settings;
    m_showUnstored = true;
    m_show = inEffect(settings);
    m_screen->setWanted(m_show.screen);
    qCInfo(lcSettings).noquote() << QStringLiteral("show settings chosen: Scale=%1 Background=%2 Rotate=%3 "
                                                   "Transition=%4 Screen=%5 Test=%6 IdlePicture=%7")
                                        .arg(Framing::scaleName(m_show.framing.scale),
                                             ShowSettings::colourName(m_show.background),
                                             QString::number(m_show.framing.rotation), m_show.transition.toString(),
                                             SettingsFile::printable(m_show.screen),
                                             m_show.test ? QStringLiteral("true") : QStringLiteral("false"),
                                             SettingsFile::printable(m_show.idlePicture));
}

ShowSettings Station::inEffect(ShowSettings stored) const
{
    // The command line's --start and --screen hold for this run, whatever the file says.
    if (m_environment.startShow)
        stored.autoStart = true;
    if (m_environment.screen)
        stored.screen = *m_environment.screen;
    return stored;
}

void Station::storeShow(SettingsFile &file)
{
    if (m_showUnstored)
        m_storedShow.storeChoices(file);
}

QList<SerialPortEntry> Station::serialPorts() const
{
    return SerialLine::availablePorts();
}

QStringList Station::lastingProblems() const
{
    // Each owner keeps its problem and logs it; this only gathers them.
    QStringList problems;
    if (m_startRetry->isRunning())
        problems << m_startRetry->cause();
    problems << m_catalogueProblem;
    problems << m_network->problems();
    problems.removeAll(QString());
    problems.removeDuplicates();
    return problems;
}

bool Station::isWaitingToRun() const
{
    return m_startRetry->isRunning();
}

void Station::setShowOnScreen(bool onScreen)
{
    if (m_onScreen == onScreen)
        return;
    m_onScreen = onScreen;
    // The display may blank only while no picture is shown.
    if (onScreen)
        m_inhibitor->inhibit(QStringLiteral("Kestrova shows pictures"));
    else
        m_inhibitor->release();
    if (!onScreen && std::exchange(m_changeBehind, false))
        Q_EMIT catalogueChanged();
}

void Station::onCatalogueChanged()
{
    if (m_onScreen) {
        // What is behind the picture is read again once it goes; reading it now would only take time
        // from the show.
        m_changeBehind = true;
        if (m_show.followCatalogue && m_session && m_session->hasCatalogue())
            followCatalogueInShow();
        return;
    }
    Q_EMIT catalogueChanged();
}

void Station::followCatalogueInShow()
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
        else if (m_onScreen && m_session && m_session->hasCatalogue())
            m_session->followCatalogue({catalogue->rows(), catalogue});
        if (std::exchange(m_showRereadAgain, false))
            onCatalogueChanged();
    });
}

void Station::openShowCatalogue(std::function<void(std::shared_ptr<ShowCatalogue>, const QString &)> then)
{
    const ShowCatalogue::Login login{m_store->databaseName(), m_store->user(), m_store->password()};
    ShowCatalogue::open(login, [opening = m_opening, then = std::move(then)](std::shared_ptr<ShowCatalogue> catalogue,
                                                                             const QString &error) mutable {
        std::lock_guard lock(opening->mutex);
        if (!opening->station)
            return;
        QMetaObject::invokeMethod(
            opening->station,
            [then = std::move(then), catalogue = std::move(catalogue), error] { then(catalogue, error); },
            Qt::QueuedConnection);
    });
}

void Station::start(bool showLog)
{
    if (m_startOpening) {
        qCInfo(lcShow) << "Start: the catalogue is still being read for the Start pressed before";
        return;
    }
    // Somebody is at the keyboard: an unattended start still waiting gives way.
    m_startRetry->stop();
    Q_EMIT lastingProblemsChanged();
    m_showLog = showLog;
    try {
        m_port->open();
        if (FirebirdEnvironment::isRemote(m_store->databaseName())) {
            // A server may take its time, or not answer at all: the station stays responsive meanwhile,
            // and the show starts once the catalogue is read.
            m_startOpening = true;
            Q_EMIT status(QStringLiteral("Start: reading the catalogue %1 ...").arg(m_store->databaseName()));
            openShowCatalogue([this](std::shared_ptr<ShowCatalogue> catalogue, const QString &error) {
                m_startOpening = false;
                if (!catalogue) {
                    Q_EMIT failed(error);
                    return;
                }
                qCInfo(lcShow) << "Start:" << catalogue->rows().size() << "actions";
                Q_EMIT status(QStringLiteral("Start: %1 actions.").arg(catalogue->rows().size()));
                enterShow({catalogue->rows(), catalogue}, false);
            });
            return;
        }
        std::shared_ptr<ShowCatalogue> catalogue = m_store->openShowCatalogue();
        qCInfo(lcShow) << "Start:" << catalogue->rows().size() << "actions";
        enterShow({catalogue->rows(), catalogue}, false);
    } catch (const KestrovaError &error) {
        Q_EMIT failed(error.message());
    }
}

void Station::startUnattended(bool showLog)
{
    qCInfo(lcApp) << "starting the show unattended";
    m_showLog = showLog;
    m_startRetry->start();
}

QString Station::tryToRunShow()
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
            m_store->connect();
            catalogue = m_store->openShowCatalogue();
        });
        if (cause.isEmpty() && catalogue->rows().isEmpty())
            cause = QStringLiteral("The catalogue %1 holds no actions yet.").arg(m_store->databaseName());
        if (!cause.isEmpty()) {
            // A connection that failed halfway is made afresh at the next try.
            m_store->disconnect();
            if (!m_session)
                enterShow({}, true); // black, or the idle picture, until the catalogue is there
            return cause;
        }
        qCInfo(lcShow) << "unattended start:" << catalogue->rows().size() << "actions";
        m_showHasCatalogue = true;
        Q_EMIT catalogueFound();
        enterShow({catalogue->rows(), catalogue}, true);
    }
    return failure([this] { m_port->open(); });
}

void Station::enterShow(ShowCatalogueRows rows, bool unattended)
{
    const QPointer<ShowSession> previous = m_session;
    // Ends its sequence: a command kept meanwhile goes to the new show.
    if (previous)
        previous->abort();
    ShowSessionOptions options;
    options.showLog = m_showLog;
    options.second = m_environment.second;
    options.pictureBudget = ShowSettings::pictureBudget(m_settingsFile); // a bad value was reported at start-up
    options.frames = frameStore();
    options.framing = m_show.framing;
    options.transition = m_show.transition;
    options.videoEnd = m_show.videoEnd;
    options.readyVideos = m_show.readyVideos;
    if (!m_environment.exportFile.isEmpty())
        options.exportPath = m_environment.exportFile;
    m_session = new ShowSession(std::move(rows), options, this);
    connect(m_session, &ShowSession::actionShown, this,
            [this](qint32 id, const QString &code) { m_lastShown.record({id, code}); });
    connect(m_session, &ShowSession::played, m_feedback,
            [this](qint32 id, const QString &code) { m_feedback->send(id, code); });
    m_plays->followSession(m_session);
    m_gate.setSession(m_session);
    Q_EMIT showStarted(m_session, unattended);
    if (unattended && m_session) {
        // The action shown last only once the catalogue is there to tell whether it still exists.
        const std::optional<LastShown> last = m_showHasCatalogue ? m_lastShown.read() : std::nullopt;
        m_session->showAtRest(RestPicture::choose(m_session->snapshot(), last, m_show.idlePicture));
    }
    if (previous) {
        // The new show covers the screen already, so no desktop shows in between. Nothing of the old
        // one runs below this call; it goes at once, and with it the catalogue it held in memory.
        previous->retire();
        delete previous.data();
    }
}

std::shared_ptr<FrameStore> Station::frameStore()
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

void Station::onPacket(const QString &packet)
{
    const QString command = PacketFramer::trimmed(packet);
    // Quoted by QDebug, which escapes control characters: a packet holding a line break and a
    // timestamp cannot pass for a log line of its own.
    qCInfo(lcSerial) << "command received:" << command;
    m_gate.offer(command, CommandSource::Line, {}, std::nullopt, QStringLiteral("serial"));
}

void Station::onNetworkCommand(const NetworkCommand &command)
{
    qCInfo(lcNetwork) << "command received from" << command.source << ":" << command.code;
    m_gate.offer(command.code, CommandSource::Network, command.reply, command.transitionMs, command.source);
}
