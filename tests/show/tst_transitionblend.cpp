/*
 * Checks the weights a TransitionBlend gives the outgoing picture, the incoming picture and the
 * background at a point in time after its start, together with isOver, for cut, fade and
 * crossfade.
 */
#include "show/TransitionBlend.h"

#include <QTest>

// What each frame of a transition shows of the picture going, the picture coming and the background.
class TestTransitionBlend : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void blends_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("duration");
        QTest::addColumn<int>("at");
        QTest::addColumn<double>("from");
        QTest::addColumn<double>("to");
        QTest::addColumn<double>("background");

        const int cut = int(Transition::Kind::Cut);
        const int fade = int(Transition::Kind::Fade);
        const int cross = int(Transition::Kind::Crossfade);
        // A crossfade is linear over its duration: at 100 of 400 ms, from is 1 - 0.25 = 0.75 and
        // to is 0.25. A fade first goes out to the background over half the duration, then comes
        // in: at 100 ms, from is 1 - 100/200 = 0.5; at 300 ms, to is (300 - 200)/200 = 0.5. Times
        // before the start or past the end are held at the edge weights, and no duration means the
        // new picture shows at once.
        QTest::newRow("cut at its start") << cut << 0 << 0 << 0.0 << 1.0 << 0.0;
        QTest::newRow("crossfade at its start") << cross << 400 << 0 << 1.0 << 0.0 << 0.0;
        QTest::newRow("crossfade a quarter in") << cross << 400 << 100 << 0.75 << 0.25 << 0.0;
        QTest::newRow("crossfade at its end") << cross << 400 << 400 << 0.0 << 1.0 << 0.0;
        QTest::newRow("crossfade past its end") << cross << 400 << 5000 << 0.0 << 1.0 << 0.0;
        QTest::newRow("crossfade before its start") << cross << 400 << -50 << 1.0 << 0.0 << 0.0;
        QTest::newRow("crossfade of no duration") << cross << 0 << 0 << 0.0 << 1.0 << 0.0;
        QTest::newRow("fade a quarter in") << fade << 400 << 100 << 0.5 << 0.0 << 0.5;
        QTest::newRow("fade at its middle") << fade << 400 << 200 << 0.0 << 0.0 << 1.0;
        QTest::newRow("fade three quarters in") << fade << 400 << 300 << 0.0 << 0.5 << 0.5;
        QTest::newRow("fade at its end") << fade << 400 << 400 << 0.0 << 1.0 << 0.0;
        QTest::newRow("fade of no duration") << fade << 0 << 0 << 0.0 << 1.0 << 0.0;
    }

    void blends()
    {
        QFETCH(int, kind);
        QFETCH(int, duration);
        QFETCH(int, at);
        QFETCH(double, from);
        QFETCH(double, to);
        QFETCH(double, background);

        // A fixed start, so that each row's time is an exact offset from it, negative ones
        // included.
        const TransitionBlend::Clock::time_point start{std::chrono::seconds(1000)};
        const TransitionBlend blend({Transition::Kind(kind), std::chrono::milliseconds(duration)}, start);
        const BlendWeights weights = blend.weightsAt(start + std::chrono::milliseconds(at));
        QCOMPARE(weights.from, from);
        QCOMPARE(weights.to, to);
        QCOMPARE(weights.background, background);
        // Over once the offset reaches the duration, so a zero-length blend is over at its start
        // and an offset of -50 is not.
        QCOMPARE(blend.isOver(start + std::chrono::milliseconds(at)), at >= duration);
    }
};

// No application object, since nothing here needs an event loop.
QTEST_APPLESS_MAIN(TestTransitionBlend)
#include "tst_transitionblend.moc"
