#pragma once

#include "core/ActionRecord.h"
#include "core/StoredValues.h"
#include "protocol/CommandCode.h"

#include <QList>

// The check of a whole row beside the column rules of core: it also asks the protocol whether the
// row's code can arrive at all.
namespace StoredValues {

// What is wrong with one value of a row that is to be stored.
struct Fault
{
    enum class Kind {
        Empty,        // a NAME or CODE without a character
        TooLong,      // more characters than kTextLimit; `value` is how many
        Unstorable,   // a character the text columns cannot hold: the first, `character`
        CannotArrive, // a CODE no packet can bring; `code` says why
        OutOfRange,   // a SMALLINT column's value outside its range; `value` is it
    };
    Kind kind = Kind::Empty;
    QString column; // "NAME", "CODE", "ISTIMER", "TIMERTIME" or "SUBIDX"
    qint64 value = 0;
    QChar character;
    CommandCode::Check code;
};

// The one check of a row's values, for everyone who stores one (the store, the editor, import, the
// catalogue tool), each telling the faults in its own words and refusing those it must. Every fault
// is listed: NAME's, CODE's, whether the code can arrive, then ISTIMER, TIMERTIME and SUBIDX; a text
// may be both too long and hold a character it cannot keep.
QList<Fault> check(const ActionRecord &record);

} // namespace StoredValues
