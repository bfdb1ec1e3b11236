/*
 * Keeps one count of held LingeringWork objects for the whole process, under a mutex. Construction
 * adds one, end() takes one off and wakes every waiter, and waitForAll() waits on the condition
 * until the count reaches zero. A move hands the hold over instead of counting again.
 */
#include "core/LingeringWork.h"

#include <condition_variable>
#include <mutex>
#include <utility>

namespace {
struct Held
{
    std::mutex mutex;
    std::condition_variable ended;
    int count = 0;
};

Held &held()
{
    // Never destroyed: a thread that outlives main() still finds it.
    static Held *const all = new Held;
    return *all;
}
} // namespace

LingeringWork::LingeringWork()
{
    const std::lock_guard lock(held().mutex);
    ++held().count;
}

LingeringWork::~LingeringWork()
{
    end();
}

LingeringWork::LingeringWork(LingeringWork &&other) noexcept : m_held(std::exchange(other.m_held, false)) {}

LingeringWork &LingeringWork::operator=(LingeringWork &&other) noexcept
{
    if (this != &other) {
        end();
        m_held = std::exchange(other.m_held, false);
    }
    return *this;
}

void LingeringWork::end()
{
    // A moved-from or already ended object takes nothing off the count.
    if (!std::exchange(m_held, false))
        return;
    Held &all = held();
    {
        const std::lock_guard lock(all.mutex);
        --all.count;
    }
    all.ended.notify_all();
}

bool LingeringWork::waitForAll(std::chrono::milliseconds wait)
{
    Held &all = held();
    std::unique_lock lock(all.mutex);
    return all.ended.wait_for(lock, wait, [&] { return all.count == 0; });
}
