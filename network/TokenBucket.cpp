/*
 * Tokens refill with the milliseconds elapsed since the last take, capped at the burst size, and
 * each take that passes spends one.
 */
#include "network/TokenBucket.h"

#include <algorithm>

TokenBucket::TokenBucket(double perSecond, double atOnce, qint64 now)
    : m_perSecond(perSecond),
      m_atOnce(atOnce),
      m_tokens(atOnce),
      m_at(now)
{
}

bool TokenBucket::take(qint64 now)
{
    m_tokens = std::min(m_atOnce, m_tokens + double(std::max<qint64>(0, now - m_at)) * m_perSecond / 1000.0);
    m_at = std::max(m_at, now);
    if (m_tokens < 1.0)
        return false;
    m_tokens -= 1.0;
    return true;
}
