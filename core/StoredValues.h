#pragma once

#include "core/ActionRecord.h"

#include <QChar>
#include <QList>
#include <QString>

#include <limits>

// What the catalogue's columns can hold, in one place for every layer that checks a value before
// the database does: the editor refuses it with the field's name, the store before a statement is
// sent. NAME and CODE are VARCHAR(20) in WIN1251; ISTIMER, TIMERTIME and SUBIDX are SMALLINT.
namespace StoredValues {

// Characters in a NAME or CODE.
constexpr int kTextLimit = 20;

// Qt's Firebird driver cuts an integer bound to a SMALLINT column to 16 bits without a word
// (40000 would be stored as -25536), so the range has to be checked before the value is sent.
constexpr qint32 kSmallIntMin = std::numeric_limits<qint16>::min();
constexpr qint32 kSmallIntMax = std::numeric_limits<qint16>::max();

constexpr bool fitsSmallInt(qint64 value)
{
    return value >= kSmallIntMin && value <= kSmallIntMax;
}

// Whether WIN1251, the catalogue's character set, has a byte for the character.
bool isWin1251(QChar c);

// The largest picture file taken into the catalogue (import, the catalogue tool): far beyond any
// photograph a screen shows, small enough that a wrong file is refused before it fills the memory.
constexpr qint64 kPictureFileLimit = qint64(256) << 20;

// The first character of `text` that the text columns cannot hold, or -1: one without a WIN1251
// form, or NUL, at which C strings (the client library's messages, a terminal, a script) end.
qsizetype firstUnstorable(const QString &text);

// A character as messages name it: "U+00DF".
QString codePoint(QChar c);

// Commands match codes with Latin letters in either case: codes with the same key are one command
// (a to z upper-cased, every other code unit as it is).
QString commandKey(QString code);

} // namespace StoredValues
