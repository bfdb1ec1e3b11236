#pragma once

#include "core/Framing.h"
#include "show/ShowView.h"
#include "show/TransitionBlend.h"
#include "video/MpvHandle.h"

#include <QColor>
#include <QElapsedTimer>
#include <QHash>
#include <QImage>
#include <QList>
#include <QOpenGLFunctions>
#include <QWindow>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QOpenGLContext;
class QOpenGLFramebufferObject;
class QOpenGLShaderProgram;
class VideoPlayer;

// The picture window's image area on the GPU: prepared pictures become textures, stretched to the area as
// the raster view does, and a new picture replaces the old one by a cut, a fade through the background or
// a crossfade. Every frame it presents is the old picture, the new one or a blend of the two; before the
// first picture, the background. A window of its own, drawn and swapped directly: an OpenGL widget's frames
// are composed again into the top-level window, which costs a software renderer a second full-screen pass
// and an upload of the window's raster layer on every frame.
class GlPictureView final : public QWindow, protected QOpenGLFunctions
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(GlPictureView)

public:
    using Clock = TransitionBlend::Clock;
    static constexpr qint64 kDefaultTextureBudget = qint64(256) << 20;

    // One frame as a probe sees it: when it was drawn and the pixels at the probe's points.
    struct ProbedFrame
    {
        Clock::time_point at;
        QList<QRgb> pixels;
    };
    using FrameProbe = std::function<void(const ProbedFrame &)>;

    // How clips play: with sound or not, through which device, laid on the area as pictures are.
    struct VideoOptions
    {
        MpvHandle::Options player;
        Framing framing;
    };

    // `swapInterval`: 1 swaps at the display's refresh, 0 at once.
    GlPictureView(const QColor &background, qint64 textureBudget, int swapInterval, VideoOptions video = {});
    ~GlPictureView() override;

    // Why this process cannot draw pictures with OpenGL; empty when it can. Asked before a view is made.
    static QString unavailableReason();
    // Makes the context and what draws with it, once the window exists; false when that failed.
    bool startGl();
    bool isValid() const { return m_glReady; }
    // Draws the frame of this moment and swaps it to the screen, when the window is exposed.
    void present();

    // Plays `clip`: its first frame replaces what is on screen as `transition` says, at once when the clip
    // was kept ready, else once decoded (the old picture stays until then). Told by videoStarted,
    // videoEnded and videoFailed.
    void playVideo(const VideoClip &clip, const Transition &transition);
    // Keeps these clips opened and paused on their first frame, the first ones first.
    void keepVideosReady(const QList<VideoClip> &clips);
    // Stops the clip on screen (its sound too) and rewinds it; its first frame stays.
    void stopVideo();
    // The player of the clip on screen, or waiting for its first frame; none when a picture is there.
    VideoPlayer *videoPlayer() const;
    // Players made, and those holding a clip ready.
    qsizetype videoPlayerCount() const { return m_players.size(); }
    qsizetype readyVideoCount() const;

    // Replaces the picture as `transition` says; the first frame is drawn before this returns when the view
    // is visible. A command during a transition starts from the frame on screen.
    void setPicture(const QImage &picture, const Transition &transition);
    QSize pixelSize() const;
    // The picture wanted on screen; null before the first and after the show.
    const QImage &picture() const { return m_picture; }
    bool isTransitionRunning() const { return m_from.has_value(); }
    // Bytes of the textures held now: the picture on screen, the one a transition leaves, recent ones.
    qint64 textureBytes() const { return m_textureBytes; }
    qsizetype textureCount() const { return m_textures.size(); }

    // For tests and benchmarks: `probe` sees every frame drawn, read back at `points` (device pixels of the
    // area); none set costs nothing. The clock the blend is read with, in place of the steady clock.
    void setFrameProbe(QList<QPoint> points, FrameProbe probe);
    void setClock(std::function<Clock::time_point()> now) { m_now = std::move(now); }

Q_SIGNALS:
    // A frame is on screen (swapped).
    void framePresented();
    void videoStarted(const VideoClip &clip, bool ready, qint64 msecs);
    void videoEnded(const VideoClip &clip, qint64 dropped);
    void videoFailed(const VideoClip &clip, const QString &reason);

protected:
    bool event(QEvent *event) override;
    void exposeEvent(QExposeEvent *event) override;

private:
    struct Texture
    {
        GLuint id = 0;
        QSize size;
        qint64 bytes = 0;
        quint64 lastUse = 0;
    };
    // What a frame draws a picture from: a texture of a picture, or a frame kept in a framebuffer.
    struct Source
    {
        qint64 key = 0; // the picture's QImage::cacheKey(), or 0 for a kept frame
        GLuint texture = 0;
        bool upsideDown = false; // a framebuffer's rows run bottom up
    };

    // A clip's player, the framebuffer it draws into, and what it holds.
    struct Deck
    {
        std::unique_ptr<VideoPlayer> player;
        std::unique_ptr<QOpenGLFramebufferObject> frame;
        VideoClip clip;
        quint64 lastUse = 0;
        bool wanted = false; // in the ready list
        bool frameInWindowOnly = false; // its latest frame went straight to the window
        bool frameAside = false;        // its framebuffer holds a frame of the clip opened last
        bool windowDrawn = false;       // mpv has drawn into the window once (its shaders for it are made)
    };
    static constexpr qint64 kVideoKeyBase = -1000;

    Source textureFor(const QImage &picture);
    Deck *deckFor(const QString &file);
    Deck *freeDeck();
    Deck *makeDeck();
    bool startPlayerGl(Deck &deck);
    void openDeck(Deck &deck, const VideoClip &clip, bool play);
    void onFrameWaiting(VideoPlayer *player);
    void onFirstFrame(VideoPlayer *player);
    // The first frame of the clip waited for comes on screen; `drawnAside`: it is in the deck's framebuffer.
    void showFirstFrame(Deck &deck, bool drawnAside);
    void onVideoEnded(VideoPlayer *player);
    void onVideoFailed(VideoPlayer *player, const QString &reason);
    Deck *deckOf(const VideoPlayer *player);
    Source videoSource(const Deck &deck) const;
    void showVideoFrame(Deck &deck, const Transition &transition, bool ready);
    // The clip on screen alone, no transition running: its frame drawn into the window; false otherwise.
    bool drawVideoAlone();
    // The clip's framebuffer brought up to the frame on screen, before a transition starts from it.
    void catchUpVideoFrame();
    // The clip on screen gives way: rewound and paused, or let go.
    void leaveVideo();
    void releaseVideos();
    GLuint upload(const QImage &picture);
    void evictBeyondBudget();
    Source keepFrameOnScreen(Clock::time_point now);
    void paintFrame(Clock::time_point now);
    void draw(Clock::time_point now);
    void probe(Clock::time_point now);
    void releaseGl();
    void presentNow();

    const QColor m_background;
    const qint64 m_textureBudget;
    std::function<Clock::time_point()> m_now = &Clock::now;
    std::unique_ptr<QOpenGLContext> m_context;
    bool m_glTried = false;
    bool m_glReady = false;
    // The blend of a transition, and the copy of a picture shown alone.
    std::unique_ptr<QOpenGLShaderProgram> m_program;
    std::unique_ptr<QOpenGLShaderProgram> m_copyProgram;
    GLuint m_quad = 0;
    QHash<qint64, Texture> m_textures;
    qint64 m_textureBytes = 0;
    quint64 m_useCounter = 0;
    // The picture wanted on screen; uploaded at the next frame when it came before the context did.
    QImage m_picture;
    std::optional<Source> m_to;
    // The picture a running transition leaves, and the transition; none when no transition runs.
    std::optional<Source> m_from;
    TransitionBlend m_blend;
    // Frames kept on screen for a command that came during a transition, used in turn.
    std::unique_ptr<QOpenGLFramebufferObject> m_kept[2];
    int m_keptNext = 0;
    QList<QPoint> m_probePoints;
    FrameProbe m_probe;

    const VideoOptions m_videoOptions;
    std::vector<std::unique_ptr<Deck>> m_players;
    quint64 m_deckUse = 0;
    // The clip on screen, and the clip waiting for its first frame with its transition and clock.
    Deck *m_onScreen = nullptr;
    Deck *m_waiting = nullptr;
    Transition m_waitingTransition;
    QElapsedTimer m_videoClock;
    int m_readyWanted = 0;
    // The first frame of a clip coming on screen is drawn from its framebuffer, which holds it already.
    bool m_videoFromFrameOnce = false;
};
