#pragma once

#include <QString>
#include <QtGlobal>

#include <chrono>
#include <functional>
#include <optional>

// A command that came over the network.
struct NetworkCommand
{
    // The packet's text trimmed as a packet from the serial line is (NetworkPackets::command).
    QString code;
    // Where it came from: "udp 127.0.0.1:5555", "tcp [::1]:40000", "osc 10.0.0.7:9000".
    QString source;
    // Sends the answer back to the sender (a line on TCP, a /kestrova/reply message for OSC); empty
    // for plain UDP. It may be run at once or later; once the connection or socket is gone the
    // answer is dropped.
    std::function<void(const QString &answer)> reply;
    // How long the transition to what it shows takes, when the sender said so (OSC ,si).
    std::optional<int> transitionMs;
};

namespace NetworkClock {

// Milliseconds on a clock that never goes back; tests give their own.
using Clock = std::function<qint64()>;

// The steady clock, in milliseconds.
inline qint64 steadyNow()
{
    using namespace std::chrono;
    return qint64(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

} // namespace NetworkClock
