/*
 * Keeps counters in memory and writes them all out in text(): commands by (source, answer), plays,
 * the cumulative time-to-screen buckets, then the gauges. QMap keeps keys sorted, so series come
 * out in a stable order from one scrape to the next.
 */
#include "web/Metrics.h"

#include <QLocale>

namespace {

// A label value as the format takes it: backslash, double quote and line feed escaped.
QByteArray label(const QString &value)
{
    // Works on the UTF-8 bytes; bytes of a multibyte sequence never equal these ASCII characters,
    // so they pass through unchanged.
    QByteArray out;
    for (const char c : value.toUtf8()) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

QByteArray number(double value)
{
    // The shortest text that reads back as the same double, so the bucket bound 0.001 prints as
    // "0.001".
    return QByteArray::number(value, 'g', QLocale::FloatingPointShortest);
}

} // namespace

void Metrics::countCommand(const QString &source, const QString &answer)
{
    ++m_commands[{source, answer}];
}

void Metrics::countPlay()
{
    ++m_plays;
}

void Metrics::observeTimeToScreen(double seconds)
{
    // Cumulative: each bucket whose bound is at least `seconds` counts it, so 0.015 raises the six
    // buckets from 0.02 to 1.0, and 2.5 raises none and shows only in +Inf.
    for (size_t i = 0; i < kBuckets.size(); ++i) {
        if (seconds <= kBuckets[i])
            ++m_buckets[i];
    }
    ++m_observations;
    m_sum += seconds;
}

void Metrics::setGauge(const QString &name, const QString &help, double value)
{
    // insert() replaces a gauge of the same name, help line included.
    m_gauges.insert(name, {help, value});
}

QByteArray Metrics::text() const
{
    QByteArray out;
    out += "# HELP kestrova_commands_total Commands offered, by where they came from and what became of them.\n"
           "# TYPE kestrova_commands_total counter\n";
    for (auto it = m_commands.cbegin(); it != m_commands.cend(); ++it)
        out += "kestrova_commands_total{source=\"" + label(it.key().first) + "\",answer=\"" + label(it.key().second)
               + "\"} " + QByteArray::number(it.value()) + '\n';
    out += "# HELP kestrova_plays_total Pictures and clips shown on command.\n"
           "# TYPE kestrova_plays_total counter\n"
           "kestrova_plays_total " + QByteArray::number(m_plays) + '\n';
    out += "# HELP kestrova_time_to_screen_seconds From a command to its picture or clip on screen.\n"
           "# TYPE kestrova_time_to_screen_seconds histogram\n";
    for (size_t i = 0; i < kBuckets.size(); ++i)
        out += "kestrova_time_to_screen_seconds_bucket{le=\"" + number(kBuckets[i]) + "\"} "
               + QByteArray::number(m_buckets[i]) + '\n';
    // The +Inf bucket holds every observation, so it equals the count.
    out += "kestrova_time_to_screen_seconds_bucket{le=\"+Inf\"} " + QByteArray::number(m_observations) + '\n';
    out += "kestrova_time_to_screen_seconds_sum " + number(m_sum) + '\n';
    out += "kestrova_time_to_screen_seconds_count " + QByteArray::number(m_observations) + '\n';
    for (auto it = m_gauges.cbegin(); it != m_gauges.cend(); ++it) {
        const QByteArray name = "kestrova_" + it.key().toLatin1();
        out += "# HELP " + name + ' ' + it.value().first.toUtf8() + '\n';
        out += "# TYPE " + name + " gauge\n";
        out += name + ' ' + number(it.value().second) + '\n';
    }
    return out;
}
