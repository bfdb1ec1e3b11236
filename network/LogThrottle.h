#pragma once

#include <QHostAddress>
#include <QString>
#include <QVarLengthArray>

#include <functional>

// The log lines about one kind of trouble, however often it happens: each source is named at most
// once a minute, and at most kNamedPerMinute sources a minute; how many more times it happened is
// said in one line once the minute is over. A sender that changes its address on every datagram
// thus costs a few lines a minute, not one per datagram, and nothing is looked up or kept per source.
class LogThrottle final
{
public:
    static constexpr qint64 kMinuteMs = 60 * 1000;
    static constexpr qsizetype kNamedPerMinute = 8;

    enum class Level { Info, Warning };

    // `summary` words the line for the times left out within a minute (at least one). Times are
    // milliseconds on a clock that never goes back.
    LogThrottle(Level level, std::function<QString(qint64 count)> summary);

    // Something happened at `now` with `source` (a null address when it concerns no source): `line`
    // is made and logged unless it is left out.
    void note(qint64 now, const QHostAddress &source, const std::function<QString()> &line);
    // Once the minute is over, says how many times were left out, if any.
    void flush(qint64 now);
    // Forgets the minute without a word (the input stopped).
    void reset();

private:
    void log(const QString &line) const;

    Level m_level;
    std::function<QString(qint64 count)> m_summary;
    qint64 m_since = 0;
    bool m_open = false;
    QVarLengthArray<QHostAddress, kNamedPerMinute> m_named;
    qint64 m_leftOut = 0;
};
