#pragma once

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>

class QIODevice;

// The one way this program turns stored or chosen picture bytes into pixels. A picture's header
// is read before any pixel: one that declares more pixels than a display program can need (a
// "decompression bomb": a few megabytes that unpack into billions of pixels) is refused at once
// instead of being decoded for tens of seconds, and the decoder may never allocate more than the
// largest picture accepted. Every caller gets the reason of a refusal in words for the log and the
// operator.
namespace PictureDecoder {

// The most pixels a picture may declare: 100 megapixels, more than any camera or panorama that a
// museum display shows (a 12000 x 8000 photograph), and decoded scaled in about a second.
constexpr qint64 kMaxPixels = 100'000'000;
// What one decode may allocate: the largest accepted picture at 4 bytes a pixel, plus headroom.
constexpr int kAllocationLimitMiB = int((kMaxPixels * 4) >> 20) + 16;

enum class Scale {
    Stretch,     // exactly the target size, proportions not kept
    Fit,         // as large as fits the target, proportions kept, enlarged or reduced
    ShrinkToFit, // as Fit, but a picture already inside the target keeps its own size
};

struct Result
{
    QImage image;       // null when the picture was refused or could not be decoded
    QString error;      // why there is no image
    QSize declaredSize; // what the header declares; invalid when it declares nothing
    QByteArray format;  // the decoder's name for the format ("jpeg", "png", ...)

    bool isValid() const { return !image.isNull(); }
};

// Decodes `bytes` scaled to `target` as `scale` says; with an invalid target, at the picture's own
// size. An empty `format` lets the content decide; a given one is the only format tried.
Result decode(const QByteArray &bytes, QSize target = {}, Scale scale = Scale::Fit, const QByteArray &format = {});
// The same from a device, read from its current position (a picture file, for instance).
Result decode(QIODevice *device, QSize target = {}, Scale scale = Scale::Fit, const QByteArray &format = {});

// Why a declared size is refused, or an empty text when it is acceptable.
QString refusal(QSize declared);

} // namespace PictureDecoder
