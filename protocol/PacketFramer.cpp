/*
 * Accumulates received bytes as Latin-1 text and, on each feed, delivers every complete packet to
 * the handler; endPass then drops what was consumed and empties a buffer grown to kBufferLimit.
 */
#include "protocol/PacketFramer.h"

#include "core/Logging.h"

PacketFramer::PacketFramer() = default;

PacketFramer::~PacketFramer() = default;

void PacketFramer::setPacketHandler(PacketHandler handler)
{
    m_handler = std::move(handler);
}

void PacketFramer::feed(QByteArrayView bytes)
{
    m_buffer.append(QLatin1String(bytes.data(), bytes.size()));
    runPass();
}

void PacketFramer::runPass()
{
    struct PassEnd
    {
        PacketFramer &framer;
        ~PassEnd() { framer.endPass(); }
    };
    const PassEnd end{*this};
    for (;;) {
        if (!m_insidePacket) {
            // Text before a '<' is skipped and, with m_start moved past it, removed when the pass
            // ends.
            const qsizetype start = m_buffer.indexOf(kStartMarker, m_start);
            if (start < 0)
                return;
            m_start = start;
            m_insidePacket = true;
        }
        // Once inside a packet only '>' is sought, so "<a<b>" delivers "a<b".
        const qsizetype stop = m_buffer.indexOf(kStopMarker, m_start + 1);
        if (stop < 0)
            return;
        const QString packet = m_buffer.mid(m_start + 1, stop - m_start - 1);
        // Consumed before the handler runs, so a throwing handler never gets the same packet
        // again.
        m_start = stop + 1;
        m_insidePacket = false;
        qCDebug(lcSerial) << "packet received:" << packet;
        if (m_handler)
            m_handler(packet);
    }
}

void PacketFramer::endPass()
{
    m_buffer.remove(0, m_start);
    m_start = 0;
    // An unfinished packet of 1023 characters after its '<' fills 1024 and is dropped.
    if (m_buffer.size() >= kBufferLimit) {
        qCDebug(lcSerial) << "framer buffer reached" << m_buffer.size() << "characters: emptied";
        resetBuffer();
    }
}

void PacketFramer::resetBuffer()
{
    m_buffer.clear();
    m_start = 0;
    m_insidePacket = false;
}

QString PacketFramer::buffer() const
{
    return m_buffer.mid(m_start);
}

bool PacketFramer::isInsidePacket() const
{
    return m_insidePacket;
}

QString PacketFramer::trimmed(const QString &packet)
{
    const auto isBlank = [](QChar c) { return c.unicode() <= 0x20; };
    qsizetype first = 0;
    qsizetype last = packet.size();
    while (first < last && isBlank(packet.at(first)))
        ++first;
    while (last > first && isBlank(packet.at(last - 1)))
        --last;
    return packet.mid(first, last - first);
}
