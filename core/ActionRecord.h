#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// One row of ACTIONS as the catalogue commands write it.
struct ActionRecord
{
    qint32 id = 0;
    QString name;
    QString code;
    qint32 idx = 0;
    std::optional<QByteArray> body; // nullopt is stored as NULL
    qint32 isTimer = 0;
    qint32 timerTime = 0;
    qint32 subIdx = 0;
    // The action's own transition as written ("crossfade 400"), in catalogues that have the column
    // TRANSITION: empty is stored as NULL (the show's default). nullopt: the catalogue has no such
    // column, or the writer does not know the value, which is then left as it is.
    std::optional<QString> transition;
    // What follows the end of the action's clip as written ("Hold", "Loop", "Back"), in catalogues that
    // have the column VIDEOEND; empty, nullopt and writing as for transition.
    std::optional<QString> videoEnd;
};

// One row of ACTIONS as the grid lists it: every column but the picture bytes.
// NULL numbers are kept apart from zero, since the grid shows them as blank cells.
struct CatalogueRow
{
    qint32 id = 0;
    QString name;
    QString code;
    qint32 idx = 0;
    std::optional<qint32> isTimer;
    std::optional<qint32> timerTime;
    std::optional<qint32> subIdx;
    qint64 bodySize = 0; // 0 for NULL or empty
    // The transaction that wrote the row as it was read: the same while the row is untouched; 0
    // when unknown.
    qint64 rowVersion = 0;
    // As ActionRecord::transition: set only where the catalogue has the column (empty for NULL).
    std::optional<QString> transition;
    std::optional<QString> videoEnd; // likewise
};

// One row of ACTIONS as show mode takes it at Start: every column, the picture by reference. The
// picture's bytes are read when they are needed, as they were at Start (PictureSource).
struct ShowRow
{
    ActionRecord action; // body unset: not read yet
    qint64 bodySize = 0; // 0 for NULL or empty
    // Names this row's picture bytes within the catalogue: rows of equal versions hold equal bytes, a
    // changed picture has a new version. Empty when the catalogue cannot say.
    QByteArray bodyVersion;
    // The transaction that wrote the row as it was read.
    qint64 rowVersion = 0;
};

struct NextNumbers
{
    qint32 id = 1;
    qint32 idx = 1;
    qint32 subIdx = 1;
};
