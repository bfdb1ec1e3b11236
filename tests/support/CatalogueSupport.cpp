/*
 * Creates throwaway catalogue files for tests and reaches them through connections of their own.
 * TempCatalogue isolates the environment before making the schema, and it records failure in
 * m_valid instead of throwing, so each test must check isValid(). insertActions, storedIds and
 * storedActions all go through connectedStore, which sets the name and credentials before
 * connecting.
 */
#include "tests/support/CatalogueSupport.h"

#include "catalogue/CatalogueSchema.h"
#include "core/DatabaseSettings.h"
#include "core/KestrovaError.h"

#include <algorithm>

namespace TestSupport {

TempCatalogue::TempCatalogue()
{
    // Runs before the schema is made so that Firebird's lock folder already points into the
    // temporary home.
    isolateEnvironment();
    m_path = m_dir.filePath(QStringLiteral("Kestrova.gdb"));
    try {
        CatalogueSchema::create(m_path, DatabaseSettings::kDefaultUser, DatabaseSettings::kDefaultPassword);
        m_valid = true;
    } catch (const KestrovaError &error) {
        qWarning("cannot create a test catalogue: %s", error.what());
    }
}

std::unique_ptr<CatalogueStore> connectedStore(const QString &path)
{
    return connectedStore(path, DatabaseSettings::kDefaultUser, DatabaseSettings::kDefaultPassword);
}

std::unique_ptr<CatalogueStore> connectedStore(const QString &name, const QString &user, const QString &password)
{
    auto store = std::make_unique<CatalogueStore>();
    store->setDatabaseName(name);
    store->setCredentials(user, password);
    store->connect();
    return store;
}

void insertActions(const QString &path, const QList<ActionRecord> &records)
{
    const auto store = connectedStore(path);
    for (const ActionRecord &record : records)
        store->insert(record);
}

QList<qint32> storedIds(CatalogueStore &store)
{
    QList<qint32> ids;
    for (const CatalogueRow &row : store.readCatalogue())
        ids << row.id;
    // Sorted, so comparisons hold whatever order readCatalogue gives.
    std::sort(ids.begin(), ids.end());
    return ids;
}

QList<ActionRecord> storedActions(CatalogueStore &store)
{
    QList<ActionRecord> actions;
    for (const CatalogueRow &row : store.readCatalogue()) {
        // A row that readAction no longer finds is left out of the list.
        if (std::optional<ActionRecord> action = store.readAction(row.id)) {
            if (!action->body)
                action->body = QByteArray(); // as a show reads it: a NULL picture is no bytes
            actions << *action;
        }
    }
    return actions;
}

} // namespace TestSupport
