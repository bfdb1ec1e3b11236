#pragma once

#include "core/Framing.h"

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QSize>

#include <functional>

// Turns stored picture bytes into what the screen shows: decoded by content, whatever format the
// editor stored, and laid on the target size as its framing says (stretched unless told otherwise).
namespace PicturePreparer {

// How a picture is laid on its target: the colour behind it (bars, transparent areas) and its framing.
struct Layout
{
    QColor background = QColor(Qt::black);
    Framing framing;

    bool operator==(const Layout &other) const = default;
};

// An opaque RGB32 image of exactly `size` pixels; a transparent picture is laid on the background.
// Turned by the framing's rotation, a picture is laid out at `size` with its sides swapped, then
// turned to `size`. Throws KestrovaError when the bytes are empty, are no picture that can be
// decoded, or declare more pixels than PictureDecoder accepts.
QImage prepare(const QByteArray &bytes, QSize size, const Layout &layout);
// Stretched to `size`, on `background`.
inline QImage prepare(const QByteArray &bytes, QSize size, const QColor &background)
{
    return prepare(bytes, size, Layout{background, {}});
}
// The same, calling `pause` while it decodes, before each slice of the bytes (see PictureDecoder).
QImage prepare(const QByteArray &bytes, QSize size, const Layout &layout, const std::function<void()> &pause);

} // namespace PicturePreparer
