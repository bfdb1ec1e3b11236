#pragma once

#include "show/ShowAction.h"

#include <QObject>
#include <QTimer>

#include <chrono>

// Plays a timed sequence: each step becomes the current item, waits its delay (its Time in seconds)
// on a precise timer and is then due to be shown. A step whose delay is zero or less is due at once.
// It never waits inside a call: play() arms the timer and returns, and the timer's ticks move it on,
// so whoever shows the pictures and whoever delivers commands stay on the ordinary event loop.
class SequencePlayer final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SequencePlayer)

public:
    explicit SequencePlayer(std::chrono::milliseconds second = std::chrono::seconds(1), QObject *parent = nullptr);
    ~SequencePlayer() override;

    // Starts the steps in their order. Steps due at once are handed over before it returns; when every
    // step was, the sequence is over by then too.
    void play(const ArrImage &steps);
    // Ends a running sequence: its remaining steps are not shown.
    void abort();
    bool isPlaying() const { return m_playing; }
    // The step whose delay is running, or the last step a sequence reached; it keeps its picture
    // whatever becomes of the catalogue it came from.
    const ShowAction &current() const { return m_current; }
    void forgetCurrent() { m_current = ShowAction(); }

    // The timer that runs each step's delay; between sequences it may tick idly, which shows nothing.
    QTimer &timer() { return m_timer; }
    // One tick of the timer: the current step is due, and the next one starts.
    void tick();

Q_SIGNALS:
    // A step became the current one; `next` is the step after it, if any (to get its picture ready).
    void stepStarted(qsizetype index, qsizetype count, const ShowAction &step, const ShowAction &next);
    // The step's delay has run out: show it.
    void stepDue(const ShowAction &step);
    // The sequence is over: all steps were due, or it was aborted.
    void finished(bool completed);

private:
    void advance();
    void finish(bool completed);

    const std::chrono::milliseconds m_second;
    QTimer m_timer;
    ArrImage m_steps;
    ShowAction m_current;
    qsizetype m_index = -1;
    bool m_playing = false;
    bool m_waiting = false;
};
