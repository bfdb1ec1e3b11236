#pragma once

#include "core/ActionRecord.h"
#include "core/PictureSource.h"

#include <QHash>
#include <QList>
#include <QString>

class CatalogueStore;

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

// The catalogue as it was when a show started, kept readable for as long as the show lives: its rows
// at once, without pictures, and each picture when it is needed. A connection of its own on a thread of
// its own holds one snapshot transaction, so a picture read an hour later is the one the catalogue held
// at Start, whatever was edited, added or deleted since; and reading a picture never waits for the
// user-interface thread, nor the user-interface thread for it unless it asks.
class ShowCatalogue final : public PictureSource
{
public:
    struct Login
    {
        QString databaseName;
        QString user;
        QString password;

        // A store for this catalogue with these credentials, not yet connected.
        std::unique_ptr<CatalogueStore> newStore() const;
    };

    // Connects, starts the transaction and reads every row. Throws KestrovaError when the catalogue
    // cannot be opened or read.
    explicit ShowCatalogue(Login login);
    // Ends the transaction (it changed nothing) and closes the connection.
    ~ShowCatalogue() override;
    Q_DISABLE_COPY_MOVE(ShowCatalogue)

    const QList<ShowRow> &rows() const { return m_rows; }
    const QString &databaseName() const { return m_login.databaseName; }

    // The picture as it was at Start. Should the connection be lost (a server restarted), the snapshot
    // goes with it: the next read connects again and takes a picture only from a row that is still the
    // version read at Start, whose bytes are the same; a row changed or deleted since is refused.
    QByteArray body(qint32 actionId) override;
    // Ends the snapshot transaction and closes the connection: the engine need no longer keep the
    // versions of Start. A later read connects again and, as after a lost connection, takes a picture
    // only from a row that is still the version read at Start.
    void release() override;

private:
    class Connection;
    // Runs `work` on the connection's thread and waits for it; what it throws is thrown here.
    void run(const std::function<void(Connection &)> &work);
    void loop();
    // Ends the transaction (it changed nothing), closes the connection and ends the thread.
    void close();

    const Login m_login;
    QList<ShowRow> m_rows;
    QHash<qint32, qint64> m_rowVersions;      // the connection's thread only
    bool m_snapshotLost = false;              // the connection's thread only
    bool m_connectionDown = false;            // the connection's thread only
    bool m_released = false;                  // the connection's thread only
    std::unique_ptr<Connection> m_connection; // used on m_thread only
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_tasks;
    bool m_stopping = false;
    std::thread m_thread;
};
