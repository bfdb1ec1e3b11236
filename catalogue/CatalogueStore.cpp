#include "catalogue/CatalogueStore.h"

#include "catalogue/CatalogueRows.h"
#include "catalogue/FirebirdEnvironment.h"
#include "catalogue/ShowCatalogue.h"
#include "core/DatabaseSettings.h"
#include "core/KestrovaError.h"
#include "core/Logging.h"
#include "catalogue/RowCheck.h"

#include <QAtomicInt>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlField>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStringDecoder>

#include <array>
#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kDriver = QStringLiteral("QIBASE");

// SQLCODE -803: a PRIMARY or UNIQUE KEY constraint refused a duplicate value.
bool isDuplicateKey(const QSqlError &error)
{
    return error.nativeErrorCode() == QLatin1String("-803");
}

// SQLCODE -902: the connection itself failed (the server went away or shut the database down, the
// network broke); nothing more can be sent on it.
bool isConnectionLost(const QSqlError &error)
{
    return error.nativeErrorCode() == QLatin1String("-902");
}

QString errorText(const QSqlError &error)
{
    QString text = error.databaseText().trimmed();
    if (text.isEmpty())
        text = error.text().trimmed();
    if (text.contains(QLatin1String("incompatible with current"))) {
        text += QStringLiteral("\nAnother program has the catalogue file open in a way Kestrova cannot share: a "
                               "Firebird server that serves it (then name it as host:/path in [Database] Name), or "
                               "isql or a Firebird tool run without Kestrova's settings, or a Kestrova program that "
                               "found no folder for the engine's files (its log says why). Close it, or share the "
                               "catalogue through the server, and try again.");
    }
    return text;
}

// Device and inode of a local file; nullopt when it cannot be read (gone, or not a local file).
std::optional<std::pair<quint64, quint64>> fileIdentity(const QString &name)
{
    struct stat info = {};
    if (FirebirdEnvironment::isRemote(name) || ::stat(QFile::encodeName(name).constData(), &info) != 0)
        return std::nullopt;
    return std::pair<quint64, quint64>(quint64(info.st_dev), quint64(info.st_ino));
}

} // namespace

CatalogueStore::CatalogueStore() : m_user(DatabaseSettings::kDefaultUser)
{
    static QAtomicInt counter;
    m_connectionName = QStringLiteral("kestrova-catalogue-%1").arg(counter.fetchAndAddRelaxed(1));
}

CatalogueStore::~CatalogueStore()
{
    if (QSqlDatabase::contains(m_connectionName)) {
        {
            QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
            if (db.isOpen()) {
                db.commit();
                db.close();
            }
        }
        QSqlDatabase::removeDatabase(m_connectionName);
    }
}

void CatalogueStore::setCredentials(const QString &user, const QString &password)
{
    m_user = user;
    m_password = password;
}

QSqlDatabase CatalogueStore::database() const
{
    return QSqlDatabase::database(m_connectionName, false);
}

bool CatalogueStore::isConnected() const
{
    return QSqlDatabase::contains(m_connectionName) && database().isOpen();
}

namespace {

constexpr char kNotACatalogueRemedy[] = "Name the catalogue file instead (Name in [Database] of the settings), or make "
                                        "a new catalogue with: kestrova-catalogue init NEW.gdb";

QString notACatalogue(const QString &name, const QString &what)
{
    return QStringLiteral("The catalogue file %1 is not a Kestrova catalogue: %2. %3")
        .arg(name, what, QLatin1String(kNotACatalogueRemedy));
}

// What a file that is not a database holds, in a few words.
QString kindOf(const QByteArray &start)
{
    if (start.startsWith("\x89PNG") || start.startsWith("\xff\xd8\xff") || start.startsWith("GIF8")
        || start.startsWith("BM"))
        return QStringLiteral("it is a picture");
    if (start.startsWith(QByteArrayLiteral("SQLite format 3\0")))
        return QStringLiteral("it is an SQLite database, another program's");
    QStringDecoder utf8(QStringDecoder::Utf8);
    (void)utf8.decode(start);
    if (!start.contains('\0') && !utf8.hasError())
        return QStringLiteral("it is a text file");
    return QStringLiteral("it is not a Firebird database");
}

// Why the local file `name` cannot be opened as a catalogue, told before the engine is asked: the
// engine would answer in its own words about pages and sizes, and would have its lock folder made
// beside a file it then does not open. Empty when the file looks like a Firebird 3 database.
QString unopenable(const QString &name)
{
    const QByteArray path = QFile::encodeName(name);
    struct stat status = {};
    if (::stat(path.constData(), &status) != 0)
        return QStringLiteral("Cannot open the catalogue %1: %2")
            .arg(name, QString::fromLocal8Bit(std::strerror(errno)));
    if (S_ISDIR(status.st_mode))
        return notACatalogue(name, QStringLiteral("it is a folder"));
    if (!S_ISREG(status.st_mode))
        return notACatalogue(name, QStringLiteral("it is not a regular file (a device, a pipe or a socket)"));
    if (status.st_size == 0)
        return notACatalogue(name, QStringLiteral("it is empty"));
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        return QStringLiteral("Cannot open the catalogue %1: %2. The catalogue file must be readable and writable by "
                              "the user who runs Kestrova.")
            .arg(name, QString::fromLocal8Bit(std::strerror(errno)));
    }
    // The header page: its type at 0, the page size at 16, the on-disk structure's version at 18.
    std::array<char, 1024> page{};
    ssize_t got;
    do {
        got = ::pread(fd, page.data(), page.size(), 0);
    } while (got < 0 && errno == EINTR);
    ::close(fd);
    if (got < 0)
        return QStringLiteral("Cannot read the catalogue %1: %2")
            .arg(name, QString::fromLocal8Bit(std::strerror(errno)));
    const QByteArray start(page.data(), qsizetype(got));
    quint16 pageSize = 0;
    quint16 ods = 0;
    if (got >= 20) {
        std::memcpy(&pageSize, page.data() + 16, sizeof pageSize);
        std::memcpy(&ods, page.data() + 18, sizeof ods);
    }
    const bool header = got >= 20 && page[0] == 1 && pageSize >= 1024 && (pageSize & (pageSize - 1)) == 0;
    if (!header)
        return notACatalogue(name, kindOf(start));
    constexpr quint16 kFirebirdFlag = 0x8000;
    constexpr quint16 kOds = 12; // Firebird 3
    if (!(ods & kFirebirdFlag) || (ods & ~kFirebirdFlag) != kOds) {
        return notACatalogue(name, QStringLiteral("it is a database of another Firebird or InterBase version (on-disk "
                                                  "structure %1, where this engine opens %2, Firebird 3's); a copy "
                                                  "made with gbak of that version can be restored with Firebird 3's")
                                       .arg(ods & ~kFirebirdFlag)
                                       .arg(kOds));
    }
    if (status.st_size < pageSize || status.st_size % pageSize != 0) {
        return QStringLiteral("The catalogue %1 is cut short or damaged: %2 bytes, not a whole number of its %3-byte "
                              "pages. Put back a copy of it, or make a new catalogue with: kestrova-catalogue init "
                              "NEW.gdb")
            .arg(name)
            .arg(qint64(status.st_size))
            .arg(pageSize);
    }
    return {};
}

// A path as a shell takes it, for a command the operator copies.
QString shellQuoted(const QString &path)
{
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_./+-]+$"));
    if (plain.match(path).hasMatch())
        return path;
    QString quoted = path;
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}
} // namespace

void CatalogueStore::connect()
{
    if (isConnected())
        return;
    if (m_name.isEmpty())
        throw KestrovaError(QStringLiteral("No catalogue database is set"));
    if (!QSqlDatabase::isDriverAvailable(kDriver)) {
        throw KestrovaError(QStringLiteral(
            "The Firebird database driver is missing: Qt's QIBASE plugin or the Firebird client library could "
            "not be loaded (Debian packages libqt6sql6-ibase and libfbclient2)."));
    }
    if (!FirebirdEnvironment::isRemote(m_name) && !QFileInfo::exists(m_name)) {
        // Said before the engine is asked, with where it was looked for and how to make one.
        const QString folder = QFileInfo(m_name).absolutePath();
        const QString make =
            QFileInfo(folder).isDir() ? QString() : QStringLiteral("mkdir -p %1 && ").arg(shellQuoted(folder));
        throw KestrovaError(QStringLiteral("The catalogue %1 does not exist (No such file or directory). Create it "
                                           "with: %2kestrova-catalogue init %3")
                                .arg(m_name, make, shellQuoted(m_name)));
    }
    if (!FirebirdEnvironment::isRemote(m_name)) {
        if (const QString problem = unopenable(m_name); !problem.isEmpty())
            throw KestrovaError(problem);
    }
    const QString environment = FirebirdEnvironment::prepare(m_name);
    qCInfo(lcCatalogue).noquote() << environment;

    QSqlDatabase db =
        QSqlDatabase::contains(m_connectionName) ? database() : QSqlDatabase::addDatabase(kDriver, m_connectionName);
    db.setDatabaseName(m_name);
    db.setUserName(m_user);
    db.setPassword(m_password);
    db.setConnectOptions(QStringLiteral("ISC_DPB_LC_CTYPE=WIN1251"));
    QElapsedTimer opening;
    opening.start();
    if (!db.open()) {
        QString text = errorText(db.lastError());
        // The caller logs the failure: a station waiting for its server logs the cause once.
        qCDebug(lcCatalogue).noquote() << "cannot open the catalogue" << m_name << ":" << text;
        // The server's own words name neither the server nor the database.
        if (FirebirdEnvironment::isRemote(m_name)) {
            using namespace std::chrono;
            // The client says the same of a refusal as of a host that never answered.
            if (milliseconds(opening.elapsed()) >= FirebirdEnvironment::kConnectTimeout - 500ms)
                text +=
                    QStringLiteral(" (no answer within %1 seconds)").arg(FirebirdEnvironment::kConnectTimeout.count());
            throw KestrovaError(
                QStringLiteral("Cannot open the catalogue %1 on its Firebird server: %2").arg(m_name, text));
        }
        throw KestrovaError(text);
    }
    m_tableChecked = false;
    m_openedFile = fileIdentity(m_name);
    qCInfo(lcCatalogue).noquote() << "connected to the catalogue" << m_name << "as" << m_user;
}

void CatalogueStore::disconnect()
{
    if (!QSqlDatabase::contains(m_connectionName))
        return;
    QSqlDatabase db = database();
    if (db.isOpen()) {
        db.commit();
        db.close();
        qCInfo(lcCatalogue).noquote() << "disconnected from" << m_name;
    }
}

void CatalogueStore::requireConnection()
{
    if (m_connectionLost) {
        m_connectionLost = false;
        // Nothing can be committed on it; closing only frees what the driver holds.
        QSqlDatabase db = database();
        db.close();
        qCInfo(lcCatalogue).noquote() << "connecting again to" << m_name << "after the connection was lost";
    }
    if (!isConnected())
        connect();
}

void CatalogueStore::requireSameFile(const QString &consequence)
{
    if (!m_openedFile || !isConnected())
        return;
    const auto now = fileIdentity(m_name);
    if (now == m_openedFile)
        return;
    // The engine keeps working on the file it opened even after it was unlinked or renamed away:
    // every change would be reported done and then vanish with the last connection.
    QString message =
        QStringLiteral("The catalogue file %1 was %2 while Kestrova had it open; %3")
            .arg(m_name, now ? QStringLiteral("replaced by another file") : QStringLiteral("deleted"), consequence);
    qCWarning(lcCatalogue).noquote() << message;
    disconnect();
    m_openedFile.reset();
    try {
        connect();
        message += QStringLiteral("\nKestrova has now opened the file at that path: check the catalogue with "
                                  "Обновить before changing it.");
        qCInfo(lcCatalogue).noquote() << "reconnected to" << m_name;
    } catch (const KestrovaError &error) {
        message += QStringLiteral("\nOpening it again failed: ") + error.message();
    }
    throw KestrovaError(message);
}

QString CatalogueStore::failureText(const QSqlError &error)
{
    QString text = errorText(error);
    if (!isConnectionLost(error))
        return text;
    // The driver still takes the connection for open: it is closed at the next step and opened again.
    m_connectionLost = true;
    return QStringLiteral("The connection to the catalogue %1 was lost: %2\nKestrova opens it again at the next step.")
        .arg(m_name, text);
}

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
    if (m_tableChecked)
        return;
    const QSqlRecord record = database().record(QStringLiteral("ACTIONS"));
    if (record.isEmpty()) {
        // The driver reads no columns on a connection that broke either: that failure is the one to tell.
        QSqlQuery probe = prepared(QStringLiteral("select 1 from RDB$DATABASE"));
        exec(probe, QStringLiteral("checking the table ACTIONS"));
        throw KestrovaError(
            notACatalogue(m_name, QStringLiteral("it is a Firebird database that has no table ACTIONS (another "
                                                 "program's database)")));
    }
    static const QStringList columns = {QStringLiteral("ID"),        QStringLiteral("NAME"),  QStringLiteral("BODY"),
                                        QStringLiteral("CODE"),      QStringLiteral("IDX"),   QStringLiteral("ISTIMER"),
                                        QStringLiteral("TIMERTIME"), QStringLiteral("SUBIDX")};
    for (const QString &column : columns) {
        if (record.indexOf(column) < 0)
            throw KestrovaError(QStringLiteral("IBTActions: Field '%1' not found").arg(column));
    }
    m_tableChecked = true;
}

QList<CatalogueRow> CatalogueStore::readCatalogue()
{
    requireConnection();
    requireSameFile(QStringLiteral("the catalogue was not read."));
    checkTable();
    QSqlQuery query =
        prepared(QStringLiteral("select %1 from ACTIONS").arg(CatalogueRows::selectList<CatalogueRow>()));
    exec(query, QStringLiteral("reading the catalogue"));
    const CatalogueRows::Reader<CatalogueRow> reader(query);
    QList<CatalogueRow> rows;
    while (query.next())
        rows.append(reader.read(query));
    failOnFetchError(query, QStringLiteral("reading the catalogue"));
    qCInfo(lcCatalogue) << "catalogue read:" << rows.size() << "rows";
    return rows;
}

QList<ActionRecord> CatalogueStore::readActions()
{
    requireConnection();
    requireSameFile(QStringLiteral("the catalogue was not read."));
    checkTable();
    QSqlQuery query =
        prepared(QStringLiteral("select %1 from ACTIONS").arg(CatalogueRows::selectList<ActionRecord>()));
    exec(query, QStringLiteral("reading the catalogue"));
    const CatalogueRows::Reader<ActionRecord> reader(query);
    QList<ActionRecord> records;
    while (query.next()) {
        ActionRecord record = reader.read(query);
        if (!record.body)
            record.body = QByteArray(); // show mode takes a NULL picture as an empty one
        records.append(std::move(record));
    }
    failOnFetchError(query, QStringLiteral("reading the catalogue"));
    return records;
}

std::shared_ptr<ShowCatalogue> CatalogueStore::openShowCatalogue()
{
    requireConnection();
    requireSameFile(QStringLiteral("the catalogue was not read."));
    checkTable();
    return std::make_shared<ShowCatalogue>(ShowCatalogue::Login{m_name, m_user, m_password});
}

QList<ShowRow> CatalogueStore::readShowRows()
{
    requireConnection();
    requireSameFile(QStringLiteral("the catalogue was not read."));
    checkTable();
    const QByteArray catalogue = identity();
    // The number of the transaction that wrote a row's version changes with every change of the row,
    // and stays as it is while the row does: with the row's ID it names the picture bytes without
    // reading them.
    QSqlQuery query = prepared(QStringLiteral("select %1 from ACTIONS").arg(CatalogueRows::selectList<ShowRow>()));
    exec(query, QStringLiteral("reading the catalogue"));
    const CatalogueRows::Reader<ShowRow> reader(query);
    QList<ShowRow> rows;
    while (query.next()) {
        ShowRow row = reader.read(query);
        row.bodyVersion = catalogue + '/' + QByteArray::number(row.action.id) + '/' + QByteArray::number(row.rowVersion)
                          + '/' + QByteArray::number(row.bodySize);
        rows.append(std::move(row));
    }
    failOnFetchError(query, QStringLiteral("reading the catalogue"));
    return rows;
}

QByteArray CatalogueStore::identity()
{
    QSqlQuery query = prepared(QStringLiteral(
        "select rdb$get_context('SYSTEM', 'DB_NAME') DB_NAME, MON$CREATION_DATE CREATED from MON$DATABASE"));
    exec(query, QStringLiteral("reading the catalogue's identity"));
    if (!query.next()) {
        failOnFetchError(query, QStringLiteral("reading the catalogue's identity"));
        return m_name.toUtf8();
    }
    const QSqlRecord record = query.record();
    return record.value(QStringLiteral("DB_NAME")).toString().toUtf8() + '@'
           + record.value(QStringLiteral("CREATED")).toDateTime().toString(Qt::ISODateWithMs).toUtf8();
}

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
    take(query, CatalogueRows::Columns(query, wanted));
    return true;
}

QByteArray CatalogueStore::body(qint32 id)
{
    return bodyAs(QStringLiteral("BODY"), id);
}

QByteArray CatalogueStore::bodyHead(qint32 id, int bytes)
{
    return bodyAs(QStringLiteral("substring(BODY from 1 for %1) BODY").arg(bytes), id);
}

QByteArray CatalogueStore::bodyAs(const QString &expression, qint32 id)
{
    using CatalogueRows::Column;
    QByteArray bytes;
    readRow(
        expression, id, {Column::Body}, QStringLiteral("reading a picture"),
        [&bytes](const QSqlQuery &query, const CatalogueRows::Columns &at) { bytes = at.bytes(query, Column::Body); },
        true);
    return bytes;
}

std::optional<QByteArray> CatalogueStore::bodyOfVersion(qint32 id, qint64 rowVersion)
{
    using CatalogueRows::Column;
    std::optional<QByteArray> bytes;
    readRow(CatalogueRows::selectList({Column::Body, Column::RowVersion}), id, {Column::Body, Column::RowVersion},
            QStringLiteral("reading a picture"), [&](const QSqlQuery &query, const CatalogueRows::Columns &at) {
                if (at.wide(query, Column::RowVersion) == rowVersion)
                    bytes = at.bytes(query, Column::Body);
            });
    return bytes;
}

std::optional<ActionRecord> CatalogueStore::readAction(qint32 id)
{
    using Mapper = CatalogueRows::Mapper<ActionRecord>;
    std::optional<ActionRecord> record;
    readRow(CatalogueRows::selectList<ActionRecord>(), id, Mapper::kColumns, QStringLiteral("reading action %1").arg(id),
            [&record](const QSqlQuery &query, const CatalogueRows::Columns &at) { record = Mapper::read(query, at); });
    return record;
}

NextNumbers CatalogueStore::nextNumbers()
{
    NextNumbers next;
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
    query.bindValue(idName, record.id);
    query.bindValue(QStringLiteral(":BODY"),
                    record.body ? QVariant(*record.body) : QVariant(QMetaType::fromType<QByteArray>()));
    query.bindValue(QStringLiteral(":CODE"), record.code);
    query.bindValue(QStringLiteral(":IDX"), record.idx);
    query.bindValue(QStringLiteral(":NAME"), record.name);
    query.bindValue(QStringLiteral(":isTimer"), record.isTimer);
    query.bindValue(QStringLiteral(":TimerTime"), record.timerTime);
    query.bindValue(QStringLiteral(":SubIDX"), record.subIdx);
}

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
                            const QString &unlessOneRow)
{
    inTransaction(what, [&] {
        QSqlQuery query = prepared(statement);
        bind(query);
        exec(query, what);
        if (!unlessOneRow.isEmpty() && query.numRowsAffected() != 1)
            throw KestrovaError(unlessOneRow);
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
        if (query.exec())
            return true;
        if (!isDuplicateKey(query.lastError()))
            refuse(query.lastError(), what);
        result.stored = false;
        result.refusal = errorText(query.lastError());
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
    if (!result.stored)
        throw DuplicateKeyError(result.refusal);
}

void CatalogueStore::insertAll(qsizetype count, const std::function<ActionRecord(qsizetype)> &recordAt)
{
    const QString what = QStringLiteral("adding %1 actions").arg(count);
    inTransaction(what, [&] {
        QSqlQuery query = prepared(kInsert);
        for (qsizetype i = 0; i < count; ++i) {
            const ActionRecord record = recordAt(i);
            checkRecord(record);
            bindRecord(query, record, QStringLiteral(":ID"));
            exec(query, what);
        }
        return true;
    });
    qCInfo(lcCatalogue) << "actions added:" << count;
}

void CatalogueStore::update(const ActionRecord &record)
{
    checkRecord(record);
    change(
        kUpdate, [&](QSqlQuery &query) { bindRecord(query, record, QStringLiteral(":id")); },
        QStringLiteral("changing action %1").arg(record.id),
        QStringLiteral("Action %1 is no longer in the catalogue (it was deleted meanwhile); nothing was saved.")
            .arg(record.id));
    qCInfo(lcCatalogue) << "action changed: ID" << record.id << "code" << record.code;
}

void CatalogueStore::deleteOne(qint32 id)
{
    change(
        kDeleteOne, [&](QSqlQuery &query) { query.bindValue(QStringLiteral(":OLD_ID"), id); },
        QStringLiteral("deleting action %1").arg(id), QStringLiteral("Update Failed"));
    qCInfo(lcCatalogue) << "action deleted: ID" << id;
}

QString CatalogueStore::deleteManyStatement(const QList<qint32> &ids)
{
    QStringList lines{QStringLiteral("delete from ACTIONS where ID in (")};
    for (qsizetype i = 0; i < ids.size(); ++i)
        lines << QString::number(ids[i]) + (i + 1 < ids.size() ? QStringLiteral(", ") : QString());
    lines << QStringLiteral(")");
    return lines.join(QStringLiteral("\r\n"));
}

void CatalogueStore::deleteMany(const QList<qint32> &ids)
{
    if (ids.isEmpty())
        return;
    const QString what = QStringLiteral("deleting %1 actions").arg(ids.size());
    // One statement of the usual form per chunk of IDs, all in one transaction: the operator's
    // Delete stays one change, kept whole or not at all.
    inTransaction(what, [&] {
        for (qsizetype from = 0; from < ids.size(); from += kDeleteManyChunk) {
            QSqlQuery query = prepared(deleteManyStatement(ids.mid(from, kDeleteManyChunk)));
            exec(query, what);
        }
        return true;
    });
    if (ids.size() <= 50)
        qCInfo(lcCatalogue) << "actions deleted: IDs" << ids;
    else
        qCInfo(lcCatalogue)
            << "actions deleted:" << ids.size() << "IDs from" << ids.constFirst() << "to" << ids.constLast();
}
