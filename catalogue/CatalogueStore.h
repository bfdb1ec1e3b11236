#pragma once

#include "catalogue/CatalogueConnection.h"
#include "catalogue/CatalogueRows.h"
#include "core/ActionRecord.h"
#include "core/KestrovaError.h"

#include <QList>
#include <QSqlDatabase>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

class QSqlError;
class QSqlQuery;
class ShowCatalogue;

// A row with this ID exists already (another station or process may have added it meanwhile).
class DuplicateKeyError : public KestrovaError
{
public:
    using KestrovaError::KestrovaError;
};

// The catalogue database: one connection to the file (or server) holding the table ACTIONS,
// and every statement the program sends to it. Each change is committed before its call
// returns; a refused statement changes nothing. Failures throw KestrovaError.
class CatalogueStore final
{
public:
    static inline const QString kNextId = QStringLiteral("Select max(ID) ID from ACTIONS");
    static inline const QString kNextIdx = QStringLiteral("Select max(IDX) id from ACTIONS where istimer = 0");
    static inline const QString kNextSubIdx = QStringLiteral("Select max(SubIDX) id from ACTIONS where istimer = 1");
    static inline const QString kInsert =
        QStringLiteral("Insert into ACTIONS  (ID, BODY, CODE, IDX, NAME, isTimer, TimerTime, SubIDX) values "
                       "(:ID, :BODY, :CODE, :IDX, :NAME, :isTimer, :TimerTime, :SubIDX)");
    static inline const QString kUpdate =
        QStringLiteral("update ACTIONS set BODY = :BODY, CODE = :CODE,  IDX = :IDX,  NAME = :NAME, isTimer= :isTimer, "
                       "TimerTime = :TimerTime, SubIDX = :SubIDX where id=:id");
    // Catalogues upgraded to keep an action's own transition write it beside the row.
    static inline const QString kSetTransition =
        QStringLiteral("update ACTIONS set TRANSITION = :TRANSITION where ID = :ID");
    // And, likewise, what follows the end of its clip.
    static inline const QString kSetVideoEnd = QStringLiteral("update ACTIONS set VIDEOEND = :VIDEOEND where ID = :ID");
    static inline const QString kDeleteOne = QStringLiteral("delete from ACTIONS\r\nwhere\r\n  ID = :OLD_ID");
    // Firebird 3 refuses an IN list of more than 1,500 values.
    static constexpr qsizetype kDeleteManyChunk = 1500;

    CatalogueStore();
    ~CatalogueStore();
    Q_DISABLE_COPY_MOVE(CatalogueStore)

    void setDatabaseName(const QString &name) { m_connection.setDatabaseName(name); }
    const QString &databaseName() const { return m_connection.databaseName(); }
    void setCredentials(const QString &user, const QString &password);
    const QString &user() const { return m_connection.user(); }
    const QString &password() const { return m_connection.password(); }

    // Opens the connection when closed; the name must be set. Prepares the embedded engine first.
    void connect();
    // Commits what is pending and closes the connection.
    void disconnect();
    bool isConnected() const;

    // Checks that ACTIONS has every column the program needs, naming the first that is missing;
    // once per connection.
    void checkTable();
    // Whether ACTIONS has the column TRANSITION (kestrova-catalogue upgrade adds it); checks the table.
    bool hasTransitionColumn();
    // Whether ACTIONS has the column VIDEOEND (kestrova-catalogue upgrade adds it); checks the table.
    bool hasVideoEndColumn();

    // Every row, every column but the picture bytes, in the database's unordered read order.
    QList<CatalogueRow> readCatalogue();
    // The catalogue as it is now, kept for a show on a connection of its own: rows now, pictures when
    // needed. Checks this connection's file and table first.
    std::shared_ptr<ShowCatalogue> openShowCatalogue();
    // Every row without its picture but with the picture's version, in the same order; for show
    // mode's snapshot, whose pictures are read when needed.
    QList<ShowRow> readShowRows();
    // Tells this catalogue from any other: where the engine has it and when it was created.
    QByteArray identity();
    // One row's picture; empty for NULL, a missing row or an empty blob.
    QByteArray body(qint32 id);
    // The first `bytes` bytes of a row's picture (enough to tell its format without reading it).
    QByteArray bodyHead(qint32 id, int bytes);
    // The picture of the row as it is now when the row is still the version `rowVersion`
    // (ShowRow::rowVersion); nullopt when the row was changed or deleted since.
    std::optional<QByteArray> bodyOfVersion(qint32 id, qint64 rowVersion);
    // `length` bytes of a row's picture from `offset` (0 is its first byte), fewer at its end; empty past
    // it, for NULL or a missing row.
    QByteArray bodyRange(qint32 id, qint64 offset, qint64 length);
    // The same part of the picture as it is now, when the row is still the version `rowVersion`.
    std::optional<QByteArray> bodyRangeOfVersion(qint32 id, qint64 offset, qint64 length, qint64 rowVersion);
    // The last failure was the loss of the connection; the next step connects again.
    bool connectionLost() const { return m_connection.lost(); }
    // One row as it is in the database now, picture included; nullopt when no row has this ID.
    std::optional<ActionRecord> readAction(qint32 id);

    // What became of a row offered under an ID that another station may have taken meanwhile.
    struct InsertResult
    {
        bool stored = true;
        // When not stored: the database's own refusal of the taken ID.
        QString refusal;
    };

    NextNumbers nextNumbers();
    // Adds the row unless another row has its ID: a taken ID is an answer Add acts on (it tries
    // the next free one), not an error. Any other refusal throws KestrovaError.
    InsertResult insertUnlessTaken(const ActionRecord &record);
    // Throws DuplicateKeyError when the ID is taken.
    void insert(const ActionRecord &record);
    // Adds `count` rows in one transaction committed once: a refusal of any row adds none. Each row
    // is made by `recordAt` just before it is sent, so that a large import never holds every
    // picture at once. Throws DuplicateKeyError when an ID is taken, KestrovaError otherwise.
    void insertAll(qsizetype count, const std::function<ActionRecord(qsizetype)> &recordAt);
    // Updates the row with record.id; when no row has it (deleted meanwhile), nothing is stored
    // and the operator is told so instead of the edit vanishing without a word.
    void update(const ActionRecord &record);
    // Deletes the row with this ID; "Update Failed" when no row had it.
    void deleteOne(qint32 id);
    // Deletes every row whose ID is listed, any number of them, in one transaction committed once:
    // a refusal deletes nothing. An empty list does nothing.
    void deleteMany(const QList<qint32> &ids);

    // The statement that deletes several rows, one line for the opening, each ID and the closing.
    static QString deleteManyStatement(const QList<qint32> &ids);
    // Every check a row passes before it is sent: text lengths and SMALLINT ranges.
    static void checkRecord(const ActionRecord &record);

    QSqlDatabase database() const;
    CatalogueConnection &connection() { return m_connection; }

private:
    QSqlQuery prepared(const QString &statement);
    using RowTaker = std::function<void(const QSqlQuery &, const CatalogueRows::Columns &)>;
    // Selects `columns` of the row with this ID and hands it to `take`; false when no row has it. A
    // cursor that failed is refused, unless `endIsEnough`: then it reads as no row.
    bool readRow(const QString &columns, qint32 id, std::initializer_list<CatalogueRows::Column> wanted,
                 const QString &what, const RowTaker &take, bool endIsEnough = false);
    // A row's picture as `expression` (one naming its result BODY) selects it; empty for none.
    QByteArray bodyAs(const QString &expression, qint32 id);
    // The same of a row still the version `rowVersion`; nullopt for one changed or deleted since.
    std::optional<QByteArray> bodyOfVersionAs(const QString &expression, qint32 id, qint64 rowVersion);
    // What selects `length` bytes of BODY from `offset` as BODY.
    static QString bodyRangeExpression(qint64 offset, qint64 length);
    // The text of a failure for the operator. A failure of the connection itself also marks the
    // connection for closing, so that the next call opens it again instead of failing on it forever.
    QString failureText(const QSqlError &error);
    // Throws the refusal of a statement that failed: DuplicateKeyError for a taken ID.
    [[noreturn]] void refuse(const QSqlError &error, const QString &what);
    void failOnFetchError(const QSqlQuery &query, const QString &what);
    void exec(QSqlQuery &query, const QString &what);
    void bindRecord(QSqlQuery &query, const ActionRecord &record, const QString &idName);
    // Writes the record's own transition and clip end, each when it carries one and the catalogue has
    // the column.
    void writeOwnColumns(const ActionRecord &record, const QString &what);
    void writeOwnColumn(const QString &statement, const QString &name, const QString &value, qint32 id,
                        const QString &what);
    void commit(const QString &what);
    // Runs one changing statement in a transaction of its own and commits it.
    // `unlessOneRow`, when set, is the refusal for a statement that affected no row or several.
    void change(const QString &statement, const std::function<void(QSqlQuery &)> &bind, const QString &what,
                const QString &unlessOneRow = QString(), const std::function<void()> &then = {});
    // Runs `work` in a transaction of its own: committed when it returns true, rolled back when it
    // returns false or throws.
    void inTransaction(const QString &what, const std::function<bool()> &work);
    void requireConnection();
    // Throws, after reconnecting, when the file at the catalogue's path is no longer the one this
    // connection opened (deleted or replaced meanwhile): work sent now would go to a file nobody
    // will open again. `consequence` says what did not happen.
    void requireSameFile(const QString &consequence);
    CatalogueConnection m_connection;
    // The opening of the connection whose table was checked.
    quint64 m_tableCheckedAt = 0;
    bool m_hasTransition = false;
    bool m_hasVideoEnd = false;
};
