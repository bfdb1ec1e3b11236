#include "show/PicturePreparer.h"

#include "serial/KestrovaError.h"

#include <QBuffer>
#include <QImageReader>
#include <QPainter>

QImage PicturePreparer::prepare(const QByteArray &bytes, QSize size, const QColor &background)
{
    if (bytes.isEmpty())
        throw KestrovaError(QStringLiteral("no picture data"));
    if (size.isEmpty())
        throw KestrovaError(QStringLiteral("no screen area to show the picture on"));

    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setDecideFormatFromContent(true);
    // The JPEG decoder scales while it decodes, far cheaper than decoding in full and scaling after.
    if (reader.size() != size)
        reader.setScaledSize(size);
    QImage image = reader.read();
    if (image.isNull())
        throw KestrovaError(QStringLiteral("the picture cannot be decoded: %1").arg(reader.errorString()));
    if (image.size() != size)
        image = image.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);

    if (image.hasAlphaChannel()) {
        QImage opaque(size, QImage::Format_RGB32);
        opaque.fill(background);
        QPainter painter(&opaque);
        painter.drawImage(QPoint(0, 0), image);
        painter.end();
        return opaque;
    }
    // RGB32 is what the backing store holds, so showing the picture is a plain copy.
    if (image.format() != QImage::Format_RGB32)
        image.convertTo(QImage::Format_RGB32);
    return image;
}
