#pragma once

#include "core/LingeringWork.h"

#include <QMutex>
#include <QMutexLocker>
#include <QString>
#include <QThread>
#include <QThreadPool>

#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

// Writes the latest of a stream of values (the picture on screen, the action shown last) on a thread
// of its own, so that a slow or failing disk never holds up the caller. One write at a time; a value
// still waiting when a newer one comes is dropped, so a burst faster than the disk costs one write
// at a time and ends on its last value.
template<typename Value>
class CoalescingWriter final
{
public:
    // What the writer's thread does with each value it takes.
    using Write = std::function<void(Value &)>;
    enum class AtEnd {
        Finish,  // the destructor waits until the last value is written
        Abandon, // a value not taken yet is dropped; a write under way ends on its own thread, which
                 // the program waits for at its end (LingeringWork) and the destructor does not
    };

    CoalescingWriter(const QString &threadName, AtEnd atEnd, Write write,
                     QThread::Priority priority = QThread::InheritPriority)
        : m_atEnd(atEnd),
          m_state(std::make_shared<State>(std::move(write), priority)),
          m_pool(std::make_unique<QThreadPool>())
    {
        m_pool->setMaxThreadCount(1);
        m_pool->setObjectName(threadName);
    }

    ~CoalescingWriter()
    {
        if (m_atEnd == AtEnd::Finish) {
            m_pool->waitForDone();
            return;
        }
        {
            const QMutexLocker lock(&m_state->mutex);
            m_state->pending.reset();
        }
        if (m_pool->activeThreadCount() == 0)
            return;
        std::thread([pool = std::move(m_pool), state = m_state, lingering = LingeringWork()]() mutable {
            pool->waitForDone();
            pool.reset();
            state.reset();
        }).detach();
    }

    CoalescingWriter(const CoalescingWriter &) = delete;
    CoalescingWriter &operator=(const CoalescingWriter &) = delete;

    // Returns at once; the value is written as soon as the writer is free, unless a newer one comes first.
    void submit(Value value)
    {
        const QMutexLocker lock(&m_state->mutex);
        m_state->pending = std::move(value);
        if (m_state->scheduled)
            return; // the write under way takes it up when done
        m_state->scheduled = true;
        m_pool->start([state = m_state] { state->writePending(); });
    }

    // Waits until every value submitted is written or dropped, for `msecs` at most (-1: no bound).
    bool flush(int msecs = -1) { return m_pool->waitForDone(msecs); }

private:
    // Held by the writer's thread too, for an owner that does not wait for it.
    struct State
    {
        State(Write what, QThread::Priority at) : write(std::move(what)), priority(at) {}

        void writePending()
        {
            if (priority != QThread::InheritPriority)
                QThread::currentThread()->setPriority(priority);
            for (;;) {
                std::optional<Value> value;
                {
                    const QMutexLocker lock(&mutex);
                    value = std::exchange(pending, std::nullopt);
                    if (!value) {
                        scheduled = false;
                        return;
                    }
                }
                write(*value);
            }
        }

        const Write write;
        const QThread::Priority priority;
        QMutex mutex;
        std::optional<Value> pending;
        bool scheduled = false;
    };

    const AtEnd m_atEnd;
    std::shared_ptr<State> m_state;
    std::unique_ptr<QThreadPool> m_pool;
};
