#include "video/MediaPreview.h"

#include "core/MediaKind.h"

#include <QDir>
#include <QFont>
#include <QFontMetrics>
#include <QPainter>
#include <QTemporaryFile>

namespace MediaPreview {

VideoFacts probeBytes(const QByteArray &bytes, QSize frameSize)
{
    // Made 0600 under a name of its own (O_EXCL), so nothing planted in the temporary folder is read.
    QTemporaryFile file(QDir::tempPath() + QStringLiteral("/kestrova-clip-XXXXXX"));
    if (!file.open()) {
        VideoFacts facts;
        facts.error = QStringLiteral("it cannot be looked at: no temporary file (%1)").arg(file.errorString());
        return facts;
    }
    if (file.write(bytes) != bytes.size() || !file.flush()) {
        VideoFacts facts;
        facts.error = QStringLiteral("it cannot be looked at: the temporary file takes no more (%1)").arg(file.errorString());
        return facts;
    }
    return VideoProbe::probe(file.fileName(), frameSize);
}

QImage marked(QImage frame, double seconds)
{
    if (frame.isNull())
        return frame;
    frame.convertTo(QImage::Format_RGB32);
    QPainter painter(&frame);
    painter.setRenderHint(QPainter::Antialiasing);
    QFont font = painter.font();
    font.setPixelSize(std::clamp(frame.height() / 8, 9, 28));
    font.setBold(true);
    painter.setFont(font);
    const QString text = VideoProbe::lengthMark(seconds);
    const QFontMetrics metrics(font);
    const int margin = std::max(2, font.pixelSize() / 4);
    QRect box = metrics.boundingRect(text).adjusted(-margin, -margin / 2, margin, margin / 2);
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
    const VideoFacts facts = probeBytes(bytes, box.isValid() ? box : QSize(1920, 1080));
    result.declaredSize = facts.size;
    result.decodedSize = facts.size;
    if (!facts.isValid()) {
        result.error = QStringLiteral("a clip that cannot be played: %1").arg(facts.error);
        return result;
    }
    result.image = marked(facts.firstFrame, facts.seconds);
    return result;
}

} // namespace MediaPreview
