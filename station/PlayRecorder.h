#pragma once

#include "show/ShowAction.h"
#include "station/PlayLog.h"

#include <QObject>
#include <QPointer>

#include <optional>

class CommandGate;
class ShowSession;

// Makes the records of plays from what the command gate and the show tell, writes them to the play log
// and tells each one. A command that reaches the show is recorded once its outcome is known: when its
// first picture is on screen, its clip's first frame is, or either cannot be; a sequence's, when its
// first step is shown. A command kept for a sequence's end is recorded as queued, and again when taken;
// one dropped, at once.
class PlayRecorder final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(PlayRecorder)

public:
    PlayRecorder(CommandGate &gate, const QString &folder, QObject *parent = nullptr);
    // A command whose outcome is still to come is recorded with what is known.
    ~PlayRecorder() override;

    // The show commands go to from now on; what the one before still owed is recorded.
    void followSession(ShowSession *session);
    PlayLog &log() { return m_log; }
    const PlayLog &log() const { return m_log; }

Q_SIGNALS:
    // A record was made (also when it could not be written to disk).
    void played(const PlayRecord &record);

private:
    void taking(const QString &command, const QString &origin);
    void handed(const ArrImage &matches);
    void shown(qint32 actionId, bool clip);
    void notShown(const QString &reason);
    void clipStarted(qint32 actionId);
    void clipFailed(qint32 actionId, const QString &reason);
    void sequenceOver();
    // Records the command still waiting for its outcome with what is known of it.
    void settle();
    void write(PlayRecord record);
    bool hasOutcome() const;

    PlayLog m_log;
    QPointer<ShowSession> m_session;
    // The command the show took whose outcome is not recorded yet.
    std::optional<PlayRecord> m_waiting;
    // Its matches are known: the show is done with the command itself.
    bool m_handed = false;
    // Its clip went to the view and its first frame is not told yet.
    bool m_clipWaiting = false;
};
