#include "catalogue/CatalogueThread.h"
#include "core/KestrovaError.h"
#include "core/LingeringWork.h"
#include "tests/support/CoreSupport.h"

#include <QObject>
#include <QTest>
#include <QTimer>

#include <future>
#include <mutex>
#include <thread>

using Lane = CatalogueThread::Lane;
using namespace std::chrono_literals;

namespace {

// A task that holds the thread until it is let go.
struct Gate
{
    std::promise<void> entered;
    std::promise<void> open;
    std::shared_future<void> opened{open.get_future().share()};

    std::function<void()> task()
    {
        return [this] {
            entered.set_value();
            opened.wait();
        };
    }
};

// What ran, in the order it ran, from any thread.
struct Journal
{
    std::mutex mutex;
    QStringList entries;

    std::function<void()> note(const QString &entry)
    {
        return [this, entry] {
            std::lock_guard lock(mutex);
            entries << entry;
        };
    }
    QStringList taken()
    {
        std::lock_guard lock(mutex);
        return entries;
    }
};

} // namespace

class TestCatalogueThread : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // A task for the screen goes before every background task not started yet, whenever it was posted;
    // each lane keeps its own order, and the stop's last step comes after them all.
    void theScreensTasksGoFirst_data()
    {
        QTest::addColumn<QString>("posted"); // S: the screen's, B: the background's
        QTest::addColumn<QString>("ran");
        QTest::newRow("one of each, the screen's last") << "B1 S2" << "S2 B1";
        QTest::newRow("warming queued, then a command") << "B1 B2 B3 S4" << "S4 B1 B2 B3";
        QTest::newRow("interleaved") << "S1 B2 S3 B4 S5" << "S1 S3 S5 B2 B4";
        QTest::newRow("the background alone keeps its order") << "B1 B2 B3" << "B1 B2 B3";
        QTest::newRow("the screen alone keeps its order") << "S1 S2" << "S1 S2";
    }

    void theScreensTasksGoFirst()
    {
        QFETCH(QString, posted);
        QFETCH(QString, ran);
        Journal journal;
        Gate gate;
        CatalogueThread thread("test-lanes");
        QVERIFY(thread.post(gate.task(), Lane::Background));
        gate.entered.get_future().wait(); // the thread is inside the gate: nothing below has started
        for (const QString &task : posted.split(QLatin1Char(' ')))
            QVERIFY(thread.post(journal.note(task), task.startsWith(u'S') ? Lane::Screen : Lane::Background));
        gate.open.set_value();
        QVERIFY(thread.stop(60s, journal.note(QStringLiteral("last"))));
        QCOMPARE(journal.taken(), ran.split(QLatin1Char(' ')) << QStringLiteral("last"));
    }

    // A stop that finds the thread inside a task that does not end (a server that does not answer)
    // returns within its bound, and the thread is held as lingering work until the task ends; then its
    // last step runs and the thread ends. A thread that is free is joined: its last step ran before the
    // stop returns, and nothing lingers.
    void aStopWaitsNoLongerThanItsBound_data()
    {
        QTest::addColumn<bool>("held");
        QTest::newRow("a thread inside a task that hangs") << true;
        QTest::newRow("a free thread") << false;
    }

    void aStopWaitsNoLongerThanItsBound()
    {
        QFETCH(bool, held);
        QVERIFY(LingeringWork::waitForAll(30s)); // from earlier cases
        Journal journal;
        Gate gate;
        auto thread = std::make_unique<CatalogueThread>("test-stop");
        if (held) {
            QVERIFY(thread->post(gate.task()));
            gate.entered.get_future().wait();
        }
        QCOMPARE(thread->stop(held ? 50ms : 60s, journal.note(QStringLiteral("last"))), !held);
        thread.reset(); // the owner goes; a thread still held goes on alone
        if (held) {
            QCOMPARE(journal.taken(), QStringList());
            QVERIFY(!LingeringWork::waitForAll(0ms));
            gate.open.set_value();
        } else {
            QCOMPARE(journal.taken(), QStringList{QStringLiteral("last")});
        }
        QVERIFY(LingeringWork::waitForAll(30s));
        QCOMPARE(journal.taken(), QStringList{QStringLiteral("last")});
    }

    // Work offered once the thread is stopping is refused, and one who waits for it is told, not left
    // waiting for ever.
    void workAfterTheStopIsRefused()
    {
        CatalogueThread thread("test-refuse");
        QVERIFY(thread.stop(60s));
        bool ran = false;
        QVERIFY(!thread.post([&ran] { ran = true; }));
        QCOMPARE(TestSupport::errorOf([&] { thread.run([&ran] { ran = true; }); }),
                 QStringLiteral("The catalogue was closed."));
        QVERIFY(!ran);
    }

    // The owner may be let go on the thread itself (a task holds the last reference): the stop then
    // cannot wait for the thread it runs on, and the thread still ends.
    void anOwnerLetGoOnItsThreadDoesNotWaitForItself()
    {
        Journal journal;
        std::promise<void> letGo;
        auto thread = std::make_shared<CatalogueThread>("test-self");
        std::weak_ptr<CatalogueThread> watched = thread;
        QVERIFY(thread->post([&journal, &letGo, owner = thread]() mutable {
            journal.note(owner->isCurrent() ? QStringLiteral("on its thread") : QStringLiteral("elsewhere"))();
            journal.note(owner->stop(24h, journal.note(QStringLiteral("last"))) ? QStringLiteral("ended")
                                                                                : QStringLiteral("stopping"))();
            owner.reset();
            letGo.set_value();
        }));
        thread.reset();
        QCOMPARE(letGo.get_future().wait_for(30s), std::future_status::ready);
        QVERIFY(LingeringWork::waitForAll(30s));
        QVERIFY(watched.expired());
        QCOMPARE(journal.taken(),
                 (QStringList{QStringLiteral("on its thread"), QStringLiteral("stopping"), QStringLiteral("last")}));
    }

    // The thread runs an event loop: a timer made there fires, and what a task throws reaches the one
    // who waits for it.
    void timersFireAndFailuresReachTheCaller()
    {
        CatalogueThread thread("test-loop");
        std::promise<void> fired;
        thread.run([&] {
            auto *timer = new QTimer(thread.context());
            timer->setSingleShot(true);
            QObject::connect(timer, &QTimer::timeout, timer, [&fired] { fired.set_value(); });
            timer->start(0);
        });
        QCOMPARE(fired.get_future().wait_for(30s), std::future_status::ready);
        QCOMPARE(TestSupport::errorOf([&] { thread.run([] { throw KestrovaError(QStringLiteral("refused")); }); }),
                 QStringLiteral("refused"));
        QVERIFY(thread.stop(60s));
    }
};

QTEST_GUILESS_MAIN(TestCatalogueThread)
#include "tst_cataloguethread.moc"
