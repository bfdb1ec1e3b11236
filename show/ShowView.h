#pragma once

#include "core/Transition.h"
#include "core/VideoEnd.h"

#include <QList>
#include <QString>
#include <QtGlobal>

class QImage;

// A clip to play: its file in the frame store's folder (named by its content), and what follows its end.
struct VideoClip
{
    QString file;
    VideoEnd end = VideoEnd::Hold;
    qint32 actionId = 0;

    bool operator==(const VideoClip &other) const = default;
};

// What a view tells of the clips it plays, on the session's thread.
class VideoEvents
{
public:
    virtual ~VideoEvents() = default;
    // The clip's first frame is on screen, `msecs` after playVideo(): `ready` when it was opened ahead.
    virtual void videoStarted(const VideoClip &clip, bool ready, qint64 msecs) = 0;
    // It played to its end, `dropped` frames dropped on the way. Hold and Loop need nothing more.
    virtual void videoEnded(const VideoClip &clip, qint64 dropped) = 0;
    // It cannot be played: the screen keeps what it showed.
    virtual void videoFailed(const VideoClip &clip, const QString &reason) = 0;
};

// Where a show session draws: a picture window, or nothing at all (a station without a screen, a test).
// Every call comes on the session's thread.
class ShowView
{
public:
    virtual ~ShowView() = default;

    // Makes `picture` the picture on screen, replacing the one there (a clip too, which stops) as
    // `transition` says: its first frame is painted before the call returns when the view is shown. A view
    // that cannot blend cuts. A null picture empties the view at once.
    virtual void showPicture(const QImage &picture, const Transition &transition) = 0;
    // Plays `clip` with sound as the view was made to: once its first frame is decoded it replaces what
    // is on screen as `transition` says; until then that stays. Told through the VideoEvents set. A view
    // that plays no clips tells videoFailed.
    virtual void playVideo(const VideoClip &clip, const Transition &transition)
    {
        Q_UNUSED(transition);
        if (m_videoEvents)
            m_videoEvents->videoFailed(clip, QStringLiteral("this picture window plays no video"));
    }
    // The clips worth keeping opened and paused on their first frame, the most wanted first; the view
    // keeps as many as it can.
    virtual void keepVideosReady(const QList<VideoClip> &clips) { Q_UNUSED(clips); }
    // A line for the operator's log on the view (the TEST log), when it shows one.
    virtual void appendLog(const QString &line) = 0;
    // Takes the view off the screen (F2, a network "hide"): a clip stops, its sound too. Or puts it back.
    virtual void hideView() = 0;
    virtual void showView() = 0;

    void setVideoEvents(VideoEvents *events) { m_videoEvents = events; }
    VideoEvents *videoEvents() const { return m_videoEvents; }

private:
    VideoEvents *m_videoEvents = nullptr;
};
