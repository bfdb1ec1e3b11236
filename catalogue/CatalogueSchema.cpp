/*
 * Creates a new catalogue database and adds to an existing one what it lacks, all through
 * statements that change its structure. create makes the file with the Firebird client call
 * isc_dsql_execute_immediate and detaches, then connects through CatalogueStore to add the table
 * ACTIONS and the change trigger. Each structural statement runs through changeStructure in a
 * transaction of its own, so a failure leaves the steps before it committed. upgrade checks the
 * two optional columns and the trigger one by one, adds each missing part, and reports what it
 * added in an Upgrade.
 */
#include "catalogue/CatalogueSchema.h"

#include "catalogue/CatalogueStore.h"
#include "catalogue/FirebirdEnvironment.h"
#include "core/KestrovaError.h"
#include "core/Logging.h"

#include <QFile>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>

#include <ibase.h>

namespace {

// A text inside an SQL string literal: quotes doubled, so the text cannot end the literal.
QByteArray literal(const QByteArray &text)
{
    QByteArray quoted = text;
    quoted.replace('\'', "''");
    return '\'' + quoted + '\'';
}

// fb_interpret writes one message per call into buffer and moves cursor on through the status
// vector; the loop ends when it returns 0, and the messages are joined with " - ".
QString statusText(const ISC_STATUS *status)
{
    QStringList parts;
    char buffer[512];
    const ISC_STATUS *cursor = status;
    while (fb_interpret(buffer, sizeof buffer, &cursor))
        parts << QString::fromLocal8Bit(buffer);
    return parts.join(QStringLiteral(" - "));
}

// Runs one statement that changes the catalogue's structure, in a transaction of its own; a failure is
// `cannot` and the database's words.
void changeStructure(CatalogueStore &store, const QString &statement, const QString &cannot)
{
    QSqlDatabase database = store.database();
    // The lambda rolls back before it builds the error, so no path out of this function leaves a
    // transaction open; the caller throws the error it returns.
    const auto fail = [&](const QSqlError &error) {
        database.rollback();
        return KestrovaError(QStringLiteral("%1: %2").arg(cannot, error.databaseText()));
    };
    // The transaction is opened, the statement run and the commit made in that order, and each
    // step's failure is reported with the error of its own object: the database or the query.
    if (!database.transaction())
        throw fail(database.lastError());
    QSqlQuery query(database);
    if (!query.exec(statement))
        throw fail(query.lastError());
    if (!database.commit())
        throw fail(database.lastError());
}

// The trigger that posts kChangedEvent.
void addTrigger(CatalogueStore &store)
{
    // The statement is "create or alter", so running it where the trigger exists already replaces
    // it rather than failing.
    changeStructure(store, CatalogueSchema::kCreateTrigger,
                    QStringLiteral("Cannot add the trigger %1 to %2")
                        .arg(CatalogueSchema::kChangedTrigger, store.databaseName()));
}

} // namespace

void CatalogueSchema::create(const QString &databaseName, const QString &user, const QString &password)
{
    // A remote name skips the local checks for an existing file and for its folder, since those
    // would look on this machine.
    const bool remote = FirebirdEnvironment::isRemote(databaseName);
    if (!remote) {
        if (QFileInfo::exists(databaseName))
            throw KestrovaError(QStringLiteral("%1 exists already; it is left as it is").arg(databaseName));
        // The parent folder must already exist; this code does not create it.
        if (!QFileInfo(QFileInfo(databaseName).absolutePath()).isDir())
            throw KestrovaError(QStringLiteral("The folder of %1 does not exist").arg(databaseName));
    }
    // The environment is prepared before the first client library call, and its description is
    // logged.
    const QString environment = FirebirdEnvironment::prepare(databaseName);
    qCInfo(lcCatalogue).noquote() << environment;

    // A local name is made absolute and encoded with QFile::encodeName for the file system; a
    // remote name is passed on as UTF-8.
    const QByteArray file =
        remote ? databaseName.toUtf8() : QFile::encodeName(QFileInfo(databaseName).absoluteFilePath());
    const QByteArray sql = "create database " + literal(file) + " user " + literal(user.toUtf8()) + " password "
                           + literal(password.toUtf8()) + " page_size 8192 default character set WIN1251";
    // The database and transaction handles start at zero, as the create database statement needs.
    // The new database is attached to db, which is detached right away; the later steps use an
    // ordinary connection.
    ISC_STATUS_ARRAY status{};
    isc_db_handle db = 0;
    isc_tr_handle transaction = 0;
    if (isc_dsql_execute_immediate(status, &db, &transaction, 0, sql.constData(), SQL_DIALECT_V6, nullptr))
        throw KestrovaError(QStringLiteral("Cannot create %1: %2").arg(databaseName, statusText(status)));
    isc_detach_database(status, &db);

    // The table is created before the trigger because the trigger is defined on ACTIONS. If adding
    // the trigger fails, the table is already committed.
    CatalogueStore store;
    store.setDatabaseName(databaseName);
    store.setCredentials(user, password);
    store.connect();
    changeStructure(store, kCreateTable, QStringLiteral("Cannot create the table ACTIONS in %1").arg(databaseName));
    addTrigger(store);
    qCInfo(lcCatalogue) << "catalogue created:" << databaseName;
}

bool CatalogueSchema::hasChangeTrigger(CatalogueStore &store)
{
    QSqlQuery query(store.database());
    if (!query.exec(
            QStringLiteral("select count(*) from RDB$TRIGGERS where RDB$TRIGGER_NAME = '%1'").arg(kChangedTrigger)))
        throw KestrovaError(QStringLiteral("Cannot read the triggers of %1: %2")
                                .arg(store.databaseName(), query.lastError().databaseText()));
    // An empty result counts as "no trigger", the same as a count of 0.
    return query.next() && query.value(0).toInt() > 0;
}

CatalogueSchema::Upgrade CatalogueSchema::upgrade(const QString &databaseName, const QString &user,
                                                  const QString &password)
{
    // Each addition is checked and made on its own. If a later step fails, the earlier additions
    // stay committed, and the exception means no Upgrade is returned. When nothing is missing, all
    // three flags stay false.
    CatalogueStore store;
    store.setDatabaseName(databaseName);
    store.setCredentials(user, password);
    store.connect();
    Upgrade added;
    // hasTransitionColumn and hasVideoEndColumn both read the result of the same table check.
    if (!store.hasTransitionColumn()) {
        changeStructure(store, kAddTransition,
                        QStringLiteral("Cannot add the column %1 to ACTIONS in %2").arg(kTransitionColumn, databaseName));
        added.transitionColumn = true;
        qCInfo(lcCatalogue) << "catalogue upgraded:" << databaseName << "keeps a transition per action";
    }
    if (!store.hasVideoEndColumn()) {
        changeStructure(store, kAddVideoEnd,
                        QStringLiteral("Cannot add the column %1 to ACTIONS in %2").arg(kVideoEndColumn, databaseName));
        added.videoEndColumn = true;
        qCInfo(lcCatalogue) << "catalogue upgraded:" << databaseName << "keeps per action what follows its clip";
    }
    if (!hasChangeTrigger(store)) {
        addTrigger(store);
        added.changeTrigger = true;
        qCInfo(lcCatalogue) << "catalogue upgraded:" << databaseName << "tells other stations of its changes";
    }
    return added;
}
