#include "core/PictureDecoder.h"

#include <QBuffer>
#include <QImageReader>

namespace PictureDecoder {

QString refusal(QSize declared)
{
    if (!declared.isValid())
        return {};
    const qint64 pixels = qint64(declared.width()) * declared.height();
    if (pixels <= kMaxPixels)
        return {};
    return QStringLiteral("the picture declares %1 x %2 pixels (%3 megapixels), more than the %4 megapixels "
                          "accepted; it is not decoded")
        .arg(declared.width())
        .arg(declared.height())
        .arg(pixels / 1'000'000)
        .arg(kMaxPixels / 1'000'000);
}

Result decode(QIODevice *device, QSize target, Scale scale, const QByteArray &format)
{
    Result result;
    QImageReader reader(device, format);
    if (format.isEmpty()) {
        reader.setDecideFormatFromContent(true);
    } else {
        reader.setDecideFormatFromContent(false);
        reader.setAutoDetectImageFormat(false);
    }
    // A safety net for formats whose header declares no size: no decode may take more memory than
    // the largest picture accepted.
    reader.setAllocationLimit(kAllocationLimitMiB);
    result.format = reader.format();
    result.declaredSize = reader.size();
    if (QString reason = refusal(result.declaredSize); !reason.isEmpty()) {
        result.error = std::move(reason);
        return result;
    }

    QSize wanted;
    if (target.isValid() && !target.isEmpty()) {
        if (scale == Scale::Stretch)
            wanted = target;
        else if (result.declaredSize.isValid())
            wanted = result.declaredSize.scaled(target, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
        if (scale == Scale::ShrinkToFit && result.declaredSize.isValid()
            && result.declaredSize.width() <= target.width() && result.declaredSize.height() <= target.height())
            wanted = result.declaredSize;
    }
    // Decoders that can (JPEG above all) decode straight at the smaller size, far cheaper than
    // decoding in full and scaling after.
    if (wanted.isValid() && wanted != result.declaredSize)
        reader.setScaledSize(wanted);

    result.image = reader.read();
    if (result.image.isNull()) {
        result.error = QStringLiteral("the picture cannot be decoded: %1").arg(reader.errorString());
        return result;
    }
    if (result.format.isEmpty())
        result.format = reader.format();

    // A decoder that ignored the scaled size, or a header that declared none.
    if (wanted.isValid() && result.image.size() != wanted) {
        result.image = result.image.scaled(wanted, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    } else if (!wanted.isValid() && target.isValid() && !target.isEmpty()) {
        const QSize own = result.image.size();
        const bool inside = own.width() <= target.width() && own.height() <= target.height();
        if (scale == Scale::Fit || (scale == Scale::ShrinkToFit && !inside))
            result.image = result.image.scaled(target, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }
    return result;
}

Result decode(const QByteArray &bytes, QSize target, Scale scale, const QByteArray &format)
{
    if (bytes.isEmpty()) {
        Result result;
        result.error = QStringLiteral("no picture data");
        return result;
    }
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    return decode(&buffer, target, scale, format);
}

} // namespace PictureDecoder
