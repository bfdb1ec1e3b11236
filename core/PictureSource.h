#pragma once

#include <QByteArray>
#include <QtGlobal>

// Where show mode reads a picture's bytes when it needs them: the catalogue as it was when the show
// started, however it has been edited since.
class PictureSource
{
public:
    virtual ~PictureSource() = default;
    // The picture of the action; empty for NULL or a row that was not there. Safe from any thread;
    // throws KestrovaError when the catalogue cannot be read.
    virtual QByteArray body(qint32 actionId) = 0;
    // The show has moved on to a newer moment of the catalogue: what holds this one may go. A picture
    // asked for later is given only when it is still the one of this moment.
    virtual void release() {}
};
