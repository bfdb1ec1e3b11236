#pragma once

#include "core/ActionRecord.h"
#include "core/PictureSource.h"
#include "core/Transition.h"
#include "core/VideoEnd.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>
#include <optional>

// One picture of show mode: its bytes, or where to read them when they are needed.
struct StoredPicture
{
    qint32 actionId = 0;
    // Names the bytes within their catalogue (ShowRow::bodyVersion); empty when there is none.
    QByteArray version;
    qint64 size = 0;                       // bytes; 0 for a NULL or empty picture
    std::optional<QByteArray> bytes;       // held: read with the row, or from a file
    std::shared_ptr<PictureSource> source; // else read from here, as the catalogue was at Start

    // The bytes: held, or read now, in the lane of whoever waits for them. Throws KestrovaError when
    // the catalogue cannot be read.
    QByteArray read(PictureSource::Lane lane = PictureSource::Lane::Screen) const;
    // `length` bytes from `offset` (fewer at the end), likewise.
    QByteArray readRange(qint64 offset, qint64 length, PictureSource::Lane lane = PictureSource::Lane::Screen) const;

    static std::shared_ptr<const StoredPicture> held(QByteArray bytes, qint32 actionId = 0);
};

using PictureRef = std::shared_ptr<const StoredPicture>;

// Show mode's copy of one catalogue row. Copies share the picture: a snapshot element, every match
// made from it and the current item all point at one StoredPicture, which lives while any copy does.
struct ShowAction
{
    qint32 ID = 0;
    QString Name;
    QString Code;
    PictureRef IMG; // null only in a default record; of size 0 for a NULL body
    bool TimerON = false;
    qint32 Time = 0;
    qint32 IDX = 0;
    qint32 SubIDX = 0;
    // The action's own way in, from its TRANSITION; nullopt: the show's default.
    std::optional<Transition> transition;
    // What follows the end of the action's clip, from its VIDEOEND; nullopt: the show's default.
    std::optional<VideoEnd> videoEnd;

    bool hasPicture() const { return IMG != nullptr; }

    // The picture is read from `source` when it is needed. A TRANSITION or VIDEOEND that cannot be read
    // is logged, naming the action, and the show's default is used.
    static ShowAction fromRow(const ShowRow &row, const std::shared_ptr<PictureSource> &source);
};

using ArrImage = QList<ShowAction>;
