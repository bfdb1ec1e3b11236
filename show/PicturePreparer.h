#pragma once

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QSize>

#include <functional>

// Turns stored picture bytes into what the screen shows: decoded by content, whatever format the
// editor stored, and stretched to the target size without keeping the aspect ratio.
namespace PicturePreparer {

// An opaque RGB32 image of exactly `size` pixels; a transparent picture is laid on `background`.
// Throws KestrovaError when the bytes are empty, are no picture that can be decoded, or declare
// more pixels than PictureDecoder accepts.
QImage prepare(const QByteArray &bytes, QSize size, const QColor &background);
// The same, calling `pause` while it decodes, before each slice of the bytes (see PictureDecoder).
QImage prepare(const QByteArray &bytes, QSize size, const QColor &background, const std::function<void()> &pause);

} // namespace PicturePreparer
