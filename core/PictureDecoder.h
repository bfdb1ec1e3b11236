#pragma once

#include <QByteArray>
#include <QImage>

#include <functional>
#include <QSize>
#include <QString>

class QIODevice;

// The one way this program turns stored or chosen picture bytes into pixels. A picture's header
// is read before any pixel, and what decoding it would take is weighed first: the pixels the
// decoder actually makes (a JPEG shown smaller is decoded at an eighth, a quarter or half of its size,
// so a 200-megapixel phone photograph on a screen is a few megapixels) and the memory that takes. A
// picture beyond that (a "decompression bomb": a few megabytes that unpack into billions of pixels)
// is refused at once instead of being decoded for tens of seconds, and the decoder may never
// allocate more than was weighed. Every caller gets the reason of a refusal in words for the log and
// the operator.
namespace PictureDecoder {

// The most pixels one decode may make: 100 megapixels, decoded in about a second. Formats other than
// JPEG are decoded at their full size and then scaled, so for them this is the most they may declare.
constexpr qint64 kMaxPixels = 100'000'000;
// What one decode may allocate: the largest accepted picture at 4 bytes a pixel, plus headroom.
constexpr int kAllocationLimitMiB = int((kMaxPixels * 4) >> 20) + 16;

enum class Scale {
    Stretch,     // exactly the target size, proportions not kept
    Fit,         // as large as fits the target, proportions kept, enlarged or reduced
    ShrinkToFit, // as Fit, but a picture already inside the target keeps its own size
    Fill,        // as small as covers the target, proportions kept: one side as the target's, the other longer
};

struct Result
{
    QImage image;       // null when the picture was refused or could not be decoded
    QString error;      // why there is no image
    QSize declaredSize; // what the header declares; invalid when it declares nothing
    QSize decodedSize;  // what the decoder makes of it before any scaling of ours; invalid when refused
    QByteArray format;  // the decoder's name for the format ("jpeg", "png", ...)
    // Refused before any pixel: decoding it would take more pixels or memory than accepted.
    bool tooLarge = false;

    bool isValid() const { return !image.isNull(); }
};

// Decodes `bytes` scaled to `target` as `scale` says; with an invalid target, at the picture's own
// size. An empty `format` lets the content decide; a given one is the only format tried.
Result decode(const QByteArray &bytes, QSize target = {}, Scale scale = Scale::Fit, const QByteArray &format = {});
// The same from a device, read from its current position (a picture file, for instance).
Result decode(QIODevice *device, QSize target = {}, Scale scale = Scale::Fit, const QByteArray &format = {});
// The same from bytes, calling `pause` before the decoder takes each slice (some 4 KB) of them while it
// makes the pixels: work in the background waits there, mid-picture, while something more urgent runs.
// Never while the format is found, nor for bytes in which none is: Qt's plugin loader holds a lock of
// its own then, which every other decode in the process waits for.
Result decode(const QByteArray &bytes, QSize target, Scale scale, const std::function<void()> &pause);

// Why decoding a picture at its full size `declared` is refused, or an empty text when it is accepted.
QString refusal(QSize declared);

} // namespace PictureDecoder
