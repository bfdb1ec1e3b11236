#pragma once

#include "core/PictureSource.h"

#include <QtGlobal>

#include <chrono>
#include <functional>
#include <memory>

class QObject;

// A thread for the work on one catalogue connection, which must be made, used and closed on one
// thread. Its tasks run one at a time in a Qt event loop (the database driver tells the catalogue's
// events through it, and timers run there); a task for the screen goes before every task for the
// background that has not started yet. A stop never waits longer than its bound: a thread still inside
// the database client then (a server that does not answer) ends on its own, once the client gives up,
// held meanwhile as a LingeringWork so that the program waits for it before the driver goes.
class CatalogueThread final
{
public:
    using Lane = PictureSource::Lane;

    // Starts the thread; `name` is what the thread is called in a debugger.
    explicit CatalogueThread(const char *name);
    // Stops it without waiting, unless stopped already.
    ~CatalogueThread();
    Q_DISABLE_COPY_MOVE(CatalogueThread)

    // Runs `task` on the thread later; false, and not run, once the thread is stopping.
    bool post(std::function<void()> task, Lane lane = Lane::Screen);
    // Runs `work` on the thread and waits for it; what it throws is thrown here. Throws KestrovaError
    // once the thread is stopping.
    void run(const std::function<void()> &work, Lane lane = Lane::Screen);
    // An object that lives on the thread, for timers and signals made there; on the thread only.
    QObject *context() const;
    bool isCurrent() const;

    // Runs `last` on the thread after every task posted before, and ends the thread; tasks posted from
    // now on are refused. Waits for the end `bound` at most (not at all on the thread itself); true
    // when the thread has ended.
    bool stop(std::chrono::milliseconds bound, std::function<void()> last = {});

private:
    struct State;
    std::shared_ptr<State> m_state;
};
