#include "show/PicturePreparer.h"

#include "core/KestrovaError.h"
#include "core/PictureDecoder.h"

#include <QPainter>

QImage PicturePreparer::prepare(const QByteArray &bytes, QSize size, const QColor &background)
{
    return prepare(bytes, size, background, {});
}

QImage PicturePreparer::prepare(const QByteArray &bytes, QSize size, const QColor &background,
                                const std::function<void()> &pause)
{
    if (bytes.isEmpty())
        throw KestrovaError(QStringLiteral("no picture data"));
    if (size.isEmpty())
        throw KestrovaError(QStringLiteral("no screen area to show the picture on"));

    PictureDecoder::Result decoded = PictureDecoder::decode(bytes, size, PictureDecoder::Scale::Stretch, pause);
    if (!decoded.isValid())
        throw KestrovaError(decoded.error);
    QImage image = std::move(decoded.image);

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
