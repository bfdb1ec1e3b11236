#pragma once

#include "show/ShowAction.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

#include "show/ShowSession.h"

// Where a command came from. The line goes first: of the commands kept while a sequence plays, the
// line's is taken at its end over one from the network.
enum class CommandSource { Line, Network };

// The one way in for commands, from every source: hands each to the show session, or decides what
// becomes of it while a sequence plays. The first command that comes meanwhile is kept and taken at the
// sequence's end, on the next turn of the event loop; every later one is dropped, except that the line
// goes first: its first command takes the place of a network command kept before it. A network sender is answered: the matched
// action IDs or "none" when the command is taken, "queued" when it is kept, "busy" when it is dropped.
class CommandGate final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CommandGate)

public:
    using Answer = std::function<void(const QString &answer)>;

    explicit CommandGate(QObject *parent = nullptr);
    ~CommandGate() override;

    // The session commands go to from now on; null: none yet, and commands are dropped.
    void setSession(ShowSession *session);
    ShowSession *session() const { return m_session.data(); }

    // One command, already trimmed. `answer`, when given, hears what became of it, at once.
    // `transitionMs`: how long the transition to what it shows takes, when its sender said so.
    // `origin`: where it came from as the records of plays name it ("serial", "udp 127.0.0.1:5555");
    // empty: "serial" for the line, "network" otherwise.
    void offer(const QString &command, CommandSource source, Answer answer = {},
               std::optional<int> transitionMs = std::nullopt, const QString &origin = {});

    // The source of the command kept for the sequence's end, if one is.
    std::optional<CommandSource> kept() const;

Q_SIGNALS:
    // A command is about to reach the session: what it shows is told by the session before handed().
    void taking(const QString &command, const QString &origin);
    // A command reached the session; `matches` is what it matched.
    void handed(const QString &command, CommandSource source, const ArrImage &matches);
    // A command waits for the sequence's end; it is taken later (taking(), handed()) or dropped.
    void commandKept(const QString &command, const QString &origin);
    // A command that never reaches a session: "busy" (a sequence plays and another waits, or the
    // line's took its place), "no show" (no show yet, or no more).
    void commandDropped(const QString &command, const QString &origin, const QString &reason);

private:
    struct Kept
    {
        QString command;
        CommandSource source;
        std::optional<int> transitionMs;
        QString origin;
    };

    void hand(const Kept &command, const Answer &answer);
    void sequenceOver();
    void takeKept();

    QPointer<ShowSession> m_session;
    QMetaObject::Connection m_finished;
    // Its sender, if any, was told "queued" and is not told again.
    std::optional<Kept> m_kept;
    // The kept command's turn is on its way: until then the gate is as busy as during the sequence.
    bool m_takeQueued = false;
};
