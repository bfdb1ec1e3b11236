#include "station/CommandGate.h"

#include "core/Logging.h"
#include "show/ShowSession.h"

namespace {

const QLoggingCategory &categoryOf(CommandSource source)
{
    return source == CommandSource::Line ? lcSerial() : lcNetwork();
}

QString idsOf(const ArrImage &matches)
{
    QStringList ids;
    for (const ShowAction &match : matches)
        ids << QString::number(match.ID);
    return ids.isEmpty() ? QStringLiteral("none") : ids.join(u' ');
}

} // namespace

CommandGate::CommandGate(QObject *parent) : QObject(parent) {}

CommandGate::~CommandGate() = default;

void CommandGate::setSession(ShowSession *session)
{
    if (m_session == session)
        return;
    disconnect(m_finished);
    m_session = session;
    if (session)
        m_finished = connect(session, &ShowSession::sequenceFinished, this, &CommandGate::sequenceOver);
}

std::optional<CommandSource> CommandGate::kept() const
{
    return m_kept ? std::optional(m_kept->source) : std::nullopt;
}

void CommandGate::offer(const QString &command, CommandSource source, Answer answer, std::optional<int> transitionMs)
{
    const auto tell = [&answer](const QString &text) {
        if (answer)
            answer(text);
    };
    if (!m_session) {
        qCInfo(categoryOf(source)) << "no picture window yet; command ignored";
        tell(QStringLiteral("none"));
        return;
    }
    if (!m_session->isPlaying() && !m_takeQueued) {
        hand({command, source, transitionMs}, answer);
        return;
    }
    if (m_kept && (m_kept->source == CommandSource::Line || source == CommandSource::Network)) {
        qCInfo(categoryOf(source)) << "a sequence is playing and a command waits already; command dropped";
        tell(QStringLiteral("busy"));
        return;
    }
    if (m_kept)
        qCInfo(lcNetwork) << "the line's command came first; the network's" << m_kept->command << "is dropped";
    qCInfo(categoryOf(source)) << "a sequence is playing; the command waits for its end";
    m_kept = Kept{command, source, transitionMs};
    tell(QStringLiteral("queued"));
}

void CommandGate::hand(const Kept &command, const Answer &answer)
{
    std::optional<std::chrono::milliseconds> transition;
    if (command.transitionMs)
        transition = std::chrono::milliseconds(*command.transitionMs);
    const ArrImage matches = m_session->handleCommand(command.command, transition);
    if (answer)
        answer(idsOf(matches));
    Q_EMIT handed(command.command, command.source, matches);
}

void CommandGate::sequenceOver()
{
    if (!m_kept || m_takeQueued)
        return;
    // One command a turn: the kept one is taken on the next, after what the sequence's end set off.
    m_takeQueued = true;
    QMetaObject::invokeMethod(this, &CommandGate::takeKept, Qt::QueuedConnection);
}

void CommandGate::takeKept()
{
    m_takeQueued = false;
    if (!m_kept)
        return;
    if (!m_session) {
        qCInfo(categoryOf(m_kept->source)) << "no picture window any more; the kept command" << m_kept->command
                                           << "is dropped";
        m_kept.reset();
        return;
    }
    if (m_session->isPlaying())
        return; // a new Start's session plays already: the command waits for that end
    const Kept kept = *std::exchange(m_kept, std::nullopt);
    qCInfo(categoryOf(kept.source)) << "the sequence is over; taking" << kept.command;
    hand(kept, {});
}
