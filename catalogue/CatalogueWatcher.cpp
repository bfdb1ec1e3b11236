#include "catalogue/CatalogueWatcher.h"

#include "catalogue/CatalogueSchema.h"
#include "catalogue/CatalogueStore.h"
#include "core/KestrovaError.h"
#include "core/Logging.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QList>
#include <QSqlDriver>
#include <QSqlError>
#include <QThread>

#include <memory>
#include <mutex>
#include <optional>

// How a follower reaches its watcher, which may let it go (and be gone) before it ends.
struct CatalogueWatcher::Teller
{
    explicit Teller(CatalogueWatcher *to) : watcher(to) {}

    CatalogueWatcher *const watcher;
    std::mutex mutex;
    bool detached = false; // under mutex

    // Once the watcher lets its follower go, nothing is told.
    void detach()
    {
        std::lock_guard lock(mutex);
        detached = true;
    }
};

// Lives on the watcher's thread: makes, checks and remakes the connection, and listens on it.
class CatalogueWatcher::Follower final : public QObject
{
public:
    Follower(ShowCatalogue::Login login, std::chrono::milliseconds interval, std::shared_ptr<Teller> teller,
             quint64 generation)
        : m_login(std::move(login)),
          m_teller(std::move(teller)),
          m_interval(interval),
          m_generation(generation)
    {
    }

    void start()
    {
        m_check = new QTimer(this);
        m_check->setInterval(m_interval);
        QObject::connect(m_check, &QTimer::timeout, this, [this] { check(); });
        m_check->start();
        connectAndListen();
    }

    void finish()
    {
        delete m_check;
        m_check = nullptr;
        dropConnection();
    }

private:
    void report(State state, const QString &message)
    {
        tell([generation = m_generation, state, message](CatalogueWatcher *watcher) {
            if (generation == watcher->m_generation)
                watcher->enter(state, message);
        });
    }

    void changeArrived()
    {
        tell([generation = m_generation](CatalogueWatcher *watcher) {
            if (generation == watcher->m_generation)
                watcher->changeArrived();
        });
    }

    void dropConnection()
    {
        if (!m_store)
            return;
        // Closing cancels the listening, which the engine must not be asked while an event it told is
        // still on its way to the driver (it fires once at once when the listening starts): the driver
        // queues the listening again only once it has handled that event. So the first telling is
        // awaited, and whatever came is handled before the connection closes.
        if (QSqlDriver *driver = m_store->database().driver(); driver && m_listening) {
            while (m_listeningSince.elapsed() < kFirstTelling.count()) {
                QCoreApplication::sendPostedEvents(driver);
                QThread::msleep(5);
            }
            QCoreApplication::sendPostedEvents(driver);
        }
        m_listening = false;
        m_store.reset();
    }

    // Makes the connection and listens on it; the state it ends in is reported.
    void connectAndListen()
    {
        dropConnection();
        // A store made afresh: the driver would go on using the handles of a lost connection.
        m_store = m_login.newStore();
        try {
            m_store->connect();
            m_store->checkTable();
            listen();
        } catch (const KestrovaError &error) {
            dropConnection();
            report(State::Unreachable, error.message());
        }
    }

    void listen()
    {
        if (!CatalogueSchema::hasChangeTrigger(*m_store)) {
            report(State::NoTrigger,
                   QStringLiteral("Live updates are off: the catalogue %1 does not tell of its changes. "
                                  "Run \"kestrova-catalogue upgrade %1\" to turn them on; Refresh shows "
                                  "other stations' edits meanwhile.")
                       .arg(m_login.databaseName));
            return;
        }
        QSqlDriver *driver = m_store->database().driver();
        if (!driver->subscribeToNotification(CatalogueSchema::kChangedEvent)) {
            report(State::NoTrigger,
                   QStringLiteral("Live updates are off: the catalogue %1 cannot be listened to (%2).")
                       .arg(m_login.databaseName, driver->lastError().text()));
            return;
        }
        QObject::connect(driver, &QSqlDriver::notification, this,
                         [this](const QString &name, QSqlDriver::NotificationSource, const QVariant &) {
                             if (name == CatalogueSchema::kChangedEvent)
                                 changeArrived();
                         });
        m_listening = true;
        m_listeningSince.start();
        report(State::Following,
               QStringLiteral("Changes to the catalogue %1 are shown as they are made.").arg(m_login.databaseName));
    }

    void check()
    {
        if (!m_store) {
            connectAndListen();
            return;
        }
        if (const std::optional<QString> reason = m_store->connection().probe()) {
            dropConnection();
            report(State::Unreachable,
                   QStringLiteral("The catalogue %1 cannot be reached: %2").arg(m_login.databaseName, *reason));
            return;
        }
        if (!m_listening) {
            try {
                // Someone may have run the upgrade meanwhile.
                if (CatalogueSchema::hasChangeTrigger(*m_store))
                    listen();
            } catch (const KestrovaError &) {
                // Told at the next check, which finds the connection gone.
            }
        }
    }

    template<typename Work>
    void tell(Work work)
    {
        std::lock_guard lock(m_teller->mutex);
        if (m_teller->detached)
            return;
        QMetaObject::invokeMethod(
            m_teller->watcher, [watcher = m_teller->watcher, work = std::move(work)] { work(watcher); },
            Qt::QueuedConnection);
    }

    const ShowCatalogue::Login m_login;
    const std::shared_ptr<Teller> m_teller;
    const std::chrono::milliseconds m_interval;
    const quint64 m_generation;
    std::unique_ptr<CatalogueStore> m_store;
    // Time enough for the engine's first telling to reach the driver.
    static constexpr std::chrono::milliseconds kFirstTelling{250};
    QTimer *m_check = nullptr;
    bool m_listening = false;
    QElapsedTimer m_listeningSince;
};

CatalogueWatcher::CatalogueWatcher(QObject *parent) : QObject(parent)
{
    m_tellTimer.setSingleShot(true);
    connect(&m_tellTimer, &QTimer::timeout, this, &CatalogueWatcher::tell);
}

CatalogueWatcher::~CatalogueWatcher()
{
    stop();
}

void CatalogueWatcher::watch(const ShowCatalogue::Login &login)
{
    stop();
    m_thread = std::make_unique<CatalogueThread>("kestrova-watch");
    m_teller = std::make_shared<Teller>(this);
    // Made, used and deleted on the watcher's thread.
    auto follower = std::make_shared<std::unique_ptr<Follower>>();
    m_finish = [follower] {
        if (*follower)
            (*follower)->finish();
        follower->reset();
    };
    m_thread->post([follower, login, interval = m_checkInterval, teller = m_teller, generation = ++m_generation] {
        *follower = std::make_unique<Follower>(login, interval, teller, generation);
        (*follower)->start();
    });
}

void CatalogueWatcher::stop()
{
    if (!m_thread)
        return;
    // From here on the follower tells nothing: this watcher may be gone before it has ended.
    std::exchange(m_teller, nullptr)->detach();
    ++m_generation; // what it reported and is still queued is dropped
    // The connection is closed on the thread that made it, which then ends.
    const std::unique_ptr<CatalogueThread> thread = std::exchange(m_thread, nullptr);
    if (!thread->stop(kStopWait, std::exchange(m_finish, nullptr))) {
        // Still connecting to a host that does not answer: nobody waits for the client library's
        // connection timeout. The thread ends, and goes, once the attempt fails.
        qCWarning(lcCatalogue) << "the catalogue watcher is still waiting for the catalogue; it ends on its own";
    }
    m_tellTimer.stop();
    m_state = State::Stopped;
}

void CatalogueWatcher::enter(State state, const QString &message)
{
    const State before = std::exchange(m_state, state);
    if (before == state)
        return;
    switch (state) {
    case State::Following:
        if (before == State::Unreachable)
            qCInfo(lcCatalogue).noquote() << "the catalogue answers again;" << message;
        else
            qCInfo(lcCatalogue).noquote() << message;
        break;
    case State::NoTrigger:
        qCInfo(lcCatalogue).noquote() << message;
        break;
    case State::Unreachable:
        qCWarning(lcCatalogue).noquote() << message << "- tried again in the background";
        break;
    case State::Stopped:
        break;
    }
    Q_EMIT stateChanged(state, message);
    // Back after a loss: what other stations did meanwhile was not told.
    if (before == State::Unreachable && state != State::Unreachable)
        changeArrived();
}

void CatalogueWatcher::changeArrived()
{
    if (m_tellTimer.isActive())
        return; // told with the ones before it
    using namespace std::chrono;
    milliseconds wait = kSettle;
    if (m_lastTold.isValid())
        wait = std::max(wait, kMinInterval - milliseconds(m_lastTold.elapsed()));
    m_tellTimer.start(wait);
}

void CatalogueWatcher::tell()
{
    m_lastTold.start();
    Q_EMIT changed();
}
