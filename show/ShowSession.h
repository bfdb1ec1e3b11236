#pragma once

#include "core/ActionRecord.h"
#include "show/ImageSnapshot.h"
#include "show/PictureCache.h"
#include "show/PictureExport.h"
#include "show/RestPicture.h"
#include "show/SequencePlayer.h"
#include "show/ShowAction.h"
#include "show/ShowView.h"

#include <QColor>
#include <QElapsedTimer>
#include <QObject>
#include <QSize>

#include <chrono>
#include <memory>
#include <optional>

class FrameStore;

// The catalogue as a Start read it: the rows, and where their pictures are read when needed.
struct ShowCatalogueRows
{
    QList<ShowRow> rows;
    std::shared_ptr<PictureSource> source;
};

struct ShowSessionOptions
{
    // The main window's "TEST" box at the moment of Start: commands are written to the view's log.
    bool showLog = false;
    // Bytes of pictures kept decoded and scaled to the screen.
    qint64 pictureBudget = PictureCache::kDefaultBudget;
    // How long one second of a step's delay lasts; tests shorten it.
    std::chrono::milliseconds second{1000};
    // Where the picture on screen is written for others to read; empty writes nothing.
    QString exportPath = PictureExport::defaultPath();
    // Where prepared pictures are kept across restarts; none: in memory only.
    std::shared_ptr<FrameStore> frames;
    // How each picture is laid on the screen: scale and rotation.
    Framing framing;
    // How a picture gives way to the next when its action does not say.
    Transition transition;
    // What follows a clip's end when its action does not say.
    VideoEnd videoEnd = VideoEnd::Hold;
    // Clips the view keeps opened on their first frame: the last ones played, then the catalogue's first.
    int readyVideos = 4;
};

// One show: the catalogue a Start read (its snapshot, matched by command code), the pictures prepared
// for the screen, the sequence player, the export of the picture on screen and the move to a newer
// catalogue between commands. It draws through a ShowView and knows no window.
class ShowSession final : public QObject, private VideoEvents
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ShowSession)

public:
    static constexpr qsizetype kLogCommandCharacters = 128;

    explicit ShowSession(ShowCatalogueRows rows, ShowSessionOptions options = {}, QObject *parent = nullptr);
    ~ShowSession() override;

    // The view pictures go to; null draws nothing. The view tells the session its size (setTarget).
    void setView(ShowView *view);
    ShowView *view() const { return m_view; }
    // The size pictures are prepared for and the colour behind transparent ones: the first call starts
    // preparing every picture of the catalogue, a change prepares them again.
    void setTarget(QSize size, const QColor &background);

    // Handles one received command, already trimmed: shows its picture at once, or starts its sequence
    // and returns (sequenceFinished() tells when it is over). The actions it matched; none when it took
    // no action.
    ArrImage handleCommand(const QString &command,
                           std::optional<std::chrono::milliseconds> transitionDuration = std::nullopt);
    ArrImage FindImage(const QString &code) const { return m_snapshot.FindImage(code); }
    bool isPlaying() const { return m_player.isPlaying(); }
    // Ends a running sequence at once; its remaining steps are not shown.
    void abort();
    // Makes way for the session of a new Start: ends a running sequence, hides the view and lets go of
    // the prepared pictures and the catalogue. Nothing of it runs after this returns.
    void retire();
    bool isRetired() const { return m_retired; }

    // Shows the picture a show shows before any command; false (and logged) when it cannot be shown.
    bool showAtRest(const RestPicture &rest);
    // A line for the view's log, when TEST was ticked at Start.
    void log(const QString &line);
    // Takes `rows` as the show's catalogue once their pictures are prepared and between commands, never
    // while a sequence plays; the catalogue it had is then let go. A later call replaces rows waiting.
    void followCatalogue(ShowCatalogueRows rows);
    bool isFollowingCatalogue() const { return m_next.has_value(); }
    // Shows a catalogue whose pictures are read when needed (not a waiting show's nothing).
    bool hasCatalogue() const { return m_source != nullptr; }

    const ImageSnapshot &snapshot() const { return m_snapshot; }
    // The step of a sequence whose delay is running, or the last one shown.
    const ShowAction &currentItem() const { return m_player.current(); }
    const ShowSessionOptions &options() const { return m_options; }
    // How `item` comes on screen: its action's transition, else the show's; a command that says how
    // long (`duration`) makes it that long, a crossfade where either would cut.
    Transition transitionFor(const ShowAction &item,
                             std::optional<std::chrono::milliseconds> duration = std::nullopt) const;
    PictureCache &pictureCache() { return m_cache; }
    PictureExport &pictureExport() { return m_export; }
    SequencePlayer &player() { return m_player; }

public Q_SLOTS:
    // A step of a sequence whose delay has run out: its picture is shown.
    void showStep(const ShowAction &step);

Q_SIGNALS:
    // The picture of this action is on the view (painted already when it is shown).
    void pictureShown(qint32 actionId);
    // The same, with the action's code: what a restarted station shows again.
    void actionShown(qint32 actionId, const QString &code);
    // A command's or a sequence step's action went on screen: its picture, or its clip handed to the view
    // (clipStarted or clipFailed tells how that went). Never said of what a show shows at rest.
    void played(qint32 actionId, const QString &code, bool clip);
    // A command's or a sequence step's picture cannot be shown; the screen keeps what it had.
    void pictureFailed(qint32 actionId, const QString &reason);
    // The sequence that handleCommand started is over (played out or aborted).
    void sequenceFinished();
    // How far the pictures are prepared for the screen: `done` of `total` so far.
    void preparing(qsizetype done, qsizetype total);
    // The show has taken the newer catalogue: commands now match these actions.
    void catalogueFollowed(qsizetype actions);
    // A clip's first frame is on screen (`ready`: it was opened ahead), or it ended or cannot be played.
    void clipStarted(qint32 actionId, bool ready, qint64 msecs);
    void clipEnded(qint32 actionId);
    void clipFailed(qint32 actionId, const QString &reason);

private:
    struct ProgressPost;

    bool showPicture(const ShowAction &item);
    void paint(const QImage &image, const Transition &transition);
    void playClip(const ShowAction &item, const QString &file, const Transition &transition);
    void giveBackMemory();
    // The clips the view keeps ready: the last ones played, then the catalogue's in its order.
    void offerReadyVideos();
    void videoStarted(const VideoClip &clip, bool ready, qint64 msecs) override;
    void videoEnded(const VideoClip &clip, qint64 dropped) override;
    void videoFailed(const VideoClip &clip, const QString &reason) override;
    void prepareStep(const ShowAction &step, const ShowAction &next);
    void warmingMoved();
    void takeNextCatalogue();

    const ShowSessionOptions m_options;
    ImageSnapshot m_snapshot;
    // Where the pictures of the show's catalogue are read, and a newer catalogue waiting to be taken.
    std::shared_ptr<PictureSource> m_source;
    struct NextCatalogue
    {
        ImageSnapshot snapshot;
        std::shared_ptr<PictureSource> source;
    };
    std::optional<NextCatalogue> m_next;
    // The duration the last command asked of its transition, until its first picture is shown.
    std::optional<std::chrono::milliseconds> m_commandDuration;
    QElapsedTimer m_nextClock;
    PictureCache m_cache;
    PictureExport m_export;
    SequencePlayer m_player;
    ShowView *m_view = nullptr;
    // The clip playing or held on screen, and the still picture before it, which Back returns to.
    std::optional<VideoClip> m_clip;
    QImage m_lastStill;
    // Clips by file, the most recently played first.
    QStringList m_recentVideos;
    QList<VideoClip> m_readyOffered;
    QElapsedTimer m_memoryGivenBack;
    // Hands the cache's progress, told on its workers' threads, to this thread: once a turn at most.
    std::shared_ptr<ProgressPost> m_progressPost;
    bool m_targetSet = false;
    bool m_preparing = false;
    QElapsedTimer m_preparingClock;
    qint64 m_preparingLogged = 0;
    qint64 m_preparingTold = 0;
    bool m_preparedLogged = false;
    bool m_preparingTellArmed = false;
    bool m_retired = false;
};
