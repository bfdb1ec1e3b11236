/*
 * Opens one file in an mpv handle of its own, paused, without sound and with software decoding,
 * and reads what it holds from mpv's events. The file-loaded event gives its tracks, length and
 * codec; once playback has restarted and the render context reports a new frame, that frame is
 * drawn by the processor into an image. probe() owns the handle and render context for the length
 * of one call and polls events in slices of at most 10 ms until the timeout, so it needs no event
 * loop. Each failure returns at once with `error` set.
 */
#include "video/VideoProbe.h"

#include "video/MpvHandle.h"

#include <mpv/client.h>
#include <mpv/render.h>

#include <QElapsedTimer>

#include <atomic>
#include <cmath>

namespace VideoProbe {

namespace {

// Lets a unique_ptr free the render context on each return after it is made.
struct RenderContextFree
{
    void operator()(mpv_render_context *context) const { mpv_render_context_free(context); }
};

// Words for an end-file event that comes before the first frame: an error reason names either an
// unknown format or mpv's own error text, and any other reason counts as the file ending without a
// frame.
QString endError(const mpv_event_end_file *end)
{
    if (end->reason == MPV_END_FILE_REASON_ERROR) {
        if (end->error == MPV_ERROR_UNKNOWN_FORMAT)
            return QStringLiteral("it is no video the player knows (unknown or damaged format)");
        return QStringLiteral("it cannot be played: %1").arg(QString::fromUtf8(mpv_error_string(end->error)));
    }
    return QStringLiteral("it ended before its first frame");
}

// Whether the file has a video track that is not a cover picture.
bool hasVideoTrack(mpv_handle *handle)
{
    // Walks track-list/N/type and albumart; a file whose only video track is an embedded cover
    // picture counts as having no video.
    const qint64 tracks = MpvHandle::integer(handle, "track-list/count");
    for (qint64 i = 0; i < tracks; ++i) {
        const QByteArray prefix = "track-list/" + QByteArray::number(i) + '/';
        if (MpvHandle::text(handle, QByteArray(prefix + "type").constData()) == QLatin1String("video")
            && !MpvHandle::flag(handle, QByteArray(prefix + "albumart").constData()))
            return true;
    }
    return false;
}

} // namespace

VideoFacts probe(const QString &path, QSize frameSize, std::chrono::milliseconds timeout)
{
    VideoFacts facts;
    MpvHandle::Options options;
    options.audio = false;
    options.hwdec = QStringLiteral("no");
    MpvHandle::Pointer handle = MpvHandle::make(options, facts.error);
    if (!handle)
        return facts;
    mpv_handle *h = handle.get();
    // Paused before loadfile, so playback stops on the first frame instead of moving past it.
    MpvHandle::set(h, "pause", QStringLiteral("yes"));
    // The software render API draws into memory and needs no OpenGL context, which lets probe()
    // run on any thread.
    mpv_render_param params[] = {{MPV_RENDER_PARAM_API_TYPE, const_cast<char *>(MPV_RENDER_API_TYPE_SW)},
                                 {MPV_RENDER_PARAM_INVALID, nullptr}};
    mpv_render_context *rawContext = nullptr;
    if (mpv_render_context_create(&rawContext, h, params) < 0) {
        facts.error = QStringLiteral("the video player cannot draw frames (no software renderer)");
        return facts;
    }
    // Declared after the handle, so it is destroyed first and the render context is freed before
    // the handle it was made from.
    std::unique_ptr<mpv_render_context, RenderContextFree> context(rawContext);
    // The update callback runs on mpv's thread; the atomic flag carries its word to the loop
    // below.
    std::atomic<bool> frameWaiting{false};
    mpv_render_context_set_update_callback(
        rawContext, [](void *waiting) { static_cast<std::atomic<bool> *>(waiting)->store(true); }, &frameWaiting);

    const QByteArray file = path.toUtf8();
    const char *command[] = {"loadfile", file.constData(), nullptr};
    if (mpv_command(h, command) < 0) {
        facts.error = QStringLiteral("the video player does not take the file");
        return facts;
    }
    QElapsedTimer clock;
    clock.start();
    // Seconds left, computed again each turn: with a 10 s timeout and 9995 ms gone it gives 0.005,
    // and the wait below takes min(0.005, 0.01).
    const auto left = [&] { return double(timeout.count() - clock.elapsed()) / 1000.0; };
    bool loaded = false;
    bool restarted = false;
    while (left() > 0) {
        // The short wait lets the frame flag be checked even when no event arrives; a wait that
        // times out gives an event the branches ignore, and the loop goes on to the flag check.
        const mpv_event *event = mpv_wait_event(h, std::min(left(), 0.01));
        if (event->event_id == MPV_EVENT_FILE_LOADED) {
            loaded = true;
            if (!hasVideoTrack(h)) {
                facts.error = QStringLiteral("it holds no video track (sound alone?)");
                return facts;
            }
            facts.seconds = MpvHandle::number(h, "duration");
            facts.codec = MpvHandle::text(h, "video-format");
            // No frame was asked for, so the length and codec are enough; the checks after the
            // loop still apply.
            if (!frameSize.isValid())
                break;
        } else if (event->event_id == MPV_EVENT_END_FILE) {
            facts.error = endError(static_cast<const mpv_event_end_file *>(event->data));
            return facts;
        } else if (event->event_id == MPV_EVENT_PLAYBACK_RESTART) {
            // Frames are taken only after this event, once playback stands at the start of the
            // clip.
            restarted = true;
        }
        // exchange() clears the flag so each callback is used once, and update() confirms that a
        // new video frame is there to draw.
        if (restarted && frameWaiting.exchange(false)
            && (mpv_render_context_update(rawContext) & MPV_RENDER_UPDATE_FRAME)) {
            facts.size = QSize(int(MpvHandle::integer(h, "width")), int(MpvHandle::integer(h, "height")));
            if (facts.size.isEmpty()) {
                facts.error = QStringLiteral("its video has no size");
                return facts;
            }
            // Fits the picture inside frameSize with its proportions kept: 1920x1080 into 320x240
            // gives 320x180; expandedTo keeps at least 1x1 for a very thin picture.
            const QSize at = facts.size.scaled(frameSize, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
            QImage frame(at, QImage::Format_RGB32);
            int size[2] = {at.width(), at.height()};
            size_t stride = size_t(frame.bytesPerLine());
            // "bgr0" writes bytes B, G, R, padding, which is how RGB32 lies in memory on
            // little-endian machines; the stride comes from the image so its row padding is
            // respected.
            mpv_render_param render[] = {{MPV_RENDER_PARAM_SW_SIZE, size},
                                         {MPV_RENDER_PARAM_SW_FORMAT, const_cast<char *>("bgr0")},
                                         {MPV_RENDER_PARAM_SW_STRIDE, &stride},
                                         {MPV_RENDER_PARAM_SW_POINTER, frame.bits()},
                                         {MPV_RENDER_PARAM_INVALID, nullptr}};
            if (mpv_render_context_render(rawContext, render) < 0) {
                facts.error = QStringLiteral("its first frame cannot be drawn");
                return facts;
            }
            facts.firstFrame = std::move(frame);
            break;
        }
    }
    // Not loaded means the timeout came before the file opened; loaded without a frame, when one
    // was asked for, means the frame did not decode in time. A length that is NaN, infinite or not
    // positive fails the last test.
    if (!loaded) {
        facts.error = QStringLiteral("it did not open within %1 s").arg(double(timeout.count()) / 1000.0);
    } else if (frameSize.isValid() && facts.firstFrame.isNull()) {
        facts.error = QStringLiteral("its first frame did not decode within %1 s").arg(double(timeout.count()) / 1000.0);
    } else if (!(facts.seconds > 0.0) || !std::isfinite(facts.seconds)) {
        facts.error = QStringLiteral("its length is unknown (a stream cut short?)");
    }
    return facts;
}

QString lengthMark(double seconds)
{
    // Rounds to whole seconds, and anything not finite or not positive becomes 0 ("▶ 0:00").
    // 3723.4 gives 3723, that is 1 h 2 min 3 s, "▶ 1:02:03"; 59.6 rounds to 60 and gives "▶ 1:00".
    const qint64 whole = std::isfinite(seconds) && seconds > 0 ? qint64(std::llround(seconds)) : 0;
    const qint64 hours = whole / 3600;
    const qint64 minutes = whole / 60 % 60;
    const qint64 rest = whole % 60;
    if (hours > 0)
        return QStringLiteral("▶ %1:%2:%3").arg(hours).arg(minutes, 2, 10, QLatin1Char('0')).arg(rest, 2, 10, QLatin1Char('0'));
    return QStringLiteral("▶ %1:%2").arg(minutes).arg(rest, 2, 10, QLatin1Char('0'));
}

} // namespace VideoProbe
