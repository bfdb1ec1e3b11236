#include "core/CoalescingWriter.h"

#include <QList>
#include <QMutex>
#include <QMutexLocker>
#include <QSemaphore>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>

namespace {

// Writes values into a list; the value `held` waits at a gate the test opens, so that what is
// submitted meanwhile finds a write under way.
struct Disk
{
    explicit Disk(int heldValue) : held(heldValue) {}

    void write(int value)
    {
        const int now = ++inside;
        int most = mostInside.load();
        while (now > most && !mostInside.compare_exchange_weak(most, now)) {
        }
        if (value == held) {
            started.release();
            gate.acquire();
        }
        {
            const QMutexLocker lock(&mutex);
            written.append(value);
        }
        --inside;
    }

    QList<int> values()
    {
        const QMutexLocker lock(&mutex);
        return written;
    }

    const int held;
    QSemaphore started;
    QSemaphore gate;
    std::atomic<int> inside{0};
    std::atomic<int> mostInside{0};
    QMutex mutex;
    QList<int> written;
};

using Writer = CoalescingWriter<int>;

std::unique_ptr<Writer> writerOn(const std::shared_ptr<Disk> &disk, Writer::AtEnd atEnd)
{
    return std::make_unique<Writer>(QStringLiteral("test writer"), atEnd, [disk](int value) { disk->write(value); });
}

} // namespace

class TestCoalescingWriter : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // 1 is written first and held there while `meanwhile` is submitted.
    void theLatestValueWins_data()
    {
        QTest::addColumn<QList<int>>("meanwhile");
        QTest::addColumn<QList<int>>("written");
        QTest::newRow("nothing meanwhile") << QList<int>{} << QList<int>{1};
        QTest::newRow("one value meanwhile") << QList<int>{2} << QList<int>{1, 2};
        QTest::newRow("a burst ends on its last value") << QList<int>{2, 3, 4, 5} << QList<int>{1, 5};
        // Nothing is compared: the file may have been changed by someone else since.
        QTest::newRow("the same value again") << QList<int>{1} << QList<int>{1, 1};
    }

    void theLatestValueWins()
    {
        QFETCH(QList<int>, meanwhile);
        QFETCH(QList<int>, written);
        const auto disk = std::make_shared<Disk>(1);
        const auto writer = writerOn(disk, Writer::AtEnd::Finish);
        writer->submit(1);
        disk->started.acquire();
        for (int value : std::as_const(meanwhile))
            writer->submit(value);
        disk->gate.release(2); // a second 1 waits at the gate too
        QVERIFY(writer->flush(30000));
        QCOMPARE(disk->values(), written);
        QCOMPARE(disk->mostInside.load(), 1);
    }

    // The record of the action shown last is in its file when its owner is gone.
    void finishWritesTheLastValueAtTheEnd()
    {
        const auto disk = std::make_shared<Disk>(1);
        auto writer = writerOn(disk, Writer::AtEnd::Finish);
        writer->submit(1);
        disk->started.acquire();
        writer->submit(2);
        writer->submit(3);
        disk->gate.release();
        writer.reset();
        QCOMPARE(disk->values(), (QList<int>{1, 3}));
    }

    // A window let go does not wait for its export: what waited is dropped, the write under way ends on
    // its own, and the program's end waits for it. A destructor that waited would never return here.
    void abandonLeavesTheWriteUnderWayBehind()
    {
        const auto disk = std::make_shared<Disk>(1);
        auto writer = writerOn(disk, Writer::AtEnd::Abandon);
        writer->submit(1);
        disk->started.acquire();
        writer->submit(2);
        writer.reset();
        QCOMPARE(disk->values(), QList<int>());
        disk->gate.release();
        QVERIFY(LingeringWork::waitForAll(std::chrono::seconds(30)));
        QCOMPARE(disk->values(), QList<int>{1});
    }
};

QTEST_GUILESS_MAIN(TestCoalescingWriter)
#include "tst_coalescingwriter.moc"
