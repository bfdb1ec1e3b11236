#pragma once

#include "core/ActionRecord.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>

// Show mode's copy of one catalogue row. Copies share the picture bytes: a snapshot element, every
// match made from it and the current item all point at one buffer, which lives while any copy does.
struct RImage
{
    qint32 ID = 0;
    QString Name;
    QString Code;
    std::shared_ptr<const QByteArray> IMG; // null only in a default record; empty for a NULL body
    bool TimerON = false;
    qint32 Time = 0;
    qint32 IDX = 0;
    qint32 SubIDX = 0;

    bool hasPicture() const { return IMG != nullptr; }

    static RImage fromRow(const ActionRecord &row);
};

using ArrImage = QList<RImage>;
