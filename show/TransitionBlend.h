#pragma once

#include "core/Transition.h"

#include <chrono>

// How much of the picture going, the picture coming and the background a frame shows, summing to 1.
struct BlendWeights
{
    double from = 0.0;
    double to = 1.0;
    double background = 0.0;
};

// A running transition as a view draws it each frame: the weights at a time it is given, so that a test
// steps through it with times of its own. A fade goes out to the background in its first half and in from
// it in the second; a crossfade is (1-t)·from + t·to; a cut shows the new picture from its start.
class TransitionBlend
{
public:
    using Clock = std::chrono::steady_clock;

    TransitionBlend() = default;
    TransitionBlend(const Transition &transition, Clock::time_point start);

    const Transition &transition() const { return m_transition; }
    Clock::time_point start() const { return m_start; }
    // How far the transition has run at `now`, 0 to 1; a cut is over from its start.
    double progress(Clock::time_point now) const;
    bool isOver(Clock::time_point now) const { return progress(now) >= 1.0; }
    BlendWeights weightsAt(Clock::time_point now) const;

private:
    Transition m_transition;
    Clock::time_point m_start{};
};
