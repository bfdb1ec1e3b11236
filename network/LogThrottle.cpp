/*
 * Keeps log lines about one kind of refusal to a few a minute. note names each source at most once
 * per minute window, names at most kNamedPerMinute sources, and counts the rest. flush, called at
 * the start of note and from outside, writes that count once the window is a minute old and then
 * closes the window.
 */
#include "network/LogThrottle.h"

#include "core/Logging.h"

#include <algorithm>

LogThrottle::LogThrottle(Level level, std::function<QString(qint64 count)> summary)
    : m_level(level),
      m_summary(std::move(summary))
{
}

void LogThrottle::note(qint64 now, const QHostAddress &source, const std::function<QString()> &line)
{
    // Flushing first ends a window that has run out, so this event opens a new one and is named
    // again.
    flush(now);
    if (!m_open) {
        m_open = true;
        m_since = now;
    }
    // The cap is checked before the lookup. The ninth distinct source in a window is only counted,
    // even though it was never named.
    if (m_named.size() >= kNamedPerMinute || std::find(m_named.cbegin(), m_named.cend(), source) != m_named.cend()) {
        ++m_leftOut;
        return;
    }
    m_named.append(source);
    log(line());
}

void LogThrottle::flush(qint64 now)
{
    if (!m_open || now - m_since < kMinuteMs)
        return;
    if (m_leftOut > 0)
        log(m_summary(m_leftOut));
    reset();
}

void LogThrottle::reset()
{
    m_open = false;
    m_named.clear();
    m_leftOut = 0;
}

void LogThrottle::log(const QString &line) const
{
    if (m_level == Level::Warning)
        qCWarning(lcNetwork).noquote() << line;
    else
        qCInfo(lcNetwork).noquote() << line;
}
