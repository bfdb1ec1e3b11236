/*
 * Plays clips with one mpv instance and draws them through either OpenGL or the processor. mpv's
 * threads only wake the player: the Mailbox queues drainEvents and frameWaiting onto the player's
 * own thread, one post of each kind at a time. drainEvents moves the state between Empty, Opening,
 * Ready, Playing, Ended and Failed, matching events to the latest open() by counting loads sent
 * against START_FILE events. Calls go in order: construct, startGl or startSoftware, open, then
 * render or renderImage whenever frameWaiting is emitted. With OpenGL, releaseGl must run before
 * destruction.
 */
#include "video/VideoPlayer.h"

#include "core/Logging.h"

#include <mpv/client.h>
#include <mpv/render.h>
#include <mpv/render_gl.h>

#include <QMetaObject>
#include <QMutex>
#include <QSet>
#include <QPointer>

#include <atomic>
#include <mutex>

namespace {

// What the player follows of mpv's properties, told in events: never asked for while mpv may be busy.
constexpr uint64_t kEofReached = 1;
// These ids come back as reply_userdata, and drainEvents tells the properties apart only by them,
// so they must stay distinct.
constexpr uint64_t kOutputDrops = 2;
constexpr uint64_t kDecoderDrops = 3;
constexpr uint64_t kDecoder = 4;

} // namespace

// What mpv's threads post through: the player while it lives, and one post at a time of each kind.
struct VideoPlayer::Mailbox
{
    // Held while a post is queued and while the destructor clears player, so no post can be queued
    // for a player past that point.
    std::mutex mutex;
    // Null until the handle exists, and again from the destructor's first step.
    VideoPlayer *player = nullptr;
    // True from a post until its delivery starts. For example, ten wakeups before the queue runs
    // give a single drainEvents.
    std::atomic<bool> eventsPosted{false};
    std::atomic<bool> framePosted{false};

    void post(std::atomic<bool> &posted, void (*deliver)(VideoPlayer *))
    {
        if (posted.exchange(true))
            return;
        std::lock_guard lock(mutex);
        // The flag is cleared again so that it does not stay set once the player is gone.
        if (!player) {
            posted = false;
            return;
        }
        // With the player as the context object, Qt discards the queued call if the player is
        // destroyed before it runs.
        QMetaObject::invokeMethod(
            player,
            [this, &posted, deliver] {
                // Cleared before delivering, so a wakeup that arrives during delivery queues
                // another post instead of being lost.
                posted = false;
                deliver(player);
            },
            Qt::QueuedConnection);
    }
};

VideoPlayer::VideoPlayer(const MpvHandle::Options &options, QObject *parent)
    : QObject(parent),
      m_mailbox(std::make_shared<Mailbox>())
{
    // On failure m_error holds mpv's reason and m_handle stays null; every method then returns
    // early.
    m_handle = MpvHandle::make(options, m_error);
    if (!m_handle)
        return;
    // Set only once a handle exists, so callbacks can reach the player only when there is a player
    // to drive.
    m_mailbox->player = this;
    // mpv's own complaints reach the log; all it says, with debug lines of kestrova.video turned on.
    mpv_request_log_messages(m_handle.get(), lcVideo().isDebugEnabled() ? "v" : "error");
    mpv_observe_property(m_handle.get(), kEofReached, "eof-reached", MPV_FORMAT_FLAG);
    mpv_observe_property(m_handle.get(), kOutputDrops, "frame-drop-count", MPV_FORMAT_INT64);
    mpv_observe_property(m_handle.get(), kDecoderDrops, "decoder-frame-drop-count", MPV_FORMAT_INT64);
    mpv_observe_property(m_handle.get(), kDecoder, "hwdec-current", MPV_FORMAT_STRING);
    // The mailbox outlives the handle: mpv_terminate_destroy() returns after its last callback.
    mpv_set_wakeup_callback(
        m_handle.get(),
        [](void *mailbox) {
            auto *box = static_cast<Mailbox *>(mailbox);
            box->post(box->eventsPosted, [](VideoPlayer *player) { player->drainEvents(); });
        },
        m_mailbox.get());
}

VideoPlayer::~VideoPlayer()
{
    {
        // Cleared first, so callbacks that fire during teardown post nothing.
        std::lock_guard lock(m_mailbox->mutex);
        m_mailbox->player = nullptr;
    }
    if (m_render) {
        // Without the owner's context current this would free another context's objects; drawing with
        // the processor holds none.
        if (!m_software)
            qCWarning(lcVideo) << "a video player went without releaseGl()";
        else
            unload();
        // A render context must be freed before its mpv core is destroyed, so this comes ahead of
        // the handle reset.
        mpv_render_context_free(m_render);
        m_render = nullptr;
    }
    m_handle.reset();
}

bool VideoPlayer::startGl(GetProcAddress getProcAddress, void *context)
{
    if (!m_handle)
        return false;
    // Any existing context, the processor's included, makes this return true without making a new
    // one.
    if (m_render)
        return true;
    mpv_opengl_init_params gl{getProcAddress, context};
    int advanced = 0;
    mpv_render_param params[] = {{MPV_RENDER_PARAM_API_TYPE, const_cast<char *>(MPV_RENDER_API_TYPE_OPENGL)},
                                 {MPV_RENDER_PARAM_OPENGL_INIT_PARAMS, &gl},
                                 {MPV_RENDER_PARAM_ADVANCED_CONTROL, &advanced},
                                 {MPV_RENDER_PARAM_INVALID, nullptr}};
    return makeRender(params, QStringLiteral("the video player cannot draw with this OpenGL"));
}

bool VideoPlayer::startSoftware()
{
    if (!m_handle)
        return false;
    // When an OpenGL context already exists, m_software is false, so this reports failure.
    if (m_render)
        return m_software;
    int advanced = 0;
    mpv_render_param params[] = {{MPV_RENDER_PARAM_API_TYPE, const_cast<char *>(MPV_RENDER_API_TYPE_SW)},
                                 {MPV_RENDER_PARAM_ADVANCED_CONTROL, &advanced},
                                 {MPV_RENDER_PARAM_INVALID, nullptr}};
    m_software = makeRender(params, QStringLiteral("the video player cannot draw with the processor"));
    return m_software;
}

bool VideoPlayer::makeRender(mpv_render_param *params, const QString &failure)
{
    // On failure m_render is set back to null, because the start calls test it to decide whether a
    // context exists.
    const int made = mpv_render_context_create(&m_render, m_handle.get(), params);
    if (made < 0) {
        m_render = nullptr;
        m_error = QStringLiteral("%1: %2").arg(failure, QString::fromUtf8(mpv_error_string(made)));
        return false;
    }
    // The update callback fires on mpv's threads whenever a frame may be due; it only posts
    // frameWaiting.
    mpv_render_context_set_update_callback(
        m_render,
        [](void *mailbox) {
            auto *box = static_cast<Mailbox *>(mailbox);
            box->post(box->framePosted, [](VideoPlayer *player) { Q_EMIT player->frameWaiting(); });
        },
        m_mailbox.get());
    return true;
}

void VideoPlayer::setFraming(const Framing &framing, const QColor &background)
{
    if (!m_handle)
        return;
    // Fit sends nothing and leaves mpv's own letterboxing. Stretch drops the aspect ratio, and a
    // panscan of 1.0 fills the area by cropping.
    switch (framing.scale) {
    case Framing::Scale::Stretch:
        MpvHandle::set(m_handle.get(), "keepaspect", QStringLiteral("no"));
        break;
    case Framing::Scale::Fit:
        break;
    case Framing::Scale::Fill:
        MpvHandle::set(m_handle.get(), "panscan", QStringLiteral("1.0"));
        break;
    }
    if (framing.rotation != 0)
        MpvHandle::set(m_handle.get(), "video-rotate", QString::number(framing.rotation));
    // Sent as "#rrggbb".
    MpvHandle::set(m_handle.get(), "background", background.name(QColor::HexRgb));
}

bool VideoPlayer::renderImage(QImage &image, bool force)
{
    // Only a software context can draw into memory, and only RGB32 matches the bgr0 layout given
    // below.
    if (!m_render || !m_software || image.isNull() || image.format() != QImage::Format_RGB32)
        return false;
    const uint64_t flags = mpv_render_context_update(m_render);
    // force draws even without a new frame, for example to fill a freshly made image.
    if (!(flags & MPV_RENDER_UPDATE_FRAME) && !force)
        return false;
    int size[2] = {image.width(), image.height()};
    size_t stride = size_t(image.bytesPerLine());
    // RGB32 is 0xffRRGGBB in a 32-bit word: blue first in memory on this little-endian machine.
    static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN, "RGB32 is read by mpv as bgr0");
    mpv_render_param params[] = {{MPV_RENDER_PARAM_SW_SIZE, size},
                                 {MPV_RENDER_PARAM_SW_FORMAT, const_cast<char *>("bgr0")},
                                 {MPV_RENDER_PARAM_SW_STRIDE, &stride},
                                 {MPV_RENDER_PARAM_SW_POINTER, image.bits()},
                                 {MPV_RENDER_PARAM_INVALID, nullptr}};
    QElapsedTimer drawing;
    drawing.start();
    if (mpv_render_context_render(m_render, params) < 0)
        return false;
    qCDebug(lcVideo) << m_key << "frame drawn by the processor in" << drawing.nsecsElapsed() / 1000 << "us,"
                     << m_openClock.elapsed() << "ms after open";
    // A frame counts only after the playback restart of the current clip, so nothing drawn before
    // that counts.
    if (m_restarted)
        m_hasFrame = true;
    return true;
}

void VideoPlayer::releaseGl()
{
    if (!m_render)
        return;
    // The clip goes first: mpv's output waits for frames nobody will draw otherwise.
    unload();
    mpv_render_context_free(m_render);
    m_render = nullptr;
}

// Resets everything kept per clip. m_loadsSent is what later events are matched against.
void VideoPlayer::open(const QString &url, const QByteArray &key, bool loop, bool play)
{
    if (!m_handle)
        return;
    m_key = key;
    m_state = State::Opening;
    m_hasFrame = false;
    m_restarted = false;
    m_playWhenReady = play;
    m_firstFrameAfter = -1;
    m_fromLoad = true;
    m_openClock.start();
    // Nothing here waits for mpv: its core may be busy with the clip before, or waiting for a frame to be
    // drawn on this very thread. A clip played at once is never paused on the way: a pause undone at
    // its start holds its first frame back until the sound has started again.
    MpvHandle::setLater(m_handle.get(), "pause", play ? QStringLiteral("no") : QStringLiteral("yes"));
    setLoop(loop);
    ++m_loadsSent;
    MpvHandle::commandLater(m_handle.get(), {QByteArrayLiteral("loadfile"), url.toUtf8(), QByteArrayLiteral("replace")});
}

void VideoPlayer::play()
{
    if (!m_handle)
        return;
    // While the clip opens, play only records the wish; the restart event then moves the state to
    // Playing.
    if (m_state == State::Opening) {
        m_playWhenReady = true;
        MpvHandle::setLater(m_handle.get(), "pause", QStringLiteral("no"));
        return;
    }
    if (m_state == State::Ready || m_state == State::Ended) {
        // Drops are counted from here on: if 5 + 3 had been dropped, droppedFrames starts again
        // from 0.
        m_droppedAtOpen = m_outputDrops + m_decoderDrops;
        m_state = State::Playing;
        MpvHandle::setLater(m_handle.get(), "pause", QStringLiteral("no"));
    }
}

void VideoPlayer::rewind()
{
    // Rewinding needs a clip: Empty and Failed have none.
    if (!m_handle || m_state == State::Empty || m_state == State::Failed)
        return;
    MpvHandle::setLater(m_handle.get(), "pause", QStringLiteral("yes"));
    MpvHandle::commandLater(m_handle.get(), {QByteArrayLiteral("seek"), QByteArrayLiteral("0"),
                                             QByteArrayLiteral("absolute+exact")});
    m_state = State::Opening;
    m_restarted = false;
    m_playWhenReady = false;
    // m_fromLoad false keeps firstFrameWaiting quiet after a seek. m_playWhenReady false makes the
    // restart give Ready.
    m_fromLoad = false;
    m_openClock.start();
    m_firstFrameAfter = -1;
}

void VideoPlayer::unload()
{
    if (!m_handle || m_state == State::Empty)
        return;
    MpvHandle::commandLater(m_handle.get(), {QByteArrayLiteral("stop")});
    // Empty makes drainEvents ignore the END_FILE that this stop produces.
    m_state = State::Empty;
    m_key.clear();
    m_hasFrame = false;
}

void VideoPlayer::setMuted(bool muted)
{
    if (m_handle)
        MpvHandle::setLater(m_handle.get(), "mute", muted ? QStringLiteral("yes") : QStringLiteral("no"));
}

void VideoPlayer::setLoop(bool loop)
{
    if (m_handle)
        MpvHandle::setLater(m_handle.get(), "loop-file", loop ? QStringLiteral("inf") : QStringLiteral("no"));
}

bool VideoPlayer::render(unsigned fbo, QSize size, bool force, bool window)
{
    if (!m_render)
        return false;
    // The update call must come before each render and says whether a new frame is due.
    const uint64_t flags = mpv_render_context_update(m_render);
    if (!(flags & MPV_RENDER_UPDATE_FRAME) && !force)
        return false;
    // The trailing 0 is the framebuffer's internal format, which leaves the choice to mpv.
    mpv_opengl_fbo target{int(fbo), size.width(), size.height(), 0};
    // A framebuffer of ours keeps rows from the top, as a picture's texture does; a window's runs bottom up.
    int flipY = window ? 1 : 0;
    mpv_render_param params[] = {{MPV_RENDER_PARAM_OPENGL_FBO, &target},
                                 {MPV_RENDER_PARAM_FLIP_Y, &flipY},
                                 {MPV_RENDER_PARAM_INVALID, nullptr}};
    QElapsedTimer drawing;
    drawing.start();
    mpv_render_context_render(m_render, params);
    qCDebug(lcVideo) << m_key << "frame drawn in" << drawing.nsecsElapsed() / 1000 << "us," << m_openClock.elapsed()
                     << "ms after open" << (window ? "(window)" : "(aside)");
    if (m_restarted)
        m_hasFrame = true;
    return true;
}

// True when the clip from the last open is about to present its first real frame, so a caller can
// draw it at once.
bool VideoPlayer::firstFrameWaiting()
{
    if (!m_render || m_state != State::Opening || !m_playWhenReady || !m_fromLoad)
        return false;
    // drainEvents emits signals whose slots may delete this player, so its life is checked before
    // anything else is read.
    const QPointer<VideoPlayer> alive(this);
    drainEvents();
    // After the file of the last load was opened, the only frame mpv presents that is not a redraw is a
    // frame of that file: before it, the player held no clip, or another one mpv has let go of.
    if (!alive || m_state != State::Opening || m_loadGeneration != m_loadsSent || m_loadedGeneration != m_loadsSent)
        return false;
    mpv_render_frame_info info{};
    if (mpv_render_context_get_info(m_render, {MPV_RENDER_PARAM_NEXT_FRAME_INFO, &info}) < 0)
        return false;
    return (info.flags & MPV_RENDER_FRAME_INFO_PRESENT) && !(info.flags & MPV_RENDER_FRAME_INFO_REDRAW);
}

qint64 VideoPlayer::droppedFrames() const
{
    // Both counters run from the start of the file, so the baseline taken at play is subtracted.
    return m_outputDrops + m_decoderDrops - m_droppedAtOpen;
}

bool VideoPlayer::isMuted() const
{
    return m_handle && MpvHandle::flag(m_handle.get(), "mute");
}

QString VideoPlayer::decoder() const
{
    return m_decoder;
}

void VideoPlayer::logDecoderOnce() const
{
    // Static, so one line is logged per program, whichever player gets a decoder name first.
    static std::atomic<bool> logged{false};
    if (m_decoder.isEmpty() || logged.exchange(true))
        return;
    qCInfo(lcVideo).noquote() << "clips are decoded"
                              << (m_decoder == QLatin1String("no") ? QStringLiteral("in software")
                                                                   : QStringLiteral("by the hardware (%1)").arg(m_decoder));
}

double VideoPlayer::duration() const
{
    return m_handle ? MpvHandle::number(m_handle.get(), "duration") : 0.0;
}

void VideoPlayer::drainEvents()
{
    if (!m_handle)
        return;
    const QPointer<VideoPlayer> alive(this);
    while (alive) {
        // A zero timeout never blocks; MPV_EVENT_NONE means the queue is empty.
        const mpv_event *event = mpv_wait_event(m_handle.get(), 0);
        if (event->event_id == MPV_EVENT_NONE)
            break;
        switch (event->event_id) {
        case MPV_EVENT_START_FILE:
            // With two opens sent, m_loadsSent is 2. The first file's START_FILE makes this 1, so
            // that file's restart and END_FILE are ignored.
            ++m_loadGeneration;
            qCDebug(lcVideo) << m_key << "file started after" << m_openClock.elapsed() << "ms";
            break;
        case MPV_EVENT_FILE_LOADED:
            // Records which start the loaded file belongs to; firstFrameWaiting needs both
            // counters equal to m_loadsSent.
            m_loadedGeneration = m_loadGeneration;
            qCDebug(lcVideo) << m_key << "file loaded after" << m_openClock.elapsed() << "ms";
            break;
        case MPV_EVENT_END_FILE: {
            const auto *end = static_cast<const mpv_event_end_file *>(event->data);
            if (m_loadGeneration != m_loadsSent || m_state == State::Empty)
                break; // a clip replaced or stopped on purpose
            // A load error, such as an unknown format, ends the file with an error reason; the
            // player becomes Failed.
            if (end->reason == MPV_END_FILE_REASON_ERROR) {
                m_state = State::Failed;
                const QString reason = end->error == MPV_ERROR_UNKNOWN_FORMAT
                                           ? QStringLiteral("no video the player knows (unknown or damaged format)")
                                           : QString::fromUtf8(mpv_error_string(end->error));
                Q_EMIT failed(reason);
            } else if (end->reason == MPV_END_FILE_REASON_EOF && m_state != State::Ended) {
                // An end of file before any frame counts as a failure, not an end.
                const bool before = m_state == State::Opening;
                m_state = before ? State::Failed : State::Ended;
                if (before)
                    Q_EMIT failed(QStringLiteral("it ended before its first frame"));
                else
                    Q_EMIT ended();
            }
            break;
        }
        case MPV_EVENT_PLAYBACK_RESTART:
            // Only the restart that follows the last open or rewind counts; a restart during play
            // or after a replaced load is ignored.
            if (m_loadGeneration != m_loadsSent || m_state != State::Opening)
                break;
            m_restarted = true;
            m_firstFrameAfter = m_openClock.elapsed();
            qCDebug(lcVideo) << m_key << "first frame decoded after" << m_firstFrameAfter << "ms";
            m_state = m_playWhenReady ? State::Playing : State::Ready;
            if (m_state == State::Playing)
                m_droppedAtOpen = m_outputDrops + m_decoderDrops;
            Q_EMIT firstFrameReady();
            break;
        case MPV_EVENT_PROPERTY_CHANGE: {
            const auto *property = static_cast<const mpv_event_property *>(event->data);
            // With keep-open set, the file stays open at its end, so Ended is noticed through
            // eof-reached, and only while Playing.
            if (event->reply_userdata == kEofReached && property->format == MPV_FORMAT_FLAG
                && *static_cast<int *>(property->data) && m_state == State::Playing) {
                m_state = State::Ended;
                Q_EMIT ended();
            } else if (property->format == MPV_FORMAT_INT64 && event->reply_userdata == kOutputDrops) {
                m_outputDrops = *static_cast<int64_t *>(property->data);
            } else if (property->format == MPV_FORMAT_INT64 && event->reply_userdata == kDecoderDrops) {
                m_decoderDrops = *static_cast<int64_t *>(property->data);
            } else if (property->format == MPV_FORMAT_STRING && event->reply_userdata == kDecoder) {
                // The string is copied, because the event's data is valid only until the next
                // mpv_wait_event.
                m_decoder = QString::fromUtf8(*static_cast<char **>(property->data));
            }
            break;
        }
        case MPV_EVENT_LOG_MESSAGE: {
            const auto *message = static_cast<const mpv_event_log_message *>(event->data);
            const QString line = QStringLiteral("mpv %1: %2")
                                     .arg(QString::fromUtf8(message->prefix), QString::fromUtf8(message->text).trimmed());
            if (message->log_level <= MPV_LOG_LEVEL_ERROR) {
                // Each complaint once a program: every clip would say again that there is no sound device,
                // and every player which hardware decoders are missing.
                static QMutex seenMutex;
                static QSet<QString> seen;
                const QMutexLocker lock(&seenMutex);
                // At most 256 different lines are remembered, so this set cannot grow without
                // bound.
                if (seen.size() < 256 && !seen.contains(line)) {
                    seen.insert(line);
                    qCWarning(lcVideo).noquote() << line << "(said once)";
                }
            } else
                qCDebug(lcVideo).noquote() << m_openClock.elapsed() << "ms" << line;
            break;
        }
        case MPV_EVENT_COMMAND_REPLY:
            // A command mpv refused outright (its file is told by END_FILE, with the reason).
            if (event->error < 0)
                qCDebug(lcVideo) << "mpv refused a command:" << mpv_error_string(event->error);
            break;
        default:
            break;
        }
    }
}
