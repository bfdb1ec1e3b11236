#pragma once

#include "core/Framing.h"
#include "show/ShowView.h"
#include "video/MpvHandle.h"

#include <QColor>
#include <QElapsedTimer>
#include <QImage>
#include <QObject>

#include <memory>

class PictureView;
class VideoPlayer;

// The clips of a picture window that draws without OpenGL: one player, drawn by the processor into an
// image the raster area paints as it paints a picture. Every clip starts cold; until its first frame is
// drawn the picture before it stays on screen. No transitions, as for the pictures of that area.
class RasterVideo final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(RasterVideo)

public:
    RasterVideo(PictureView &area, MpvHandle::Options player, Framing framing, QColor background,
                QObject *parent = nullptr);
    ~RasterVideo() override;

    void play(const VideoClip &clip);
    // A picture takes the area: the clip lets go of its decoder.
    void leave();
    // Hidden (F2, the network): paused at its first frame, sound stopped.
    void stop();
    // The player of the clip on screen or opening; null before the first clip.
    VideoPlayer *player() const;

Q_SIGNALS:
    void videoStarted(const VideoClip &clip, bool ready, qint64 msecs);
    void videoEnded(const VideoClip &clip, qint64 dropped);
    void videoFailed(const VideoClip &clip, const QString &reason);

private:
    bool makePlayer();
    void onFrameWaiting();
    void onFirstFrame();
    // Draws the frame of this moment and hands it to the area; false when mpv had none to draw.
    bool drawFrame(bool force);
    void showFirst();

    PictureView &m_area;
    const MpvHandle::Options m_options;
    const Framing m_framing;
    const QColor m_background;
    std::unique_ptr<VideoPlayer> m_player;
    VideoClip m_clip;
    bool m_waiting = false;  // opened to play, its first frame not on screen yet
    bool m_onScreen = false;
    // Drawn in turn: the area holds one while the next is drawn into the other, never copied.
    QImage m_frames[2];
    int m_next = 0;
    // What a frame that is not shown is drawn into, so that mpv goes on.
    QImage m_aside{QSize(16, 16), QImage::Format_RGB32};
    QElapsedTimer m_clock;
};
