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

QString matchKey(QString code)
{
    for (QChar &unit : code) {
        const char16_t value = unit.unicode();
        if (value >= u'a' && value <= u'z')
            unit = QChar(char16_t(value - 0x20));
    }
    return code;
}

} // namespace CommandCode
