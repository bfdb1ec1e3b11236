#pragma once

#include <QSqlDatabase>
#include <QString>

#include <optional>
#include <utility>

class QSqlError;

// One connection to a catalogue: a local file through the embedded engine (prepared once a process,
// see FirebirdEnvironment) or "host:/path" on a Firebird server. It is made, used and closed on one
// thread. It notices its own loss (the server went away: it is closed and made again at the next
// step) and, for a local file, a file deleted or replaced under it. Failures throw KestrovaError.
class CatalogueConnection final
{
public:
    CatalogueConnection();
    // Commits what is pending and closes.
    ~CatalogueConnection();
    Q_DISABLE_COPY_MOVE(CatalogueConnection)

    void setDatabaseName(const QString &name) { m_name = name; }
    const QString &databaseName() const { return m_name; }
    void setCredentials(const QString &user, const QString &password)
    {
        m_user = user;
        m_password = password;
    }
    const QString &user() const { return m_user; }
    const QString &password() const { return m_password; }

    // Opens the connection when closed; the name must be set. Prepares the embedded engine first.
    void connect();
    // Commits what is pending and closes the connection.
    void disconnect();
    enum class Ending { Commit, RollBack };
    // Ends the transaction as told and closes the connection.
    void close(Ending ending);
    bool isConnected() const;
    // Opens the connection, again after it was lost.
    void require();
    // Counts the openings: a check made once a connection is made again after a change.
    quint64 openings() const { return m_opened; }
    QSqlDatabase database() const;

    // The last failure was the loss of the connection; the next require() connects again.
    bool lost() const { return m_connectionLost; }
    // The text of a failure for the operator. A failure of the connection itself also marks the
    // connection lost, so that the next step opens it again instead of failing on it forever.
    QString failureText(const QSqlError &error);
    // Throws, after reconnecting, when the file at the catalogue's path is no longer the one this
    // connection opened (deleted or replaced meanwhile): work sent now would go to a file nobody
    // will open again. `consequence` says what did not happen.
    void requireSameFile(const QString &consequence);
    // Asks the catalogue for an answer; nullopt when it gave one, else why not.
    std::optional<QString> probe();

    // The engine's or the server's words for a failure, with what to do for the ones that need it.
    static QString errorText(const QSqlError &error);
    // SQLCODE -902: the connection itself failed (the server went away or shut the database down, the
    // network broke); nothing more can be sent on it.
    static bool isConnectionLost(const QSqlError &error);
    // The refusal of a file or database that is not a catalogue, with what to do.
    static QString notACatalogue(const QString &name, const QString &what);

private:
    QString m_connectionName;
    QString m_name;
    QString m_user;
    QString m_password;
    bool m_connectionLost = false;
    quint64 m_opened = 0;
    // Device and inode of the local file the connection opened; unset for a server or an alias.
    std::optional<std::pair<quint64, quint64>> m_openedFile;
};
