#include "protocol/NetworkPackets.h"
#include "protocol/Osc.h"

#include <QTest>

// What a datagram or a connection's bytes hold, read without a socket: the socket tests of the
// network input then need only check that these reach the handler.
namespace {

using Type = NetworkPackets::Decoded::Type;

// "C:code", "H", "S" or "I:why" for each item, to compare as one list.
QStringList described(const QList<NetworkPackets::Decoded> &items)
{
    QStringList out;
    for (const NetworkPackets::Decoded &item : items) {
        switch (item.type) {
        case Type::Command:
            out << QStringLiteral("C:") + item.text;
            break;
        case Type::Hide:
            out << QStringLiteral("H");
            break;
        case Type::Show:
            out << QStringLiteral("S");
            break;
        case Type::Ignored:
            out << QStringLiteral("I:") + item.text;
            break;
        }
    }
    return out;
}

const QByteArray kLongest(NetworkPackets::kMaxPacketCharacters, 'x');

} // namespace

class TestNetworkPackets : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void datagram_data()
    {
        QTest::addColumn<bool>("osc");
        QTest::addColumn<QByteArray>("datagram");
        QTest::addColumn<QStringList>("expected");

        QTest::newRow("plain: packets among junk, trimmed")
            << false << QByteArray("x<A>< B\r\n>junk<") << QStringList{"C:A", "C:B"};
        QTest::newRow("plain: the longest packet the line takes") << false << "<" + kLongest + ">"
                                                                  << QStringList{"C:" + QString::fromLatin1(kLongest)};
        QTest::newRow("plain: one character longer is ignored")
            << false << "<" + kLongest + "y>"
            << QStringList{"I:a command of 1023 characters; the line takes 1022 at most"};
        QTest::newRow("osc: a command, one byte a character")
            << true << Osc::message(Osc::kCommandPath, QByteArray(" \xc0Z\n")) << QStringList{"C:\u00c0Z"};
        QTest::newRow("osc: hide and no argument") << true << Osc::message(Osc::kHidePath) << QStringList{"H"};
        QTest::newRow("osc: show with an argument")
            << true << Osc::message(Osc::kShowPath, QByteArray("A")) << QStringList{"I:/kestrova/show takes no arguments"};
        QTest::newRow("osc: a command without its string")
            << true << Osc::message(Osc::kCommandPath)
            << QStringList{"I:/kestrova/command needs one string argument, not \"\""};
        QTest::newRow("osc: an unknown address, escaped")
            << true << Osc::message("/other\x01") << QStringList{"I:unknown OSC address /other\\x01"};
        QTest::newRow("osc: a bundle") << true << QByteArray("#bundle\0\0\0\0\0\0\0\0\1", 17)
                                       << QStringList{"I:an OSC bundle; send each message on its own"};
        QTest::newRow("osc: not a message") << true << QByteArray("<A>")
                                            << QStringList{"I:not an OSC message (liblo error 9908)"};
    }

    void datagram()
    {
        QFETCH(bool, osc);
        QFETCH(QByteArray, datagram);
        QFETCH(QStringList, expected);
        QCOMPARE(described(NetworkPackets::decodeDatagram(
                     datagram, osc ? NetworkPackets::Kind::Osc : NetworkPackets::Kind::Plain)),
                 expected);
    }

    // The connection is closed on what unframed() says: it must count only the bytes after the last
    // complete packet, across chunks.
    void stream_data()
    {
        QTest::addColumn<QByteArrayList>("chunks");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<qsizetype>("unframed");

        QTest::newRow("split across chunks") << QByteArrayList{"<A", "B", "C>"} << QStringList{"C:ABC"} << qsizetype(0);
        QTest::newRow("a chunk ends one packet and starts the next")
            << QByteArrayList{"<A> <B", "B><C", "C>tail"} << QStringList{"C:A", "C:BB", "C:CC"} << qsizetype(4);
        QTest::newRow("no packet yet: every byte counts")
            << QByteArrayList{"abc", "<de", "f"} << QStringList{} << qsizetype(7);
        QTest::newRow("a long packet is ignored, not a command")
            << QByteArrayList{"<" + kLongest, "yz>"}
            << QStringList{"I:a command of 1024 characters; the line takes 1022 at most"} << qsizetype(0);
    }

    void stream()
    {
        QFETCH(QByteArrayList, chunks);
        QFETCH(QStringList, expected);
        QFETCH(qsizetype, unframed);

        NetworkPackets::Stream stream;
        QStringList got;
        for (const QByteArray &chunk : chunks)
            got << described(stream.feed(chunk));
        QCOMPARE(got, expected);
        QCOMPARE(stream.unframed(), unframed);
    }
};

QTEST_GUILESS_MAIN(TestNetworkPackets)
#include "tst_networkpackets.moc"
