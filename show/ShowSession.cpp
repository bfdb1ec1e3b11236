#include "show/ShowSession.h"

#include "core/Logging.h"
#include "show/ShowView.h"

#include <QCoreApplication>
#include <QImage>
#include <QSet>
#include <QThreadPool>
#include <QTimer>

#include <malloc.h>

#include <atomic>
#include <mutex>

// The cache tells of progress on its workers' threads, also after the session is gone.
struct ShowSession::ProgressPost
{
    std::mutex mutex;
    ShowSession *session = nullptr;
    std::atomic<bool> posted{false};

    void tell()
    {
        if (posted.exchange(true))
            return; // one is on its way already: it reads the progress as it is then
        std::lock_guard lock(mutex);
        if (!session) {
            posted = false;
            return;
        }
        QMetaObject::invokeMethod(
            session,
            [this] {
                posted = false;
                session->warmingMoved();
            },
            Qt::QueuedConnection);
    }
};

ShowSession::ShowSession(ShowCatalogueRows rows, ShowSessionOptions options, QObject *parent)
    : QObject(parent),
      m_options(std::move(options)),
      m_cache(m_options.pictureBudget, 0, m_options.frames),
      m_export(m_options.exportPath),
      m_player(m_options.second)
{
    m_player.timer().setObjectName(QStringLiteral("Timer1"));
    m_player.setParent(this);
    m_snapshot.fill(rows.rows, rows.source);
    m_source = std::move(rows.source);
    m_progressPost = std::make_shared<ProgressPost>();
    m_progressPost->session = this;
    m_cache.setProgressHandler([post = m_progressPost] { post->tell(); });
    connect(&m_player, &SequencePlayer::stepStarted, this,
            [this](qsizetype, qsizetype, const ShowAction &step, const ShowAction &next) { prepareStep(step, next); });
    connect(&m_player, &SequencePlayer::stepDue, this, &ShowSession::showStep);
    connect(&m_player, &SequencePlayer::finished, this, &ShowSession::sequenceFinished);
    connect(&m_player, &SequencePlayer::finished, this, &ShowSession::takeNextCatalogue, Qt::QueuedConnection);
    // A quitting program shows no more steps.
    if (QCoreApplication *application = QCoreApplication::instance())
        connect(application, &QCoreApplication::aboutToQuit, this, &ShowSession::abort);
}

ShowSession::~ShowSession()
{
    {
        std::lock_guard lock(m_progressPost->mutex);
        m_progressPost->session = nullptr;
    }
    // Whoever waits for the sequence's end hears of it.
    m_player.abort();
    m_player.setParent(nullptr);
}

void ShowSession::setView(ShowView *view)
{
    if (m_view && m_view != view && m_view->videoEvents() == this)
        m_view->setVideoEvents(nullptr);
    m_view = view;
    m_readyOffered.clear();
    if (m_view)
        m_view->setVideoEvents(this);
}

void ShowSession::setTarget(QSize size, const QColor &background)
{
    if (m_retired)
        return;
    if (!std::exchange(m_targetSet, true))
        m_player.timer().start();
    if (!m_cache.setTarget(size, background, m_options.framing))
        return;
    QList<PictureRef> pictures = m_snapshot.pictures();
    if (m_next)
        pictures += m_next->snapshot.pictures();
    m_cache.warm(pictures);
    m_preparing = true;
    m_preparingClock.start();
    m_preparingLogged = 0;
    m_preparingTold = 0;
    m_preparedLogged = false;
    m_progressPost->tell(); // also when there is nothing to prepare
}

void ShowSession::warmingMoved()
{
    if (m_retired)
        return;
    if (m_preparing) {
        const PictureCache::Progress progress = m_cache.warmingProgress();
        const QSize size = m_cache.targetSize();
        const qint64 elapsed = m_preparingClock.elapsed();
        const bool over = progress.done >= progress.total;
        if (over && !std::exchange(m_preparedLogged, true)) {
            offerReadyVideos();
            qCInfo(lcShow).noquote()
                << QStringLiteral("pictures prepared for %1 x %2: %3 in %4 s%5")
                       .arg(size.width())
                       .arg(size.height())
                       .arg(progress.total)
                       .arg(double(elapsed) / 1000.0, 0, 'f', 1)
                       .arg(progress.failed ? QStringLiteral(", %1 cannot be shown").arg(progress.failed) : QString());
        } else if (!over && elapsed - m_preparingLogged >= 10000) {
            m_preparingLogged = elapsed;
            qCInfo(lcShow).noquote() << QStringLiteral("preparing pictures for %1 x %2: %3 of %4")
                                            .arg(size.width())
                                            .arg(size.height())
                                            .arg(progress.done)
                                            .arg(progress.total);
        }
        if (elapsed < 1000) {
            // Told from the first second on, and then about once a second and at the end: what is
            // prepared within the first second is told once, at its end.
            if (!std::exchange(m_preparingTellArmed, true))
                QTimer::singleShot(std::chrono::milliseconds(1000 - elapsed), this, [this] {
                    m_preparingTellArmed = false;
                    warmingMoved();
                });
        } else if (over || elapsed - m_preparingTold >= 1000) {
            m_preparingTold = elapsed;
            if (over)
                m_preparing = false;
            Q_EMIT preparing(progress.done, progress.total);
        }
    }
    takeNextCatalogue();
}

ArrImage ShowSession::handleCommand(const QString &command, std::optional<std::chrono::milliseconds> transitionDuration)
{
    m_commandDuration = transitionDuration;
    // Only while TEST shows the log: a hidden one would cost the same and help nobody.
    if (m_options.showLog && m_view) {
        m_view->appendLog(command.size() > kLogCommandCharacters
                              ? command.first(kLogCommandCharacters) + QStringLiteral("…")
                              : command);
    }
    if (command.isEmpty()) {
        qCInfo(lcShow) << "command" << command << "- empty, nothing to show";
        return {};
    }
    if (m_player.isPlaying()) {
        // The command gate never hands over a command while a sequence plays; someone else did.
        qCWarning(lcShow) << "command" << command << "- ignored: a sequence is playing";
        return {};
    }
    const ArrImage matches = FindImage(command);
    if (matches.isEmpty()) {
        qCInfo(lcShow) << "command" << command << "- no match";
    } else if (matches.size() == 1) {
        qCInfo(lcShow) << "command" << command << "- action" << matches.first().ID;
        showPicture(matches.first());
    } else {
        qCInfo(lcShow) << "command" << command << "- sequence of" << matches.size() << "actions";
        m_player.play(matches);
    }
    return matches;
}

void ShowSession::followCatalogue(ShowCatalogueRows rows)
{
    if (m_retired) {
        if (rows.source)
            rows.source->release();
        return;
    }
    if (!m_targetSet) {
        // Nothing is prepared yet: these rows are the show's at once.
        const std::shared_ptr<PictureSource> previous = std::exchange(m_source, rows.source);
        if (previous && previous != m_source)
            previous->release();
        m_snapshot.clear();
        m_snapshot.fill(rows.rows, rows.source);
        return;
    }
    if (m_next && m_next->source && m_next->source != rows.source)
        m_next->source->release(); // never taken
    m_next.emplace();
    m_next->snapshot.fill(rows.rows, rows.source);
    m_next->source = rows.source;
    // What was prepared for rows still waiting, never taken, goes; pictures unchanged since are found
    // prepared by their version; changed and new ones are prepared now.
    const QList<PictureRef> next = m_next->snapshot.pictures();
    m_cache.retain(m_snapshot.pictures() + next);
    m_cache.warm(next);
    m_nextClock.start();
    qCInfo(lcShow) << "the catalogue changed:" << m_next->snapshot.size()
                   << "actions are taken for the show once their pictures are prepared";
    m_progressPost->tell();
}

void ShowSession::takeNextCatalogue()
{
    if (!m_next || m_retired)
        return;
    const PictureCache::Progress progress = m_cache.warmingProgress();
    if (progress.done < progress.total || m_player.isPlaying())
        return; // the cache's next progress, or the end of the sequence, tries again
    NextCatalogue next = std::move(*m_next);
    m_next.reset();
    const qsizetype actions = next.snapshot.size();
    m_snapshot = std::move(next.snapshot);
    const std::shared_ptr<PictureSource> previous = std::exchange(m_source, std::move(next.source));
    if (previous && previous != m_source)
        previous->release();
    // What was prepared for the rows replaced goes now; an unchanged picture keeps what was prepared.
    m_cache.retain(m_snapshot.pictures());
    // Memory given back to the system, off this thread: a storm of changes must not leave the heap at
    // its peak.
    QThreadPool::globalInstance()->start([] { ::malloc_trim(0); });
    qCInfo(lcShow).noquote() << QStringLiteral("the show follows the catalogue: %1 actions, pictures prepared in %2 s")
                                    .arg(actions)
                                    .arg(double(m_nextClock.elapsed()) / 1000.0, 0, 'f', 1);
    log(QStringLiteral("catalogue: %1 actions").arg(actions));
    Q_EMIT catalogueFollowed(actions);
}

void ShowSession::log(const QString &line)
{
    if (m_options.showLog && m_view)
        m_view->appendLog(line);
}

Transition ShowSession::transitionFor(const ShowAction &item, std::optional<std::chrono::milliseconds> duration) const
{
    Transition transition = item.transition.value_or(m_options.transition);
    if (duration) {
        if (transition.kind == Transition::Kind::Cut)
            transition.kind = Transition::Kind::Crossfade;
        transition.duration = *duration;
    }
    return transition;
}

bool ShowSession::showPicture(const ShowAction &item)
{
    const Transition transition = transitionFor(item, std::exchange(m_commandDuration, std::nullopt));
    const std::optional<PreparedPicture> warm = m_cache.find(item.IMG);
    const PreparedPicture picture = warm ? *warm : m_cache.get(item.IMG);
    if (picture.isVideo()) {
        // Told before the clip goes to the view, which may tell its first frame at once.
        Q_EMIT played(item.ID, item.Code, true);
        playClip(item, picture.video, transition);
        return true;
    }
    if (picture.isValid())
        paint(picture.image, transition);
    // Also a picture that cannot be shown: the file holds what the action stores. Handed over once the
    // screen is done with the catalogue, so that the file's read never goes before the screen's.
    m_export.publish(item.IMG);
    if (!picture.isValid()) {
        qCWarning(lcShow) << "action" << item.ID << "code" << item.Code << "- picture cannot be shown:" << picture.error
                          << "- the screen keeps its picture";
        Q_EMIT pictureFailed(item.ID, picture.error);
        return false;
    }
    qCInfo(lcShow) << "action" << item.ID << "code" << item.Code << "shown"
                   << (warm                     ? "(prepared ahead)"
                       : picture.fromFrameStore ? "(prepared earlier, from disk)"
                                                : "(decoded now)")
                   << "-" << qUtf8Printable(transition.toString());
    Q_EMIT pictureShown(item.ID);
    Q_EMIT actionShown(item.ID, item.Code);
    Q_EMIT played(item.ID, item.Code, false);
    return true;
}

bool ShowSession::showAtRest(const RestPicture &rest)
{
    if (!rest.picture)
        return false;
    const PreparedPicture picture = m_cache.get(rest.picture);
    if (!picture.isValid()) {
        qCWarning(lcShow).noquote() << rest.what << "cannot be shown:" << picture.error;
        return false;
    }
    if (picture.isVideo()) {
        ShowAction item;
        item.ID = rest.actionId;
        item.IMG = rest.picture;
        playClip(item, picture.video, m_options.transition);
        qCInfo(lcShow).noquote() << "playing" << rest.what;
        return true;
    }
    paint(picture.image, m_options.transition);
    if (rest.actionId > 0)
        m_export.publish(rest.picture);
    qCInfo(lcShow).noquote() << "showing" << rest.what;
    return true;
}

void ShowSession::giveBackMemory()
{
    // A clip let go leaves its decoders' memory in the allocator's pools of threads that are gone: given
    // back to the system off this thread, at most every few seconds, or a station playing clips all day
    // grows by that much.
    if (m_memoryGivenBack.isValid() && m_memoryGivenBack.elapsed() < 5000)
        return;
    m_memoryGivenBack.start();
    QThreadPool::globalInstance()->start([] { ::malloc_trim(0); });
}

void ShowSession::paint(const QImage &image, const Transition &transition)
{
    if (m_clip) {
        qCInfo(lcVideo) << "clip of action" << m_clip->actionId << "replaced by a picture";
        m_clip.reset();
        giveBackMemory();
    }
    m_lastStill = image;
    if (m_view)
        m_view->showPicture(image, transition);
}

void ShowSession::playClip(const ShowAction &item, const QString &file, const Transition &transition)
{
    if (m_clip) {
        qCInfo(lcVideo) << "clip of action" << m_clip->actionId << "replaced by the clip of action" << item.ID;
        giveBackMemory();
    }
    VideoClip clip;
    clip.file = file;
    clip.end = item.videoEnd.value_or(m_options.videoEnd);
    clip.actionId = item.ID;
    m_clip = clip;
    qCInfo(lcShow) << "action" << item.ID << "code" << item.Code << "- playing its clip"
                   << "-" << qUtf8Printable(transition.toString());
    m_recentVideos.removeAll(file);
    m_recentVideos.prepend(file);
    if (m_recentVideos.size() > ShowSettings::kMostReadyVideos)
        m_recentVideos.resize(ShowSettings::kMostReadyVideos);
    if (m_view)
        m_view->playVideo(clip, transition);
    else
        qCWarning(lcVideo) << "clip of action" << item.ID << "- no picture window to play it in";
    Q_EMIT pictureShown(item.ID);
    if (!item.Code.isEmpty())
        Q_EMIT actionShown(item.ID, item.Code);
    offerReadyVideos();
}

void ShowSession::offerReadyVideos()
{
    if (!m_view || m_retired)
        return;
    const int wanted = std::max(0, m_options.readyVideos);
    QList<VideoClip> clips;
    QSet<QString> files;
    const auto add = [&](const QString &file, qint32 actionId) {
        if (clips.size() >= wanted || file.isEmpty() || files.contains(file))
            return;
        files.insert(file);
        clips.append(VideoClip{file, m_options.videoEnd, actionId});
    };
    for (const QString &file : std::as_const(m_recentVideos))
        add(file, 0);
    for (const ShowAction &action : m_snapshot.elements()) {
        if (clips.size() >= wanted)
            break;
        if (!action.hasPicture())
            continue;
        if (const std::optional<PreparedPicture> prepared = m_cache.find(action.IMG); prepared && prepared->isVideo())
            add(prepared->video, action.ID);
    }
    if (clips == m_readyOffered)
        return;
    m_readyOffered = clips;
    m_view->keepVideosReady(clips);
}

void ShowSession::videoStarted(const VideoClip &clip, bool ready, qint64 msecs)
{
    qCInfo(lcVideo).noquote() << QStringLiteral("clip of action %1 started (%2): first frame on screen in %3 ms")
                                     .arg(clip.actionId)
                                     .arg(ready ? QStringLiteral("ready") : QStringLiteral("cold"))
                                     .arg(msecs);
    Q_EMIT clipStarted(clip.actionId, ready, msecs);
}

void ShowSession::videoEnded(const VideoClip &clip, qint64 dropped)
{
    qCInfo(lcVideo).noquote() << QStringLiteral("clip of action %1 ended, %2 frames dropped - %3")
                                     .arg(clip.actionId)
                                     .arg(dropped)
                                     .arg(VideoEnds::name(clip.end));
    if (m_clip && *m_clip == clip && clip.end == VideoEnd::Back) {
        m_clip.reset();
        if (!m_lastStill.isNull() && m_view)
            m_view->showPicture(m_lastStill, m_options.transition);
    }
    Q_EMIT clipEnded(clip.actionId);
}

void ShowSession::videoFailed(const VideoClip &clip, const QString &reason)
{
    qCWarning(lcVideo).noquote() << QStringLiteral("clip of action %1 cannot be played: %2 - the screen keeps its picture")
                                        .arg(clip.actionId)
                                        .arg(reason);
    if (m_clip && *m_clip == clip)
        m_clip.reset();
    Q_EMIT clipFailed(clip.actionId, reason);
}

void ShowSession::prepareStep(const ShowAction &step, const ShowAction &next)
{
    // This step's picture and the next one get ready while the delay runs.
    m_cache.prefetch(step.IMG);
    if (next.hasPicture())
        m_cache.prefetch(next.IMG);
}

void ShowSession::showStep(const ShowAction &step)
{
    showPicture(step);
}

void ShowSession::abort()
{
    m_player.abort();
}

void ShowSession::retire()
{
    if (m_retired)
        return;
    abort();
    m_retired = true;
    m_player.timer().stop();
    if (m_view) {
        m_view->hideView();
        m_view->showPicture(QImage(), Transition());
    }
    m_cache.clear();
    // The catalogue's snapshot ends now, not when the last holder of one of its pictures lets go.
    if (m_source)
        m_source->release();
    if (m_next && m_next->source && m_next->source != m_source)
        m_next->source->release();
    m_next.reset();
    m_player.forgetCurrent();
    m_clip.reset();
    m_lastStill = QImage();
    if (m_view && m_view->videoEvents() == this)
        m_view->setVideoEvents(nullptr);
    qCInfo(lcShow) << "picture window retired";
}
