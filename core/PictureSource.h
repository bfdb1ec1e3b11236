#pragma once

#include <QByteArray>
#include <QtGlobal>

// Where show mode reads a picture's bytes when it needs them: the catalogue as it was when the show
// started, however it has been edited since.
class PictureSource
{
public:
    // Who waits for a read: the screen (a command, a sequence's next step) goes before any read for
    // the background (warming) that has not started yet.
    enum class Lane { Screen, Background };

    virtual ~PictureSource() = default;
    // The picture of the action; empty for NULL or a row that was not there. Safe from any thread;
    // throws KestrovaError when the catalogue cannot be read.
    virtual QByteArray body(qint32 actionId, Lane lane = Lane::Screen) = 0;
    // `length` bytes of the picture from `offset`, fewer at its end, none past it; otherwise as body().
    // A large clip is copied this way, a part at a time. This one reads the whole picture for each part:
    // for sources that hold the bytes anyway.
    virtual QByteArray bodyRange(qint32 actionId, qint64 offset, qint64 length, Lane lane = Lane::Screen)
    {
        return body(actionId, lane).mid(offset, length);
    }
    // The show has moved on to a newer moment of the catalogue: what holds this one may go. A picture
    // asked for later is given only when it is still the one of this moment. Returns at once.
    virtual void release() {}
};
