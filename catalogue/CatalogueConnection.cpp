#include "catalogue/CatalogueConnection.h"

#include "catalogue/FirebirdEnvironment.h"
#include "core/DatabaseSettings.h"
#include "core/KestrovaError.h"
#include "core/Logging.h"

#include <QAtomicInt>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringDecoder>

#include <array>
#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kDriver = QStringLiteral("QIBASE");

// Device and inode of a local file; nullopt when it cannot be read (gone, or not a local file).
std::optional<std::pair<quint64, quint64>> fileIdentity(const QString &name)
{
    struct stat info = {};
    if (FirebirdEnvironment::isRemote(name) || ::stat(QFile::encodeName(name).constData(), &info) != 0)
        return std::nullopt;
    return std::pair<quint64, quint64>(quint64(info.st_dev), quint64(info.st_ino));
}

} // namespace

bool CatalogueConnection::isConnectionLost(const QSqlError &error)
{
    return error.nativeErrorCode() == QLatin1String("-902");
}

QString CatalogueConnection::errorText(const QSqlError &error)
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

CatalogueConnection::CatalogueConnection() : m_user(DatabaseSettings::kDefaultUser)
{
    static QAtomicInt counter;
    m_connectionName = QStringLiteral("kestrova-catalogue-%1").arg(counter.fetchAndAddRelaxed(1));
}

CatalogueConnection::~CatalogueConnection()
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

QSqlDatabase CatalogueConnection::database() const
{
    return QSqlDatabase::database(m_connectionName, false);
}

bool CatalogueConnection::isConnected() const
{
    return QSqlDatabase::contains(m_connectionName) && database().isOpen();
}

namespace {

constexpr char kNotACatalogueRemedy[] = "Name the catalogue file instead (Name in [Database] of the settings), or make "
                                        "a new catalogue with: kestrova-catalogue init NEW.gdb";

} // namespace

QString CatalogueConnection::notACatalogue(const QString &name, const QString &what)
{
    return QStringLiteral("The catalogue file %1 is not a Kestrova catalogue: %2. %3")
        .arg(name, what, QLatin1String(kNotACatalogueRemedy));
}

namespace {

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
        return CatalogueConnection::notACatalogue(name, QStringLiteral("it is a folder"));
    if (!S_ISREG(status.st_mode))
        return CatalogueConnection::notACatalogue(name, QStringLiteral("it is not a regular file (a device, a pipe or a socket)"));
    if (status.st_size == 0)
        return CatalogueConnection::notACatalogue(name, QStringLiteral("it is empty"));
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
        return CatalogueConnection::notACatalogue(name, kindOf(start));
    constexpr quint16 kFirebirdFlag = 0x8000;
    constexpr quint16 kOds = 12; // Firebird 3
    if (!(ods & kFirebirdFlag) || (ods & ~kFirebirdFlag) != kOds) {
        return CatalogueConnection::notACatalogue(name, QStringLiteral("it is a database of another Firebird or InterBase version (on-disk "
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

void CatalogueConnection::connect()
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
    ++m_opened;
    m_openedFile = fileIdentity(m_name);
    qCInfo(lcCatalogue).noquote() << "connected to the catalogue" << m_name << "as" << m_user;
}

void CatalogueConnection::disconnect()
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

void CatalogueConnection::require()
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

void CatalogueConnection::requireSameFile(const QString &consequence)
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

QString CatalogueConnection::failureText(const QSqlError &error)
{
    QString text = errorText(error);
    if (!isConnectionLost(error))
        return text;
    // The driver still takes the connection for open: it is closed at the next step and opened again.
    m_connectionLost = true;
    return QStringLiteral("The connection to the catalogue %1 was lost: %2\nKestrova opens it again at the next step.")
        .arg(m_name, text);
}

std::optional<QString> CatalogueConnection::probe()
{
    QSqlQuery query(database());
    if (query.exec(QStringLiteral("select 1 from RDB$DATABASE")) && query.next())
        return std::nullopt;
    return query.lastError().text();
}

void CatalogueConnection::close(Ending ending)
{
    if (!QSqlDatabase::contains(m_connectionName))
        return;
    if (ending == Ending::RollBack) {
        QSqlDatabase db = database();
        if (db.isOpen())
            db.rollback();
    }
    disconnect();
}
