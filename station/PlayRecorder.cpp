/*
 * Turns what the command gate and the show session tell into play records. One command at a time
 * waits in m_waiting: taking() opens it, handed() adds its matches, and the session's played,
 * failure and clip signals give its outcome. It is written once its matches are known and an
 * outcome is, a clip only at its first frame or failure. settle() writes whatever is known when a
 * new command comes, the session changes, or the recorder goes; kept and dropped commands are
 * written at once.
 */
#include "station/PlayRecorder.h"

#include "show/ShowSession.h"
#include "station/CommandGate.h"

namespace {
PlayRecord recordOf(const QString &command, const QString &origin)
{
    PlayRecord record;
    record.setOrigin(origin);
    record.code = command;
    return record;
}
} // namespace

PlayRecorder::PlayRecorder(CommandGate &gate, const QString &folder, QObject *parent)
    : QObject(parent), m_log(folder)
{
    connect(&gate, &CommandGate::taking, this, &PlayRecorder::taking);
    connect(&gate, &CommandGate::handed, this,
            [this](const QString &, CommandSource, const ArrImage &matches) { handed(matches); });
    connect(&gate, &CommandGate::commandKept, this, [this](const QString &command, const QString &origin) {
        PlayRecord record = recordOf(command, origin);
        record.reason = QStringLiteral("queued");
        write(std::move(record));
    });
    connect(&gate, &CommandGate::commandDropped, this,
            [this](const QString &command, const QString &origin, const QString &reason) {
                PlayRecord record = recordOf(command, origin);
                record.reason = reason;
                write(std::move(record));
            });
}

PlayRecorder::~PlayRecorder()
{
    // A command still waiting is written with what is known, so none is lost at the end.
    settle();
}

void PlayRecorder::followSession(ShowSession *session)
{
    // The same session again keeps its connections, which would otherwise be made twice.
    if (m_session == session)
        return;
    if (m_session)
        disconnect(m_session, nullptr, this, nullptr);
    // Settled after disconnecting, so the record owed to the old session is written before the new
    // one can tell anything.
    settle();
    m_session = session;
    if (!session)
        return;
    connect(session, &ShowSession::played, this,
            [this](qint32 actionId, const QString &, bool clip) { shown(actionId, clip); });
    connect(session, &ShowSession::pictureFailed, this, [this](qint32 actionId, const QString &reason) {
        notShown(QStringLiteral("picture of action %1 cannot be shown: %2").arg(actionId).arg(reason));
    });
    connect(session, &ShowSession::clipStarted, this, &PlayRecorder::clipStarted);
    connect(session, &ShowSession::clipFailed, this, &PlayRecorder::clipFailed);
    connect(session, &ShowSession::sequenceFinished, this, &PlayRecorder::sequenceOver);
}

bool PlayRecorder::hasOutcome() const
{
    // An outcome is either something shown (media set) or a reason.
    return m_waiting && (m_waiting->media != PlayRecord::Media::None || !m_waiting->reason.isEmpty());
}

void PlayRecorder::taking(const QString &command, const QString &origin)
{
    // A command still waiting is written before the new one takes its place.
    settle();
    m_waiting = recordOf(command, origin);
    m_handed = false;
    m_clipWaiting = false;
}

void PlayRecorder::handed(const ArrImage &matches)
{
    if (!m_waiting)
        return;
    m_handed = true;
    for (const ShowAction &match : matches)
        m_waiting->matched << match.ID;
    // No matches and no outcome yet: the record says "none".
    if (matches.isEmpty() && !hasOutcome())
        m_waiting->reason = QStringLiteral("none");
    // A sequence's first step and a clip's first frame are still to come.
    if (hasOutcome() && !m_clipWaiting)
        write(*std::exchange(m_waiting, std::nullopt));
}

void PlayRecorder::shown(qint32 actionId, bool clip)
{
    // Only the first step of a sequence gives the outcome; later plays are ignored.
    if (!m_waiting || hasOutcome())
        return; // a later step of a sequence
    m_waiting->shown = actionId;
    m_waiting->media = clip ? PlayRecord::Media::Clip : PlayRecord::Media::Picture;
    m_clipWaiting = clip;
    // A picture is written here when its matches are known, otherwise by handed(); a clip waits
    // for clipStarted() or clipFailed().
    if (m_handed && !clip)
        write(*std::exchange(m_waiting, std::nullopt));
}

void PlayRecorder::notShown(const QString &reason)
{
    if (!m_waiting || hasOutcome())
        return;
    m_waiting->reason = reason;
    if (m_handed)
        write(*std::exchange(m_waiting, std::nullopt));
}

void PlayRecorder::clipStarted(qint32 actionId)
{
    // Frames of another action, or when no clip is awaited, are ignored.
    if (!m_waiting || !m_clipWaiting || m_waiting->shown != actionId)
        return;
    m_clipWaiting = false;
    if (m_handed)
        write(*std::exchange(m_waiting, std::nullopt));
}

void PlayRecorder::clipFailed(qint32 actionId, const QString &reason)
{
    if (!m_waiting || !m_clipWaiting || m_waiting->shown != actionId)
        return;
    m_clipWaiting = false;
    // The clip outcome set in shown() is taken back and replaced by the reason.
    m_waiting->media = PlayRecord::Media::None;
    m_waiting->shown = 0;
    m_waiting->reason = QStringLiteral("clip of action %1 cannot be played: %2").arg(actionId).arg(reason);
    if (m_handed)
        write(*std::exchange(m_waiting, std::nullopt));
}

void PlayRecorder::sequenceOver()
{
    // A sequence ended before its first step, by a new Start or the program's end.
    if (m_waiting && m_handed && !hasOutcome())
        settle();
}

void PlayRecorder::settle()
{
    if (!m_waiting)
        return;
    // A clip whose first frame was not told went to the view all the same.
    if (!hasOutcome())
        m_waiting->reason = QStringLiteral("stopped before anything was shown");
    m_clipWaiting = false;
    write(*std::exchange(m_waiting, std::nullopt));
}

void PlayRecorder::write(PlayRecord record)
{
    // Stamped when written, that is when the outcome became known; played() is emitted whether or
    // not the log accepted it.
    record.time = QDateTime::currentDateTimeUtc();
    m_log.append(record);
    Q_EMIT played(record);
}
