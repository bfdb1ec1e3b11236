#pragma once

#include "core/Framing.h"
#include "video/MpvHandle.h"

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QElapsedTimer>
#include <QObject>
#include <QSize>
#include <QString>

#include <memory>

struct mpv_render_context;
struct mpv_render_param;

// One clip played by mpv and drawn through its render API: with OpenGL into a framebuffer its owner
// names, or by the processor into an image. Every call comes on the owner's thread, the OpenGL calls
// with the owner's context current; mpv's own threads only post to that thread, also after the player
// is gone.
class VideoPlayer final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(VideoPlayer)

public:
    using GetProcAddress = void *(*)(void *context, const char *name);
    enum class State { Empty, Opening, Ready, Playing, Ended, Failed };

    explicit VideoPlayer(const MpvHandle::Options &options, QObject *parent = nullptr);
    // The render context goes with the owner's OpenGL context current (releaseGl() before this).
    ~VideoPlayer() override;

    bool isValid() const { return m_handle != nullptr; }
    QString error() const { return m_error; }

    // Makes the render context with the owner's OpenGL context current; false (error() says why) when mpv
    // cannot draw there.
    bool startGl(GetProcAddress getProcAddress, void *context);
    void releaseGl();
    // Draws with the processor instead, into images (renderImage()); false (error() says why) when mpv
    // cannot. One of the two, once.
    bool startSoftware();
    // Laid on the area as pictures are: stretched, fitted between bars of `background` or filling it,
    // and turned. Before the first clip is opened.
    void setFraming(const Framing &framing, const QColor &background);

    // Opens `url` (a file, or "fdclose://N" to hand mpv a descriptor) paused, or playing at once with
    // `play`: once its first frame is decoded the state is Ready (Playing) and firstFrameReady() is told.
    // `key` names the clip for the owner.
    void open(const QString &url, const QByteArray &key, bool loop, bool play = false);
    // Plays from where it stands (the first frame once Ready).
    void play();
    // Pauses at the first frame again, ready for the next play.
    void rewind();
    // Lets go of the clip; the player is Empty.
    void unload();
    // Sound on or off for the clips this player plays.
    void setMuted(bool muted);
    // Whether the clip starts again at its end.
    void setLoop(bool loop);

    State state() const { return m_state; }
    const QByteArray &key() const { return m_key; }
    bool hasFrame() const { return m_hasFrame; }
    // Draws the frame of this moment into `fbo` at `size`; false when mpv had nothing new (unless
    // `force`). `window`: the window's own framebuffer, whose rows run bottom up.
    bool render(unsigned fbo, QSize size, bool force = false, bool window = false);
    // The same with the processor (startSoftware()): the frame of this moment into `image`, RGB32 at
    // its size; false when mpv had nothing new (unless `force`) or could not draw.
    bool renderImage(QImage &image, bool force = false);
    // Whether the frame mpv waits to have drawn (frameWaiting()) is the first of a clip opened to play at
    // once: known as mpv asks for it, while its word that the clip has started (firstFrameReady()) comes
    // only once that frame has been drawn. Reads the events mpv has queued first.
    bool firstFrameWaiting();

    // What mpv says of the clip: frames dropped by the decoder and by the output since it began to play
    // (as mpv last told), whether it plays muted, which decoder it uses ("no" for software), its length.
    // Every call but droppedFrames() and decoder() waits for mpv's core.
    qint64 droppedFrames() const;
    bool isMuted() const;
    QString decoder() const;
    double duration() const;
    // Milliseconds from open() to the first frame; -1 before it.
    qint64 openToFirstFrame() const { return m_firstFrameAfter; }
    mpv_handle *handle() const { return m_handle.get(); }
    // Says in the log, once a program, whether clips are decoded by the hardware or in software; nothing
    // until mpv has told which decoder it chose.
    void logDecoderOnce() const;

Q_SIGNALS:
    // mpv has a new frame to draw: the owner calls render() soon.
    void frameWaiting();
    // The clip's first frame is decoded and the player paused on it (open()), or playing (play()).
    void firstFrameReady();
    // The clip played to its end; with keep-open its last frame stays drawn.
    void ended();
    // The clip cannot be played: `reason` in words.
    void failed(const QString &reason);

private:
    struct Mailbox;
    void drainEvents();
    // The render context of `params`, told of each frame through the mailbox; false with the error set.
    bool makeRender(mpv_render_param *params, const QString &failure);

    MpvHandle::Pointer m_handle;
    mpv_render_context *m_render = nullptr;
    bool m_software = false;
    std::shared_ptr<Mailbox> m_mailbox;
    QString m_error;
    QByteArray m_key;
    State m_state = State::Empty;
    bool m_hasFrame = false;
    bool m_restarted = false;
    bool m_playWhenReady = false;
    qint64 m_droppedAtOpen = 0;
    qint64 m_outputDrops = 0;
    qint64 m_decoderDrops = 0;
    QString m_decoder;
    QElapsedTimer m_openClock;
    qint64 m_firstFrameAfter = -1;
    quint64 m_loadGeneration = 0;
    quint64 m_loadsSent = 0;
    quint64 m_loadedGeneration = 0; // the last load whose file mpv has opened
    bool m_fromLoad = false;        // Opening a file (not rewinding one): no earlier frame of it is queued
};
