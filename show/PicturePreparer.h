#pragma once

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QSize>

// Turns stored picture bytes into what the screen shows: decoded by content, whatever format the
// editor stored, and stretched to the target size without keeping the aspect ratio.
namespace PicturePreparer {

// An opaque RGB32 image of exactly `size` pixels; a transparent picture is laid on `background`.
// Throws KestrovaError when the bytes are empty, are no picture that can be decoded, or declare
// more pixels than PictureDecoder accepts.
QImage prepare(const QByteArray &bytes, QSize size, const QColor &background);

} // namespace PicturePreparer
