#include "show/FrameIndex.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>

#include <fcntl.h>
#include <sys/stat.h>

// What the frame store cannot show from outside without racing threads or waiting half a minute: which
// frame a reservation evicts while others are being written, a reservation that finds no room, and the
// pause after a write failed for want of space.
namespace {

using namespace std::chrono_literals;

constexpr qint64 kBytes = 4096;

QByteArray nameOf(char letter)
{
    return QByteArray(32, letter) + ".frame";
}

// Frames named a, b, c, ... in `folder`, each modified a second after the one before it.
bool makeFrames(const QString &folder, const QByteArray &letters)
{
    for (qsizetype i = 0; i < letters.size(); ++i) {
        QFile file(folder + QLatin1Char('/') + QString::fromLatin1(nameOf(letters[i])));
        if (!file.open(QIODevice::WriteOnly) || file.write(QByteArray(kBytes, 'x')) != kBytes)
            return false;
        file.close();
        const timespec times[2] = {{1'700'000'000 + i, 0}, {1'700'000'000 + i, 0}};
        if (::utimensat(AT_FDCWD, QFile::encodeName(file.fileName()).constData(), times, 0) != 0)
            return false;
    }
    return true;
}

// The letters of the frames on disk.
QByteArray onDisk(const QString &folder)
{
    QByteArray letters;
    const QStringList names = QDir(folder).entryList(QDir::Files, QDir::Name);
    for (const QString &name : names)
        letters += name.at(0).toLatin1();
    return letters;
}

} // namespace

class TestFrameIndex : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Frames a, b, c, oldest first; `steps` happen before a new frame "n" is given room for three.
    // "load:x" loads x, "write:x" starts writing x again.
    void reservationEvictsTheLeastRecentlyUsed_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QByteArray>("kept");
        QTest::newRow("the oldest at a start") << QStringList() << QByteArray("bcn");
        QTest::newRow("a frame loaded is the newest") << QStringList{"load:a"} << QByteArray("acn");
        QTest::newRow("a frame being written stays, the oldest though it is")
            << QStringList{"write:a", "load:b", "load:c"} << QByteArray("acn");
        QTest::newRow("loads in turn") << QStringList{"load:a", "load:b"} << QByteArray("abn");
    }

    void reservationEvictsTheLeastRecentlyUsed()
    {
        QFETCH(QStringList, steps);
        QFETCH(QByteArray, kept);
        QTemporaryDir dir;
        QVERIFY(makeFrames(dir.path(), "abc"));
        FrameIndex index(QFile::encodeName(dir.path()), 3 * kBytes);
        QCOMPARE(index.scan(), 0);
        QCOMPARE(index.frameCount(), 3);

        FrameIndex::Reservation writing;
        for (const QString &step : std::as_const(steps)) {
            const QByteArray name = nameOf(step.back().toLatin1());
            if (step.startsWith(QLatin1String("load:"))) {
                QFile file(dir.filePath(QString::fromLatin1(name)));
                QVERIFY(file.open(QIODevice::ReadOnly));
                index.touch(name, file.handle(), kBytes);
            } else {
                QVERIFY(index.reserve(name, kBytes, 3 * kBytes, writing));
            }
        }
        FrameIndex::Reservation fresh;
        QVERIFY(index.reserve(nameOf('n'), kBytes, 3 * kBytes, fresh));
        QVERIFY(makeFrames(dir.path(), "n"));
        QCOMPARE(onDisk(dir.path()), kept);
        QCOMPARE(index.frameCount(), 3);
        QCOMPARE(index.usedBytes(), 3 * kBytes);
    }

    // Every frame is being written, and a third wants room: nothing is evicted, nothing is counted twice,
    // and a write that fails leaves the frame it was replacing as it was.
    void noRoomLeavesEverythingAsItWas()
    {
        QTemporaryDir dir;
        QVERIFY(makeFrames(dir.path(), "ab"));
        FrameIndex index(QFile::encodeName(dir.path()), 2 * kBytes);
        QCOMPARE(index.scan(), 0);
        FrameIndex::Reservation a;
        FrameIndex::Reservation b;
        QVERIFY(index.reserve(nameOf('a'), kBytes, 2 * kBytes, a));
        QVERIFY(index.reserve(nameOf('b'), kBytes, 2 * kBytes, b));
        FrameIndex::Reservation again;
        QVERIFY(!index.reserve(nameOf('a'), kBytes, 2 * kBytes, again)); // the same frame gives way
        QVERIFY(!again.reserved);
        FrameIndex::Reservation third;
        QVERIFY(!index.reserve(nameOf('c'), kBytes, 2 * kBytes, third));
        QVERIFY(!third.reserved);
        QCOMPARE(onDisk(dir.path()), QByteArray("ab"));
        QCOMPARE(index.frameCount(), 2);
        QCOMPARE(index.usedBytes(), 2 * kBytes);

        index.finish(nameOf('a'), a, false);
        index.finish(nameOf('b'), b, true);
        QCOMPARE(index.frameCount(), 2);
        QCOMPARE(index.usedBytes(), 2 * kBytes);
        // a, as it was before its failed write, is older than b, written now.
        FrameIndex::Reservation next;
        QVERIFY(index.reserve(nameOf('c'), kBytes, 2 * kBytes, next));
        QCOMPARE(onDisk(dir.path()), QByteArray("b"));
    }

    void writesPauseAfterAWantOfSpace()
    {
        QTemporaryDir dir;
        auto now = std::chrono::steady_clock::time_point(1h);
        FrameIndex index(QFile::encodeName(dir.path()), kBytes, [&now] { return now; });
        QVERIFY(index.roomForWrites());
        index.pauseWrites();
        QVERIFY(!index.roomForWrites());
        now += 30s - 1ms;
        QVERIFY(!index.roomForWrites());
        now += 1ms;
        QVERIFY(index.roomForWrites());
    }
};

QTEST_GUILESS_MAIN(TestFrameIndex)
#include "tst_frameindex.moc"
