#include "catalogue/ShowCatalogue.h"

#include "catalogue/CatalogueStore.h"
#include "catalogue/CatalogueThread.h"
#include "core/KestrovaError.h"
#include "core/Logging.h"

#include <QHash>
#include <QSqlDatabase>
#include <QSqlError>

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>

std::unique_ptr<CatalogueStore> ShowCatalogue::Login::newStore() const
{
    auto store = std::make_unique<CatalogueStore>();
    store->setDatabaseName(databaseName);
    store->setCredentials(user, password);
    return store;
}

// What the catalogue's thread works on. The thread's last task holds it, so it outlives the
// ShowCatalogue as long as the thread runs; the connection is made, used and closed on that thread alone.
struct ShowCatalogue::Worker
{
    explicit Worker(Login with) : login(std::move(with)) {}

    const Login login;
    CatalogueThread thread{"kestrova-show"};

    // The thread's own.
    std::unique_ptr<CatalogueStore> store;
    // Parts of pictures are read here, outside the snapshot: see readPart().
    std::unique_ptr<CatalogueStore> partsStore;
    QHash<qint32, qint64> rowVersions;
    bool snapshotLost = false;
    bool connectionDown = false;
    bool released = false;

    // Ends the snapshot transaction (it only read) and closes the connections.
    void endSnapshot()
    {
        if (store)
            store->connection().close(CatalogueConnection::Ending::RollBack);
        partsStore.reset();
    }

    // A part of a picture, as at Start. SUBSTRING gives each part as a blob the engine makes and keeps in
    // the catalogue file's pages until the transaction that read it ends: read in the snapshot, which
    // lasts the show, the parts of every large clip a show copies would stay in the file. A part is read
    // on a connection of its own instead, each statement a transaction of its own, from a row that is
    // still the version read at Start, whose bytes are the same; a row changed since is read in the
    // snapshot.
    QByteArray readPart(qint32 actionId, qint64 offset, qint64 length)
    {
        const auto version = rowVersions.constFind(actionId);
        if (version != rowVersions.cend()) {
            try {
                if (!partsStore)
                    partsStore = login.newStore();
                if (std::optional<QByteArray> part = partsStore->bodyRangeOfVersion(actionId, offset, length, *version))
                    return *part;
            } catch (const KestrovaError &error) {
                // The snapshot's connection says whether the catalogue is there.
                qCDebug(lcCatalogue).noquote() << "a part of a picture is read in the show's snapshot:" << error.message();
                partsStore.reset();
            }
        }
        return store->bodyRange(actionId, offset, length);
    }

    // The picture, or the part of `length` bytes from `offset` of it when `length` is not negative.
    QByteArray read(qint32 actionId, qint64 offset = 0, qint64 length = -1)
    {
        if (connectionDown) // a connection made afresh: the driver would go on using the lost transaction
            store = login.newStore();
        std::optional<QByteArray> unchanged;
        try {
            if (!snapshotLost)
                return length < 0 ? store->body(actionId) : readPart(actionId, offset, length);
            const auto found = rowVersions.constFind(actionId);
            const qint64 version = found == rowVersions.cend() ? -1 : *found;
            unchanged = length < 0 ? store->bodyOfVersion(actionId, version)
                                   : store->bodyRangeOfVersion(actionId, offset, length, version);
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
}

ShowCatalogue::ShowCatalogue(Login login) : ShowCatalogue(std::move(login), Deferred{})
{
    // Should this throw, the destructor lets the thread close what it opened.
    m_worker->thread.run([this] { openHere(); }, Lane::Screen);
    qCInfo(lcCatalogue) << "show catalogue opened:" << m_rows.size() << "actions, pictures read when needed";
}

void ShowCatalogue::open(Login login, Opened opened)
{
    std::shared_ptr<ShowCatalogue> catalogue(new ShowCatalogue(std::move(login), Deferred{}));
    Worker &worker = *catalogue->m_worker;
    worker.thread.post(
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
    // Never waits: the thread ends the snapshot and closes the connection once a read it is inside is over.
    m_worker->thread.stop(std::chrono::milliseconds::zero(), [worker = m_worker] {
        worker->endSnapshot();
        worker->store.reset();
        worker->partsStore.reset();
        qCDebug(lcCatalogue) << "show catalogue closed";
    });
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
    worker.thread.run([&] { bytes = worker.read(actionId); }, lane);
    return bytes;
}

QByteArray ShowCatalogue::bodyRange(qint32 actionId, qint64 offset, qint64 length, Lane lane)
{
    QByteArray bytes;
    Worker &worker = *m_worker;
    worker.thread.run([&] { bytes = worker.read(actionId, offset, std::max<qint64>(0, length)); }, lane);
    return bytes;
}

void ShowCatalogue::release()
{
    // The screen's lane: the transaction is ended before any warming read still waiting.
    m_worker->thread.post([worker = m_worker.get()] { worker->release(); }, Lane::Screen);
}

