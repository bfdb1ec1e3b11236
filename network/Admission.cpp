/*
 * Decides, on a clock it is given, whether a source address may send at all and whether each of
 * its commands is taken. admit runs when a datagram or connection arrives. It checks the allow
 * list first, then the table of known sources, then the bucket that meters new addresses, and it
 * returns the shared source record. take then spends a token from that record's own bucket, then
 * one from the bucket shared by all sources, and last checks the queue. Four LogThrottle members
 * word the refusals, and flushLogs has to be called from time to time for their per-minute counts
 * to appear.
 */
#include "network/Admission.h"

#include <algorithm>

Admission::Admission(NetworkClock::Clock clock)
    : m_clock(std::move(clock)),
      m_firstContactLog(
          LogThrottle::Level::Info,
          [](qint64 count) {
              // Logged at Info level: a first contact is news, not a refusal.
              return QStringLiteral("%1 more sources came in touch for the first time within a minute").arg(count);
          }),
      m_refusedLog(LogThrottle::Level::Warning,
                   [](qint64 count) {
                       return QStringLiteral("%1 more datagrams and connections were refused within a minute: their "
                                             "addresses are not in the allow list")
                           .arg(count);
                   }),
      m_newSourceLog(LogThrottle::Level::Warning,
                     [](qint64 count) {
                         return QStringLiteral("%1 more datagrams and connections from new source addresses were "
                                               "dropped within a minute: more than %2 new sources a second")
                             .arg(count)
                             .arg(kNewSourcesPerSecond);
                     }),
      m_limitedLog(LogThrottle::Level::Warning, [](qint64 count) {
          return QStringLiteral("%1 more commands were dropped within a minute: beyond the rate of their "
                                "source or of all sources together, or too many waited")
              .arg(count);
      })
{
}

void Admission::reset(const QList<NetworkAddress::Network> &allow, int maxPerSecond)
{
    m_allow = allow;
    // Clamped so that every bucket built from the rate gets a positive one; 0 or -5 becomes 1.
    m_maxPerSecond = std::max(1, maxPerSecond);
    // Sources kept under the old rules are dropped, so each one gets a bucket at the new rate when
    // it is next admitted.
    m_sources.clear();
    const qint64 now = m_clock();
    m_newSources = TokenBucket(kNewSourcesPerSecond, kNewSourcesAtOnce, now);
    // For example, a MaxPerSecond of 50 gives a shared bucket built with 200 for both its rate and
    // what it holds at once.
    const double all = double(m_maxPerSecond) * kAllSourcesFactor;
    m_allSources = TokenBucket(all, all, now);
}

std::shared_ptr<SourceTable::Source> Admission::admit(const QHostAddress &address, const QString &transport)
{
    const qint64 now = m_clock();
    // The allow list is checked on every call, known sources included, and before any token is
    // spent.
    if (!NetworkAddress::allows(m_allow, address)) {
        m_refusedLog.note(now, address, [&] {
            return QStringLiteral("%1 from %2 refused: the address is not in the allow list")
                .arg(transport, address.toString());
        });
        return nullptr;
    }
    // A known source skips the new-source bucket, so steady senders never use up its tokens.
    if (std::shared_ptr<SourceTable::Source> known = m_sources.find(address))
        return known;
    if (!m_newSources.take(now)) {
        // With a null address every drop of this kind shares one key: only the first in a minute
        // gets a full line, and the rest go into the summary count.
        m_newSourceLog.note(now, {}, [&] {
            return QStringLiteral("%1 from %2 dropped: more than %3 new source addresses a second")
                .arg(transport, address.toString())
                .arg(kNewSourcesPerSecond);
        });
        return nullptr;
    }
    m_firstContactLog.note(now, address, [&] {
        return QStringLiteral("first contact from %1 over %2").arg(address.toString(), transport);
    });
    // Each new source starts with a full bucket of m_maxPerSecond tokens.
    return m_sources.add(address, TokenBucket(m_maxPerSecond, m_maxPerSecond, now));
}

bool Admission::take(SourceTable::Source &source, bool queueFull, qsizetype maxQueued)
{
    const qint64 now = m_clock();
    // The source's own bucket is tried first, so a source over its own rate spends nothing from
    // the shared bucket. The shared token is spent before the queue check, so a command dropped
    // because the queue is full has still used both tokens.
    if (!source.commands.take(now)) {
        m_limitedLog.note(now, source.address, [&] {
            return QStringLiteral("commands from %1 beyond %2 a second are dropped")
                .arg(source.address.toString())
                .arg(m_maxPerSecond);
        });
        return false;
    }
    if (!m_allSources.take(now)) {
        m_limitedLog.note(now, {}, [&] {
            return QStringLiteral("commands from all sources together beyond %1 a second are dropped")
                .arg(m_maxPerSecond * kAllSourcesFactor);
        });
        return false;
    }
    if (queueFull) {
        // QHostAddress::Any is a different key from the null address of the shared-rate line
        // above, so within this one log the full-queue case gets its own full line each minute.
        m_limitedLog.note(now, QHostAddress(QHostAddress::Any), [maxQueued] {
            return QStringLiteral("%1 commands wait for the handler: newer ones are dropped").arg(maxQueued);
        });
        return false;
    }
    return true;
}

void Admission::flushLogs(qint64 now)
{
    for (LogThrottle *log : {&m_firstContactLog, &m_refusedLog, &m_newSourceLog, &m_limitedLog})
        log->flush(now);
}

void Admission::resetLogs()
{
    for (LogThrottle *log : {&m_firstContactLog, &m_refusedLog, &m_newSourceLog, &m_limitedLog})
        log->reset();
}
