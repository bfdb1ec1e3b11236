#include "catalogue/CatalogueThread.h"

#include "core/KestrovaError.h"
#include "core/LingeringWork.h"

#include <QEventLoop>
#include <QObject>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <pthread.h>

struct CatalogueThread::State
{
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::function<void()>> screen;     // under mutex, as the rest
    std::deque<std::function<void()>> background;
    QObject *context = nullptr; // set while the event loop runs
    QEventLoop *loop = nullptr;
    std::thread::id id;
    bool started = false;
    bool stopping = false;
    bool ended = false;
    // Held from the stop until the thread has ended.
    std::optional<LingeringWork> lingering;

    // Runs on the thread, once a task posted: the screen's first.
    void runOne()
    {
        std::function<void()> task;
        {
            std::lock_guard lock(mutex);
            std::deque<std::function<void()>> &lane = screen.empty() ? background : screen;
            if (lane.empty())
                return;
            task = std::move(lane.front());
            lane.pop_front();
        }
        task();
    }

    // Asks the event loop to call `call` on the thread; under mutex.
    void invoke(std::function<void()> call)
    {
        QMetaObject::invokeMethod(context, std::move(call), Qt::QueuedConnection);
    }
};

CatalogueThread::CatalogueThread(const char *name) : m_state(std::make_shared<State>())
{
    // The thread owns what it shares with this object: it outlives it when a stop does not wait.
    std::thread([state = m_state, name] {
        ::pthread_setname_np(::pthread_self(), name);
        std::optional<LingeringWork> lingering;
        {
            QEventLoop loop;
            QObject context;
            {
                std::lock_guard lock(state->mutex);
                state->context = &context;
                state->loop = &loop;
                state->id = std::this_thread::get_id();
                state->started = true;
            }
            state->changed.notify_all();
            loop.exec();
            std::lock_guard lock(state->mutex);
            // Tasks still queued are dropped with the context; none can be posted any more.
            state->context = nullptr;
            state->loop = nullptr;
        }
        {
            std::lock_guard lock(state->mutex);
            state->screen.clear();
            state->background.clear();
            lingering = std::move(state->lingering);
            state->ended = true;
        }
        state->changed.notify_all();
    }).detach();
    std::unique_lock lock(m_state->mutex);
    m_state->changed.wait(lock, [this] { return m_state->started; });
}

CatalogueThread::~CatalogueThread()
{
    stop(std::chrono::milliseconds::zero());
}

bool CatalogueThread::post(std::function<void()> task, Lane lane)
{
    std::lock_guard lock(m_state->mutex);
    if (m_state->stopping || !m_state->context)
        return false;
    (lane == Lane::Screen ? m_state->screen : m_state->background).push_back(std::move(task));
    m_state->invoke([state = m_state.get()] { state->runOne(); });
    return true;
}

void CatalogueThread::run(const std::function<void()> &work, Lane lane)
{
    std::packaged_task<void()> task(work);
    std::future<void> done = task.get_future();
    if (!post([&task] { task(); }, lane))
        throw KestrovaError(QStringLiteral("The catalogue was closed."));
    done.get();
}

QObject *CatalogueThread::context() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->context;
}

bool CatalogueThread::isCurrent() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->id == std::this_thread::get_id();
}

bool CatalogueThread::stop(std::chrono::milliseconds bound, std::function<void()> last)
{
    std::unique_lock lock(m_state->mutex);
    if (!m_state->stopping) {
        m_state->stopping = true;
        m_state->lingering.emplace();
        // After every task posted so far, each of which runs one task.
        m_state->invoke([state = m_state.get(), last = std::move(last)] {
            if (last)
                last();
            std::lock_guard guard(state->mutex);
            state->loop->quit();
        });
    }
    if (m_state->id == std::this_thread::get_id())
        return false;
    return m_state->changed.wait_for(lock, bound, [this] { return m_state->ended; });
}
