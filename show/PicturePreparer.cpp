/*
 * Decodes picture bytes at the size their framing lays them out to, and returns an opaque RGB32
 * image of the screen's size. The short overload passes an empty pause callback. The long one
 * checks its input, maps the framing's scale onto the decoder's, and decodes. It then paints the
 * result centred, and turned if asked, on the background, or converts it in place when it already
 * fills the area.
 */
#include "show/PicturePreparer.h"

#include "core/KestrovaError.h"
#include "core/PictureDecoder.h"

#include <QPainter>

QImage PicturePreparer::prepare(const QByteArray &bytes, QSize size, const Layout &layout)
{
    return prepare(bytes, size, layout, {});
}

QImage PicturePreparer::prepare(const QByteArray &bytes, QSize size, const Layout &layout,
                                const std::function<void()> &pause)
{
    // Both checks throw before any decoding, so an empty buffer or a target with no width or
    // height never reaches the decoder.
    if (bytes.isEmpty())
        throw KestrovaError(QStringLiteral("no picture data"));
    if (size.isEmpty())
        throw KestrovaError(QStringLiteral("no screen area to show the picture on"));

    const Framing &framing = layout.framing;
    const QSize laidOut = framing.laidOut(size);
    // Each Framing scale maps to the decoder's scale of the same name; any other value falls to
    // Stretch.
    const PictureDecoder::Scale scale = framing.scale == Framing::Scale::Fit    ? PictureDecoder::Scale::Fit
                                        : framing.scale == Framing::Scale::Fill ? PictureDecoder::Scale::Fill
                                                                                : PictureDecoder::Scale::Stretch;
    PictureDecoder::Result decoded = PictureDecoder::decode(bytes, laidOut, scale, pause);
    if (!decoded.isValid())
        throw KestrovaError(decoded.error);
    QImage image = std::move(decoded.image);

    // A canvas is needed when the decoded image does not exactly fill laidOut, has alpha to blend,
    // or must be turned.
    if (image.size() != laidOut || image.hasAlphaChannel() || framing.rotation != 0) {
        // Centred: a fitted picture between bars, a filled one with its overflow cut off evenly.
        QImage framed(size, QImage::Format_RGB32);
        framed.fill(layout.background);
        QPainter painter(&framed);
        if (framing.rotation != 0) {
            // The origin moves to the screen's centre, turns, then steps back half the laid-out
            // size, so the laid-out area ends up centred on the screen.
            painter.translate(size.width() / 2.0, size.height() / 2.0);
            painter.rotate(framing.rotation);
            painter.translate(-laidOut.width() / 2.0, -laidOut.height() / 2.0);
        }
        // For 1920x1080 fitted to 1440x1080, x is (1920-1440)/2 = 240, leaving 240-pixel bars; a
        // filled overflow gives a negative offset that crops evenly.
        painter.drawImage(QPoint((laidOut.width() - image.width()) / 2, (laidOut.height() - image.height()) / 2),
                          image);
        painter.end();
        return framed;
    }
    // RGB32 is what the backing store holds, so showing the picture is a plain copy.
    if (image.format() != QImage::Format_RGB32)
        image.convertTo(QImage::Format_RGB32);
    return image;
}
