#include "catalogue/ShowCatalogue.h"

#include "catalogue/CatalogueStore.h"
#include "core/KestrovaError.h"
#include "core/Logging.h"

#include <QSqlDatabase>
#include <QSqlError>

#include <exception>
#include <future>

class ShowCatalogue::Connection
{
public:
    CatalogueStore store;
};

ShowCatalogue::ShowCatalogue(Login login) : m_login(std::move(login))
{
    m_thread = std::thread([this] { loop(); });
    try {
        run([this](Connection &connection) {
            CatalogueStore &store = connection.store;
            store.setDatabaseName(m_login.databaseName);
            store.setCredentials(m_login.user, m_login.password);
            store.connect();
            // Every statement from here on sees the catalogue as it is now: the engine keeps the
            // versions of this moment for this transaction.
            QSqlDatabase db = store.database();
            if (!db.transaction())
                throw KestrovaError(QStringLiteral("The catalogue's pictures cannot be kept for the show: %1")
                                        .arg(db.lastError().text()));
            m_rows = store.readShowRows();
        });
    } catch (...) {
        run([](Connection &connection) { connection.store.disconnect(); });
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        m_thread.join();
        throw;
    }
    qCInfo(lcCatalogue) << "show catalogue opened:" << m_rows.size() << "actions, pictures read when needed";
}

ShowCatalogue::~ShowCatalogue()
{
    run([](Connection &connection) {
        QSqlDatabase db = connection.store.database();
        if (db.isOpen())
            db.rollback(); // it only read
        connection.store.disconnect();
    });
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    m_thread.join();
    qCInfo(lcCatalogue) << "show catalogue closed";
}

QByteArray ShowCatalogue::body(qint32 actionId)
{
    QByteArray bytes;
    run([&](Connection &connection) { bytes = connection.store.body(actionId); });
    return bytes;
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
