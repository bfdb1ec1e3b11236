/*
 * Makes test pictures in memory. solidPicture fills an RGB32 image with one colour and passes it
 * to encodePicture, which saves it through a QBuffer into a byte array. patternedImage gives raw
 * images whose pixels vary with x, y and the seed.
 */
#include "tests/support/PictureSupport.h"

#include <QBuffer>

namespace TestSupport {

QByteArray solidPicture(const QColor &colour, QSize size, const char *format)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    return encodePicture(image, format, 90);
}

QImage patternedImage(QSize size, int seed)
{
    QImage image(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y) {
        // Format_RGB32 stores one 32-bit QRgb per pixel, so each scanline is filled as a plain
        // array of width QRgb values.
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < size.width(); ++x)
            line[x] = qRgb((x * 7 + seed) & 0xff, (y * 5 + x * seed) & 0xff, ((x ^ y) + seed * 3) & 0xff);
    }
    return image;
}

QByteArray encodePicture(const QImage &image, const char *format, int quality)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // A format Qt cannot write ends the program here, so callers never receive empty bytes.
    if (!image.save(&buffer, format, quality))
        qFatal("cannot encode a %s test picture", format);
    return bytes;
}

} // namespace TestSupport
