// Test helper: appends records to the play log in FOLDER without end, codes C1, C2, ..., and prints
// each record's number once its write has returned, so that a test can kill it at any moment and know
// what it was told was written.
#include "station/PlayLog.h"

#include <QCoreApplication>
#include <QDateTime>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fputs("usage: playlog_writer FOLDER\n", stderr);
        return 2;
    }
    PlayLog log(QString::fromLocal8Bit(argv[1]));
    PlayRecord record;
    record.source = QStringLiteral("serial");
    record.media = PlayRecord::Media::Picture;
    for (qint64 number = 1;; ++number) {
        record.time = QDateTime::currentDateTimeUtc();
        record.code = QStringLiteral("C%1").arg(number);
        record.matched = {qint32(number % 1000)};
        record.shown = qint32(number % 1000);
        if (!log.append(record))
            return 1;
        std::printf("%lld\n", static_cast<long long>(number));
        std::fflush(stdout);
    }
}
