/*
 * Stands between the line and network command sources and the show session. An idle session gets
 * each offered command at once. While a sequence plays, one command waits in a single slot, and a
 * line command may take that slot from a network command but never the reverse. When the session
 * says its sequence is finished, the waiting command is handed over on a later event-loop turn.
 * Callers learn the outcome through an optional answer: "none", "busy", "queued" or the ids of the
 * matched actions.
 */
#include "station/CommandGate.h"

#include "core/Logging.h"
#include "show/ShowSession.h"

namespace {

const QLoggingCategory &categoryOf(CommandSource source)
{
    return source == CommandSource::Line ? lcSerial() : lcNetwork();
}

const QString kBusy = QStringLiteral("busy");
const QString kNoShow = QStringLiteral("no show");

QString idsOf(const ArrImage &matches)
{
    QStringList ids;
    for (const ShowAction &match : matches)
        ids << QString::number(match.ID);
    // Two matches with IDs 3 and 7 answer "3 7".
    return ids.isEmpty() ? QStringLiteral("none") : ids.join(u' ');
}

} // namespace

CommandGate::CommandGate(QObject *parent) : QObject(parent) {}

CommandGate::~CommandGate() = default;

void CommandGate::setSession(ShowSession *session)
{
    if (m_session == session)
        return;
    // Cuts the link to the previous session, so its sequenceFinished no longer reaches the gate; a
    // kept command stays and is dealt with by takeKept.
    disconnect(m_finished);
    m_session = session;
    if (session)
        m_finished = connect(session, &ShowSession::sequenceFinished, this, &CommandGate::sequenceOver);
}

std::optional<CommandSource> CommandGate::kept() const
{
    return m_kept ? std::optional(m_kept->source) : std::nullopt;
}

void CommandGate::offer(const QString &command, CommandSource source, Answer answer, std::optional<int> transitionMs,
                        const QString &origin)
{
    const auto tell = [&answer](const QString &text) {
        if (answer)
            answer(text);
    };
    const QString from = !origin.isEmpty()                ? origin
                         : source == CommandSource::Line ? QStringLiteral("serial")
                                                         : QStringLiteral("network");
    if (!m_session) {
        qCInfo(categoryOf(source)) << "no picture window yet; command ignored";
        tell(QStringLiteral("none"));
        Q_EMIT commandDropped(command, from, kNoShow);
        return;
    }
    // A queued take counts as busy, so a new command cannot get ahead of the kept one in the turn
    // before takeKept runs.
    if (!m_session->isPlaying() && !m_takeQueued) {
        hand({command, source, transitionMs, from}, answer);
        return;
    }
    // A waiting line command is never displaced, and a network command never displaces anything;
    // only a line command arriving over a waiting network command replaces it.
    if (m_kept && (m_kept->source == CommandSource::Line || source == CommandSource::Network)) {
        qCInfo(categoryOf(source)) << "a sequence is playing and a command waits already; command dropped";
        tell(kBusy);
        Q_EMIT commandDropped(command, from, kBusy);
        return;
    }
    if (m_kept) {
        qCInfo(lcNetwork) << "the line's command came first; the network's" << m_kept->command << "is dropped";
        // The slot is emptied before the signal, so anything reacting to commandDropped sees no
        // command waiting.
        const Kept displaced = *std::exchange(m_kept, std::nullopt);
        Q_EMIT commandDropped(displaced.command, displaced.origin, kBusy);
    }
    qCInfo(categoryOf(source)) << "a sequence is playing; the command waits for its end";
    m_kept = Kept{command, source, transitionMs, from};
    tell(QStringLiteral("queued"));
    Q_EMIT commandKept(command, from);
}

void CommandGate::hand(const Kept &command, const Answer &answer)
{
    std::optional<std::chrono::milliseconds> transition;
    // Without a duration from the command, nullopt leaves the choice of transition to the session.
    if (command.transitionMs)
        transition = std::chrono::milliseconds(*command.transitionMs);
    // Emitted before handleCommand, so listeners hear of the command before anything that handling
    // sets off.
    Q_EMIT taking(command.command, command.origin);
    const ArrImage matches = m_session->handleCommand(command.command, transition);
    if (answer)
        answer(idsOf(matches));
    Q_EMIT handed(command.command, command.source, matches);
}

void CommandGate::sequenceOver()
{
    // Nothing waits, or a take is already on its way.
    if (!m_kept || m_takeQueued)
        return;
    // One command a turn: the kept one is taken on the next, after what the sequence's end set off.
    m_takeQueued = true;
    QMetaObject::invokeMethod(this, &CommandGate::takeKept, Qt::QueuedConnection);
}

void CommandGate::takeKept()
{
    // Cleared first, so every return below lets offer hand commands straight to the session again.
    m_takeQueued = false;
    if (!m_kept)
        return;
    if (!m_session) {
        qCInfo(categoryOf(m_kept->source)) << "no picture window any more; the kept command" << m_kept->command
                                           << "is dropped";
        const Kept dropped = *std::exchange(m_kept, std::nullopt);
        Q_EMIT commandDropped(dropped.command, dropped.origin, kNoShow);
        return;
    }
    if (m_session->isPlaying())
        return; // a new Start's session plays already: the command waits for that end
    const Kept kept = *std::exchange(m_kept, std::nullopt);
    qCInfo(categoryOf(kept.source)) << "the sequence is over; taking" << kept.command;
    // No answer here: the source was told "queued" when the command was kept; the matches go out
    // only through handed.
    hand(kept, {});
}
