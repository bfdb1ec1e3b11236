#include "show/SequencePlayer.h"

#include "core/Logging.h"

#include <algorithm>
#include <limits>

SequencePlayer::SequencePlayer(std::chrono::milliseconds second, QObject *parent) : QObject(parent), m_second(second)
{
    m_timer.setParent(this); // found among the owner's children
    // A coarse timer may fire up to 5 % early; a step must not end before its delay.
    m_timer.setTimerType(Qt::PreciseTimer);
    m_timer.setInterval(m_second);
    connect(&m_timer, &QTimer::timeout, this, &SequencePlayer::tick);
}

SequencePlayer::~SequencePlayer()
{
    if (m_playing)
        qCInfo(lcShow) << "sequence ends with its player";
}

void SequencePlayer::play(const ArrImage &steps)
{
    if (m_playing)
        abort();
    m_steps = steps;
    m_index = -1;
    m_playing = true;
    advance();
}

void SequencePlayer::abort()
{
    if (!m_playing)
        return;
    qCInfo(lcShow) << "sequence aborted";
    finish(false);
}

void SequencePlayer::tick()
{
    // Outside a sequence a tick shows nothing: a single picture stays until the next command.
    if (!m_playing || !m_waiting)
        return;
    m_waiting = false;
    const ShowAction &current = m_current;
    if (current.hasPicture())
        Q_EMIT stepDue(current);
    if (m_playing)
        advance();
}

void SequencePlayer::advance()
{
    while (m_playing) {
        m_timer.stop();
        if (++m_index >= m_steps.size()) {
            finish(true);
            return;
        }
        const ShowAction &step = m_steps.at(m_index);
        m_current = step;
        Q_EMIT stepStarted(m_index, m_steps.size(), step,
                           m_index + 1 < m_steps.size() ? m_steps.at(m_index + 1) : ShowAction());
        if (!m_playing)
            return;
        const qint64 period = qint64(step.Time) * m_second.count();
        qCInfo(lcShow) << "step" << m_index + 1 << "of" << m_steps.size() << "- action" << step.ID << "code"
                       << step.Code << "after" << step.Time << "s";
        if (period > 0) {
            const qint64 longest = std::numeric_limits<int>::max();
            m_waiting = true;
            m_timer.start(std::chrono::milliseconds(std::min(period, longest)));
            return;
        }
        // Such a timer would never tick: the step is due at once.
        Q_EMIT stepDue(step);
    }
}

void SequencePlayer::finish(bool completed)
{
    m_timer.stop();
    m_playing = false;
    m_waiting = false;
    m_steps.clear();
    m_index = -1;
    Q_EMIT finished(completed);
}
