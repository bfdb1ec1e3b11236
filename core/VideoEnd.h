#pragma once

#include <QString>

#include <optional>

// What the screen shows when a clip has played to its end: its last frame (Hold), the clip again from
// its start (Loop), or the picture that was on screen before it (Back). Written "Hold", "Loop", "Back" in
// the settings and in the catalogue's optional VIDEOEND column.
enum class VideoEnd { Hold, Loop, Back };

namespace VideoEnds {
// The written form, in any letter case; none for anything else.
std::optional<VideoEnd> parse(const QString &text);
QString name(VideoEnd end);
} // namespace VideoEnds
