#include "catalogue/ShowCatalogue.h"

#include "catalogue/CatalogueStore.h"
#include "core/KestrovaError.h"
#include "core/Logging.h"

#include <QHash>
#include <QSqlDatabase>
#include <QSqlError>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <thread>

namespace {

// Show catalogues let go whose thread has not ended yet.
struct Threads
{
    std::mutex mutex;
    std::condition_variable ended;
    int closing = 0;
};

Threads &threads()
{
    // Never destroyed: a thread that outlives main() still finds it.
    static Threads *const all = new Threads;
    return *all;
}

} // namespace

std::unique_ptr<CatalogueStore> ShowCatalogue::Login::newStore() const
{
    auto store = std::make_unique<CatalogueStore>();
    store->setDatabaseName(databaseName);
    store->setCredentials(user, password);
    return store;
}

// What the catalogue's thread works on. The thread holds it, so it outlives the ShowCatalogue as long
// as the thread runs; the connection is made, used and closed on that thread alone.
struct ShowCatalogue::Worker
{
    explicit Worker(Login with) : login(std::move(with)) {}

    const Login login;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> screen;
    std::deque<std::function<void()>> background;
    bool stopping = false;

    // The thread's own.
    std::unique_ptr<CatalogueStore> store;
    QHash<qint32, qint64> rowVersions;
    bool snapshotLost = false;
    bool connectionDown = false;
    bool released = false;

    void post(std::function<void()> task, Lane lane)
    {
        {
            std::lock_guard lock(mutex);
            (lane == Lane::Screen ? screen : background).push_back(std::move(task));
        }
        wake.notify_one();
    }

    // Runs `work` on the thread and waits for it; what it throws is thrown here.
    void run(const std::function<void()> &work, Lane lane)
    {
        std::packaged_task<void()> task(work);
        std::future<void> done = task.get_future();
        post([&task] { task(); }, lane);
        done.get();
    }

    void loop()
    {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [this] { return stopping || !screen.empty() || !background.empty(); });
                std::deque<std::function<void()>> &lane = screen.empty() ? background : screen;
                if (lane.empty())
                    break;
                task = std::move(lane.front());
                lane.pop_front();
            }
            task();
        }
        endSnapshot();
        store.reset();
    }

    // Ends the snapshot transaction (it only read) and closes the connection.
    void endSnapshot()
    {
        if (!store)
            return;
        QSqlDatabase db = store->database();
        if (db.isOpen())
            db.rollback();
        store->disconnect();
    }

    QByteArray read(qint32 actionId)
    {
        if (connectionDown) // a connection made afresh: the driver would go on using the lost transaction
            store = login.newStore();
        std::optional<QByteArray> unchanged;
        try {
            if (!snapshotLost)
                return store->body(actionId);
            const auto version = rowVersions.constFind(actionId);
            unchanged = store->bodyOfVersion(actionId, version == rowVersions.cend() ? -1 : *version);
        } catch (const KestrovaError &) {
            if (store->connectionLost() && !std::exchange(connectionDown, true)) {
                snapshotLost = true;
                qCWarning(lcCatalogue).noquote()
                    << "the show lost its connection to" << login.databaseName
                    << "- pictures prepared earlier are still shown; the others are read again once it is back, "
                       "those of actions unchanged since Start";
            }
            throw;
        }
        if (std::exchange(connectionDown, false) && !released)
            qCInfo(lcCatalogue).noquote() << "the show is connected to" << login.databaseName
                                          << "again; pictures of actions unchanged since Start are read";
        if (!unchanged)
            throw KestrovaError(QStringLiteral("Action %1 was changed or deleted in the catalogue after Start, while "
                                               "the connection was lost; its picture is shown after the next Start.")
                                    .arg(actionId));
        return *unchanged;
    }

    void release()
    {
        if (snapshotLost)
            return;
        endSnapshot();
        snapshotLost = true;
        connectionDown = true; // made afresh at the next read
        released = true;
        qCInfo(lcCatalogue) << "an earlier moment of the catalogue was let go by the show";
    }
};

ShowCatalogue::ShowCatalogue(Login login, Deferred) : m_worker(std::make_shared<Worker>(std::move(login)))
{
    // Ends once the catalogue is let go (the destructor) and its last task is over.
    std::thread([worker = m_worker]() mutable {
        worker->loop();
        worker.reset();
        qCDebug(lcCatalogue) << "show catalogue closed";
        Threads &all = threads();
        {
            std::lock_guard lock(all.mutex);
            --all.closing;
        }
        all.ended.notify_all();
    }).detach();
}

ShowCatalogue::ShowCatalogue(Login login) : ShowCatalogue(std::move(login), Deferred{})
{
    // Should this throw, the destructor lets the thread close what it opened.
    m_worker->run([this] { openHere(); }, Lane::Screen);
    qCInfo(lcCatalogue) << "show catalogue opened:" << m_rows.size() << "actions, pictures read when needed";
}

void ShowCatalogue::open(Login login, Opened opened)
{
    std::shared_ptr<ShowCatalogue> catalogue(new ShowCatalogue(std::move(login), Deferred{}));
    Worker &worker = *catalogue->m_worker;
    worker.post(
        [catalogue, opened = std::move(opened)]() mutable {
            QString error;
            try {
                catalogue->openHere();
            } catch (const KestrovaError &failure) {
                error = failure.message();
            } catch (const std::exception &failure) {
                error = QString::fromLocal8Bit(failure.what());
            }
            if (!error.isEmpty()) {
                catalogue.reset(); // the thread closes what it opened once this task is over
                opened(nullptr, error);
                return;
            }
            qCInfo(lcCatalogue)
                << "show catalogue opened:" << catalogue->rows().size() << "actions, pictures read when needed";
            opened(std::move(catalogue), QString());
        },
        Lane::Screen);
}

ShowCatalogue::~ShowCatalogue()
{
    {
        std::lock_guard lock(threads().mutex);
        ++threads().closing;
    }
    {
        std::lock_guard lock(m_worker->mutex);
        m_worker->stopping = true;
    }
    m_worker->wake.notify_all();
}

const QString &ShowCatalogue::databaseName() const
{
    return m_worker->login.databaseName;
}

void ShowCatalogue::openHere()
{
    Worker &worker = *m_worker;
    worker.store = worker.login.newStore();
    CatalogueStore &store = *worker.store;
    store.connect();
    // Every statement from here on sees the catalogue as it is now: the engine keeps the versions of
    // this moment for this transaction.
    QSqlDatabase db = store.database();
    if (!db.transaction())
        throw KestrovaError(
            QStringLiteral("The catalogue's pictures cannot be kept for the show: %1").arg(db.lastError().text()));
    m_rows = store.readShowRows();
    for (const ShowRow &row : std::as_const(m_rows))
        worker.rowVersions.insert(row.action.id, row.rowVersion);
}

QByteArray ShowCatalogue::body(qint32 actionId, Lane lane)
{
    QByteArray bytes;
    Worker &worker = *m_worker;
    worker.run([&] { bytes = worker.read(actionId); }, lane);
    return bytes;
}

void ShowCatalogue::release()
{
    // The screen's lane: the transaction is ended before any warming read still waiting.
    m_worker->post([worker = m_worker.get()] { worker->release(); }, Lane::Screen);
}

bool ShowCatalogue::waitForClosed(int msecs)
{
    Threads &all = threads();
    std::unique_lock lock(all.mutex);
    return all.ended.wait_for(lock, std::chrono::milliseconds(std::max(0, msecs)), [&] { return all.closing == 0; });
}
