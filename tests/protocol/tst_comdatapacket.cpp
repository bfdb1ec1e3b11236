/*
 * Tests PacketFramer on its own. Each data row feeds a list of byte reads to a fresh framer, then
 * compares three things: the packets the handler recorded, the leftover buffer, and whether the
 * framer ended inside a packet. Two handlers are used. One only records the raw packet. The other
 * acts like the main window: it trims, records, then calls resetBuffer, so the rest of the current
 * read is never examined. Further tests check that each byte becomes the character with the same
 * code, what the framer keeps after a handler throws, and the static trimmed helper alone.
 */
#include "core/KestrovaError.h"
#include "protocol/PacketFramer.h"

#include <QLoggingCategory>
#include <QTest>

#include <memory>

// The framer on its own: bytes in, packets out, with the main window's handler (trim, hand on,
// empty the buffer) or with one that only records.
class TestComDataPacket : public QObject
{
    Q_OBJECT

private:
    // A run of count 'x' characters; the overflow rows use it to sit just under, at or over the
    // 1024-character limit.
    static QString x(qsizetype count) { return QString(count, u'x'); }
    // Latin-1 gives exactly one byte per character, so a string of n characters becomes a read of
    // n bytes.
    static QByteArray bytesOf(const QString &latin1) { return latin1.toLatin1(); }

private Q_SLOTS:
    // Turns off info messages of the kestrova.serial category for the whole run; warnings still
    // reach the output.
    void initTestCase() { QLoggingCategory::setFilterRules(QStringLiteral("kestrova.serial.info=false")); }

    void framing_data()
    {
        // Each QByteArray in reads is one feed call, so splitting a packet over several entries
        // tests joining across reads.
        QTest::addColumn<QList<QByteArray>>("reads");
        // true selects the handler that trims and then empties the buffer; false selects the one
        // that records the packet untouched.
        QTest::addColumn<bool>("mainWindowHandler");
        QTest::addColumn<QStringList>("delivered");
        QTest::addColumn<QString>("buffer");
        QTest::addColumn<bool>("insidePacket");

        using Reads = QList<QByteArray>;
        // resetBuffer after A1 discards the rest of the read, so <B2> is never framed and the
        // buffer ends empty.
        QTest::newRow("noise, <A1>, CR LF and <B2> in one read: only A1")
            << Reads{"xx<A1>\r\n<B2>"} << true << QStringList{"A1"} << "" << false;
        // The recording handler leaves the buffer alone, so the same pass goes on past CR LF and
        // also frames B2.
        QTest::newRow("without the buffer reset the pass goes on: A1 and B2")
            << Reads{"xx<A1>\r\n<B2>"} << false << QStringList{"A1", "B2"} << "" << false;
        QTest::newRow("<A then 1> in two reads: A1 once, after the second")
            << Reads{"<A", "1>"} << true << QStringList{"A1"} << "" << false;
        QTest::newRow("a command spread over five reads")
            << Reads{"x", "<", "A", "B", ">"} << true << QStringList{"AB"} << "" << false;
        QTest::newRow("< a1 > is trimmed, letter case kept")
            << Reads{"< a1 >"} << true << QStringList{"a1"} << "" << false;
        QTest::newRow("tab, 7 and CR give 7") << Reads{"<\t7\r>"} << true << QStringList{"7"} << "" << false;
        // With the raw handler the blanks survive, which shows that trimming belongs to the
        // handler, not to the framer.
        QTest::newRow("the raw packet keeps its blanks")
            << Reads{"< a1 >"} << false << QStringList{" a1 "} << "" << false;
        QTest::newRow("<> gives the empty text") << Reads{"<>"} << true << QStringList{""} << "" << false;
        QTest::newRow("three blanks give the empty text") << Reads{"<   >"} << true << QStringList{""} << "" << false;
        // A second < inside an open packet is plain text: the packet runs from its first < to the
        // first > after it.
        QTest::newRow("<A<B> gives A<B") << Reads{"<A<B>"} << true << QStringList{"A<B"} << "" << false;
        QTest::newRow("<<A> gives <A") << Reads{"<<A>"} << true << QStringList{"<A"} << "" << false;
        // A > with no open packet closes nothing; it is discarded with the other noise in front of
        // the next <.
        QTest::newRow(">A<B> gives B, the leading >A is dropped")
            << Reads{">A<B>"} << true << QStringList{"B"} << "" << false;
        // Without a < nothing is discarded yet: the bytes wait in the buffer until a < arrives or
        // the limit is reached.
        QTest::newRow("bytes with no < stay in the buffer") << Reads{"abc"} << true << QStringList{} << "abc" << false;
        QTest::newRow("stop markers before any start stay too")
            << Reads{">>"} << true << QStringList{} << ">>" << false;
        QTest::newRow("abc then <C> gives C") << Reads{"abc", "<C>"} << true << QStringList{"C"} << "" << false;
        // An open < at the end of a read leaves insidePacket true with <AB kept, so a > in a later
        // read can finish it.
        QTest::newRow("an unfinished packet waits inside") << Reads{"zz<AB"} << true << QStringList{} << "<AB" << true;
        // Raw handler: the x after A> is dropped as noise, and the open <B waits with insidePacket
        // true.
        QTest::newRow("what follows a packet waits for the next read")
            << Reads{"<A>x<B"} << false << QStringList{"A"} << "<B" << true;
        // Bytes are read as Latin-1, not UTF-8: 0xC0, 0xFF and 0x80 become the code points of the
        // same value.
        QTest::newRow("byte 0xC0 arrives as U+00C0")
            << Reads{"<\xC0\xFF\x80>"} << true << QStringList{QStringLiteral(u"\u00C0\u00FF\u0080")} << "" << false;
        // The explicit length 5 keeps the NUL byte that a plain C-string literal would end at.
        QTest::newRow("a NUL inside a command is kept")
            << Reads{QByteArray("<A\0B>", 5)} << true << QStringList{QStringLiteral(u"A\u0000B")} << "" << false;
        QTest::newRow("markers are characters, not case-folded")
            << Reads{"<a>"} << true << QStringList{"a"} << "" << false;
        // 1023 characters is the most the buffer may keep; the loop in framing() asserts this
        // after every read.
        QTest::newRow("1023 characters without a packet stay")
            << Reads{bytesOf(x(1023))} << true << QStringList{} << x(1023) << false;
        // 1000 plus 24 reaches 1024 across two reads, so the limit applies to the buffer as a
        // whole and empties it.
        QTest::newRow("1024 characters without a packet are dropped")
            << Reads{bytesOf(x(1000)), bytesOf(x(24))} << true << QStringList{} << "" << false;
        // < plus 1022 x is 1023 characters and stays; y makes 1024 and empties it, open packet
        // included; z> then has no start, so it waits as noise.
        QTest::newRow("the overflow drops an unfinished packet, its end is noise")
            << Reads{bytesOf(QLatin1Char('<') + x(1022)), "y", "z>"} << true << QStringList{} << "z>" << false;
        // < plus 1022 x plus > is 1024 characters, but the packet closes within the read, so it is
        // delivered before the limit applies.
        QTest::newRow("a packet completed at 1024 characters is delivered")
            << Reads{bytesOf(QLatin1Char('<') + x(1022) + QLatin1Char('>'))} << true << QStringList{x(1022)} << ""
            << false;
        // The 2000 x of noise go when the < is found, so the limit never counts them and A is
        // delivered.
        QTest::newRow("noise is dropped before the limit is looked at")
            << Reads{bytesOf(x(2000) + QStringLiteral("<A>"))} << true << QStringList{"A"} << "" << false;
        // Raw handler: after A is delivered, 1030 x remain, and being over the limit they are
        // emptied when the pass ends.
        QTest::newRow("a long rest after the packet is emptied at the end of the pass")
            << Reads{bytesOf(QStringLiteral("<A>") + x(1030))} << false << QStringList{"A"} << "" << false;
    }

    void framing()
    {
        QFETCH(QList<QByteArray>, reads);
        QFETCH(bool, mainWindowHandler);

        PacketFramer framer;
        QStringList delivered;
        // framer is captured by reference so the main-window variant can reset the buffer from
        // inside the callback, while feed is still running.
        framer.setPacketHandler([&](const QString &packet) {
            if (!mainWindowHandler) {
                delivered << packet;
                return;
            }
            delivered << PacketFramer::trimmed(packet);
            framer.resetBuffer();
        });
        for (const QByteArray &read : reads) {
            framer.feed(read);
            // Checked after every read, not only the last, so a buffer that reaches the limit and
            // is emptied only later still fails.
            QVERIFY2(framer.buffer().size() < PacketFramer::kBufferLimit, "the buffer kept 1024 characters");
        }
        QTEST(delivered, "delivered");
        QTEST(framer.buffer(), "buffer");
        QTEST(framer.isInsidePacket(), "insidePacket");
    }

    void everyByteIsTheCharacterWithItsCode()
    {
        // One packet holds every byte from 0 to 255 except '>', which would close it early, so 255
        // characters sit between the markers.
        QByteArray packet("<");
        for (int code = 0; code < 256; ++code) {
            if (code != '>')
                packet.append(char(code));
        }
        packet.append('>');
        PacketFramer framer;
        QStringList delivered;
        framer.setPacketHandler([&](const QString &text) { delivered << text; });
        framer.feed(packet);
        QCOMPARE(delivered.size(), 1);
        const QString &text = delivered.first();
        QCOMPARE(text.size(), 255);
        // i + 1 skips the leading <; the cast to uchar makes bytes above 0x7F compare as 128 to
        // 255 rather than as negative chars.
        for (qsizetype i = 0; i < text.size(); ++i)
            QCOMPARE(text.at(i).unicode(), uchar(packet.at(i + 1)));
    }

    // The handler throws on X; the columns give the framer's state right after the throw and what
    // the next feed then delivers.
    void handlerException_data()
    {
        QTest::addColumn<QByteArray>("read");
        QTest::addColumn<QString>("bufferAfter");
        QTest::addColumn<bool>("insideAfter");
        QTest::addColumn<QByteArray>("nextRead");
        QTest::addColumn<QStringList>("deliveredAfter");

        // <B is kept as it stands with insidePacket false, since the pass stopped at X before
        // reaching it; the later > completes it.
        QTest::newRow("a short rest stays, unexamined, and completes later")
            << QByteArray("<X><B") << "<B" << false << QByteArray(">") << QStringList{"B"};
        // An empty nextRead is enough: the next feed frames the kept <B><C>, so B and C arrive
        // without new bytes.
        QTest::newRow("the packets after the failed one wait for the next read")
            << QByteArray("<X><B><C>") << "<B><C>" << false << QByteArray() << QStringList{"B", "C"};
        // The 1100 n after <X> exceed the limit, so they are emptied even though the pass ended in
        // an exception.
        QTest::newRow("a rest of 1024 or more is emptied all the same")
            << (QByteArray("<X>") + QByteArray(1100, 'n')) << "" << false << QByteArray("<D>") << QStringList{"D"};
        // The open < with 1100 n is dropped, so the later > has no start and nothing is delivered.
        QTest::newRow("an overflowing unfinished packet is dropped all the same")
            << (QByteArray("<X><") + QByteArray(1100, 'n')) << "" << false << QByteArray(">") << QStringList{};
    }

    void handlerException()
    {
        QFETCH(QByteArray, read);
        QFETCH(QByteArray, nextRead);

        PacketFramer framer;
        QStringList delivered;
        framer.setPacketHandler([&](const QString &packet) {
            if (packet == QLatin1String("X"))
                throw KestrovaError(QStringLiteral("no picture for X"));
            delivered << packet;
        });
        // feed lets the exception out; delivered stays empty because X threw before being recorded
        // and nothing after it was reached.
        QVERIFY_THROWS_EXCEPTION(KestrovaError, framer.feed(read));
        QVERIFY(delivered.isEmpty());
        QTEST(framer.buffer(), "bufferAfter");
        QTEST(framer.isInsidePacket(), "insideAfter");

        framer.feed(nextRead);
        QTEST(delivered, "deliveredAfter");
    }

    void trimmed_data()
    {
        // trimmed removes characters up to U+0020 at both ends, NUL and control codes included,
        // and keeps everything above that.
        QTest::addColumn<QString>("packet");
        QTest::addColumn<QString>("command");

        QTest::newRow("nothing to trim") << "A1"
                                         << "A1";
        QTest::newRow("blanks only") << "   "
                                     << "";
        QTest::newRow("empty") << ""
                               << "";
        QTest::newRow("NUL and control characters at both ends")
            << QStringLiteral(u"\u0000\u0001\t A1\r\n\u001f") << "A1";
        QTest::newRow("blanks inside stay") << " a b "
                                            << "a b";
        QTest::newRow("0x7F is above 0x20 and stays") << QStringLiteral(u"\u007fA") << QStringLiteral(u"\u007fA");
        QTest::newRow("no-break space U+00A0 stays, unlike QString::trimmed")
            << QStringLiteral(u"\u00a0A\u00a0") << QStringLiteral(u"\u00a0A\u00a0");
    }

    void trimmed()
    {
        QFETCH(QString, packet);
        QTEST(PacketFramer::trimmed(packet), "command");
    }
};

QTEST_GUILESS_MAIN(TestComDataPacket)
#include "tst_comdatapacket.moc"
