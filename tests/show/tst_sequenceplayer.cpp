/*
 * Runs the sequence player with no window or port and checks it through its own signals: which
 * steps become due and when, what stepStarted and current() report, and how abort, a repeated play
 * and a step with no picture end or shorten a sequence. Each test connects handlers or spies
 * before calling play, because steps whose delay is not positive are made due inside play itself.
 * Timings are measured with a QElapsedTimer restarted just before play and are compared within a
 * fixed tolerance.
 */
#include "show/SequencePlayer.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

using namespace std::chrono_literals;

namespace {

// Builds a timed step with code S1. With withPicture false, IMG keeps its default, which
// stepWithoutAPictureIsNotDue relies on.
ShowAction step(qint32 id, qint32 seconds, bool withPicture = true)
{
    ShowAction item;
    item.ID = id;
    item.Code = QStringLiteral("S1");
    item.TimerON = true;
    item.Time = seconds;
    if (withPicture)
        item.IMG = StoredPicture::held("picture " + QByteArray::number(id), id);
    return item;
}

// What a player made due, and when, in milliseconds after `clock` started.
struct Due
{
    QList<qint32> ids;
    QList<qint64> at;
};

// The lambda captures `due` and `clock` by reference, so both must stay alive for as long as the
// player can emit stepDue.
void record(SequencePlayer &player, Due &due, const QElapsedTimer &clock)
{
    QObject::connect(&player, &SequencePlayer::stepDue, &player, [&due, &clock](const ShowAction &item) {
        due.ids << item.ID;
        due.at << clock.elapsed();
    });
}

// Allowed lateness or earliness in ms either side of the expected time; at 100 ms a second, this
// is one second of step time.
constexpr qint64 kTolerance = 100;

// A player at 100 ms a second, with what it made due and when it finished.
struct Recorded
{
    SequencePlayer player{100ms};
    QElapsedTimer clock;
    Due due;
    // Declared after the player so that the spy attaches to an object that has already been built.
    QSignalSpy finished{&player, &SequencePlayer::finished};

    Recorded()
    {
        record(player, due, clock);
        clock.start();
    }
};

} // namespace

// The sequence player alone, at 100 ms a second: no window, no port.
class TestSequencePlayer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // dueAt adds up the delays at 100 ms a second, so {2, 3} gives 200 and then 200 + 300 = 500. A
    // zero or negative delay is due together with the step before it. dueBeforePlayReturns counts
    // the leading steps whose delay is not positive, which are made due before play returns.
    void stepsAreDueWhenTheirDelaysRunOut_data()
    {
        QTest::addColumn<QList<qint32>>("seconds");
        QTest::addColumn<QList<qint64>>("dueAt");
        QTest::addColumn<int>("dueBeforePlayReturns");
        QTest::newRow("two timed steps") << QList<qint32>{2, 3} << QList<qint64>{200, 500} << 0;
        QTest::newRow("zero delays are due at once") << QList<qint32>{0, 0} << QList<qint64>{0, 0} << 2;
        QTest::newRow("negative, then timed") << QList<qint32>{-1, 2} << QList<qint64>{0, 200} << 1;
        QTest::newRow("timed, then zero") << QList<qint32>{1, 0} << QList<qint64>{100, 100} << 0;
        // The lowest value a SMALLINT can hold; the single step is due at once, so the sequence is
        // over before play returns.
        QTest::newRow("smallest SMALLINT") << QList<qint32>{-32768} << QList<qint64>{0} << 1;
    }

    void stepsAreDueWhenTheirDelaysRunOut()
    {
        QFETCH(QList<qint32>, seconds);
        QFETCH(QList<qint64>, dueAt);
        QFETCH(int, dueBeforePlayReturns);
        ArrImage steps;
        QList<qint32> ids;
        for (int i = 0; i < seconds.size(); ++i) {
            steps << step(i + 1, seconds.at(i));
            ids << i + 1;
        }
        Recorded run;
        auto &[player, clock, due, finished] = run;
        // Counts from just before play rather than from when Recorded was built.
        clock.restart();
        player.play(steps);
        QCOMPARE(due.ids.size(), dueBeforePlayReturns);
        // Still playing only if some step is left to wait for; with {0, 0}, both steps are already
        // done inside play.
        QCOMPARE(player.isPlaying(), dueBeforePlayReturns < steps.size());
        // finished may already have fired inside play, in which case this returns at once.
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 5000);
        // True marks a sequence that ran to its end; an aborted one gives false.
        QCOMPARE(finished.at(0).at(0).toBool(), true);
        QCOMPARE(due.ids, ids);
        for (int i = 0; i < dueAt.size(); ++i) {
            // Signed, so a step that came early fails as well as one that came late.
            const qint64 late = due.at.at(i) - dueAt.at(i);
            QVERIFY2(late >= -kTolerance && late <= kTolerance,
                     qPrintable(QStringLiteral("step %1 due at %2 ms, came at %3 ms")
                                    .arg(i + 1)
                                    .arg(dueAt.at(i))
                                    .arg(due.at.at(i))));
        }
        QVERIFY(!player.isPlaying());
        QVERIFY(!player.timer().isActive());
    }

    // The last step's `next` carries ID 0. current() moves to each step as it starts, before its
    // delay runs out.
    void currentItemFollowsTheSteps()
    {
        SequencePlayer player(100ms);
        QList<qint32> currentWhenDue;
        connect(&player, &SequencePlayer::stepDue, this,
                [&](const ShowAction &) { currentWhenDue << player.current().ID; });
        QList<qint32> started;
        QList<qint32> nextOf;
        connect(&player, &SequencePlayer::stepStarted, this,
                [&](qsizetype, qsizetype, const ShowAction &item, const ShowAction &next) {
                    started << item.ID;
                    nextOf << next.ID;
                });
        QSignalSpy finished(&player, &SequencePlayer::finished);
        player.play({step(7, 1), step(8, 1), step(9, 0)});
        // Already 7 when play returns, although step 7's one-second delay has not run out yet.
        QCOMPARE(player.current().ID, 7);
        QVERIFY(finished.wait(5000));
        QCOMPARE(started, (QList<qint32>{7, 8, 9}));
        QCOMPARE(nextOf, (QList<qint32>{8, 9, 0}));
        QCOMPARE(currentWhenDue, (QList<qint32>{7, 8, 9}));
        // The last step stays the current item once the sequence is over.
        QCOMPARE(player.current().ID, 9);
    }

    // Step 2 waits 600 seconds, that is one minute at 100 ms a second, so only abort can end the
    // sequence while the test runs.
    void abortEndsTheSequenceAtOnce()
    {
        Recorded run;
        auto &[player, clock, due, finished] = run;
        player.play({step(1, 1), step(2, 600), step(3, 1)});
        QTRY_COMPARE_WITH_TIMEOUT(due.ids, QList<qint32>{1}, 5000);
        player.abort();
        // finished comes from inside abort itself, carrying false.
        QCOMPARE(finished.size(), 1);
        QCOMPARE(finished.at(0).at(0).toBool(), false);
        QVERIFY(!player.isPlaying());
        QVERIFY(!player.timer().isActive());
        // Long enough for step 3 to have become due had the sequence gone on.
        QTest::qWait(300);
        QCOMPARE(due.ids, QList<qint32>{1});
        // Aborting what does not play changes nothing.
        player.abort();
        QCOMPARE(finished.size(), 1);
    }

    void abortFromAStepEndsTheRest()
    {
        Recorded run;
        auto &[player, clock, due, finished] = run;
        // Connected after record's handler, so step 2 is recorded before the abort runs.
        connect(&player, &SequencePlayer::stepDue, this, [&](const ShowAction &item) {
            if (item.ID == 2)
                player.abort();
        });
        // All the delays are zero, so the abort happens inside play, and play must not go on to
        // step 3.
        player.play({step(1, 0), step(2, 0), step(3, 0)});
        QCOMPARE(due.ids, (QList<qint32>{1, 2}));
        QCOMPARE(finished.size(), 1);
        QVERIFY(!player.isPlaying());
    }

    void idleTicksShowNothing()
    {
        SequencePlayer player(100ms);
        QSignalSpy due(&player, &SequencePlayer::stepDue);
        // Runs the timer and calls tick by hand with no sequence played: neither may make a step
        // due.
        player.timer().start();
        QTest::qWait(350);
        player.tick();
        QCOMPARE(due.size(), 0);
    }

    void stepWithoutAPictureIsNotDue()
    {
        Recorded run;
        auto &[player, clock, due, finished] = run;
        // The step without a picture still uses up its delay slot, and the sequence goes on to
        // step 2 and finishes normally.
        player.play({step(1, 1, false), step(2, 1)});
        QVERIFY(finished.wait(5000));
        QCOMPARE(due.ids, QList<qint32>{2});
    }

    void playingAgainStartsAfresh()
    {
        Recorded run;
        auto &[player, clock, due, finished] = run;
        // A second play while the first sequence waits on its one-minute step ends the first
        // sequence at once.
        player.play({step(1, 600)});
        player.play({step(2, 1)});
        QCOMPARE(finished.size(), 1); // the first one, aborted
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 2, 5000);
        QCOMPARE(due.ids, QList<qint32>{2});
    }
};

// QCoreApplication only: the timers need an event loop, which QTRY and wait spin, but no GUI.
QTEST_GUILESS_MAIN(TestSequencePlayer)
#include "tst_sequenceplayer.moc"
