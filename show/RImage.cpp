/*
 * Copies a catalogue row into an RImage; its body goes into a new shared buffer, which is empty
 * but not null for a NULL body.
 */
#include "show/RImage.h"

RImage RImage::fromRow(const ActionRecord &row)
{
    RImage image;
    image.ID = row.id;
    image.Name = row.name;
    image.Code = row.code;
    image.IDX = row.idx;
    image.IMG = std::make_shared<const QByteArray>(row.body.value_or(QByteArray()));
    image.TimerON = row.isTimer != 0;
    image.Time = row.timerTime;
    image.SubIDX = row.subIdx;
    return image;
}
