// The clips of the GPU picture area: each player draws into a framebuffer of its own, which the area
// shows as it shows a picture's texture, blended by the same transitions.
#include "forms/GlPictureView.h"

#include "core/Logging.h"
#include "show/FrameStore.h"
#include "video/VideoPlayer.h"

#include <QOpenGLContext>
#include <QOpenGLFramebufferObject>

#include <algorithm>

namespace {

// Players made at most: the ready clips, the clip on screen and one opening.
constexpr qsizetype kMostPlayers = 16 + 2;

void *procAddress(void *context, const char *name)
{
    return reinterpret_cast<void *>(static_cast<QOpenGLContext *>(context)->getProcAddress(name));
}

} // namespace

VideoPlayer *GlPictureView::videoPlayer() const
{
    if (m_waiting)
        return m_waiting->player.get();
    return m_onScreen ? m_onScreen->player.get() : nullptr;
}

qsizetype GlPictureView::readyVideoCount() const
{
    return std::count_if(m_players.begin(), m_players.end(), [this](const std::unique_ptr<Deck> &deck) {
        return deck.get() != m_onScreen && deck->player->state() == VideoPlayer::State::Ready;
    });
}

GlPictureView::Deck *GlPictureView::deckOf(const VideoPlayer *player)
{
    for (const std::unique_ptr<Deck> &deck : m_players) {
        if (deck->player.get() == player)
            return deck.get();
    }
    return nullptr;
}

GlPictureView::Deck *GlPictureView::deckFor(const QString &file)
{
    for (const std::unique_ptr<Deck> &deck : m_players) {
        const VideoPlayer::State state = deck->player->state();
        if (deck->clip.file == file && state != VideoPlayer::State::Empty && state != VideoPlayer::State::Failed)
            return deck.get();
    }
    return nullptr;
}

GlPictureView::Deck *GlPictureView::freeDeck()
{
    Deck *oldest = nullptr;
    for (const std::unique_ptr<Deck> &deck : m_players) {
        if (deck.get() == m_onScreen || deck.get() == m_waiting)
            continue;
        const VideoPlayer::State state = deck->player->state();
        if (state == VideoPlayer::State::Empty || state == VideoPlayer::State::Failed)
            return deck.get();
        if (!deck->wanted && (!oldest || deck->lastUse < oldest->lastUse))
            oldest = deck.get();
    }
    if (m_players.size() < kMostPlayers && qsizetype(m_players.size()) < m_readyWanted + 2)
        return makeDeck();
    return oldest ? oldest : (m_players.size() < kMostPlayers ? makeDeck() : nullptr);
}

GlPictureView::Deck *GlPictureView::makeDeck()
{
    auto deck = std::make_unique<Deck>();
    deck->player = std::make_unique<VideoPlayer>(m_videoOptions.player);
    if (!deck->player->isValid() || !startPlayerGl(*deck)) {
        qCWarning(lcVideo).noquote() << "no video player:" << deck->player->error();
        return nullptr;
    }
    VideoPlayer *player = deck->player.get();
    connect(player, &VideoPlayer::frameWaiting, this, [this, player] { onFrameWaiting(player); });
    connect(player, &VideoPlayer::firstFrameReady, this, [this, player] { onFirstFrame(player); });
    connect(player, &VideoPlayer::ended, this, [this, player] { onVideoEnded(player); });
    connect(player, &VideoPlayer::failed, this, [this, player](const QString &reason) { onVideoFailed(player, reason); });
    m_players.push_back(std::move(deck));
    return m_players.back().get();
}

bool GlPictureView::startPlayerGl(Deck &deck)
{
    m_context->makeCurrent(this);
    if (!deck.player->startGl(&procAddress, m_context.get()))
        return false;
    deck.player->setFraming(m_videoOptions.framing, m_background);
    return true;
}

void GlPictureView::openDeck(Deck &deck, const VideoClip &clip, bool play)
{
    deck.clip = clip;
    deck.lastUse = ++m_deckUse;
    deck.frameAside = false;
    // Handed to mpv as a descriptor opened here: the file is the one checked, whatever the folder holds
    // by the time mpv would open the name.
    const int fd = FrameStore::openVideo(clip.file);
    if (fd < 0) {
        deck.player->unload();
        onVideoFailed(deck.player.get(),
                      QStringLiteral("its file %1 is gone from the frame cache folder, or not the user's own")
                          .arg(clip.file));
        return;
    }
    deck.player->open(QStringLiteral("fdclose://%1").arg(fd), clip.file.toUtf8(), clip.end == VideoEnd::Loop, play);
}

GlPictureView::Source GlPictureView::videoSource(const Deck &deck) const
{
    return Source{kVideoKeyBase, deck.frame ? deck.frame->texture() : 0, false};
}

void GlPictureView::playVideo(const VideoClip &clip, const Transition &transition)
{
    m_videoClock.start();
    if (!m_glReady) {
        Q_EMIT videoFailed(clip, QStringLiteral("the picture window is not drawing with OpenGL yet"));
        return;
    }
    m_context->makeCurrent(this);
    if (m_waiting && m_waiting->clip.file != clip.file) {
        // A clip still opening gives way to this one.
        m_waiting->player->unload();
        m_waiting = nullptr;
    }
    Deck *deck = deckFor(clip.file);
    if (deck && deck != m_onScreen && deck->player->state() == VideoPlayer::State::Ready && deck->frame) {
        deck->clip = clip;
        deck->lastUse = ++m_deckUse;
        deck->player->setLoop(clip.end == VideoEnd::Loop);
        showVideoFrame(*deck, transition, true);
        return;
    }
    if (deck && deck != m_onScreen && deck->player->state() == VideoPlayer::State::Opening) {
        // Being opened ahead still: it comes on screen with its first frame, as a cold start would.
        deck->clip = clip;
        deck->lastUse = ++m_deckUse;
        deck->player->setLoop(clip.end == VideoEnd::Loop);
        m_waiting = deck;
        m_waitingTransition = transition;
        deck->player->play();
        return;
    }
    if (!deck)
        deck = freeDeck();
    if (!deck) {
        Q_EMIT videoFailed(clip, QStringLiteral("no video player can be made (the log says why)"));
        return;
    }
    m_waiting = deck;
    m_waitingTransition = transition;
    openDeck(*deck, clip, true);
}

void GlPictureView::keepVideosReady(const QList<VideoClip> &clips)
{
    m_readyWanted = int(std::min<qsizetype>(clips.size(), kMostPlayers - 2));
    for (const std::unique_ptr<Deck> &deck : m_players)
        deck->wanted = false;
    if (!m_glReady)
        return;
    m_context->makeCurrent(this);
    for (qsizetype i = 0; i < m_readyWanted; ++i) {
        const VideoClip &clip = clips.at(i);
        Deck *deck = deckFor(clip.file);
        if (!deck) {
            deck = freeDeck();
            if (!deck)
                break;
            openDeck(*deck, clip, false);
        }
        deck->wanted = true;
    }
    // Clips no longer wanted let go of their decoders; their players stay for the next clip.
    for (const std::unique_ptr<Deck> &deck : m_players) {
        if (!deck->wanted && deck.get() != m_onScreen && deck.get() != m_waiting)
            deck->player->unload();
    }
}

void GlPictureView::onFrameWaiting(VideoPlayer *player)
{
    Deck *deck = deckOf(player);
    if (!deck || !m_glReady)
        return;
    if (deck == m_waiting && player->firstFrameWaiting() && deck == m_waiting) {
        // A clip started cold comes on screen with the frame mpv asks to have drawn, not after mpv has
        // told that it drew it: one pass fewer, and no wait for the events queued behind the frame.
        showFirstFrame(*deck, false);
        return;
    }
    m_context->makeCurrent(this);
    const QSize size = pixelSize();
    if (!deck->frame || deck->frame->size() != size) {
        deck->frame = std::make_unique<QOpenGLFramebufferObject>(size);
        if (deck == m_onScreen)
            m_to = videoSource(*deck);
    }
    if (deck == m_onScreen && !m_from) {
        // Alone on screen: drawn straight into the window by present(), one pass fewer a frame.
        present();
        return;
    }
    if (player->render(deck->frame->handle(), size, false))
        deck->frameAside = true;
    if (deck->frameAside && !deck->windowDrawn && deck != m_onScreen && deck != m_waiting) {
        // mpv makes what it draws a window with at its first such frame (a clip waited for comes on screen
        // from its framebuffer, and pays for that at its second frame), which takes a software renderer
        // tens of milliseconds: done now, into the back buffer the next frame paints over whole, rather
        // than when the clip's command comes.
        player->render(m_context->defaultFramebufferObject(), size, true, true);
        deck->windowDrawn = true;
    }
    glBindFramebuffer(GL_FRAMEBUFFER, m_context->defaultFramebufferObject());
    // Done now, while nothing waits: a driver that queues its work (a software renderer does) would
    // otherwise do it at the next frame presented, which may be a command's.
    glFinish();
}

bool GlPictureView::drawVideoAlone()
{
    if (!m_onScreen || m_from || std::exchange(m_videoFromFrameOnce, false))
        return false;
    const QSize size = pixelSize();
    m_onScreen->player->render(m_context->defaultFramebufferObject(), size, true, true);
    m_onScreen->frameInWindowOnly = true;
    m_onScreen->windowDrawn = true;
    glBindFramebuffer(GL_FRAMEBUFFER, m_context->defaultFramebufferObject());
    glViewport(0, 0, size.width(), size.height());
    return true;
}

void GlPictureView::catchUpVideoFrame()
{
    // The frame a transition starts from is the one on screen, not the last one drawn aside.
    if (!m_onScreen || !m_onScreen->frameInWindowOnly || !m_onScreen->frame)
        return;
    m_onScreen->player->render(m_onScreen->frame->handle(), m_onScreen->frame->size(), true);
    m_onScreen->frameInWindowOnly = false;
    glBindFramebuffer(GL_FRAMEBUFFER, m_context->defaultFramebufferObject());
}

void GlPictureView::onFirstFrame(VideoPlayer *player)
{
    Deck *deck = deckOf(player);
    if (deck && deck == m_onScreen)
        player->logDecoderOnce();
    if (!deck || deck != m_waiting || !m_glReady)
        return;
    // Drawn already when mpv asked for it before telling of its first frame.
    showFirstFrame(*deck, deck->frameAside);
}

void GlPictureView::showFirstFrame(Deck &deck, bool drawnAside)
{
    m_context->makeCurrent(this);
    const QSize size = pixelSize();
    if (!deck.frame || deck.frame->size() != size) {
        deck.frame = std::make_unique<QOpenGLFramebufferObject>(size);
        drawnAside = false;
    }
    deck.frameAside = drawnAside;
    // A cut draws the frame straight into the window (see drawVideoAlone()); a blend needs it aside.
    if (!deck.frameAside && !m_waitingTransition.isCut())
        deck.frameAside = deck.player->render(deck.frame->handle(), size, true);
    glBindFramebuffer(GL_FRAMEBUFFER, m_context->defaultFramebufferObject());
    m_waiting = nullptr;
    showVideoFrame(deck, m_waitingTransition, false);
}

void GlPictureView::showVideoFrame(Deck &deck, const Transition &transition, bool ready)
{
    const Clock::time_point now = m_now();
    std::optional<Source> from;
    if (!transition.isCut()) {
        catchUpVideoFrame();
        // From what is on screen: a running blend, or a clip, kept as they are at this moment.
        if (m_from || (m_onScreen && m_onScreen != &deck))
            from = keepFrameOnScreen(now);
        else
            from = m_to.value_or(Source{});
    }
    if (m_onScreen && m_onScreen != &deck)
        leaveVideo();
    m_onScreen = &deck;
    m_picture = QImage();
    m_to = videoSource(deck);
    m_videoFromFrameOnce = deck.frameAside;
    m_from = from;
    if (from)
        m_blend = TransitionBlend(transition, now);
    deck.player->play();
    present();
    deck.player->logDecoderOnce();
    Q_EMIT videoStarted(deck.clip, ready, m_videoClock.elapsed());
}

void GlPictureView::leaveVideo()
{
    if (!m_onScreen)
        return;
    Deck *left = std::exchange(m_onScreen, nullptr);
    // Ready again for its next command when it is wanted; else its decoder goes.
    left->frameAside = false; // until the first frame comes again
    if (left->wanted)
        left->player->rewind();
    else
        left->player->unload();
}

void GlPictureView::stopVideo()
{
    if (m_waiting) {
        m_waiting->player->unload();
        m_waiting = nullptr;
    }
    if (m_onScreen) {
        m_onScreen->frameAside = false;
        m_onScreen->player->rewind();
    }
}

void GlPictureView::onVideoEnded(VideoPlayer *player)
{
    Deck *deck = deckOf(player);
    if (deck && deck == m_onScreen) {
        player->logDecoderOnce();
        Q_EMIT videoEnded(deck->clip, player->droppedFrames());
    }
}

void GlPictureView::onVideoFailed(VideoPlayer *player, const QString &reason)
{
    Deck *deck = deckOf(player);
    if (!deck)
        return;
    const VideoClip clip = deck->clip;
    const bool told = deck == m_waiting || deck == m_onScreen;
    if (deck == m_waiting)
        m_waiting = nullptr;
    deck->wanted = false;
    if (told)
        Q_EMIT videoFailed(clip, reason);
    else
        qCWarning(lcVideo).noquote() << "clip of action" << clip.actionId << "cannot be kept ready:" << reason;
}

void GlPictureView::releaseVideos()
{
    m_onScreen = nullptr;
    m_waiting = nullptr;
    for (const std::unique_ptr<Deck> &deck : m_players) {
        deck->player->releaseGl();
        deck->frame.reset();
    }
    m_players.clear();
}
