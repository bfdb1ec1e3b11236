#include "serial/ComDataPacket.h"

#include "core/Logging.h"

// The state lives apart from the object so that a pass can finish safely even when the packet
// handler destroys the framer: the pass holds its own reference and stops delivering.
struct ComDataPacket::State
{
    QString buffer;
    qsizetype start = 0; // characters before it are consumed and removed when the pass ends
    bool insidePacket = false;
    bool inPass = false;
    bool alive = true;
    std::shared_ptr<const PacketHandler> handler;

    void reset()
    {
        buffer.clear();
        start = 0;
        insidePacket = false;
    }

    // However the pass is left (normally or by the handler's exception): consumed characters go,
    // and a buffer that reached the limit is emptied, unfinished packet included.
    void endPass()
    {
        buffer.remove(0, start);
        start = 0;
        if (buffer.size() >= kBufferLimit) {
            qCDebug(lcSerial) << "framer buffer reached" << buffer.size() << "characters: emptied";
            reset();
        }
        inPass = false;
    }
};

ComDataPacket::ComDataPacket() : m_state(std::make_shared<State>()) {}

ComDataPacket::~ComDataPacket()
{
    m_state->alive = false;
}

void ComDataPacket::setPacketHandler(PacketHandler handler)
{
    m_state->handler = std::make_shared<const PacketHandler>(std::move(handler));
}

void ComDataPacket::feed(QByteArrayView bytes)
{
    const std::shared_ptr<State> state = m_state;
    state->buffer.append(QLatin1String(bytes.data(), bytes.size()));
    // Called from the handler: the running pass picks the new characters up.
    if (state->inPass)
        return;
    runPass(state);
}

void ComDataPacket::runPass(const std::shared_ptr<State> &state)
{
    struct PassEnd
    {
        State &state;
        ~PassEnd() { state.endPass(); }
    };
    State &s = *state;
    s.inPass = true;
    const PassEnd end{s};
    while (s.alive) {
        if (!s.insidePacket) {
            const qsizetype start = s.buffer.indexOf(kStartMarker, s.start);
            if (start < 0)
                return;
            s.start = start;
            s.insidePacket = true;
        }
        const qsizetype stop = s.buffer.indexOf(kStopMarker, s.start + 1);
        if (stop < 0)
            return;
        const QString packet = s.buffer.mid(s.start + 1, stop - s.start - 1);
        s.start = stop + 1;
        s.insidePacket = false;
        qCInfo(lcSerial) << "packet received:" << packet;
        // A copy, so that the handler may replace itself while it runs.
        if (const std::shared_ptr<const PacketHandler> handler = s.handler; handler && *handler)
            (*handler)(packet);
    }
}

void ComDataPacket::ResetBuffer()
{
    m_state->reset();
}

QString ComDataPacket::buffer() const
{
    return m_state->buffer.mid(m_state->start);
}

bool ComDataPacket::isInsidePacket() const
{
    return m_state->insidePacket;
}

QString ComDataPacket::trimmed(const QString &packet)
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

QString ComDataPacket::unreceivableReason(const QString &code)
{
    if (code.isEmpty())
        return {};
    if (trimmed(code) != code) {
        return QStringLiteral("в начале или в конце стоит пробел или управляющий символ, а принятая команда "
                              "очищается от них");
    }
    for (const QChar c : code) {
        if (c.unicode() > 0xFF) {
            return QStringLiteral("символ «%1» (U+%2) не может прийти по линии: с неё приходят только символы "
                                  "U+0000–U+00FF, по одному на байт")
                .arg(c)
                .arg(QString::number(c.unicode(), 16).rightJustified(4, QLatin1Char('0')).toUpper());
        }
        if (c == kStopMarker)
            return QStringLiteral("символ «%1» завершает пакет команды").arg(kStopMarker);
    }
    return {};
}
