/*
 * Tests a code for each way it could fail to arrive as a packet and turns the first fault found
 * into a reason text for the editor.
 */
#include "protocol/CommandCode.h"

namespace CommandCode {

Check check(const QString &code)
{
    if (code.isEmpty())
        return {};
    // Ends are tested before the body, so " >" reports a blank, not the packet end.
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

QString unreceivableReason(const QString &code)
{
    const Check found = check(code);
    switch (found.fault) {
    case Fault::None:
        return {};
    case Fault::BlankAtAnEnd:
        return QStringLiteral("в начале или в конце стоит пробел или управляющий символ, а принятая команда "
                              "очищается от них");
    case Fault::BeyondOneByte:
        // The code point is shown as four upper-case hex digits: € gives U+20AC.
        return QStringLiteral("символ «%1» (U+%2) не может прийти по линии: с неё приходят только символы "
                              "U+0000–U+00FF, по одному на байт")
            .arg(found.character)
            .arg(QString::number(found.character.unicode(), 16).rightJustified(4, QLatin1Char('0')).toUpper());
    case Fault::PacketEnd:
        return QStringLiteral("символ «%1» завершает пакет команды").arg(kPacketEnd);
    }
    // Reached only for a Fault value outside the enumerators.
    return {};
}

} // namespace CommandCode
