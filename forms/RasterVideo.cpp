#include "forms/RasterVideo.h"

#include "core/Logging.h"
#include "forms/PictureView.h"
#include "show/FrameStore.h"
#include "video/VideoPlayer.h"

RasterVideo::RasterVideo(PictureView &area, MpvHandle::Options player, Framing framing, QColor background,
                         QObject *parent)
    : QObject(parent),
      m_area(area),
      m_options(std::move(player)),
      m_framing(framing),
      m_background(std::move(background))
{
}

RasterVideo::~RasterVideo() = default;

VideoPlayer *RasterVideo::player() const
{
    return m_player.get();
}

bool RasterVideo::makePlayer()
{
    if (m_player)
        return true;
    auto player = std::make_unique<VideoPlayer>(m_options);
    if (!player->isValid() || !player->startSoftware()) {
        qCWarning(lcVideo).noquote() << "no video player:" << player->error();
        return false;
    }
    player->setFraming(m_framing, m_background);
    connect(player.get(), &VideoPlayer::frameWaiting, this, &RasterVideo::onFrameWaiting);
    connect(player.get(), &VideoPlayer::firstFrameReady, this, &RasterVideo::onFirstFrame);
    connect(player.get(), &VideoPlayer::ended, this, [this] {
        m_player->logDecoderOnce();
        if (m_onScreen)
            Q_EMIT videoEnded(m_clip, m_player->droppedFrames());
    });
    connect(player.get(), &VideoPlayer::failed, this, [this](const QString &reason) {
        const bool told = m_waiting || m_onScreen;
        m_waiting = false;
        m_onScreen = false;
        if (told)
            Q_EMIT videoFailed(m_clip, reason);
    });
    m_player = std::move(player);
    return true;
}

void RasterVideo::play(const VideoClip &clip)
{
    m_clock.start();
    if (!makePlayer()) {
        Q_EMIT videoFailed(clip, QStringLiteral("no video player can be made (the log says why)"));
        return;
    }
    m_clip = clip;
    m_onScreen = false;
    // Handed to mpv as a descriptor opened here: the file is the one checked, whatever the folder holds
    // by the time mpv would open the name.
    const int fd = FrameStore::openVideo(clip.file);
    if (fd < 0) {
        m_player->unload();
        m_waiting = false;
        Q_EMIT videoFailed(clip, QStringLiteral("its file %1 is gone from the frame cache folder, or not the user's own")
                                .arg(clip.file));
        return;
    }
    m_waiting = true;
    m_player->open(QStringLiteral("fdclose://%1").arg(fd), clip.file.toUtf8(), clip.end == VideoEnd::Loop, true);
}

void RasterVideo::leave()
{
    if (!m_player || (!m_waiting && !m_onScreen))
        return;
    m_waiting = false;
    m_onScreen = false;
    m_player->unload();
}

void RasterVideo::stop()
{
    if (!m_player)
        return;
    if (m_waiting) {
        m_waiting = false;
        m_player->unload();
    } else if (m_onScreen) {
        m_player->rewind();
    }
}

bool RasterVideo::drawFrame(bool force)
{
    const QSize size = m_area.pixelSize();
    if (size.isEmpty())
        return false;
    QImage &frame = m_frames[m_next];
    if (frame.size() != size)
        frame = QImage(size, QImage::Format_RGB32);
    if (!m_player->renderImage(frame, force))
        return false;
    m_area.setPicture(frame);
    // The image the area held before is this one's only owner's again: the next frame is drawn there.
    m_next = 1 - m_next;
    if (m_area.isVisible())
        m_area.repaint();
    return true;
}

void RasterVideo::showFirst()
{
    m_waiting = false;
    if (!drawFrame(true))
        return;
    m_onScreen = true;
    m_player->logDecoderOnce();
    Q_EMIT videoStarted(m_clip, false, m_clock.elapsed());
}

void RasterVideo::onFrameWaiting()
{
    if (!m_player)
        return;
    if (m_waiting && m_player->firstFrameWaiting() && m_waiting) {
        showFirst();
        return;
    }
    if (m_onScreen) {
        drawFrame(false);
        return;
    }
    // Not a frame of a clip on screen or being opened to play: drawn aside and not shown.
    m_player->renderImage(m_aside);
}

void RasterVideo::onFirstFrame()
{
    m_player->logDecoderOnce();
    // mpv told of the first frame before it asked to draw it (a clip rewound and played again).
    if (m_waiting)
        showFirst();
}
