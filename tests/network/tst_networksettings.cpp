/*
 * Exercises the Network settings group from the parsing of one address up to a whole settings
 * file, using Qt's data-driven tests: each `_data` slot builds named rows and the slot of the same
 * name reads one row at a time through QFETCH. parseListen checks NetworkAddress::parseListen on
 * single listen texts. allows checks allow entries parsed by parseAllowEntry against source
 * addresses. load and feedbackTarget write a temporary settings file, read it through SettingsFile
 * and check both the values and the problem texts. storeAndLoad writes a NetworkSettings through
 * store and commit and reads it back with load.
 */
#include "core/NetworkSettings.h"
#include "core/SettingsFile.h"
#include "network/NetworkAddress.h"
#include "tests/support/CoreSupport.h"

#include <QTemporaryDir>
#include <QTest>

// The Network group: what a station listens on and whom it takes commands from. A wrong value must
// never open more than the operator wrote.
class TestNetworkSettings : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Each row gives the listen text, whether port 0 may be taken, the normalized text expected
    // (empty means refused) and whether the result is QHostAddress::Any.
    void parseListen_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("anyPort");
        QTest::addColumn<QString>("expected"); // Listen::text(); empty: refused
        QTest::addColumn<bool>("dualStack");

        QTest::newRow("IPv4 loopback") << "127.0.0.1:7000" << false << "127.0.0.1:7000" << false;
        QTest::newRow("IPv4 any") << " 0.0.0.0:7000 " << false << "0.0.0.0:7000" << false;
        QTest::newRow("IPv6 loopback") << "[::1]:7000" << false << "[::1]:7000" << false;
        // "[::]" is the one row that yields QHostAddress::Any, which takes both families. 65535 is
        // the highest port taken; 65536, two rows down, is refused.
        QTest::newRow("IPv6 any takes IPv4 too") << "[::]:65535" << false << "[::]:65535" << true;
        QTest::newRow("port 0 for tests") << "127.0.0.1:0" << true << "127.0.0.1:0" << false;
        QTest::newRow("port 0 from a file") << "127.0.0.1:0" << false << "" << false;
        QTest::newRow("port too large") << "127.0.0.1:65536" << false << "" << false;
        QTest::newRow("port not a number") << "127.0.0.1:70a" << false << "" << false;
        QTest::newRow("port signed") << "127.0.0.1:+70" << false << "" << false;
        QTest::newRow("port missing") << "127.0.0.1" << false << "" << false;
        QTest::newRow("port empty") << "127.0.0.1:" << false << "" << false;
        // Only four dotted parts are taken; the shorthand "127.1" is refused.
        QTest::newRow("short IPv4") << "127.1:7000" << false << "" << false;
        QTest::newRow("host name") << "localhost:7000" << false << "" << false;
        // IPv6 needs brackets to separate it from the port, and IPv4 must not have them (next
        // row).
        QTest::newRow("IPv6 without brackets") << "::1:7000" << false << "" << false;
        QTest::newRow("IPv4 in brackets") << "[127.0.0.1]:7000" << false << "" << false;
        QTest::newRow("bracket not closed") << "[::1:7000" << false << "" << false;
    }

    void parseListen()
    {
        QFETCH(QString, text);
        QFETCH(bool, anyPort);
        QFETCH(QString, expected);
        QFETCH(bool, dualStack);

        QString problem;
        const auto parsed = NetworkAddress::parseListen(text, &problem, anyPort);
        // A refused row must give no value and also a non-empty problem, so the operator is told
        // why.
        if (expected.isEmpty()) {
            QVERIFY(!parsed);
            QVERIFY(!problem.isEmpty());
            return;
        }
        // On failure the parser's own problem text is printed.
        QVERIFY2(parsed, qPrintable(problem));
        QCOMPARE(parsed->text(), expected);
        // Comparing against QHostAddress::Any, not AnyIPv6, is what marks dual-stack listening.
        QCOMPARE(parsed->address == QHostAddress(QHostAddress::Any), dualStack);
    }

    // Each row gives the allow entries, one source address and whether it must be let in.
    void allows_data()
    {
        QTest::addColumn<QStringList>("allow");
        QTest::addColumn<QString>("source");
        QTest::addColumn<bool>("allowed");

        const QStringList loopback = NetworkSettings::defaultAllow();
        QTest::newRow("default: IPv4 loopback") << loopback << "127.0.0.1" << true;
        QTest::newRow("default: all of 127/8") << loopback << "127.4.5.6" << true;
        QTest::newRow("default: IPv6 loopback") << loopback << "::1" << true;
        QTest::newRow("default: IPv4-mapped loopback") << loopback << "::ffff:127.0.0.1" << true;
        QTest::newRow("default: a LAN address") << loopback << "192.168.1.5" << false;
        QTest::newRow("default: IPv4-mapped LAN address") << loopback << "::ffff:192.168.1.5" << false;
        QTest::newRow("default: 128.0.0.1") << loopback << "128.0.0.1" << false;
        QTest::newRow("network") << QStringList{"192.168.1.0/24"} << "192.168.1.77" << true;
        QTest::newRow("next network") << QStringList{"192.168.1.0/24"} << "192.168.2.1" << false;
        QTest::newRow("single address") << QStringList{"10.0.0.7"} << "10.0.0.7" << true;
        QTest::newRow("single address, neighbour") << QStringList{"10.0.0.7"} << "10.0.0.8" << false;
        // fe80::/10 fixes the first 10 bits, which covers fe80 to febf; fec0 lies outside.
        QTest::newRow("IPv6 network") << QStringList{"fe80::/10"} << "fe80::1234" << true;
        QTest::newRow("IPv6 network, outside") << QStringList{"fe80::/10"} << "fec0::1" << false;
        // An empty list lets no one in, not even loopback.
        QTest::newRow("nothing allowed") << QStringList{} << "127.0.0.1" << false;
    }

    void allows()
    {
        QFETCH(QStringList, allow);
        QFETCH(QString, source);
        QFETCH(bool, allowed);

        QList<NetworkAddress::Network> networks;
        // Every entry of a row must parse. A failure stops the test and names the entry, so a typo
        // in the table cannot pass as a refusal.
        for (const QString &entry : allow) {
            const auto network = NetworkAddress::parseAllowEntry(entry);
            QVERIFY2(network, qPrintable(entry));
            networks << *network;
        }
        QCOMPARE(NetworkAddress::allows(networks, QHostAddress(source)), allowed);
    }

    // expected holds udp, tcp and osc as normalized text, MaxPerSecond as text, then the allow
    // entries in order. Each problem entry is a substring the found problem at the same index must
    // hold.
    void load_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QStringList>("expected"); // udp, tcp, osc, max per second, then the allow entries
        QTest::addColumn<QStringList>("problems"); // a text each problem holds, in order

        const QStringList loopback = NetworkSettings::defaultAllow();
        // A null QByteArray writes no file at all: every listener is off, the rate is 50 and the
        // default loopback list applies.
        QTest::newRow("absent: all off, loopback only")
            << QByteArray() << QStringList{"", "", "", "50"} + loopback << QStringList{};
        // Commas and blanks both separate Allow entries, and their order is kept.
        QTest::newRow("every value") << QByteArray("[Network]\nUdp=127.0.0.1:7000\nTcp=[::]:7001\nOsc=0.0.0.0:7002\n"
                                                   "Allow=192.168.1.0/24, 10.0.0.7 ::1,fe80::/10\nMaxPerSecond=200\n")
                                     << QStringList{"127.0.0.1:7000", "[::]:7001", "0.0.0.0:7002", "200",
                                                    "192.168.1.0/24", "10.0.0.7",  "::1",          "fe80::/10"}
                                     << QStringList{};
        // Each bad listen value leaves only its own listener off and gives one problem naming
        // key=value. Osc, which is good, still loads.
        QTest::newRow("bad listen addresses stay off")
            << QByteArray("[Network]\nUdp=localhost:7000\nTcp=127.0.0.1:99999\nOsc=127.0.0.1:7002\n")
            << QStringList{"", "", "127.0.0.1:7002", "50"} + loopback
            << QStringList{"Udp=localhost:7000", "Tcp=127.0.0.1:99999"};
        QTest::newRow("bad allow entries left out, never widened")
            << QByteArray("[Network]\nAllow=10.0.0.7, 10.0.0.0/33, *, 192.168.1/24, example.org\n")
            << QStringList{"", "", "", "50", "10.0.0.7"}
            << QStringList{"10.0.0.0/33", "*", "192.168.1/24", "example.org"};
        // When every entry is bad the list is empty, meaning nobody, not the default.
        QTest::newRow("only bad allow entries: nobody")
            << QByteArray("[Network]\nAllow=everyone\n") << QStringList{"", "", "", "50"} << QStringList{"everyone"};
        // An Allow key that is present but empty means nobody, without any problem, unlike an
        // absent key, which gives loopback.
        QTest::newRow("empty allow: nobody")
            << QByteArray("[Network]\nAllow=\n") << QStringList{"", "", "", "50"} << QStringList{};
        // A non-number, zero or a negative value keeps the rate at 50 and reports key=value.
        QTest::newRow("MaxPerSecond not a number")
            << QByteArray("[Network]\nMaxPerSecond=fast\n") << QStringList{"", "", "", "50"} + loopback
            << QStringList{"MaxPerSecond=fast"};
        QTest::newRow("MaxPerSecond zero") << QByteArray("[Network]\nMaxPerSecond=0\n")
                                           << QStringList{"", "", "", "50"} + loopback << QStringList{"MaxPerSecond=0"};
        QTest::newRow("MaxPerSecond negative")
            << QByteArray("[Network]\nMaxPerSecond=-5\n") << QStringList{"", "", "", "50"} + loopback
            << QStringList{"MaxPerSecond=-5"};
    }

    void load()
    {
        QFETCH(QByteArray, content);
        QFETCH(QStringList, expected);
        QFETCH(QStringList, problems);

        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("kestrova.conf"));
        // QByteArray() is null while QByteArray("...") is not, so only the "absent" row skips
        // writing the file.
        if (!content.isNull())
            QVERIFY(TestSupport::writeFile(path, content));
        const SettingsFile file({path, {}});
        QStringList found;
        const NetworkSettings settings = NetworkAddress::load(file, &found);

        // Packing every field into one list lets a single QCOMPARE show all differences in order.
        QCOMPARE((QStringList{settings.udp, settings.tcp, settings.osc, QString::number(settings.maxPerSecond)}
                  + settings.allow),
                 expected);
        // Problems must match in count and order. Each must also hold the file's path, so the
        // operator can see which file is wrong.
        QCOMPARE(found.size(), problems.size());
        for (qsizetype i = 0; i < problems.size(); ++i) {
            QVERIFY2(found.at(i).contains(problems.at(i)), qPrintable(found.at(i)));
            QVERIFY2(found.at(i).contains(path), qPrintable(found.at(i)));
        }
    }

    // Each row gives the file content, the target text expected (empty means off) and a substring
    // of the one problem (empty means none).
    void feedbackTarget_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("expected"); // Listen::text(); empty: off
        QTest::addColumn<QString>("problem");  // what the problem holds; empty: none

        QTest::newRow("absent: off") << QByteArray() << "" << "";
        QTest::newRow("empty: off") << QByteArray("[Network]\nOscFeedback=\n") << "" << "";
        // Blanks around the value are trimmed here too.
        QTest::newRow("IPv4") << QByteArray("[Network]\nOscFeedback= 192.168.1.20:9000 \n") << "192.168.1.20:9000"
                              << "";
        QTest::newRow("IPv6") << QByteArray("[Network]\nOscFeedback=[::1]:9000\n") << "[::1]:9000" << "";
        // A wildcard address names no single host to send to, so it is refused with key=value, for
        // IPv4 and for IPv6 alike.
        QTest::newRow("every IPv4 address is none to send to")
            << QByteArray("[Network]\nOscFeedback=0.0.0.0:9000\n") << "" << "OscFeedback=0.0.0.0:9000";
        QTest::newRow("every IPv6 address is none to send to")
            << QByteArray("[Network]\nOscFeedback=[::]:9000\n") << "" << "OscFeedback=[::]:9000";
        QTest::newRow("host name") << QByteArray("[Network]\nOscFeedback=lights.local:9000\n") << ""
                                   << "OscFeedback=lights.local:9000";
        // For a missing port, the parser's own problem text reaches the caller.
        QTest::newRow("port missing") << QByteArray("[Network]\nOscFeedback=127.0.0.1\n") << ""
                                      << "the port is missing";
    }

    // Where plays are told over OSC: an address of one host and a port, or off with the value named.
    void feedbackTarget()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, expected);
        QFETCH(QString, problem);

        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("kestrova.conf"));
        if (!content.isNull())
            QVERIFY(TestSupport::writeFile(path, content));
        const SettingsFile file({path, {}});
        QStringList found;
        const auto target = NetworkAddress::feedbackTarget(file, &found);
        // No target maps to an empty string, matching the empty expected text of the "off" rows.
        QCOMPARE(target ? target->text() : QString(), expected);
        // With no problem expected, the list must be entirely empty, not merely free of one text.
        if (problem.isEmpty()) {
            QCOMPARE(found, QStringList());
            return;
        }
        QCOMPARE(found.size(), 1);
        QVERIFY2(found.first().contains(problem) && found.first().contains(path), qPrintable(found.first()));
    }

    // What the settings dialog stores reads back the same.
    void storeAndLoad()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("kestrova.conf"));
        // osc is left at its default so the read-back can show that an unset listener stays off.
        NetworkSettings settings;
        settings.udp = QStringLiteral("127.0.0.1:7000");
        settings.tcp = QStringLiteral("[::1]:7001");
        settings.allow = QStringList{QStringLiteral("192.168.1.0/24"), QStringLiteral("::1")};
        settings.maxPerSecond = 7;
        {
            SettingsFile file({path, {}});
            settings.store(file);
            QVERIFY(file.commit());
        }
        const SettingsFile file({path, {}});
        QStringList problems;
        const NetworkSettings read = NetworkAddress::load(file, &problems);
        // Anything the dialog stores must load without a single problem.
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join(u'\n')));
        QCOMPARE(read.udp, settings.udp);
        QCOMPARE(read.tcp, settings.tcp);
        // An osc that was never set reads back as empty, which means off.
        QCOMPARE(read.osc, QString());
        QCOMPARE(read.allow, settings.allow);
        QCOMPARE(read.maxPerSecond, 7);
    }
};

// The tests run without a GUI application object.
QTEST_GUILESS_MAIN(TestNetworkSettings)
#include "tst_networksettings.moc"
