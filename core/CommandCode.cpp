/*
 * Checks a command code and returns its first fault with the character: blank at either end,
 * beyond one byte, or kPacketEnd; empty passes.
 */
#include "core/CommandCode.h"

namespace CommandCode {

Check check(const QString &code)
{
    if (code.isEmpty())
        return {};
    for (const QChar end : {code.front(), code.back()}) {
        if (end.unicode() <= 0x20)
            return {Fault::BlankAtAnEnd, end};
    }
    for (const QChar c : code) {
        if (c.unicode() > 0xFF)
            return {Fault::BeyondOneByte, c};
        if (c == kPacketEnd)
            return {Fault::PacketEnd, c};
    }
    return {};
}

} // namespace CommandCode
