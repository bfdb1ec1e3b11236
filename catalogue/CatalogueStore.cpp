/*
 * Reads and writes the table ACTIONS over the connection held in m_connection. Each read prepares
 * a statement, runs it, walks the rows forward only, then calls failOnFetchError, with column
 * positions found by CatalogueRows. Writes go through inTransaction, which checks the connection
 * and the file, opens a transaction, runs the work and commits or rolls back; change,
 * insertUnlessTaken, insertAll and deleteMany build on it. checkTable runs once per opening of the
 * connection. It checks the table and records whether TRANSITION and VIDEOEND exist, and the
 * select lists and column writes depend on that result, so it has to run before them. Failures
 * throw KestrovaError, or DuplicateKeyError when a key is taken.
 */
#include "catalogue/CatalogueStore.h"

#include "catalogue/CatalogueRows.h"
#include "catalogue/ShowCatalogue.h"
#include "core/KestrovaError.h"
#include "core/Logging.h"
#include "catalogue/RowCheck.h"

#include <algorithm>
#include <QDateTime>
#include <QSqlError>
#include <QSqlField>
#include <QSqlQuery>
#include <QSqlRecord>

namespace {

// SQLCODE -803: a PRIMARY or UNIQUE KEY constraint refused a duplicate value.
bool isDuplicateKey(const QSqlError &error)
{
    // The driver's native code for the failure is compared as text.
    return error.nativeErrorCode() == QLatin1String("-803");
}

} // namespace

CatalogueStore::CatalogueStore() = default;

CatalogueStore::~CatalogueStore() = default;

void CatalogueStore::setCredentials(const QString &user, const QString &password)
{
    m_connection.setCredentials(user, password);
}

QSqlDatabase CatalogueStore::database() const
{
    return m_connection.database();
}

bool CatalogueStore::isConnected() const
{
    return m_connection.isConnected();
}

void CatalogueStore::connect()
{
    m_connection.connect();
}

void CatalogueStore::disconnect()
{
    m_connection.disconnect();
}

void CatalogueStore::requireConnection()
{
    m_connection.require();
}

void CatalogueStore::requireSameFile(const QString &consequence)
{
    m_connection.requireSameFile(consequence);
}

QString CatalogueStore::failureText(const QSqlError &error)
{
    return m_connection.failureText(error);
}

// This function always throws. It logs what failed with the database's text, then throws
// DuplicateKeyError for a taken key and KestrovaError for anything else, so a caller can catch the
// duplicate case on its own.
void CatalogueStore::refuse(const QSqlError &error, const QString &what)
{
    const QString text = failureText(error);
    qCWarning(lcCatalogue).noquote() << what << "failed:" << text;
    if (isDuplicateKey(error))
        throw DuplicateKeyError(text);
    throw KestrovaError(text);
}

void CatalogueStore::failOnFetchError(const QSqlQuery &query, const QString &what)
{
    // A cursor that stops early because of an error must not pass for the end of the table.
    if (query.lastError().isValid())
        refuse(query.lastError(), what);
}

// The connection is checked before preparing. The query is forward-only because every reader walks
// the rows once. A statement refused at prepare is logged and thrown as KestrovaError, never as
// DuplicateKeyError.
QSqlQuery CatalogueStore::prepared(const QString &statement)
{
    requireConnection();
    QSqlQuery query(database());
    query.setForwardOnly(true);
    if (!query.prepare(statement)) {
        const QString text = failureText(query.lastError());
        qCWarning(lcCatalogue).noquote() << "statement refused:" << text;
        throw KestrovaError(text);
    }
    return query;
}

void CatalogueStore::exec(QSqlQuery &query, const QString &what)
{
    if (!query.exec())
        refuse(query.lastError(), what);
}

// A failed commit is rolled back before the throw, so the connection is not left inside the
// transaction that failed.
void CatalogueStore::commit(const QString &what)
{
    QSqlDatabase db = database();
    if (!db.commit()) {
        const QString text = failureText(db.lastError());
        qCWarning(lcCatalogue).noquote() << what << "commit failed:" << text;
        db.rollback();
        throw KestrovaError(text);
    }
}

void CatalogueStore::checkTable()
{
    requireConnection();
    // m_tableCheckedAt holds the connection's opening count from the last check that passed. After
    // a reconnect the count differs, so the table and its optional columns are checked again.
    if (m_tableCheckedAt == m_connection.openings())
        return;
    const QSqlRecord record = database().record(QStringLiteral("ACTIONS"));
    if (record.isEmpty()) {
        // The driver reads no columns on a connection that broke either: that failure is the one to tell.
        QSqlQuery probe = prepared(QStringLiteral("select 1 from RDB$DATABASE"));
        // If the connection is broken, exec throws its failure here. If the probe succeeds, the
        // database can be reached and simply has no ACTIONS.
        exec(probe, QStringLiteral("checking the table ACTIONS"));
        throw KestrovaError(
            CatalogueConnection::notACatalogue(databaseName(), QStringLiteral("it is a Firebird database that has no table ACTIONS (another "
                                                 "program's database)")));
    }
    // Every column ActionRecord reads must be present, and the first one missing is named in the
    // error.
    for (const CatalogueRows::Column column : CatalogueRows::Mapper<ActionRecord>::kColumns) {
        if (record.indexOf(CatalogueRows::nameOf(column)) < 0)
            throw KestrovaError(QStringLiteral("IBTActions: Field '%1' not found").arg(CatalogueRows::nameOf(column)));
    }
    m_hasTransition = record.indexOf(CatalogueRows::nameOf(CatalogueRows::Column::Transition)) >= 0;
    m_hasVideoEnd = record.indexOf(CatalogueRows::nameOf(CatalogueRows::Column::VideoEnd)) >= 0;
    // The count is stored only after every check has passed, so a throw above makes the next call
    // check again.
    m_tableCheckedAt = m_connection.openings();
}

// This can run the table check, so it can throw like checkTable.
bool CatalogueStore::hasTransitionColumn()
{
    checkTable();
    return m_hasTransition;
}

bool CatalogueStore::hasVideoEndColumn()
{
    checkTable();
    return m_hasVideoEnd;
}

QList<CatalogueRow> CatalogueStore::readCatalogue()
{
    // checkTable has to run before the select list is built, because it sets m_hasTransition and
    // m_hasVideoEnd.
    requireConnection();
    requireSameFile(QStringLiteral("the catalogue was not read."));
    checkTable();
    QSqlQuery query =
        prepared(QStringLiteral("select %1 from ACTIONS").arg(CatalogueRows::selectList<CatalogueRow>(m_hasTransition, m_hasVideoEnd)));
    exec(query, QStringLiteral("reading the catalogue"));
    // The Reader finds the column positions once from the statement that has run; every row after
    // that is read by those positions.
    const CatalogueRows::Reader<CatalogueRow> reader(query);
    QList<CatalogueRow> rows;
    while (query.next())
        rows.append(reader.read(query));
    failOnFetchError(query, QStringLiteral("reading the catalogue"));
    qCInfo(lcCatalogue) << "catalogue read:" << rows.size() << "rows";
    return rows;
}

std::shared_ptr<ShowCatalogue> CatalogueStore::openShowCatalogue()
{
    requireConnection();
    requireSameFile(QStringLiteral("the catalogue was not read."));
    checkTable();
    // The ShowCatalogue is given the login (name, user and password), not this connection.
    return std::make_shared<ShowCatalogue>(ShowCatalogue::Login{databaseName(), user(), password()});
}

QList<ShowRow> CatalogueStore::readShowRows()
{
    requireConnection();
    requireSameFile(QStringLiteral("the catalogue was not read."));
    checkTable();
    // The identity is read once per call and shared by every row's bodyVersion.
    const QByteArray catalogue = identity();
    // The number of the transaction that wrote a row's version changes with every change of the row,
    // and stays as it is while the row does: with the row's ID it names the picture bytes without
    // reading them.
    QSqlQuery query = prepared(QStringLiteral("select %1 from ACTIONS").arg(CatalogueRows::selectList<ShowRow>(m_hasTransition, m_hasVideoEnd)));
    exec(query, QStringLiteral("reading the catalogue"));
    const CatalogueRows::Reader<ShowRow> reader(query);
    QList<ShowRow> rows;
    while (query.next()) {
        ShowRow row = reader.read(query);
        // For example, identity I, ID 7, row version 1234 and body size 5000 give "I/7/1234/5000".
        row.bodyVersion = catalogue + '/' + QByteArray::number(row.action.id) + '/' + QByteArray::number(row.rowVersion)
                          + '/' + QByteArray::number(row.bodySize);
        rows.append(std::move(row));
    }
    failOnFetchError(query, QStringLiteral("reading the catalogue"));
    return rows;
}

QByteArray CatalogueStore::identity()
{
    // The identity joins the server's name for the database with its creation time, to the
    // millisecond, as ISO text. Two databases reached by the same name but created at different
    // times therefore get different identities.
    QSqlQuery query = prepared(QStringLiteral(
        "select rdb$get_context('SYSTEM', 'DB_NAME') DB_NAME, MON$CREATION_DATE CREATED from MON$DATABASE"));
    exec(query, QStringLiteral("reading the catalogue's identity"));
    if (!query.next()) {
        failOnFetchError(query, QStringLiteral("reading the catalogue's identity"));
        // If MON$DATABASE returns no row, the configured database name is used as the identity.
        return databaseName().toUtf8();
    }
    const QSqlRecord record = query.record();
    return record.value(QStringLiteral("DB_NAME")).toString().toUtf8() + '@'
           + record.value(QStringLiteral("CREATED")).toDateTime().toString(Qt::ISODateWithMs).toUtf8();
}

// Selects the given columns for one ID and passes the row and its column positions to take. It
// returns false when there is no such row. With endIsEnough set, that absence is not checked for a
// fetch error.
bool CatalogueStore::readRow(const QString &columns, qint32 id, std::initializer_list<CatalogueRows::Column> wanted,
                             const QString &what, const RowTaker &take, bool endIsEnough)
{
    QSqlQuery query = prepared(QStringLiteral("select %1 from ACTIONS where ID = :ID").arg(columns));
    query.bindValue(QStringLiteral(":ID"), id);
    exec(query, what);
    if (!query.next()) {
        if (!endIsEnough)
            failOnFetchError(query, what);
        return false;
    }
    // The positions come from this result, so take reads by name; a wanted column the expression
    // does not produce throws here.
    take(query, CatalogueRows::Columns(query, wanted));
    return true;
}

QByteArray CatalogueStore::body(qint32 id)
{
    return bodyAs(QStringLiteral("BODY"), id);
}

QByteArray CatalogueStore::bodyHead(qint32 id, int bytes)
{
    // The alias BODY lets Columns find the shortened value under the usual name.
    return bodyAs(QStringLiteral("substring(BODY from 1 for %1) BODY").arg(bytes), id);
}

QByteArray CatalogueStore::bodyAs(const QString &expression, qint32 id)
{
    using CatalogueRows::Column;
    QByteArray bytes;
    // A missing row and a NULL BODY both give an empty array.
    readRow(
        expression, id, {Column::Body}, QStringLiteral("reading a picture"),
        [&bytes](const QSqlQuery &query, const CatalogueRows::Columns &at) { bytes = at.bytes(query, Column::Body); },
        true);
    return bytes;
}

std::optional<QByteArray> CatalogueStore::bodyOfVersion(qint32 id, qint64 rowVersion)
{
    return bodyOfVersionAs(QStringLiteral("BODY"), id, rowVersion);
}

std::optional<QByteArray> CatalogueStore::bodyOfVersionAs(const QString &expression, qint32 id, qint64 rowVersion)
{
    using CatalogueRows::Column;
    std::optional<QByteArray> bytes;
    // VERSION is selected next to the picture. The bytes are kept only if the row still has the
    // version the caller knows, so std::nullopt means either no such row or a row that has changed
    // since.
    readRow(expression + QStringLiteral(", ") + CatalogueRows::selectList({Column::RowVersion}), id,
            {Column::Body, Column::RowVersion}, QStringLiteral("reading a picture"),
            [&](const QSqlQuery &query, const CatalogueRows::Columns &at) {
                if (at.wide(query, Column::RowVersion) == rowVersion)
                    bytes = at.bytes(query, Column::Body);
            });
    return bytes;
}

// For example, offset 0 and length 100 give "substring(BODY from 1 for 100) BODY". A negative
// offset starts at 1, and a negative length asks for 0 bytes.
QString CatalogueStore::bodyRangeExpression(qint64 offset, qint64 length)
{
    // The engine counts from 1.
    return QStringLiteral("substring(BODY from %1 for %2) BODY").arg(std::max<qint64>(0, offset) + 1).arg(std::max<qint64>(0, length));
}

QByteArray CatalogueStore::bodyRange(qint32 id, qint64 offset, qint64 length)
{
    return bodyAs(bodyRangeExpression(offset, length), id);
}

std::optional<QByteArray> CatalogueStore::bodyRangeOfVersion(qint32 id, qint64 offset, qint64 length, qint64 rowVersion)
{
    return bodyOfVersionAs(bodyRangeExpression(offset, length), id, rowVersion);
}

std::optional<ActionRecord> CatalogueStore::readAction(qint32 id)
{
    using Mapper = CatalogueRows::Mapper<ActionRecord>;
    std::optional<ActionRecord> record;
    // The check sets the optional-column flags before the select list is built from them.
    checkTable();
    readRow(CatalogueRows::selectList<ActionRecord>(m_hasTransition, m_hasVideoEnd), id, Mapper::kColumns, QStringLiteral("reading action %1").arg(id),
            [&record](const QSqlQuery &query, const CatalogueRows::Columns &at) { record = Mapper::read(query, at); });
    return record;
}

NextNumbers CatalogueStore::nextNumbers()
{
    NextNumbers next;
    // The result column must be named ID, or Columns throws. An empty table's maximum is NULL,
    // which reads as 0 and gives 1; a maximum of 41 gives 42.
    const auto maxPlusOne = [this](const QString &statement) {
        QSqlQuery query = prepared(statement);
        exec(query, QStringLiteral("reading the next numbers"));
        qint32 value = 0;
        if (query.next())
            value = CatalogueRows::Columns(query, {CatalogueRows::Column::Id}).number(query, CatalogueRows::Column::Id);
        return value + 1;
    };
    next.id = maxPlusOne(kNextId);
    next.idx = maxPlusOne(kNextIdx);
    next.subIdx = maxPlusOne(kNextSubIdx);
    return next;
}

void CatalogueStore::checkRecord(const ActionRecord &record)
{
    // Refused here as the database would refuse it, in its words; the rest is left to the database.
    for (const StoredValues::Fault &fault : StoredValues::check(record)) {
        // Only TooLong and OutOfRange throw. The other kinds of fault are passed over here and the
        // record goes on to the database.
        switch (fault.kind) {
        case StoredValues::Fault::Kind::TooLong:
            throw KestrovaError(
                QStringLiteral("Trying to store a string of length %1 into a field that can only contain %2")
                    .arg(fault.value)
                    .arg(StoredValues::kTextLimit));
        case StoredValues::Fault::Kind::OutOfRange:
            // The driver would cut the value to 16 bits without a word.
            throw KestrovaError(QStringLiteral("arithmetic exception, numeric overflow, or string truncation - "
                                               "numeric value is out of range (%1 = %2; allowed %3 to %4)")
                                    .arg(fault.column)
                                    .arg(fault.value)
                                    .arg(StoredValues::kSmallIntMin)
                                    .arg(StoredValues::kSmallIntMax));
        case StoredValues::Fault::Kind::Empty:
        case StoredValues::Fault::Kind::Unstorable:
        case StoredValues::Fault::Kind::CannotArrive:
            break;
        }
    }
}

void CatalogueStore::bindRecord(QSqlQuery &query, const ActionRecord &record, const QString &idName)
{
    // idName lets an update bind ":id" while an insert binds ":ID".
    query.bindValue(idName, record.id);
    // A record without a body binds a NULL of byte-array type, so BODY is stored as NULL, while an
    // empty array is stored as an empty value.
    query.bindValue(QStringLiteral(":BODY"),
                    record.body ? QVariant(*record.body) : QVariant(QMetaType::fromType<QByteArray>()));
    query.bindValue(QStringLiteral(":CODE"), record.code);
    query.bindValue(QStringLiteral(":IDX"), record.idx);
    query.bindValue(QStringLiteral(":NAME"), record.name);
    query.bindValue(QStringLiteral(":isTimer"), record.isTimer);
    query.bindValue(QStringLiteral(":TimerTime"), record.timerTime);
    query.bindValue(QStringLiteral(":SubIDX"), record.subIdx);
}

void CatalogueStore::writeOwnColumns(const ActionRecord &record, const QString &what)
{
    // A column is written only when the record carries a value and the table has that column. An
    // absent value leaves the stored one as it is.
    if (record.transition && hasTransitionColumn())
        writeOwnColumn(kSetTransition, QStringLiteral(":TRANSITION"), *record.transition, record.id, what);
    if (record.videoEnd && hasVideoEndColumn())
        writeOwnColumn(kSetVideoEnd, QStringLiteral(":VIDEOEND"), *record.videoEnd, record.id, what);
}

void CatalogueStore::writeOwnColumn(const QString &statement, const QString &name, const QString &value, qint32 id,
                                    const QString &what)
{
    QSqlQuery query = prepared(statement);
    // An empty string is written as NULL, which the schema reads as the show's default.
    query.bindValue(name, value.isEmpty() ? QVariant(QMetaType::fromType<QString>()) : QVariant(value));
    query.bindValue(QStringLiteral(":ID"), id);
    exec(query, what);
}

// The connection and the file are checked before the transaction opens. The work then runs inside
// it, and its return value chooses between commit and rollback.
void CatalogueStore::inTransaction(const QString &what, const std::function<bool()> &work)
{
    requireConnection();
    requireSameFile(QStringLiteral("nothing was saved."));
    QSqlDatabase db = database();
    // The transaction comes first, so that the statements are prepared and run inside it.
    if (!db.transaction()) {
        const QString text = failureText(db.lastError());
        throw KestrovaError(text);
    }
    bool keep = false;
    try {
        // Any exception from the work rolls the transaction back and is rethrown unchanged, so a
        // failure part-way through saves nothing.
        keep = work();
    } catch (...) {
        db.rollback();
        throw;
    }
    if (keep)
        commit(what);
    else
        db.rollback();
}

void CatalogueStore::change(const QString &statement, const std::function<void(QSqlQuery &)> &bind, const QString &what,
                            const QString &unlessOneRow, const std::function<void()> &then)
{
    inTransaction(what, [&] {
        QSqlQuery query = prepared(statement);
        bind(query);
        exec(query, what);
        // The throw happens inside the transaction, so it is rolled back. An update of an ID
        // deleted in the meantime affects 0 rows and saves nothing.
        if (!unlessOneRow.isEmpty() && query.numRowsAffected() != 1)
            throw KestrovaError(unlessOneRow);
        // then runs in the same transaction, after the count check, so its writes commit or roll
        // back with the statement.
        if (then)
            then();
        return true;
    });
}

CatalogueStore::InsertResult CatalogueStore::insertUnlessTaken(const ActionRecord &record)
{
    checkRecord(record);
    const QString what = QStringLiteral("adding action %1").arg(record.id);
    InsertResult result;
    inTransaction(what, [&] {
        QSqlQuery query = prepared(kInsert);
        bindRecord(query, record, QStringLiteral(":ID"));
        // The optional columns are written in the insert's transaction and commit together with
        // it.
        if (query.exec()) {
            writeOwnColumns(record, what);
            return true;
        }
        // Any failure other than a taken key throws through refuse, and inTransaction rolls it
        // back. A taken key returns false instead: the transaction is rolled back without a throw,
        // and the refusal keeps the database's text.
        if (!isDuplicateKey(query.lastError()))
            refuse(query.lastError(), what);
        result.stored = false;
        result.refusal = CatalogueConnection::errorText(query.lastError());
        qCWarning(lcCatalogue).noquote() << what << "failed:" << result.refusal;
        return false;
    });
    if (result.stored)
        qCInfo(lcCatalogue) << "action added: ID" << record.id << "code" << record.code;
    return result;
}

void CatalogueStore::insert(const ActionRecord &record)
{
    const InsertResult result = insertUnlessTaken(record);
    // Unlike insertUnlessTaken, a taken ID becomes a DuplicateKeyError carrying the database's
    // text.
    if (!result.stored)
        throw DuplicateKeyError(result.refusal);
}

void CatalogueStore::insertAll(qsizetype count, const std::function<ActionRecord(qsizetype)> &recordAt)
{
    const QString what = QStringLiteral("adding %1 actions").arg(count);
    inTransaction(what, [&] {
        // One prepared statement is reused for every record, and each record is checked just
        // before it is bound. A failure at any index rolls back the whole batch, so either all
        // count records are added or none. A count of 0 commits an empty transaction.
        QSqlQuery query = prepared(kInsert);
        for (qsizetype i = 0; i < count; ++i) {
            const ActionRecord record = recordAt(i);
            checkRecord(record);
            bindRecord(query, record, QStringLiteral(":ID"));
            exec(query, what);
            writeOwnColumns(record, what);
        }
        return true;
    });
    qCInfo(lcCatalogue) << "actions added:" << count;
}

void CatalogueStore::update(const ActionRecord &record)
{
    checkRecord(record);
    const QString what = QStringLiteral("changing action %1").arg(record.id);
    // kUpdate names its ID parameter ":id". Exactly one row must change, and the optional columns
    // are then written in the same transaction.
    change(
        kUpdate, [&](QSqlQuery &query) { bindRecord(query, record, QStringLiteral(":id")); }, what,
        QStringLiteral("Action %1 is no longer in the catalogue (it was deleted meanwhile); nothing was saved.")
            .arg(record.id),
        [&] { writeOwnColumns(record, what); });
    qCInfo(lcCatalogue) << "action changed: ID" << record.id << "code" << record.code;
}

void CatalogueStore::deleteOne(qint32 id)
{
    // Exactly one row must be deleted; otherwise "Update Failed" is thrown and the transaction is
    // rolled back.
    change(
        kDeleteOne, [&](QSqlQuery &query) { query.bindValue(QStringLiteral(":OLD_ID"), id); },
        QStringLiteral("deleting action %1").arg(id), QStringLiteral("Update Failed"));
    qCInfo(lcCatalogue) << "action deleted: ID" << id;
}

QString CatalogueStore::deleteManyStatement(const QList<qint32> &ids)
{
    // For example, IDs {3, 5, 9} give the lines "delete from ACTIONS where ID in (", "3, ", "5, ",
    // "9", ")", joined with CR LF.
    QStringList lines{QStringLiteral("delete from ACTIONS where ID in (")};
    for (qsizetype i = 0; i < ids.size(); ++i)
        lines << QString::number(ids[i]) + (i + 1 < ids.size() ? QStringLiteral(", ") : QString());
    lines << QStringLiteral(")");
    return lines.join(QStringLiteral("\r\n"));
}

void CatalogueStore::deleteMany(const QList<qint32> &ids)
{
    // An empty list returns before any connection check or transaction.
    if (ids.isEmpty())
        return;
    const QString what = QStringLiteral("deleting %1 actions").arg(ids.size());
    // One statement of the usual form per chunk of IDs, all in one transaction: the operator's
    // Delete stays one change, kept whole or not at all.
    inTransaction(what, [&] {
        for (qsizetype from = 0; from < ids.size(); from += kDeleteManyChunk) {
            // mid takes at most kDeleteManyChunk IDs from `from`, so the last chunk may be
            // shorter. A list one ID longer than a chunk gives two statements, the second with one
            // ID.
            QSqlQuery query = prepared(deleteManyStatement(ids.mid(from, kDeleteManyChunk)));
            exec(query, what);
        }
        return true;
    });
    // Up to 50 IDs are logged in full. Longer lists log the count and the first and last IDs in
    // the order given.
    if (ids.size() <= 50)
        qCInfo(lcCatalogue) << "actions deleted: IDs" << ids;
    else
        qCInfo(lcCatalogue)
            << "actions deleted:" << ids.size() << "IDs from" << ids.constFirst() << "to" << ids.constLast();
}
