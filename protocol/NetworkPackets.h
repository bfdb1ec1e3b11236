#pragma once

#include "protocol/PacketFramer.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// What commands a datagram or a connection's bytes hold, read as the serial line reads its
// packets: the same framing, the same trimming, the same longest packet. Knows nothing of sockets.
namespace NetworkPackets {

enum class Kind { Plain, Osc };

// One command, hide/show request, or the reason a packet or datagram is ignored.
struct Decoded
{
    enum class Type { Command, Hide, Show, Ignored };
    Type type = Type::Ignored;
    QString text; // the command's code, or why the datagram is ignored
    // How long this command's transition takes, when the sender says (OSC: a number after the code).
    std::optional<int> transitionMs;
};

// The longest command a packet may carry, blanks included, as on the line: a packet with its
// markers fills the line's buffer. A longer one is dropped and logged, as the line drops it.
inline constexpr qsizetype kMaxPacketCharacters = PacketFramer::kBufferLimit - 2;

// A packet's text as a command, held to what the line takes.
Decoded command(const QString &packet);
// The commands, or the hide/show request, or why it is ignored, in one datagram of the kind. A
// packet never continues in the next datagram.
QList<Decoded> decodeDatagram(QByteArrayView datagram, Kind kind);
// The OSC message /kestrova/reply with the answer as its one string argument.
QByteArray oscReply(const QString &answer);

// The packets of one connection, which may be split across reads anywhere.
class Stream final
{
public:
    Stream();
    Q_DISABLE_COPY_MOVE(Stream)

    // The packets that `chunk` completes, each as command() reads it.
    QList<Decoded> feed(QByteArrayView chunk);
    // Bytes received since the last complete packet.
    qsizetype unframed() const { return m_unframed; }

private:
    PacketFramer m_framer;
    QStringList m_arrived; // packets the framer cut out of the current chunk
    qsizetype m_unframed = 0;
};

} // namespace NetworkPackets
