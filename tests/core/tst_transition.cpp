/*
 * Runs Transition::parse over rows of text. An accepted text must come back through toString in
 * lower case with single spacing. A refused one gives no value and puts its reason in the string
 * passed by pointer. The rows cover the three kinds, mixed case and blanks, the inclusive range 0
 * to 10000 milliseconds, and the refusals for a missing, surplus, fractional or out-of-range
 * duration.
 */
#include "core/Transition.h"

#include <QTest>

// The written form of a transition, as the catalogue's TRANSITION column and OSC hold it.
class TestTransition : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void parse_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("read"); // as written back; empty: refused
        QTest::addColumn<QString>("why");
        QTest::newRow("crossfade") << "crossfade 400" << "crossfade 400" << "";
        QTest::newRow("any case, any spaces") << "  Fade\t 300 " << "fade 300" << "";
        QTest::newRow("a cut") << "CUT" << "cut" << "";
        // A zero duration is accepted and written back as a crossfade, not turned into a cut.
        QTest::newRow("no duration is a cut in effect") << "crossfade 0" << "crossfade 0" << "";
        QTest::newRow("the longest") << "fade 10000" << "fade 10000" << "";
        QTest::newRow("a cut with a duration") << "cut 5" << "" << "a cut takes no duration";
        QTest::newRow("a fade without one") << "fade" << ""
                                            << "a fade needs its duration in milliseconds, as in \"fade 400\"";
        QTest::newRow("negative") << "crossfade -1" << ""
                                  << "the duration is a number of milliseconds from 0 to 10000";
        QTest::newRow("too long") << "crossfade 20000" << ""
                                  << "the duration is a number of milliseconds from 0 to 10000";
        // A fraction gets the same reason as a number out of range.
        QTest::newRow("a fraction") << "crossfade 0.5" << ""
                                    << "the duration is a number of milliseconds from 0 to 10000";
        QTest::newRow("unknown") << "wipe 100" << "" << "a transition is cut, fade MS or crossfade MS";
        QTest::newRow("empty") << "" << "" << "a transition is cut, fade MS or crossfade MS";
        QTest::newRow("three words") << "crossfade 400 slow" << ""
                                     << "a crossfade needs its duration in milliseconds, as in \"crossfade 400\"";
    }

    void parse()
    {
        QFETCH(QString, text);
        QFETCH(QString, read);
        QFETCH(QString, why);
        QString said;
        // said starts empty and must stay empty for every accepted row.
        const std::optional<Transition> transition = Transition::parse(text, &said);
        // A refused text gives no Transition, so the empty string stands for it here.
        QCOMPARE(transition ? transition->toString() : QString(), read);
        QCOMPARE(said, why);
    }
};

QTEST_APPLESS_MAIN(TestTransition)
#include "tst_transition.moc"
