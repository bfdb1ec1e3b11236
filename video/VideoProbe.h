#pragma once

#include <QImage>
#include <QSize>
#include <QString>

#include <chrono>

// What a video file holds, read by opening it as the show will: whether a video track decodes, its
// length and size, and its first frame. A clip that cannot be played (truncated, an unknown codec, sound
// alone) is told by `error`, in words that name what is wrong.
struct VideoFacts
{
    QString error;
    double seconds = 0.0;
    QSize size;
    QString codec;
    QImage firstFrame; // RGB32, within the size asked for, proportions kept

    bool isValid() const { return error.isEmpty(); }
};

namespace VideoProbe {

// Opens `path` (a file, or "fd://N"), decodes its first frame at most `frameSize` (none: no frame) and
// gives up after `timeout`. Runs on any thread; an mpv of its own, without sound or window.
VideoFacts probe(const QString &path, QSize frameSize = {},
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));

// "▶ 0:12", "▶ 1:02:03": the mark a clip's thumbnail carries.
QString lengthMark(double seconds);

} // namespace VideoProbe
