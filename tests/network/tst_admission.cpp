/*
 * Drives Admission alone, with no sockets, through a table of arrivals. Each row gives an allow
 * list, a per-source rate and a timed list of sources. The test turns each arrival's outcome into
 * one character and compares the whole string. admit decides whether a source is let in at all;
 * take runs only for admitted sources and decides whether the command is kept. Limits refill only
 * where a row moves the clock forward.
 */
#include "network/Admission.h"

#include <QTest>

// Who may send and how much, on a clock the test steps: no sockets, no waiting.
namespace {

struct Arrival
{
    qint64 at = 0; // milliseconds after the start
    QString from;
    // Passed straight to take; only the last row sets it, to show that a dropped command still
    // spends the source's rate.
    bool queueFull = false;
};

} // namespace

Q_DECLARE_METATYPE(QList<Arrival>)

class TestAdmission : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Each arrival's outcome: "-" not admitted (not allowed, or a new source beyond the rate),
    // "L" admitted but the command dropped (its rate, all sources' rate, a full queue), "T" taken.
    void arrivals_data()
    {
        QTest::addColumn<QStringList>("allow");
        QTest::addColumn<int>("maxPerSecond");
        QTest::addColumn<QList<Arrival>>("arrivals");
        QTest::addColumn<QString>("outcomes");

        const QStringList lan{"10.0.0.0/8"};
        // The third entry's expected "T" shows that an IPv4-mapped IPv6 address is matched against
        // the IPv4 network.
        QTest::newRow("outside the allow list") << lan << 5
                                                << QList<Arrival>{{0, "10.1.2.3"}, {0, "192.168.1.1"}, {0, "::ffff:10.0.0.1"}}
                                                << "T-T";

        QList<Arrival> burst;
        for (int i = 0; i < 5; ++i)
            burst.append({0, "10.0.0.1"});
        for (int i = 0; i < 4; ++i)
            burst.append({1000, "10.0.0.1"});
        // With a rate of 3, five at time 0 give TTTLL; at 1000 ms the source has three again, so
        // four give TTTL.
        QTest::newRow("a source's rate: three at once, three more a second later") << lan << 3 << burst << "TTTLLTTTL";

        QList<Arrival> crowd;
        for (int source = 0; source < 5; ++source) {
            for (int i = 0; i < 2; ++i)
                crowd.append({0, QStringLiteral("10.0.0.%1").arg(source + 1)});
        }
        QTest::newRow("all sources together: four times one's rate") << lan << 2 << crowd << "TTTTTTTTLL";

        QList<Arrival> newcomers;
        const int atOnce = Admission::kNewSourcesAtOnce;
        for (int i = 0; i < atOnce + 1; ++i)
            newcomers.append({0, QStringLiteral("10.0.%1.%2").arg(i / 250).arg(i % 250 + 1)});
        newcomers.append({0, "10.0.0.1"}); // known already
        for (int i = 0; i < Admission::kNewSourcesPerSecond + 1; ++i)
            newcomers.append({1000, QStringLiteral("10.1.0.%1").arg(i + 1)});
        QTest::newRow("new sources: a burst, then a few a second")
            << lan << 1000 << newcomers
            << QString(atOnce, u'T') + u'-' + u'T' + QString(Admission::kNewSourcesPerSecond, u'T') + u'-';

        QTest::newRow("a full queue drops after counting the rate")
            << lan << 1 << QList<Arrival>{{0, "10.0.0.1", true}, {0, "10.0.0.1"}, {1000, "10.0.0.1"}} << "LLT";
    }

    void arrivals()
    {
        QFETCH(QStringList, allow);
        QFETCH(int, maxPerSecond);
        QFETCH(QList<Arrival>, arrivals);
        QFETCH(QString, outcomes);

        qint64 now = 5'000'000;
        const qint64 start = now;
        // The lambda captures `now` by reference, so setting it in the loop moves the clock
        // Admission reads.
        Admission admission([&now] { return now; });
        QList<NetworkAddress::Network> networks;
        for (const QString &entry : allow)
            networks << *NetworkAddress::parseAllowEntry(entry);
        admission.reset(networks, maxPerSecond);

        QString got;
        for (const Arrival &arrival : arrivals) {
            now = start + arrival.at;
            const auto source =
                admission.admit(NetworkAddress::plain(QHostAddress(arrival.from)), QStringLiteral("udp"));
            if (!source)
                got += u'-';
            else
                got += admission.take(*source, arrival.queueFull, 4096) ? u'T' : u'L';
        }
        QCOMPARE(got, outcomes);
    }
};

QTEST_GUILESS_MAIN(TestAdmission)
#include "tst_admission.moc"
