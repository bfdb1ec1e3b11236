#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

#include <array>

// What a monitoring system scrapes from GET /metrics, in Prometheus' text format: counters of
// commands by source and answer and of plays, gauges set by whoever knows them, and the time from a
// command to its picture on screen as a histogram. On the program's thread.
class Metrics final
{
public:
    // Upper bounds of the time-to-screen buckets, in seconds.
    static constexpr std::array<double, 10> kBuckets{0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1.0};

    void countCommand(const QString &source, const QString &answer);
    void countPlay();
    void observeTimeToScreen(double seconds);
    // A gauge by its name (without the "kestrova_" prefix) and its help line.
    void setGauge(const QString &name, const QString &help, double value);

    // The exposition, "text/plain; version=0.0.4".
    QByteArray text() const;

private:
    QMap<std::pair<QString, QString>, quint64> m_commands;
    quint64 m_plays = 0;
    std::array<quint64, kBuckets.size()> m_buckets{};
    quint64 m_observations = 0;
    double m_sum = 0.0;
    QMap<QString, std::pair<QString, double>> m_gauges;
};
