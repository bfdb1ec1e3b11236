// libFuzzer target for what a datagram holds: plain "<CODE>" packets and OSC messages (read by
// liblo), through NetworkPackets::decodeDatagram, the entry the UDP and OSC sockets use. Plain
// datagrams are checked against a literal model of the framing rules; OSC replies made from the
// input must read back through liblo as the same answer. Build with -DKESTROVA_FUZZ=ON and clang.
//
// Input: byte 0 picks the kind (even: plain, odd: OSC); the rest is the datagram.

#include "protocol/NetworkPackets.h"
#include "protocol/Osc.h"
#include "protocol/PacketFramer.h"

#include <QLoggingCategory>

#include <lo/lo.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

[[noreturn]] void violated(const char *what)
{
    std::fprintf(stderr, "datagram invariant violated: %s\n", what);
    std::abort();
}

// Every "<" ... ">" of the datagram in order, each trimmed; nothing carries over. A packet longer
// than the line takes is none: it is ignored.
std::vector<std::optional<QString>> modelPackets(const QByteArray &bytes)
{
    std::vector<std::optional<QString>> packets;
    qsizetype at = 0;
    for (;;) {
        const qsizetype start = bytes.indexOf('<', at);
        if (start < 0)
            break;
        const qsizetype stop = bytes.indexOf('>', start + 1);
        if (stop < 0)
            break;
        const QByteArray packet = bytes.mid(start + 1, stop - start - 1);
        if (packet.size() > NetworkPackets::kMaxPacketCharacters)
            packets.push_back(std::nullopt);
        else
            packets.push_back(PacketFramer::trimmed(QString::fromLatin1(packet)));
        at = stop + 1;
    }
    return packets;
}

bool blankAtAnEnd(const QString &code)
{
    return !code.isEmpty() && (code.front().unicode() <= 0x20 || code.back().unicode() <= 0x20);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    QLoggingCategory::setFilterRules(QStringLiteral("kestrova.*=false"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const bool osc = (data[0] & 1) != 0;
    const QByteArray datagram(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    const QList<NetworkPackets::Decoded> decoded = NetworkPackets::decodeDatagram(
        datagram, osc ? NetworkPackets::Kind::Osc : NetworkPackets::Kind::Plain);

    if (!osc) {
        const std::vector<std::optional<QString>> expected = modelPackets(datagram);
        if (size_t(decoded.size()) != expected.size())
            violated("plain: a different number of commands than the model's");
        for (qsizetype i = 0; i < decoded.size(); ++i) {
            const std::optional<QString> &model = expected.at(size_t(i));
            if (!model) {
                if (decoded.at(i).type != NetworkPackets::Decoded::Type::Ignored)
                    violated("plain: a packet longer than the line takes is not ignored");
                continue;
            }
            if (decoded.at(i).type != NetworkPackets::Decoded::Type::Command)
                violated("plain: something other than a command");
            if (decoded.at(i).text != *model)
                violated("plain: a command differs from the model's");
        }
        return 0;
    }

    if (decoded.size() != 1)
        violated("osc: not exactly one outcome for one datagram");
    const NetworkPackets::Decoded &outcome = decoded.constFirst();
    switch (outcome.type) {
    case NetworkPackets::Decoded::Type::Command:
        if (!datagram.startsWith(QByteArrayView("/kestrova/command", 18)))
            violated("osc: a command from another address");
        if (outcome.text.size() > NetworkPackets::kMaxPacketCharacters)
            violated("osc: a command longer than the line takes");
        if (blankAtAnEnd(outcome.text) || outcome.text.contains(QChar(0)))
            violated("osc: a command not trimmed, or with a NUL");
        break;
    case NetworkPackets::Decoded::Type::Hide:
    case NetworkPackets::Decoded::Type::Show:
        if (!datagram.startsWith(outcome.type == NetworkPackets::Decoded::Type::Hide
                                     ? QByteArrayView("/kestrova/hide", 15)
                                     : QByteArrayView("/kestrova/show", 15)))
            violated("osc: hide or show from another address");
        break;
    case NetworkPackets::Decoded::Type::Ignored:
        if (outcome.text.isEmpty() || outcome.text.size() > 400)
            violated("osc: ignored without a short reason");
        break;
    }

    // The answer to a command, as the sender receives it.
    const QString answer =
        QString::fromUtf8(datagram.left(datagram.indexOf('\0') < 0 ? datagram.size() : datagram.indexOf('\0')));
    QByteArray reply = NetworkPackets::oscReply(answer);
    int result = 0;
    const lo_message message = lo_message_deserialise(reply.data(), size_t(reply.size()), &result);
    if (!message)
        violated("osc: a reply liblo cannot read");
    if (QByteArrayView(lo_message_get_types(message)) != "s"
        || QString::fromUtf8(&lo_message_get_argv(message)[0]->s) != answer
        || QByteArrayView(reply.constData()) != Osc::kReplyPath)
        violated("osc: the reply does not read back as the answer");
    lo_message_free(message);
    return 0;
}
