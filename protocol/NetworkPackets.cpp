/*
 * Turns datagrams and connection chunks into Decoded commands with the serial line's PacketFramer
 * and length limit. Plain datagrams use a fresh framer each, OSC datagrams are read by Osc::decode
 * and matched by path, and Stream keeps one framer per connection and counts the bytes since its
 * last packet. Every packet text goes through command().
 */
#include "protocol/NetworkPackets.h"

#include "core/Transition.h"
#include "protocol/Osc.h"

#include <algorithm>
#include <optional>

namespace NetworkPackets {

namespace {
// At most the first 64 characters, control characters escaped: what a sender wrote may appear in
// a log line.
QString shown(QByteArrayView bytes)
{
    QString text;
    // Bytes outside printable ASCII become \xNN, so a NUL shows as \x00.
    for (const char c : bytes.first(std::min<qsizetype>(bytes.size(), 64))) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7F)
            text += QStringLiteral("\\x%1").arg(byte, 2, 16, QLatin1Char('0'));
        else
            text += QLatin1Char(c);
    }
    if (bytes.size() > 64)
        text += QStringLiteral("...");
    return text;
}

Decoded ignored(const QString &why)
{
    return {Decoded::Type::Ignored, why, std::nullopt};
}

QString tooLong(qsizetype characters)
{
    return QStringLiteral("a command of %1 characters; the line takes %2 at most")
        .arg(characters)
        .arg(kMaxPacketCharacters);
}

QList<Decoded> decodeOsc(QByteArrayView datagram)
{
    // Matching all eight bytes means a path such as #bundlex is not taken for a bundle.
    static constexpr QByteArrayView bundle("#bundle", 8); // with its closing NUL
    if (datagram.startsWith(bundle))
        return {ignored(QStringLiteral("an OSC bundle; send each message on its own"))};
    int result = 0;
    const std::optional<Osc::Message> message = Osc::decode(datagram, &result);
    if (!message)
        return {ignored(QStringLiteral("not an OSC message (liblo error %1)").arg(result))};
    const QByteArray &path = message->path;
    if (path == Osc::kCommandPath) {
        // A string is set only for the shapes Osc::decode accepts: one string, or a string then a
        // number.
        if (!message->string)
            return {ignored(QStringLiteral("%1 needs a string argument, and at most a number after it, not \"%2\"")
                                .arg(QLatin1String(path), shown(message->typeTags)))};
        // One character per byte, as from the serial line: a code arrives the same either way.
        Decoded decoded = command(QString::fromLatin1(*message->string));
        // The duration is read only when the code survived command(); an over-long code stays
        // ignored.
        if (message->number && decoded.type == Decoded::Type::Command) {
            const double ms = *message->number;
            const auto longest = double(Transition::kLongest.count());
            // The range is tested before the cast, so qint64(ms) only sees values in range; NaN
            // fails both comparisons, and 1500.5 differs from 1500 and is refused.
            if (!(ms >= 0 && ms <= longest) || ms != double(qint64(ms)))
                return {ignored(QStringLiteral("%1 %2: the transition's duration is a whole number of milliseconds "
                                               "from 0 to %3, not %4")
                                    .arg(QLatin1String(path), decoded.text)
                                    .arg(Transition::kLongest.count())
                                    .arg(ms))};
            decoded.transitionMs = int(ms);
        }
        return {decoded};
    }
    if (path == Osc::kHidePath || path == Osc::kShowPath) {
        // Any argument at all, even a valid string, rejects the request.
        if (message->argumentCount != 0)
            return {ignored(QStringLiteral("%1 takes no arguments").arg(QLatin1String(path)))};
        return {{path == Osc::kHidePath ? Decoded::Type::Hide : Decoded::Type::Show, {}, std::nullopt}};
    }
    return {ignored(QStringLiteral("unknown OSC address %1").arg(shown(path)))};
}
} // namespace

Decoded command(const QString &packet)
{
    if (packet.size() > kMaxPacketCharacters)
        return ignored(tooLong(packet.size()));
    return {Decoded::Type::Command, PacketFramer::trimmed(packet), std::nullopt};
}

QList<Decoded> decodeDatagram(QByteArrayView datagram, Kind kind)
{
    if (kind == Kind::Osc)
        return decodeOsc(datagram);
    // A framer of its own: a packet never continues in the next datagram.
    QList<Decoded> decoded;
    // Being local, it discards with its buffer whatever unfinished packet the datagram ends with.
    PacketFramer framer;
    framer.setPacketHandler([&decoded](const QString &packet) { decoded.append(command(packet)); });
    framer.feed(datagram);
    return decoded;
}

QByteArray oscReply(const QString &answer)
{
    return Osc::message(Osc::kReplyPath, answer.toUtf8());
}

Stream::Stream()
{
    m_framer.setPacketHandler([this](const QString &packet) { m_arrived << packet; });
}

QList<Decoded> Stream::feed(QByteArrayView chunk)
{
    // The handler appends to m_arrived, so it is emptied first to hold only this chunk's packets.
    m_arrived.clear();
    m_framer.feed(chunk);
    // With nothing completed, the count grows across chunks; after a packet it restarts at the
    // bytes following the chunk's last '>': for "<a><b" that is 5 - 2 - 1 = 2.
    if (m_arrived.isEmpty())
        m_unframed += chunk.size();
    else
        m_unframed = chunk.size() - chunk.lastIndexOf('>') - 1;
    QList<Decoded> decoded;
    decoded.reserve(m_arrived.size());
    for (const QString &packet : std::as_const(m_arrived))
        decoded.append(command(packet));
    return decoded;
}

} // namespace NetworkPackets
