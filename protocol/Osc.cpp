/*
 * Builds and reads OSC datagrams through liblo, whose message objects are owned by a unique_ptr
 * that calls lo_message_free on every return. Building sizes a buffer with lo_message_length and
 * serialises into it; reading copies the datagram, lets liblo parse it, then copies out the path,
 * the type tags and, for a string or a string and a number, their values.
 */
#include "protocol/Osc.h"

#include <lo/lo.h>

#include <cstring>

#include <memory>
#include <type_traits>

namespace {
using MessagePtr = std::unique_ptr<std::remove_pointer_t<lo_message>, decltype(&lo_message_free)>;
} // namespace

QByteArray Osc::message(const QByteArray &path, const std::optional<QByteArray> &argument)
{
    const MessagePtr built(lo_message_new(), &lo_message_free);
    // An empty QByteArray is the only failure signal callers get.
    if (!built || (argument && lo_message_add_string(built.get(), argument->constData()) != 0))
        return {};
    // The length is asked first so the buffer is exactly the message's size.
    size_t size = lo_message_length(built.get(), path.constData());
    QByteArray bytes(qsizetype(size), '\0');
    if (!lo_message_serialise(built.get(), path.constData(), bytes.data(), &size))
        return {};
    return bytes;
}

QByteArray Osc::shown(qint32 actionId, const QByteArray &code)
{
    const MessagePtr built(lo_message_new(), &lo_message_free);
    if (!built || lo_message_add_int32(built.get(), actionId) != 0
        || lo_message_add_string(built.get(), code.constData()) != 0)
        return {};
    size_t size = lo_message_length(built.get(), kShownPath.constData());
    QByteArray bytes(qsizetype(size), '\0');
    if (!lo_message_serialise(built.get(), kShownPath.constData(), bytes.data(), &size))
        return {};
    return bytes;
}

std::optional<Osc::Message> Osc::decode(QByteArrayView datagram, int *error)
{
    // liblo wants writable memory; it copies what it keeps.
    QByteArray bytes(datagram.data(), datagram.size());
    int result = 0;
    const MessagePtr read(lo_message_deserialise(bytes.data(), size_t(bytes.size()), &result), &lo_message_free);
    // The code is passed back on success too, whatever liblo leaves in it.
    if (error)
        *error = result;
    if (!read)
        return std::nullopt;
    Message message;
    // The path leads the datagram; liblo checked that it ends within it.
    message.path = QByteArray(bytes.constData(), qstrnlen(bytes.constData(), size_t(bytes.size())));
    const char *types = lo_message_get_types(read.get());
    // A message without type tags yields empty tags and matches neither shape below.
    message.typeTags = types ? QByteArray(types) : QByteArray();
    message.argumentCount = lo_message_get_argc(read.get());
    lo_arg **argv = lo_message_get_argv(read.get());
    const bool oneString = message.argumentCount == 1 && message.typeTags == "s";
    // "sf" qualifies; "ss" and "is" do not, so they leave the string unset too.
    const bool stringAndNumber = message.argumentCount == 2 && message.typeTags.size() == 2
                                 && message.typeTags.at(0) == 's' && QByteArrayView("ihfd").contains(message.typeTags.at(1));
    // liblo's arguments lie in the message's own bytes, 4-aligned: each is copied out, never read
    // through the 8-aligned lo_arg union.
    if (oneString || stringAndNumber)
        message.string = QByteArray(reinterpret_cast<const char *>(argv[0]));
    if (stringAndNumber) {
        // The type of the argument passed in decides how many bytes are copied: 4 for int32 and
        // float, 8 for int64 and double.
        const auto copied = [&argv](auto value) {
            std::memcpy(&value, static_cast<const void *>(argv[1]), sizeof value);
            return value;
        };
        switch (message.typeTags.at(1)) {
        case 'i':
            message.number = copied(int32_t(0));
            break;
        case 'h':
            message.number = double(copied(int64_t(0)));
            break;
        case 'f':
            message.number = copied(0.0f);
            break;
        // Only 'd' reaches here, as the tag was limited to ihfd above.
        default:
            message.number = copied(0.0);
            break;
        }
    }
    return message;
}
