// libFuzzer target for the framer: arbitrary bytes, split arbitrarily, against a literal model
// of the framing rules. Build with -DKESTROVA_FUZZ=ON and clang; see docs/serial.md.
//
// Input: byte 0 picks the handler (record only / trim and empty the buffer like the main window)
// and which packets make it throw; then chunks of [length byte][bytes], each one feed().

#include "core/KestrovaError.h"
#include "protocol/PacketFramer.h"

#include <QLoggingCategory>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Writes the broken rule to stderr and aborts, so libFuzzer records the input that caused it as a
// crash.
[[noreturn]] void violated(const char *what)
{
    std::fprintf(stderr, "framer invariant violated: %s\n", what);
    std::abort();
}

// How the handler acts, shared by the real handler and the model so that both throw or reset on
// the same packets.
struct Behaviour
{
    bool resetsBuffer = false;
    unsigned throwEvery = 0; // 0: never; n: when the packet's length % n == 0

    // The check uses the packet's length in bytes as latin1() produces it. With throwEvery 3, an
    // empty packet (length 0) throws, and so does "abc".
    bool throwsOn(const std::string &packet) const { return throwEvery != 0 && packet.size() % throwEvery == 0; }
};

// The framing rules as written, on std::string, erasing from the front.
struct Model
{
    // Bytes not yet framed. While inside is true, the buffer always begins with the opening '<'.
    std::string buffer;
    bool inside = false;
    std::vector<std::string> delivered;

    // True when the handler threw.
    bool feed(const std::string &bytes, const Behaviour &behaviour)
    {
        // Bytes are appended before scanning, so a packet split across feeds completes on the
        // later feed.
        buffer += bytes;
        bool threw = false;
        for (;;) {
            if (!inside) {
                const auto start = buffer.find('<');
                if (start == std::string::npos)
                    break;
                // Bytes before the '<' are dropped. With no '<' at all, the buffer keeps
                // everything until the 1024-character clear below.
                buffer.erase(0, start);
                inside = true;
            }
            // The search starts at 1 so that the '<' held at index 0 is never taken as content. A
            // later '<' before the '>' does become part of the packet.
            const auto stop = buffer.find('>', 1);
            if (stop == std::string::npos)
                break;
            std::string packet = buffer.substr(1, stop - 1);
            buffer.erase(0, stop + 1);
            inside = false;
            delivered.push_back(packet);
            // A throw ends the pass: bytes after this packet stay in the buffer, unscanned until
            // the next feed.
            if (behaviour.throwsOn(packet)) {
                threw = true;
                break;
            }
            // A reset inside the handler discards the rest of the current chunk as well as
            // anything buffered.
            if (behaviour.resetsBuffer) {
                buffer.clear();
                inside = false;
            }
        }
        // The size limit is checked once, after the whole pass, not while bytes are appended.
        if (buffer.size() >= 1024) {
            buffer.clear();
            inside = false;
        }
        return threw;
    }
};

std::string latin1(const QString &text)
{
    const QByteArray bytes = text.toLatin1();
    return std::string(bytes.constData(), size_t(bytes.size()));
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
    Behaviour behaviour;
    // Bit 0 chooses the reset behaviour, and bits 1 to 3 set throwEvery from 0 to 7. For example,
    // 0x07 gives resetsBuffer true and throwEvery 3.
    behaviour.resetsBuffer = (data[0] & 1) != 0;
    behaviour.throwEvery = (data[0] >> 1) & 7;

    PacketFramer framer;
    std::vector<std::string> delivered;
    framer.setPacketHandler([&](const QString &packet) {
        const std::string text = latin1(packet);
        delivered.push_back(text);
        const QString command = PacketFramer::trimmed(packet);
        // A blank here is any code unit at or below 0x20. The check runs on every packet,
        // including one that is about to throw.
        if (!command.isEmpty() && (command.front().unicode() <= 0x20 || command.back().unicode() <= 0x20))
            violated("a trimmed command starts or ends with a blank");
        if (!packet.contains(command))
            violated("trimming changed the inside of a command");
        if (behaviour.throwsOn(text))
            throw KestrovaError(QStringLiteral("handler failure"));
        if (behaviour.resetsBuffer)
            framer.resetBuffer();
    });

    Model model;
    std::string stream;
    // Byte 0 configured the behaviour, so chunks start at byte 1.
    size_t at = 1;
    while (at < size) {
        // The length is clamped to the bytes left. With size 5, at 1 and data[1] = 200, the chunk
        // is min(200, 3) = 3 bytes.
        const size_t length = std::min<size_t>(data[at], size - at - 1);
        const std::string chunk(reinterpret_cast<const char *>(data + at + 1), length);
        at += 1 + length;
        // Every chunk is kept in order, so the final checks can search the whole stream.
        stream += chunk;

        bool threw = false;
        try {
            framer.feed(QByteArrayView(chunk.data(), qsizetype(chunk.size())));
        } catch (const KestrovaError &) {
            threw = true;
        }
        // The model is fed the same chunk after the framer. Its state and output are then compared
        // after each feed, not only at the end.
        const bool modelThrew = model.feed(chunk, behaviour);

        if (threw != modelThrew)
            violated("the handler's exception did not leave the pass as the model's did");
        if (delivered != model.delivered)
            violated("delivered packets differ from the model's");
        if (framer.buffer().size() >= PacketFramer::kBufferLimit)
            violated("the buffer holds 1024 characters after a pass");
        if (latin1(framer.buffer()) != model.buffer)
            violated("the buffer differs from the model's");
        if (framer.isInsidePacket() != model.inside)
            violated("inside/outside a packet differs from the model's");
    }
    // These checks hold across feeds: each delivered packet must appear, delimited, in the
    // concatenated input.
    for (const std::string &packet : delivered) {
        if (packet.find('>') != std::string::npos)
            violated("a delivered packet holds '>'");
        if (stream.find('<' + packet + '>') == std::string::npos)
            violated("a delivered packet did not lie between '<' and the next '>' of the stream");
    }
    return 0;
}
