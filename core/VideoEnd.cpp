/*
 * Maps VideoEnd to and from "Hold", "Loop" and "Back". parse compares against name, so the two
 * always agree.
 */
#include "core/VideoEnd.h"

namespace VideoEnds {

std::optional<VideoEnd> parse(const QString &text)
{
    const QString word = text.trimmed();
    for (const VideoEnd end : {VideoEnd::Hold, VideoEnd::Loop, VideoEnd::Back}) {
        if (word.compare(name(end), Qt::CaseInsensitive) == 0)
            return end;
    }
    return std::nullopt;
}

QString name(VideoEnd end)
{
    switch (end) {
    case VideoEnd::Hold:
        break;
    case VideoEnd::Loop:
        return QStringLiteral("Loop");
    case VideoEnd::Back:
        return QStringLiteral("Back");
    }
    // Hold, and any value outside the enum, give "Hold".
    return QStringLiteral("Hold");
}

} // namespace VideoEnds
