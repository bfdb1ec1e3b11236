#pragma once

// The pictures tests store, show and decode: Qt Gui alone.

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QSize>

namespace TestSupport {

// A picture of one colour, encoded as `format` at quality 90.
QByteArray solidPicture(const QColor &colour, QSize size = QSize(64, 48), const char *format = "PNG");

// A picture with detail everywhere, so that every format has real work to do and a picture that
// was scaled or re-encoded no longer compares equal.
QImage patternedImage(QSize size, int seed = 0);

// `image` encoded as `format`; a picture that cannot be encoded ends the test program.
QByteArray encodePicture(const QImage &image, const char *format, int quality = -1);

} // namespace TestSupport
