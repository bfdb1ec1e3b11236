// The records of plays: how long one append takes on the program's thread (rotations included), and
// how long reading back takes, the newest 100 and the whole bound. usage: bench_playlog [RECORDS]
#include "station/PlayLog.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // At least one record, so the percentile index below never goes negative; 200,000 when no
    // count is given.
    const int count = argc > 1 ? std::max(1, QByteArray(argv[1]).toInt()) : 200000;
    QTemporaryDir dir;
    PlayLog log(dir.filePath(QStringLiteral("plays")));
    // One record is reused for every append; only time, code, matched and shown change, cycling
    // through 500 codes (A0 to A499).
    PlayRecord record;
    record.source = QStringLiteral("udp");
    record.peer = QStringLiteral("192.168.1.20:51234");
    record.media = PlayRecord::Media::Picture;
    std::vector<qint64> nanoseconds;
    nanoseconds.reserve(size_t(count));
    QElapsedTimer clock;
    for (int number = 1; number <= count; ++number) {
        record.time = QDateTime::currentDateTimeUtc();
        record.code = QStringLiteral("A%1").arg(number % 500);
        record.matched = {number % 500, number % 500 + 1};
        record.shown = number % 500;
        // Restarted on each pass, so only the append itself is timed, not building the record.
        clock.start();
        // The first failed append ends the run with exit status 1.
        if (!log.append(record)) {
            std::fprintf(stderr, "bench_playlog: record %d cannot be written\n", number);
            return 1;
        }
        nanoseconds.push_back(clock.nsecsElapsed());
    }
    std::sort(nanoseconds.begin(), nanoseconds.end());
    // Picks from the sorted times, in microseconds, by truncating share × (count − 1): with
    // 200,000 records, 0.99 gives index 197,999 and 1.0 gives the longest.
    const auto at = [&](double share) { return double(nanoseconds[size_t(share * double(count - 1))]) / 1000.0; };
    std::printf("append, %d records: median %.1f us, 99%% %.1f us, 99.9%% %.1f us, longest %.1f us\n", count, at(0.5),
                at(0.99), at(0.999), at(1.0));
    clock.start();
    const qsizetype newest = log.records({}, 100).size();
    std::printf("records(): newest %lld in %.2f ms\n", static_cast<long long>(newest), double(clock.nsecsElapsed()) / 1e6);
    clock.start();
    // Read back with no limit; the same list then feeds the CSV timing.
    const QList<PlayRecord> all = log.records();
    std::printf("records(): all %lld kept in %.1f ms\n", static_cast<long long>(all.size()),
                double(clock.nsecsElapsed()) / 1e6);
    clock.start();
    const QByteArray table = PlayLog::csv(all);
    std::printf("csv: %lld bytes in %.1f ms\n", static_cast<long long>(table.size()), double(clock.nsecsElapsed()) / 1e6);
    return 0;
}
