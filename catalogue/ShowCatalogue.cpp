#include "catalogue/ShowCatalogue.h"

#include "catalogue/CatalogueStore.h"
#include "core/KestrovaError.h"
#include "core/Logging.h"

#include <QSqlDatabase>
#include <QSqlError>

#include <exception>
#include <future>

std::unique_ptr<CatalogueStore> ShowCatalogue::Login::newStore() const
{
    auto store = std::make_unique<CatalogueStore>();
    store->setDatabaseName(databaseName);
    store->setCredentials(user, password);
    return store;
}

class ShowCatalogue::Connection
{
public:
    std::unique_ptr<CatalogueStore> store;

    // Ends the snapshot transaction (it only read) and closes the connection.
    void endSnapshot()
    {
        QSqlDatabase db = store->database();
        if (db.isOpen())
            db.rollback();
        store->disconnect();
    }
};

ShowCatalogue::ShowCatalogue(Login login) : m_login(std::move(login))
{
    m_thread = std::thread([this] { loop(); });
    try {
        run([this](Connection &connection) {
            connection.store = m_login.newStore();
            CatalogueStore &store = *connection.store;
            store.connect();
            // Every statement from here on sees the catalogue as it is now: the engine keeps the
            // versions of this moment for this transaction.
            QSqlDatabase db = store.database();
            if (!db.transaction())
                throw KestrovaError(QStringLiteral("The catalogue's pictures cannot be kept for the show: %1")
                                        .arg(db.lastError().text()));
            m_rows = store.readShowRows();
            for (const ShowRow &row : std::as_const(m_rows))
                m_rowVersions.insert(row.action.id, row.rowVersion);
        });
    } catch (...) {
        close();
        throw;
    }
    qCInfo(lcCatalogue) << "show catalogue opened:" << m_rows.size() << "actions, pictures read when needed";
}

ShowCatalogue::~ShowCatalogue()
{
    close();
    qCInfo(lcCatalogue) << "show catalogue closed";
}

void ShowCatalogue::close()
{
    run([](Connection &connection) {
        if (connection.store)
            connection.endSnapshot();
    });
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

QByteArray ShowCatalogue::body(qint32 actionId)
{
    QByteArray bytes;
    run([&](Connection &connection) {
        if (m_connectionDown) // a connection made afresh: the driver would go on using the lost transaction
            connection.store = m_login.newStore();
        CatalogueStore &store = *connection.store;
        std::optional<QByteArray> unchanged;
        try {
            if (!m_snapshotLost) {
                bytes = store.body(actionId);
                return;
            }
            const auto version = m_rowVersions.constFind(actionId);
            unchanged = store.bodyOfVersion(actionId, version == m_rowVersions.cend() ? -1 : *version);
        } catch (const KestrovaError &) {
            if (store.connectionLost() && !std::exchange(m_connectionDown, true)) {
                m_snapshotLost = true;
                qCWarning(lcCatalogue).noquote()
                    << "the show lost its connection to" << m_login.databaseName
                    << "- pictures prepared earlier are still shown; the others are read again once it is back, "
                       "those of actions unchanged since Start";
            }
            throw;
        }
        if (std::exchange(m_connectionDown, false) && !m_released)
            qCInfo(lcCatalogue).noquote() << "the show is connected to" << m_login.databaseName
                                          << "again; pictures of actions unchanged since Start are read";
        if (!unchanged)
            throw KestrovaError(QStringLiteral("Action %1 was changed or deleted in the catalogue after Start, while "
                                               "the connection was lost; its picture is shown after the next Start.")
                                    .arg(actionId));
        bytes = *unchanged;
    });
    return bytes;
}

void ShowCatalogue::release()
{
    run([this](Connection &connection) {
        if (m_snapshotLost)
            return;
        connection.endSnapshot();
        m_snapshotLost = true;
        m_connectionDown = true; // made afresh at the next read
        m_released = true;
    });
    qCInfo(lcCatalogue) << "an earlier moment of the catalogue was let go by the show";
}

void ShowCatalogue::run(const std::function<void(Connection &)> &work)
{
    std::packaged_task<void()> task([this, &work] { work(*m_connection); });
    std::future<void> done = task.get_future();
    {
        std::lock_guard lock(m_mutex);
        m_tasks.emplace_back([&task] { task(); });
    }
    m_wake.notify_one();
    done.get();
}

void ShowCatalogue::loop()
{
    // The connection is made, used and closed on this thread alone.
    m_connection = std::make_unique<Connection>();
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_tasks.empty(); });
            if (m_tasks.empty())
                break;
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
        task();
    }
    m_connection.reset();
}
