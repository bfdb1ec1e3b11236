#pragma once

#include "core/PictureDecoder.h"
#include "video/VideoProbe.h"

#include <QByteArray>
#include <QImage>
#include <QSize>

// What the grid, the editor and the checks of the tools see of a BODY, picture or clip alike: a
// picture decoded as PictureDecoder decodes it, or a clip's first frame with its length marked on it.
namespace MediaPreview {

// The format a Result names for a clip.
inline constexpr char kVideoFormat[] = "video";

// `bytes` shrunk to fit `box` (none: at their own size). A clip that cannot be played gives no image
// and the probe's words as the error.
PictureDecoder::Result preview(const QByteArray &bytes, QSize box);
// What `bytes` hold as a clip, read through an anonymous file in memory, never a file in a folder.
VideoFacts probeBytes(const QByteArray &bytes, QSize frameSize = {});
// `frame` with "▶ 0:12" in its lower left corner.
QImage marked(QImage frame, double seconds);

} // namespace MediaPreview
