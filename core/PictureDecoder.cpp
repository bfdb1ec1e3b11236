#include "core/PictureDecoder.h"

#include <QBuffer>
#include <QImageReader>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

namespace PictureDecoder {

namespace {

constexpr qint64 kMiB = qint64(1) << 20;
constexpr qint64 kMaxDecodeBytes = qint64(kAllocationLimitMiB) * kMiB;
// Headers beyond this (a long run of metadata segments) are not looked through.
constexpr qint64 kMaxJpegHeaderBytes = qint64(4) << 20;

qint64 pixelsOf(QSize size)
{
    return qint64(size.width()) * size.height();
}

qint64 ceilDiv(qint64 a, qint64 b)
{
    return (a + b - 1) / b;
}

// What a JPEG's headers tell of the memory libjpeg takes to decode it.
struct JpegFrame
{
    QSize size;
    // The DCT coefficients of the whole picture, at its full size whatever the output's: libjpeg keeps
    // them all while it decodes a progressive picture, or one whose first scan holds only some of its
    // colour components; a baseline picture is decoded a row of blocks at a time.
    qint64 bufferedCoefficientBytes = 0;
};

// Reads the frame header and the first scan header of a JPEG from the device's current position, and
// puts the position back. Nothing when the bytes are no JPEG these headers can be found in.
std::optional<JpegFrame> readJpegFrame(QIODevice *device)
{
    if (device->isSequential())
        return std::nullopt;
    const qint64 start = device->pos();
    const auto byte = [device]() -> int {
        char c = 0;
        return device->getChar(&c) ? int(quint8(c)) : -1;
    };
    const auto word = [&byte]() -> int {
        const int high = byte();
        const int low = byte();
        return high < 0 || low < 0 ? -1 : (high << 8) | low;
    };
    struct Component
    {
        int horizontal = 1;
        int vertical = 1;
    };
    std::optional<JpegFrame> found;
    QList<Component> components;
    bool progressive = false;
    if (byte() == 0xFF && byte() == 0xD8) {
        while (device->pos() - start < kMaxJpegHeaderBytes) {
            int marker = byte();
            if (marker != 0xFF)
                break;
            while (marker == 0xFF) // fill bytes
                marker = byte();
            if (marker < 0 || marker == 0xD9)
                break;
            if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7))
                continue; // no length follows
            const int length = word();
            if (length < 2)
                break;
            const qint64 next = device->pos() + length - 2;
            if (next > device->size())
                break; // a segment cut short: the reader tells what is wrong with it
            const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
            if (frame) {
                progressive = marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE;
                byte(); // sample precision
                const int height = word();
                const int width = word();
                const int count = byte();
                if (height <= 0 || width <= 0 || count <= 0)
                    break;
                for (int i = 0; i < count; ++i) {
                    byte(); // component id
                    const int sampling = byte();
                    byte(); // quantisation table
                    if (sampling < 0)
                        break;
                    components.append({std::max(1, sampling >> 4), std::max(1, sampling & 0x0F)});
                }
                if (components.size() != count)
                    break;
                found = JpegFrame{QSize(width, height), 0};
            } else if (marker == 0xDA) {
                const int inScan = byte();
                if (!found || inScan <= 0)
                    found.reset();
                else if (progressive || inScan < components.size()) {
                    int maxHorizontal = 1;
                    int maxVertical = 1;
                    for (const Component &component : std::as_const(components)) {
                        maxHorizontal = std::max(maxHorizontal, component.horizontal);
                        maxVertical = std::max(maxVertical, component.vertical);
                    }
                    const qint64 width = found->size.width();
                    const qint64 height = found->size.height();
                    for (const Component &component : std::as_const(components)) {
                        // As libjpeg sizes its coefficient arrays: whole blocks, rounded up to whole MCUs.
                        const qint64 columns = ceilDiv(ceilDiv(width * component.horizontal, maxHorizontal), 8);
                        const qint64 rows = ceilDiv(ceilDiv(height * component.vertical, maxVertical), 8);
                        found->bufferedCoefficientBytes += ceilDiv(columns, component.horizontal) * component.horizontal
                                                           * ceilDiv(rows, component.vertical) * component.vertical * 64
                                                           * 2;
                    }
                }
                device->seek(start);
                return found;
            }
            if (!device->seek(next))
                break;
        }
    }
    device->seek(start);
    return std::nullopt;
}

// The size libjpeg decodes a picture of `declared` pixels to when Qt's JPEG reader is asked for
// `scaled`: the reader picks the smallest of 1/8, 2/8, ... 8/8 that is not smaller than asked, and
// libjpeg rounds each side up.
QSize jpegDecodedSize(QSize declared, QSize scaled)
{
    const double factor = std::min(double(declared.width()) / double(scaled.width()),
                                   double(declared.height()) / double(scaled.height()));
    const int eighths = std::clamp(int(std::ceil(8.0 / factor)), 1, 8);
    return QSize(int(ceilDiv(qint64(declared.width()) * eighths, 8)),
                 int(ceilDiv(qint64(declared.height()) * eighths, 8)));
}

// Why decoding `declared` into `decoded` pixels with `bytes` of memory is refused, or an empty text.
QString refusalOf(QSize declared, QSize decoded, qint64 bytes)
{
    if (decoded == declared) {
        if (QString reason = refusal(declared); !reason.isEmpty())
            return reason;
    } else if (pixelsOf(decoded) > kMaxPixels) {
        return QStringLiteral("the picture declares %1 x %2 pixels and would be decoded at %3 x %4 pixels (%5 "
                              "megapixels), more than the %6 megapixels accepted; it is not decoded")
            .arg(declared.width())
            .arg(declared.height())
            .arg(decoded.width())
            .arg(decoded.height())
            .arg(pixelsOf(decoded) / 1'000'000)
            .arg(kMaxPixels / 1'000'000);
    }
    if (bytes > kMaxDecodeBytes) {
        return QStringLiteral("the picture declares %1 x %2 pixels; decoding it would take %3 MiB of memory, more "
                              "than the %4 MiB allowed; it is not decoded")
            .arg(declared.width())
            .arg(declared.height())
            .arg(ceilDiv(bytes, kMiB))
            .arg(kAllocationLimitMiB);
    }
    return {};
}

} // namespace

QString refusal(QSize declared)
{
    if (!declared.isValid())
        return {};
    const qint64 pixels = pixelsOf(declared);
    if (pixels <= kMaxPixels)
        return {};
    return QStringLiteral("the picture declares %1 x %2 pixels (%3 megapixels), more than the %4 megapixels "
                          "accepted; it is not decoded")
        .arg(declared.width())
        .arg(declared.height())
        .arg(pixels / 1'000'000)
        .arg(kMaxPixels / 1'000'000);
}

namespace {

// The picture's bytes, handed to the decoder a slice at a time, with a pause before each once armed. Not
// a QBuffer: Qt's JPEG reader takes a QBuffer's memory whole, past any read of ours.
class PausingReader : public QIODevice
{
public:
    PausingReader(const QByteArray &bytes, const std::function<void()> &pause) : m_bytes(bytes), m_pause(pause)
    {
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
    void arm() { m_armed = true; }
    qint64 size() const override { return m_bytes.size(); }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        if (m_armed)
            m_pause();
        const qint64 length = std::min(maxSize, qint64(m_bytes.size()) - pos());
        if (length <= 0)
            return 0;
        std::memcpy(data, m_bytes.constData() + pos(), size_t(length));
        return length;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    const QByteArray &m_bytes;
    const std::function<void()> &m_pause;
    bool m_armed = false;
};

Result decodeFrom(QIODevice *device, QSize target, Scale scale, const QByteArray &format,
                  const std::function<void()> &beforePixels)
{
    Result result;
    // Before the reader takes the device: its JPEG reader keeps what it has read of the headers.
    const std::optional<JpegFrame> jpeg = readJpegFrame(device);
    QImageReader reader(device, format);
    if (format.isEmpty()) {
        reader.setDecideFormatFromContent(true);
    } else {
        reader.setDecideFormatFromContent(false);
        reader.setAutoDetectImageFormat(false);
    }
    result.format = reader.format();
    result.declaredSize = reader.size();

    QSize wanted;
    if (target.isValid() && !target.isEmpty()) {
        if (scale == Scale::Stretch)
            wanted = target;
        else if (scale == Scale::Fill && result.declaredSize.isValid())
            wanted = result.declaredSize.scaled(target, Qt::KeepAspectRatioByExpanding).expandedTo(QSize(1, 1));
        else if (result.declaredSize.isValid())
            wanted = result.declaredSize.scaled(target, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
        if (scale == Scale::ShrinkToFit && result.declaredSize.isValid()
            && result.declaredSize.width() <= target.width() && result.declaredSize.height() <= target.height())
            wanted = result.declaredSize;
    }

    if (result.declaredSize.isValid()) {
        // Other decoders make the picture in full and leave the scaling to the reader.
        QSize decoded = result.declaredSize;
        qint64 bytes = pixelsOf(decoded) * 4;
        const QByteArray decoder = result.format.toLower();
        const bool knownJpeg = (decoder == "jpeg" || decoder == "jpg") && jpeg && jpeg->size == result.declaredSize;
        if (knownJpeg) {
            if (wanted.isValid() && wanted != result.declaredSize)
                decoded = jpegDecodedSize(result.declaredSize, wanted);
            bytes = pixelsOf(decoded) * 4 + jpeg->bufferedCoefficientBytes;
        }
        if (QString reason = refusalOf(result.declaredSize, decoded, bytes); !reason.isEmpty()) {
            result.error = std::move(reason);
            result.tooLarge = true;
            return result;
        }
        result.decodedSize = decoded;
    }
    // A safety net for a header that declares no size, or a decoder that makes more than weighed: no
    // image may take more memory than the largest picture accepted. (The limit is the whole process's.)
    QImageReader::setAllocationLimit(kAllocationLimitMiB);

    // Decoders that can (JPEG above all) decode straight at the smaller size, far cheaper than
    // decoding in full and scaling after.
    if (wanted.isValid() && wanted != result.declaredSize)
        reader.setScaledSize(wanted);

    // Only with a handler made: read() makes one when there is none yet, under the plugin loader's lock,
    // and reads the device while it holds it (bytes that are no picture, a format given by name).
    if (beforePixels && reader.canRead())
        beforePixels();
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
        else if (scale == Scale::Fill)
            result.image = result.image.scaled(target, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    }
    return result;
}

} // namespace

Result decode(QIODevice *device, QSize target, Scale scale, const QByteArray &format)
{
    return decodeFrom(device, target, scale, format, {});
}

Result decode(const QByteArray &bytes, QSize target, Scale scale, const std::function<void()> &pause)
{
    if (!pause || bytes.isEmpty())
        return decode(bytes, target, scale, QByteArray());
    PausingReader reader(bytes, pause);
    return decodeFrom(&reader, target, scale, QByteArray(), [&reader] { reader.arm(); });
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
