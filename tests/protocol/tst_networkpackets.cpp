/*
 * Tests NetworkPackets decoding without sockets. decodeDatagram turns one plain or OSC datagram
 * into a list of Decoded items; a Stream frames a connection's bytes across chunks and counts the
 * unframed rest. described flattens each item into a short string, so a whole result compares as
 * one QStringList. commandWith builds /kestrova/command messages through liblo, so the decoder
 * meets real type tags for each numeric type a duration may arrive in. The rows also fix the
 * longest plain packet accepted and the wording of each reason for ignoring a datagram.
 */
#include "protocol/NetworkPackets.h"
#include "protocol/Osc.h"

#include <QTest>

#include <lo/lo.h>

#include <cstdlib>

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
            // A duration, when present, is appended as /ms: a command with 400 reads C:A1/400, one
            // without reads C:A1.
            out << QStringLiteral("C:") + item.text
                       + (item.transitionMs ? QStringLiteral("/%1").arg(*item.transitionMs) : QString());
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

// Wrapped in < and >, this is the longest plain packet accepted; the rows show it is 1022
// characters, and one more is rejected.
const QByteArray kLongest(NetworkPackets::kMaxPacketCharacters, 'x');

// /kestrova/command with a code and a second argument of the OSC type `tag`, as a sender's library makes it.
QByteArray commandWith(const char *code, char tag, double number)
{
    // The message is serialised by liblo itself, so its type tags and padding are what a sending
    // program would produce.
    lo_message message = lo_message_new();
    lo_message_add_string(message, code);
    switch (tag) {
    case 'i':
        // int32_t and int64_t truncate, so fractional values can only reach the decoder through
        // the 'f' and 'd' tags.
        lo_message_add_int32(message, int32_t(number));
        break;
    case 'h':
        lo_message_add_int64(message, int64_t(number));
        break;
    case 'f':
        lo_message_add_float(message, float(number));
        break;
    case 'd':
        lo_message_add_double(message, number);
        break;
    default:
        // Any other tag adds a second string, giving the type tags ss that the decoder rejects.
        lo_message_add_string(message, "400");
        break;
    }
    size_t size = 0;
    // With no buffer given, lo_message_serialise allocates the bytes itself; they are copied into
    // the QByteArray, then freed, and the message is freed after.
    void *bytes = lo_message_serialise(message, "/kestrova/command", nullptr, &size);
    QByteArray datagram(static_cast<const char *>(bytes), qsizetype(size));
    std::free(bytes);
    lo_message_free(message);
    return datagram;
}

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

        // < B\r\n> is trimmed to B; the trailing < has no end in the datagram and yields nothing.
        QTest::newRow("plain: packets among junk, trimmed")
            << false << QByteArray("x<A>< B\r\n>junk<") << QStringList{"C:A", "C:B"};
        QTest::newRow("plain: the longest packet the line takes") << false << "<" + kLongest + ">"
                                                                  << QStringList{"C:" + QString::fromLatin1(kLongest)};
        // One character over the limit is reported as Ignored with both lengths; it is not cut
        // down to a command.
        QTest::newRow("plain: one character longer is ignored")
            << false << "<" + kLongest + "y>"
            << QStringList{"I:a command of 1023 characters; the line takes 1022 at most"};
        // The OSC string is taken byte for byte as Latin-1 and trimmed: the leading blank and
        // trailing LF go, and 0xC0 becomes U+00C0.
        QTest::newRow("osc: a command, one byte a character")
            << true << Osc::message(Osc::kCommandPath, QByteArray(" \xc0Z\n")) << QStringList{"C:\u00c0Z"};
        QTest::newRow("osc: hide and no argument") << true << Osc::message(Osc::kHidePath) << QStringList{"H"};
        QTest::newRow("osc: show with an argument")
            << true << Osc::message(Osc::kShowPath, QByteArray("A")) << QStringList{"I:/kestrova/show takes no arguments"};
        QTest::newRow("osc: a command without its string")
            << true << Osc::message(Osc::kCommandPath)
            << QStringList{"I:/kestrova/command needs a string argument, and at most a number after it, not \"\""};
        // Blanks around the code are trimmed in OSC as well; the int32 400 becomes a duration of
        // 400 ms.
        QTest::newRow("osc: a command and its transition's duration")
            << true << commandWith(" A1 ", 'i', 400) << QStringList{"C:A1/400"};
        QTest::newRow("osc: the duration as a float")
            << true << commandWith("A1", 'f', 250) << QStringList{"C:A1/250"};
        QTest::newRow("osc: as a double") << true << commandWith("A1", 'd', 0) << QStringList{"C:A1/0"};
        QTest::newRow("osc: as a 64-bit number") << true << commandWith("A1", 'h', 10000) << QStringList{"C:A1/10000"};
        // The valid range is whole milliseconds from 0 to 10000; -5, 0.5 and 60000 each fall
        // outside it and give an Ignored item that names the code and the value.
        QTest::newRow("osc: a negative duration")
            << true << commandWith("A1", 'i', -5)
            << QStringList{"I:/kestrova/command A1: the transition's duration is a whole number of milliseconds from 0 "
                           "to 10000, not -5"};
        QTest::newRow("osc: a fraction of a millisecond")
            << true << commandWith("A1", 'f', 0.5)
            << QStringList{"I:/kestrova/command A1: the transition's duration is a whole number of milliseconds from 0 "
                           "to 10000, not 0.5"};
        QTest::newRow("osc: longer than transitions go")
            << true << commandWith("A1", 'i', 60000)
            << QStringList{"I:/kestrova/command A1: the transition's duration is a whole number of milliseconds from 0 "
                           "to 10000, not 60000"};
        // The 's' tag adds the string "400", so the reason shows the type tags ss.
        QTest::newRow("osc: a second string")
            << true << commandWith("A1", 's', 0)
            << QStringList{"I:/kestrova/command needs a string argument, and at most a number after it, not \"ss\""};
        // A control byte in the address is written out as \x01 in the reason.
        QTest::newRow("osc: an unknown address, escaped")
            << true << Osc::message("/other\x01") << QStringList{"I:unknown OSC address /other\\x01"};
        // The explicit length keeps the embedded zero bytes after #bundle; a bundle is refused as
        // a whole, not unpacked.
        QTest::newRow("osc: a bundle") << true << QByteArray("#bundle\0\0\0\0\0\0\0\0\1", 17)
                                       << QStringList{"I:an OSC bundle; send each message on its own"};
        // Plain text sent to an OSC input fails liblo's parse, and liblo's error code is passed on
        // in the reason.
        QTest::newRow("osc: not a message") << true << QByteArray("<A>")
                                            << QStringList{"I:not an OSC message (liblo error 9908)"};
    }

    void datagram()
    {
        QFETCH(bool, osc);
        QFETCH(QByteArray, datagram);
        QFETCH(QStringList, expected);
        // The same entry point serves both kinds; only the Kind argument differs.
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
        // "tail" after the last > is the 4 unframed bytes; the blank between A> and <B is noise
        // and is dropped once B starts.
        QTest::newRow("a chunk ends one packet and starts the next")
            << QByteArrayList{"<A> <B", "B><C", "C>tail"} << QStringList{"C:A", "C:BB", "C:CC"} << qsizetype(4);
        // No packet completes, so all of abc, <de and f count as unframed: 3 + 3 + 1 = 7.
        QTest::newRow("no packet yet: every byte counts")
            << QByteArrayList{"abc", "<de", "f"} << QStringList{} << qsizetype(7);
        // < plus kLongest in one chunk and yz> in the next make 1024 characters, reported as
        // Ignored; once closed, nothing is left unframed.
        QTest::newRow("a long packet is ignored, not a command")
            << QByteArrayList{"<" + kLongest, "yz>"}
            << QStringList{"I:a command of 1024 characters; the line takes 1022 at most"} << qsizetype(0);
    }

    void stream()
    {
        QFETCH(QByteArrayList, chunks);
        QFETCH(QStringList, expected);
        QFETCH(qsizetype, unframed);

        // One Stream lives across all chunks, so packets split between feeds are joined.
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
