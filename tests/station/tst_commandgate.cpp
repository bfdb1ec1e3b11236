/*
 * Checks how CommandGate passes commands from the line and from network senders to a ShowSession.
 * With no sequence playing, a command is handed over and answered at once. While a sequence plays,
 * at most one command is kept for the sequence's end: a line command takes the place of a kept
 * network command, but never of another line command. Network offers carry a callback that hears
 * "queued", "busy", the matched IDs or "none", while the handed signal reports each command given
 * to the session. Also checks that a kept command follows setSession to a new show, and that the
 * right transition reaches the view.
 */
#include "station/CommandGate.h"
#include "tests/support/CoreSupport.h"
#include "tests/support/PictureSupport.h"
#include "tests/support/ShowSupport.h"

#include <QSignalSpy>
#include <QTest>

using namespace std::chrono_literals;
using TestSupport::action;

namespace {

// One command offered while a sequence plays, with where it came from.
struct Offer
{
    CommandSource source;
    QString command;
};

// The commands offered while a sequence plays, what each network sender heard, and which command the
// session got when the sequence ended.
using Offers = QList<Offer>;

// Gives the source names used in the "source command" strings that are compared with `taken`.
QString nameOf(CommandSource source)
{
    return source == CommandSource::Line ? QStringLiteral("line") : QStringLiteral("network");
}

} // namespace

// Registered so that Offers can be a QTest data column.
Q_DECLARE_METATYPE(Offers)

class TestCommandGate : public QObject
{
    Q_OBJECT

    // A session over A1, B2, C3 and a two-step sequence S whose steps wait for an hour: a sequence
    // ends only when the test aborts it.
    static std::unique_ptr<ShowSession> session()
    {
        ShowSessionOptions options;
        options.exportPath.clear();
        auto made = std::make_unique<ShowSession>(
            TestSupport::inMemory({action(1, "A1", 0, 0, QByteArray("a")), action(2, "B2", 0, 0, QByteArray("b")),
                                   action(3, "C3", 0, 0, QByteArray("c")), action(4, "S", 1, 3600, QByteArray("s")),
                                   action(5, "S", 1, 3600, QByteArray("t"))}),
            options);
        return made;
    }

private Q_SLOTS:
    void initTestCase() { TestSupport::isolateEnvironment(); }

    void commandsWithoutASequenceAreTakenAndAnswered_data()
    {
        QTest::addColumn<bool>("withSession");
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("answer");
        // "a1" matches A1 regardless of case; a sequence is answered with the IDs of its steps,
        // separated by spaces.
        QTest::newRow("one match") << true << "a1" << "1";
        QTest::newRow("a sequence") << true << "S" << "4 5";
        QTest::newRow("no match") << true << "Z9" << "none";
        // With no session, nothing is handed over, yet the sender still hears "none".
        QTest::newRow("no show yet") << false << "A1" << "none";
    }

    void commandsWithoutASequenceAreTakenAndAnswered()
    {
        QFETCH(bool, withSession);
        QFETCH(QString, command);
        QFETCH(QString, answer);
        const std::unique_ptr<ShowSession> show = session();
        CommandGate gate;
        if (withSession)
            gate.setSession(show.get());
        QSignalSpy handed(&gate, &CommandGate::handed);
        QStringList heard;
        gate.offer(command, CommandSource::Network, [&](const QString &text) { heard << text; });
        QCOMPARE(heard, QStringList{answer});
        QCOMPARE(handed.size(), withSession ? 1 : 0);
        // Ends the hour-long sequence that the "S" row started.
        show->abort();
    }

    void duringASequence_data()
    {
        QTest::addColumn<Offers>("offers");
        QTest::addColumn<QStringList>("answers"); // what network senders heard, in order
        QTest::addColumn<QString>("taken");       // "source command" handed over at the end; empty for none
        using S = CommandSource;
        // Network senders hear "queued" when kept and "busy" when dropped; line offers have no
        // callback, so only network answers appear.
        QTest::newRow("nothing came") << Offers{} << QStringList{} << QString();
        QTest::newRow("the network's first is kept") << Offers{{S::Network, "A1"}} << QStringList{"queued"}
                                                     << "network A1";
        QTest::newRow("the network's second is dropped")
            << Offers{{S::Network, "A1"}, {S::Network, "B2"}} << QStringList{"queued", "busy"} << "network A1";
        QTest::newRow("the line's first is kept") << Offers{{S::Line, "A1"}, {S::Line, "B2"}} << QStringList{}
                                                  << "line A1";
        QTest::newRow("the line goes before a network command kept earlier")
            << Offers{{S::Network, "A1"}, {S::Line, "B2"}} << QStringList{"queued"} << "line B2";
        QTest::newRow("a network command after the line's is dropped")
            << Offers{{S::Line, "B2"}, {S::Network, "A1"}} << QStringList{"busy"} << "line B2";
        // A1 from the network is kept and hears "queued"; B2 from the line replaces it, and the
        // network sender is not told. C3 from the line is then dropped without a word, and a later
        // A1 from the network hears "busy".
        QTest::newRow("the line's second never takes the first one's place")
            << Offers{{S::Network, "A1"}, {S::Line, "B2"}, {S::Line, "C3"}, {S::Network, "A1"}}
            << QStringList{"queued", "busy"} << "line B2";
    }

    void duringASequence()
    {
        QFETCH(Offers, offers);
        QFETCH(QStringList, answers);
        QFETCH(QString, taken);
        const std::unique_ptr<ShowSession> show = session();
        CommandGate gate;
        gate.setSession(show.get());
        QStringList handed;
        connect(&gate, &CommandGate::handed, this, [&](const QString &command, CommandSource source) {
            handed << nameOf(source) + u' ' + command;
        });
        // Starting S is itself handed over at once, and it starts the sequence that the offers
        // below arrive during.
        gate.offer("S", CommandSource::Line);
        QVERIFY(show->isPlaying());
        QStringList heard;
        for (const Offer &offer : std::as_const(offers)) {
            if (offer.source == CommandSource::Network)
                gate.offer(offer.command, offer.source, [&](const QString &text) { heard << text; });
            else
                gate.offer(offer.command, offer.source);
        }
        QCOMPARE(heard, answers);
        QCOMPARE(handed, QStringList{"line S"}); // nothing else while the sequence plays

        show->abort();
        // Handed over on the event loop's next turn, not inside the sequence's end.
        QCOMPARE(handed, QStringList{"line S"});
        QTRY_COMPARE(handed.size(), taken.isEmpty() ? 1 : 2);
        // Spins the loop once more, to show that no second handover follows the expected one.
        QCoreApplication::processEvents();
        QCOMPARE(handed.size(), taken.isEmpty() ? 1 : 2);
        if (!taken.isEmpty())
            QCOMPARE(handed.last(), taken);
        QCOMPARE(heard, answers); // a kept sender is not told again
    }

    // A command kept while the sequence of one show played goes to the show of the next Start.
    void aKeptCommandGoesToTheNewShow()
    {
        // The kept command is handed over on a later turn of the event loop, after setSession has
        // switched the gate to the second show and the first show has been destroyed. So it must
        // reach the second show.
        std::unique_ptr<ShowSession> first = session();
        CommandGate gate;
        gate.setSession(first.get());
        gate.offer("S", CommandSource::Line);
        gate.offer("B2", CommandSource::Line);
        // kept() reports the source of the command waiting for the sequence's end.
        QCOMPARE(gate.kept(), std::optional(CommandSource::Line));
        const std::unique_ptr<ShowSession> second = session();
        QSignalSpy handed(&gate, &CommandGate::handed);
        first->abort();
        gate.setSession(second.get());
        first.reset();
        QTRY_COMPARE(handed.size(), 1);
        QCOMPARE(handed.first().value(0).toString(), "B2");
        QCOMPARE(gate.session(), second.get());
        // Handing over the kept command clears it.
        QVERIFY(!gate.kept());
    }

    // How a command's picture comes on screen reaches the view through the gate: the action's own
    // transition, else the show's, and the duration an OSC sender gave, also for a command kept for a
    // sequence's end.
    void transitionsReachTheView_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<int>("ms"); // -1: none given
        QTest::addColumn<bool>("duringASequence");
        QTest::addColumn<QString>("shown");
        QTest::newRow("the show's") << "A1" << -1 << false << "fade 300";
        QTest::newRow("the action's own") << "B2" << -1 << false << "crossfade 400";
        QTest::newRow("the sender's duration") << "B2" << 120 << false << "crossfade 120";
        QTest::newRow("kept for the sequence's end, with its duration") << "A1" << 250 << true << "fade 250";
    }

    // B2 has its own "crossfade 400" and the show's default is "fade 300". A duration given by the
    // sender replaces the duration but keeps the kind, so B2 with 120 gives "crossfade 120".
    void transitionsReachTheView()
    {
        QFETCH(QString, command);
        QFETCH(int, ms);
        QFETCH(bool, duringASequence);
        QFETCH(QString, shown);
        const QByteArray picture = TestSupport::solidPicture(Qt::red, {8, 8}, "PNG");
        ActionRecord own = action(2, "B2", 0, 0, picture);
        own.transition = QStringLiteral("crossfade 400");
        ShowSessionOptions options;
        options.exportPath.clear();
        options.transition = *Transition::parse(QStringLiteral("fade 300"));
        ShowSession show(TestSupport::inMemory({action(1, "A1", 0, 0, picture), own, action(4, "S", 1, 3600, picture),
                                                action(5, "S", 1, 3600, picture)}),
                         options);
        TestSupport::RecordingView view;
        show.setView(&view);
        show.setTarget(QSize(4, 4), Qt::black);
        CommandGate gate;
        gate.setSession(&show);
        if (duringASequence)
            gate.offer(QStringLiteral("S"), CommandSource::Line);
        // Cleared after S may have started, so that only the offered command's transition is
        // compared.
        view.transitions.clear();
        QStringList heard;
        gate.offer(command, CommandSource::Network, [&](const QString &text) { heard << text; },
                   ms < 0 ? std::nullopt : std::optional(ms));
        if (duringASequence) {
            QCOMPARE(heard, QStringList{"queued"});
            QCOMPARE(view.transitions, QStringList());
            QSignalSpy handed(&gate, &CommandGate::handed);
            show.abort();
            // Spins the event loop until the kept command is handed over after the abort.
            QVERIFY(handed.wait());
        }
        QCOMPARE(view.transitions, QStringList{shown});
    }
};

QTEST_MAIN(TestCommandGate)
#include "tst_commandgate.moc"
