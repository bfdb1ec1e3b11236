#pragma once

#include "core/ActionRecord.h"
#include "core/PictureSource.h"

#include <QList>
#include <QString>

class CatalogueStore;

#include <functional>
#include <memory>

// The catalogue as it was when a show started, kept readable for as long as the show lives: its rows
// at once, without pictures, and each picture when it is needed. A connection of its own on a thread of
// its own holds one snapshot transaction, so a picture read an hour later is the one the catalogue held
// at Start, whatever was edited, added or deleted since; and reading a picture never waits for the
// user-interface thread, nor the user-interface thread for it unless it asks. Letting go of it never
// waits either: a server that stopped answering holds only the catalogue's own thread.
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
    // The same without waiting: `opened` is called on the catalogue's own thread with the catalogue, or
    // with null and what went wrong.
    using Opened = std::function<void(std::shared_ptr<ShowCatalogue> catalogue, const QString &error)>;
    static void open(Login login, Opened opened);
    // Returns at once: the catalogue's thread ends the transaction (it changed nothing), closes the
    // connection and ends, once a read it is inside (a server that does not answer) is over.
    ~ShowCatalogue() override;
    Q_DISABLE_COPY_MOVE(ShowCatalogue)

    const QList<ShowRow> &rows() const { return m_rows; }
    const QString &databaseName() const;

    // The picture as it was at Start. Should the connection be lost (a server restarted), the snapshot
    // goes with it: the next read connects again and takes a picture only from a row that is still the
    // version read at Start, whose bytes are the same; a row changed or deleted since is refused.
    // A read for the screen goes before every read for the background that has not started yet.
    QByteArray body(qint32 actionId, Lane lane = Lane::Screen) override;
    // A part of the picture as it was at Start, by the same rules, in a statement of its own: the parts
    // of one picture read one after another are of the same version of it. While the snapshot holds, a
    // part of a row still as at Start is read on a second connection, whose statements end at once (a
    // part read in the snapshot would take room in the catalogue file until the show ends).
    QByteArray bodyRange(qint32 actionId, qint64 offset, qint64 length, Lane lane = Lane::Screen) override;
    // Ends the snapshot transaction and closes the connection on the catalogue's thread, and returns at
    // once: the engine need no longer keep the versions of Start. A later read connects again and, as
    // after a lost connection, takes a picture only from a row that is still the version read at Start.
    void release() override;


private:
    struct Worker;
    struct Deferred
    {
    };
    // Starts the thread; nothing is read yet.
    ShowCatalogue(Login login, Deferred);
    // Connects, starts the snapshot and reads every row; on the catalogue's thread.
    void openHere();

    std::shared_ptr<Worker> m_worker;
    QList<ShowRow> m_rows;
};
