#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <optional>

// The OSC messages the program and its tools exchange, made and read by liblo: a path with no
// argument or one string, and a command's string may be followed by a number.
namespace Osc {

inline const QByteArray kCommandPath = QByteArrayLiteral("/kestrova/command");
inline const QByteArray kHidePath = QByteArrayLiteral("/kestrova/hide");
inline const QByteArray kShowPath = QByteArrayLiteral("/kestrova/show");
inline const QByteArray kReplyPath = QByteArrayLiteral("/kestrova/reply");
// What a station tells after each play: the action's ID and its code (",is").
inline const QByteArray kShownPath = QByteArrayLiteral("/kestrova/shown");

// The message `path` with `argument` as its one string, or none; empty when liblo cannot make it.
QByteArray message(const QByteArray &path, const std::optional<QByteArray> &argument = std::nullopt);
// /kestrova/shown with the action's ID and code; empty when liblo cannot make it.
QByteArray shown(qint32 actionId, const QByteArray &code);

// A message as liblo read it.
struct Message
{
    QByteArray path;
    QByteArray typeTags; // "s" for one string
    int argumentCount = 0;
    std::optional<QByteArray> string; // the first argument, when it is a string and at most a number follows
    // The second argument, when the string is followed by one number (OSC int32, int64, float or double).
    std::optional<double> number;
};

// The message in a datagram; nullopt, with liblo's error code in `error`, for anything else.
std::optional<Message> decode(QByteArrayView datagram, int *error = nullptr);

} // namespace Osc
