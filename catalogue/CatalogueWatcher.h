#pragma once

#include "catalogue/CatalogueThread.h"
#include "catalogue/ShowCatalogue.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>

// Follows the changes anyone commits to a catalogue (another station, the catalogue tool, a script):
// a connection of its own, on a thread of its own, listens for the event the catalogue's trigger
// posts, and changed() tells the window to read the catalogue again. A burst of changes (a script
// adding ten thousand rows) is told a few times a second at most, never once per row.
//
// The connection is checked every few seconds. When it is lost (a server stopped, the network gone)
// it is made again in the background until the catalogue answers, and the listening with it; each
// way is logged once, and changed() follows the return, since edits made meanwhile were not told.
class CatalogueWatcher final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CatalogueWatcher)

public:
    enum class State {
        Stopped,
        Following,   // changes are told
        NoTrigger,   // the catalogue posts no event: works as before, without live updates
        Unreachable, // the connection failed or was lost; tried again in the background
    };
    Q_ENUM(State)

    // After a change is told, further changes wait at least this long before they are told.
    static constexpr std::chrono::milliseconds kMinInterval{400};
    // A first change is told after this pause, so that the statements of one script come as one.
    static constexpr std::chrono::milliseconds kSettle{100};
    static constexpr std::chrono::milliseconds kDefaultCheckInterval{5000};
    // How long stop() waits for the connection to close.
    static constexpr std::chrono::milliseconds kStopWait{3000};

    explicit CatalogueWatcher(QObject *parent = nullptr);
    ~CatalogueWatcher() override;

    // Starts following this catalogue, in place of any other.
    void watch(const ShowCatalogue::Login &login);
    // Closes the connection and ends the thread, waiting kStopWait at most: a thread still inside the
    // database client then (a server that does not answer) ends on its own once the client gives up.
    void stop();
    State state() const { return m_state; }
    // How often the connection is checked and, while lost, tried again.
    void setCheckInterval(std::chrono::milliseconds interval) { m_checkInterval = interval; }

Q_SIGNALS:
    // The catalogue changed since it was last told (or since the connection came back).
    void changed();
    // Following, without live updates, or cut off; `message` says why, for the log and the status line.
    void stateChanged(CatalogueWatcher::State state, const QString &message);

private:
    class Follower;
    struct Teller;
    // On the window's thread: what the follower found.
    void changeArrived();
    void enter(State state, const QString &message);
    void tell();

    std::unique_ptr<CatalogueThread> m_thread;
    std::shared_ptr<Teller> m_teller;
    // Closes the follower's connection, on the thread.
    std::function<void()> m_finish;
    State m_state = State::Stopped;
    // Counts the followers made: a report of one already stopped is dropped.
    quint64 m_generation = 0;
    std::chrono::milliseconds m_checkInterval = kDefaultCheckInterval;
    QTimer m_tellTimer;
    QElapsedTimer m_lastTold;
};
