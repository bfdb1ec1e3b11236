#pragma once

#include <QtGlobal>

// A rate limit: at most `perSecond` a second on average and `atOnce` in a burst. Times are
// milliseconds on a clock that never goes back.
class TokenBucket final
{
public:
    TokenBucket() = default;
    TokenBucket(double perSecond, double atOnce, qint64 now);

    // Whether one more may pass at `now`; it is counted when it may.
    bool take(qint64 now);

private:
    double m_perSecond = 0;
    double m_atOnce = 0;
    double m_tokens = 0;
    qint64 m_at = 0;
};
