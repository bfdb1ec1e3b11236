#pragma once

#include <QChar>
#include <QString>

// What a command code can be. A code is shown when a device sends it as a packet "<" code ">",
// one character a byte, blanks trimmed from both ends (PacketFramer): a code that cannot arrive
// that way is never shown. One rule for the editor, which asks before it keeps such a code, and
// for the catalogue tool and import, which refuse it.
namespace CommandCode {

inline constexpr QChar kPacketStart = u'<';
inline constexpr QChar kPacketEnd = u'>';

enum class Fault {
    None,
    BlankAtAnEnd,  // a character up to U+0020 first or last: trimmed from what arrives
    BeyondOneByte, // a character above U+00FF: the line brings one byte a character
    PacketEnd,     // ">" ends the packet
};

struct Check
{
    Fault fault = Fault::None;
    QChar character; // the character at fault

    bool ok() const { return fault == Fault::None; }
};

// Whether `code` can arrive; an empty code is left to the caller.
Check check(const QString &code);

// Why a command code could never arrive as a packet, in the editor's words, or an empty text. The
// editor asks before it stores such a code.
QString unreceivableReason(const QString &code);

} // namespace CommandCode
