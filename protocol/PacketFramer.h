#pragma once

#include "protocol/CommandCode.h"

#include <QByteArrayView>
#include <QString>

#include <functional>

// Cuts "<" command ">" packets out of received bytes; knows nothing of the port or socket they came from.
// Markers are case-sensitive and removed; the buffer keeps at most 1023 characters between reads.
class PacketFramer final
{
public:
    using PacketHandler = std::function<void(const QString &packet)>;

    static constexpr QChar kStartMarker = CommandCode::kPacketStart;
    static constexpr QChar kStopMarker = CommandCode::kPacketEnd;
    static constexpr qsizetype kBufferLimit = 1024;

    PacketFramer();
    ~PacketFramer();
    Q_DISABLE_COPY_MOVE(PacketFramer)

    // Receives the raw text between the markers. It may call resetBuffer(), which ends the pass
    // (the rest of what was fed is dropped). It may throw: the exception leaves feed(), and the
    // packets after it wait in the buffer. It must not feed, replace the handler or destroy the
    // framer; nothing that runs it waits in an event loop, so nothing needs to.
    void setPacketHandler(PacketHandler handler);

    // Appends each byte as the character with the same code (U+0000 to U+00FF) and runs the
    // framing pass, delivering packets for as long as the buffer holds a complete one.
    void feed(QByteArrayView bytes);

    // Empties the buffer; the framer is outside a packet again.
    void resetBuffer();

    // What the buffer holds now, and whether a "<" has been seen whose ">" is still missing.
    QString buffer() const;
    bool isInsidePacket() const;

    // A received packet as a command: leading and trailing characters up to 0x20 removed
    // (space, tab, CR, LF, NUL and the other control characters), nothing else touched.
    static QString trimmed(const QString &packet);

private:
    void runPass();
    // However a pass is left (normally or by the handler's exception): consumed characters go,
    // and a buffer that reached the limit is emptied, unfinished packet included.
    void endPass();

    PacketHandler m_handler;
    QString m_buffer;
    qsizetype m_start = 0; // characters before it are consumed and removed when the pass ends
    bool m_insidePacket = false;
};
