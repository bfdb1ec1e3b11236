/*
 * Turns the time since a transition started into how far it has run, measured against its
 * duration, and then into weights for the outgoing picture, incoming picture and background. A cut
 * is finished from its start and keeps the default weights, which show only the incoming picture.
 */
#include "show/TransitionBlend.h"

#include <algorithm>

TransitionBlend::TransitionBlend(const Transition &transition, Clock::time_point start)
    : m_transition(transition),
      m_start(start)
{
}

double TransitionBlend::progress(Clock::time_point now) const
{
    if (m_transition.isCut())
        return 1.0;
    const auto elapsed = std::chrono::duration<double, std::milli>(now - m_start).count();
    return std::clamp(elapsed / double(m_transition.duration.count()), 0.0, 1.0);
}

BlendWeights TransitionBlend::weightsAt(Clock::time_point now) const
{
    const double t = progress(now);
    BlendWeights weights;
    switch (m_transition.kind) {
    case Transition::Kind::Cut:
        break;
    case Transition::Kind::Crossfade:
        weights = {1.0 - t, t, 0.0};
        break;
    case Transition::Kind::Fade:
        // For a fade, t=0.25 gives from 0.5 and background 0.5, and t=0.75 gives to 0.5 and
        // background 0.5, so at t=0.5 only the background shows.
        if (t < 0.5)
            weights = {1.0 - 2.0 * t, 0.0, 2.0 * t};
        else
            weights = {0.0, 2.0 * t - 1.0, 2.0 - 2.0 * t};
        break;
    }
    return weights;
}
