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
#include <QSqlQuery>
#include <QThread>

#include <memory>
#include <mutex>

namespace {
// The threads of watchers stopped while their connection was still being made; each leaves the list as
// it ends.
struct StoppedThreads
{
    std::mutex mutex;
    QList<QThread *> threads;
};

StoppedThreads &stoppedThreads()
{
    static StoppedThreads stopped;
    return stopped;
}
} // namespace

// Lives on the watcher's thread: makes, checks and remakes the connection, and listens on it.
class CatalogueWatcher::Follower final : public QObject
{
public:
    Follower(ShowCatalogue::Login login, std::chrono::milliseconds interval, CatalogueWatcher *watcher,
             quint64 generation)
        : m_login(std::move(login)),
          m_watcher(watcher),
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

    // Once the watcher lets this follower go, the watcher may be gone before it ends: nothing is told.
    void detach()
    {
        std::lock_guard lock(m_watcherMutex);
        m_detached = true;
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
        QSqlQuery query(m_store->database());
        if (!query.exec(QStringLiteral("select 1 from RDB$DATABASE")) || !query.next()) {
            const QString reason = query.lastError().text();
            query = QSqlQuery();
            dropConnection();
            report(State::Unreachable,
                   QStringLiteral("The catalogue %1 cannot be reached: %2").arg(m_login.databaseName, reason));
            return;
        }
        query = QSqlQuery();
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
        std::lock_guard lock(m_watcherMutex);
        if (m_detached)
            return;
        QMetaObject::invokeMethod(
            m_watcher, [watcher = m_watcher, work = std::move(work)] { work(watcher); }, Qt::QueuedConnection);
    }

    const ShowCatalogue::Login m_login;
    CatalogueWatcher *const m_watcher;
    std::mutex m_watcherMutex;
    bool m_detached = false; // under m_watcherMutex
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
    m_thread = new QThread(this);
    m_thread->setObjectName(QStringLiteral("catalogue watcher"));
    m_follower = new Follower(login, m_checkInterval, this, ++m_generation);
    m_follower->moveToThread(m_thread);
    m_thread->start();
    QMetaObject::invokeMethod(
        m_follower, [follower = m_follower] { follower->start(); }, Qt::QueuedConnection);
}

void CatalogueWatcher::stop()
{
    if (!m_thread)
        return;
    Follower *const follower = std::exchange(m_follower, nullptr);
    // From here on it tells nothing: this watcher may be gone before it has ended.
    follower->detach();
    // The connection is closed on the thread that made it, which then ends.
    QMetaObject::invokeMethod(
        follower,
        [follower] {
            follower->finish();
            delete follower;
            QThread::currentThread()->quit();
        },
        Qt::QueuedConnection);
    ++m_generation; // what it reported and is still queued is dropped
    QThread *const thread = std::exchange(m_thread, nullptr);
    if (thread->wait(kStopWait.count())) {
        delete thread;
    } else {
        // Still connecting to a host that does not answer: nobody waits for the client library's
        // connection timeout. The thread ends, and goes, once the attempt fails.
        qCWarning(lcCatalogue) << "the catalogue watcher is still waiting for the catalogue; it ends on its own";
        thread->setParent(nullptr);
        StoppedThreads &stopped = stoppedThreads();
        {
            const std::lock_guard lock(stopped.mutex);
            stopped.threads << thread;
        }
        // Told by the thread itself as it ends, whether an event loop still runs here or not.
        const auto ended = [thread] {
            StoppedThreads &left = stoppedThreads();
            const std::lock_guard lock(left.mutex);
            if (left.threads.removeOne(thread))
                thread->deleteLater();
        };
        connect(thread, &QThread::finished, thread, ended, Qt::DirectConnection);
        if (thread->isFinished()) // before it could be told
            ended();
    }
    m_tellTimer.stop();
    m_state = State::Stopped;
}

bool CatalogueWatcher::waitForStoppedThreads(std::chrono::milliseconds wait)
{
    const QDeadlineTimer deadline(wait.count());
    QList<QThread *> threads;
    {
        StoppedThreads &stopped = stoppedThreads();
        const std::lock_guard lock(stopped.mutex);
        threads = stopped.threads;
    }
    // A thread that ends meanwhile is deleted later, from this thread's event loop: still there to wait on.
    bool allEnded = true;
    for (QThread *thread : std::as_const(threads))
        allEnded = thread->wait(deadline) && allEnded;
    return allEnded;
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
