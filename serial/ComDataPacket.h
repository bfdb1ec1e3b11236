#pragma once

#include <QByteArrayView>
#include <QString>

#include <functional>
#include <memory>

// Cuts "<" command ">" packets out of the bytes the port receives; knows nothing of the port.
// Markers are case-sensitive and removed; the buffer keeps at most 1023 characters between reads.
class ComDataPacket final
{
public:
    using PacketHandler = std::function<void(const QString &packet)>;

    static constexpr QChar kStartMarker = u'<';
    static constexpr QChar kStopMarker = u'>';
    static constexpr qsizetype kBufferLimit = 1024;

    ComDataPacket();
    ~ComDataPacket();
    Q_DISABLE_COPY_MOVE(ComDataPacket)

    // Receives the raw text between the markers. It may throw: the exception leaves feed(),
    // the packets after it wait in the buffer. It may call ResetBuffer(), feed() or even destroy
    // the framer; none of these disturbs the pass that called it.
    void setPacketHandler(PacketHandler handler);

    // Appends each byte as the character with the same code (U+0000 to U+00FF) and runs the
    // framing pass, delivering packets for as long as the buffer holds a complete one.
    void feed(QByteArrayView bytes);

    // Empties the buffer; the framer is outside a packet again.
    void ResetBuffer();

    // What the buffer holds now, and whether a "<" has been seen whose ">" is still missing.
    QString buffer() const;
    bool isInsidePacket() const;

    // A received packet as a command: leading and trailing characters up to 0x20 removed
    // (space, tab, CR, LF, NUL and the other control characters), nothing else touched.
    static QString trimmed(const QString &packet);

    // Why a command code could never arrive as a packet, or an empty text. The rule follows the
    // framing above: one character per byte (nothing above U+00FF), blanks trimmed from both ends,
    // and the stop marker ends the packet. The editor asks before it stores such a code.
    static QString unreceivableReason(const QString &code);

private:
    struct State;
    void runPass(const std::shared_ptr<State> &state);

    std::shared_ptr<State> m_state;
};
