#pragma once

#include "network/LogThrottle.h"
#include "network/NetworkAddress.h"
#include "network/NetworkCommand.h"
#include "network/SourceTable.h"
#include "network/TokenBucket.h"

#include <QHostAddress>
#include <QList>
#include <QString>

#include <memory>

// Who may send commands over the network, and how many: the allow list, new source addresses at a
// bounded rate, at most MaxPerSecond commands a second from each source and kAllSourcesFactor times
// that from all together. Each refusal is logged a few lines a minute. Time comes from the clock it
// is given, so that tests step it instead of waiting.
class Admission final
{
public:
    // Source addresses whose limits are kept; when full, the one heard from least recently goes.
    static constexpr qsizetype kMaxSources = 1024;
    // Source addresses not kept yet that are taken a second (and at once): the rest are dropped
    // until a new one may come, so a sender that changes its address cannot dodge its limit.
    static constexpr int kNewSourcesPerSecond = 16;
    static constexpr int kNewSourcesAtOnce = 64;
    // All sources together send at most this many times MaxPerSecond a second.
    static constexpr int kAllSourcesFactor = 4;

    explicit Admission(NetworkClock::Clock clock);
    Q_DISABLE_COPY_MOVE(Admission)

    void setClock(NetworkClock::Clock clock) { m_clock = std::move(clock); }
    qint64 now() const { return m_clock(); }

    // New rules: the sources kept so far are forgotten and every rate starts full.
    void reset(const QList<NetworkAddress::Network> &allow, int maxPerSecond);
    int maxPerSecond() const { return m_maxPerSecond; }

    // The source `address` (plain) over `transport`, when it may send: allowed, and kept or new
    // within the rate of new sources. Null when it may not.
    std::shared_ptr<SourceTable::Source> admit(const QHostAddress &address, const QString &transport);
    // Whether one more command from `source` is taken: within its rate and all sources', and
    // `queueFull` not set (kMaxQueued commands wait already).
    bool take(SourceTable::Source &source, bool queueFull, qsizetype maxQueued);

    // Source addresses whose limits are kept now: kMaxSources at most.
    qsizetype sourceCount() const { return m_sources.size(); }
    void forgetSources() { m_sources.clear(); }

    // Logs how often each refusal was left out of the log in a minute that is over; reset() of the
    // logs forgets the minute.
    void flushLogs(qint64 now);
    void resetLogs();

private:
    NetworkClock::Clock m_clock;
    QList<NetworkAddress::Network> m_allow;
    int m_maxPerSecond = NetworkSettings::kDefaultMaxPerSecond;
    SourceTable m_sources{kMaxSources};
    TokenBucket m_newSources;
    TokenBucket m_allSources;
    LogThrottle m_firstContactLog;
    LogThrottle m_refusedLog;
    LogThrottle m_newSourceLog;
    LogThrottle m_limitedLog;
};
