#include "video/MediaPreview.h"

#include "core/MediaKind.h"
#include "core/PosixFile.h"

#include <QFont>
#include <QFontMetrics>
#include <QPainter>

#include <cerrno>
#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

namespace MediaPreview {

VideoFacts probeBytes(const QByteArray &bytes, QSize frameSize)
{
    // An anonymous file in memory: the clip's bytes are never written into a folder, least of all one
    // others can write, such as the temporary one.
    VideoFacts facts;
    // MFD_CLOEXEC keeps the descriptor out of any program this process execs.
    const int fd = ::memfd_create("kestrova-clip", MFD_CLOEXEC);
    if (fd < 0) {
        facts.error = QStringLiteral("it cannot be looked at: no memory file (%1)").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return facts;
    }
    // Writing leaves the file offset at the end, so it is set back to 0 for the probe to read from
    // the first byte.
    if (!PosixFile::writeFully(fd, bytes.constData(), size_t(bytes.size())) || ::lseek(fd, 0, SEEK_SET) != 0) {
        facts.error = QStringLiteral("it cannot be looked at: the memory file takes no more (%1)")
                          .arg(QString::fromLocal8Bit(std::strerror(errno)));
        ::close(fd);
        return facts;
    }
    // mpv reads through the descriptor and is done with it once the probe returns.
    facts = VideoProbe::probe(QStringLiteral("fd://%1").arg(fd), frameSize);
    ::close(fd);
    return facts;
}

QImage marked(QImage frame, double seconds)
{
    if (frame.isNull())
        return frame;
    // QPainter cannot draw on every format, indexed ones among them. RGB32 also gives a fixed
    // layout for every marked frame.
    frame.convertTo(QImage::Format_RGB32);
    QPainter painter(&frame);
    painter.setRenderHint(QPainter::Antialiasing);
    QFont font = painter.font();
    // The mark scales with the frame: a height of 240 gives 30, clamped to 28; a height of 64
    // gives 8, raised to 9.
    font.setPixelSize(std::clamp(frame.height() / 8, 9, 28));
    font.setBold(true);
    painter.setFont(font);
    const QString text = VideoProbe::lengthMark(seconds);
    const QFontMetrics metrics(font);
    // A quarter of the font size, at least 2: 28 px gives 7, 9 px gives 2.
    const int margin = std::max(2, font.pixelSize() / 4);
    QRect box = metrics.boundingRect(text).adjusted(-margin, -margin / 2, margin, margin / 2);
    // The box sits one margin in from the left and bottom edges.
    box.moveBottomLeft(QPoint(margin, frame.height() - margin));
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0, 170));
    painter.drawRoundedRect(box, margin, margin);
    painter.setPen(Qt::white);
    painter.drawText(box, Qt::AlignCenter, text);
    return frame;
}

PictureDecoder::Result preview(const QByteArray &bytes, QSize box)
{
    if (!MediaKind::isVideo(bytes))
        return PictureDecoder::decode(bytes, box, PictureDecoder::Scale::ShrinkToFit);
    PictureDecoder::Result result;
    result.format = kVideoFormat;
    // Without a valid box, the probe's frame is asked for at 1920×1080.
    const VideoFacts facts = probeBytes(bytes, box.isValid() ? box : QSize(1920, 1080));
    result.declaredSize = facts.size;
    result.decodedSize = facts.size;
    // Both sizes are set before this check, so a failed result still reports what the probe found.
    if (!facts.isValid()) {
        result.error = QStringLiteral("a clip that cannot be played: %1").arg(facts.error);
        return result;
    }
    result.image = marked(facts.firstFrame, facts.seconds);
    return result;
}

} // namespace MediaPreview
