/*
 * Runs the network input on real loopback sockets and checks what reaches its command handler: UDP
 * and TCP framing, OSC messages built and read back with liblo, the allow list, per-source,
 * overall and new-source rates, queue and connection limits, idle closing, throttled logging and
 * ports another socket holds. Most tests start the input through `started`, whose handler records
 * each command and answers "ok:<code>". Tests move the input's clock by stepping m_now instead of
 * waiting, and init resets it before each run. Asynchronous results are awaited with the QTRY_
 * macros, often followed by a short wait to show that nothing more arrives.
 */
#include "network/LogThrottle.h"
#include "network/NetworkInput.h"
#include "tests/support/CoreSupport.h"

#include <QFile>
#include <QNetworkDatagram>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QScopeGuard>
#include <QTest>
#include <QUdpSocket>

#include <lo/lo.h>

#include <cstdlib>
#include <functional>
#include <memory>

namespace {

// An OSC message made by liblo, as a sender would make it.
QByteArray oscMessage(const char *path, const std::function<void(lo_message)> &fill = {})
{
    const lo_message message = lo_message_new();
    // fill adds the arguments before serialising; without it the message carries none, as the
    // "hide" and "show" rows send it.
    if (fill)
        fill(message);
    size_t size = 0;
    // With a null buffer, liblo allocates one; its bytes are copied into the QByteArray, then that
    // buffer is freed with std::free and the message with lo_message_free.
    void *data = lo_message_serialise(message, path, nullptr, &size);
    const QByteArray bytes(static_cast<const char *>(data), qsizetype(size));
    std::free(data);
    lo_message_free(message);
    return bytes;
}

QByteArray oscCommand(const char *code)
{
    // The command path with one string argument, the form the input takes as a command.
    return oscMessage("/kestrova/command", [code](lo_message m) { lo_message_add_string(m, code); });
}

QByteArray oscBundle()
{
    // A bundle with an immediate time tag wrapping one command message; the row that sends it
    // expects nothing to be handed over.
    const lo_bundle bundle = lo_bundle_new(LO_TT_IMMEDIATE);
    const lo_message message = lo_message_new();
    lo_message_add_string(message, "IN-BUNDLE");
    lo_bundle_add_message(bundle, "/kestrova/command", message);
    size_t size = 0;
    void *data = lo_bundle_serialise(bundle, nullptr, &size);
    const QByteArray bytes(static_cast<const char *>(data), qsizetype(size));
    std::free(data);
    // Frees the bundle and the message added to it.
    lo_bundle_free_recursive(bundle);
    return bytes;
}

// The path and string arguments of an OSC message, read back with liblo; empty when it is none.
QStringList oscDecoded(QByteArray bytes)
{
    int result = 0;
    // Returns null for bytes that are not one OSC message, giving the empty list.
    const lo_message message = lo_message_deserialise(bytes.data(), size_t(bytes.size()), &result);
    if (!message)
        return {};
    // An OSC message starts with its NUL-terminated path, so reading the bytes as a C string
    // yields the path alone.
    QStringList parts{QString::fromUtf8(bytes.constData())};
    const QByteArray types(lo_message_get_types(message));
    lo_arg **argv = lo_message_get_argv(message);
    for (qsizetype i = 0; i < types.size(); ++i)
        parts << (types.at(i) == 's' ? QString::fromUtf8(&argv[i]->s) : QStringLiteral("<%1>").arg(types.at(i)));
    lo_message_free(message);
    return parts;
}

// Bytes the kernel holds for the UDP socket bound to 127.0.0.1:`port`, not yet read (/proc/net/udp);
// -1 when it is not listed.
qint64 unreadBytes(quint16 port)
{
    const QList<QByteArray> socket = TestSupport::loopbackUdpSocket(port);
    // Field 4 of a /proc/net/udp line is "tx_queue:rx_queue" in hex, and the part after the colon
    // is the receive queue. For example, "00000000:00000A00" gives 2560.
    return socket.isEmpty() ? -1 : socket.at(4).split(':').value(1).toLongLong(nullptr, 16);
}

// The k-th address of 127.`group`.0.0/16, from .1 on.
QHostAddress loopbackAddress(int group, int k)
{
    return QHostAddress(quint32(0x7F000000u | quint32(group) << 16 | quint32(k + 1)));
}

// Lines a TCP client received.
QStringList linesOf(QTcpSocket &client, QByteArray &pending)
{
    // `pending` keeps a line's unfinished tail between calls, so a caller must pass the same
    // buffer every time. The newline is dropped, and anything before it, such as "\r", is kept.
    pending += client.readAll();
    QStringList lines;
    qsizetype end;
    while ((end = pending.indexOf('\n')) >= 0) {
        lines << QString::fromUtf8(pending.left(end));
        pending.remove(0, end + 1);
    }
    return lines;
}

} // namespace

// Commands over UDP, TCP and OSC, on real sockets on loopback.
class TestNetworkInput : public QObject
{
    Q_OBJECT

private:
    // Everything the input handed over, as "code" lines, plus "hide" and "show".
    struct Received
    {
        // Codes of commands and "hide"/"show" share one list, in the order they came, so their
        // order can be compared.
        QStringList events;
        // The commands themselves, for their source, reply and transitionMs.
        QList<NetworkCommand> commands;
    };

    // An input whose handler records every command and answers "ok:<code>" at once.
    std::unique_ptr<NetworkInput> started(const NetworkSettings &settings, Received &received)
    {
        auto input = std::make_unique<NetworkInput>();
        // Reads m_now through `this`, so a test moves the input's time by changing m_now.
        input->setClock([this] { return m_now; });
        // received is captured by reference, so the returned input must not outlive it; in these
        // tests both are locals of one test. Only commands with a reply function are answered; UDP
        // commands have none, as udpDatagrams checks.
        input->setCommandHandler([&received](const NetworkCommand &command) {
            received.events << command.code;
            received.commands << command;
            if (command.reply)
                command.reply(QStringLiteral("ok:") + command.code);
        });
        connect(input.get(), &NetworkInput::hideRequested, this, [&received] { received.events << "hide"; });
        connect(input.get(), &NetworkInput::showRequested, this, [&received] { received.events << "show"; });
        // Problems are only warned about. Tests that need a clean start, such as portInUse, check
        // start's list themselves.
        const QStringList problems = input->start(settings);
        if (!problems.isEmpty())
            qWarning("%s", qPrintable(problems.join(u'\n')));
        return input;
    }

    static NetworkSettings loopback()
    {
        NetworkSettings settings;
        // Port 0 lets the system pick a free port; tests read it back from udpPort, tcpPort or
        // oscPort.
        settings.udp = QStringLiteral("127.0.0.1:0");
        settings.tcp = QStringLiteral("127.0.0.1:0");
        settings.osc = QStringLiteral("127.0.0.1:0");
        return settings;
    }

    static bool connectTo(QTcpSocket &client, quint16 port)
    {
        client.connectToHost(QHostAddress::LocalHost, port);
        return client.waitForConnected(5000);
    }

    // The input's clock in milliseconds.
    qint64 m_now = 1'000'000;

    // The lines logged in kestrova.network while it lives.
    class NetworkLog
    {
    public:
        NetworkLog()
        {
            // qInstallMessageHandler takes a plain function, so the captureless handler finds the
            // list through this static pointer. For that reason only one NetworkLog may live at a
            // time.
            s_lines = &m_lines;
            // While the log lives, lines of other categories are neither kept nor passed on.
            m_previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &context, const QString &line) {
                if (s_lines && qstrcmp(context.category, "kestrova.network") == 0)
                    s_lines->append(line);
            });
        }
        ~NetworkLog()
        {
            // Puts back the handler that was active before, then clears the pointer so no stale
            // list is written.
            qInstallMessageHandler(m_previous);
            s_lines = nullptr;
        }
        // A copy or move would leave s_lines pointing at another instance's list.
        Q_DISABLE_COPY_MOVE(NetworkLog)
        qsizetype count(const QString &part) const
        {
            // Counts lines that contain `part`, not exact matches, so a test can look for a fixed
            // fragment of a longer line.
            return std::count_if(m_lines.cbegin(), m_lines.cend(),
                                 [&](const QString &line) { return line.contains(part); });
        }
        const QStringList &lines() const { return m_lines; }

    private:
        static inline QStringList *s_lines = nullptr;
        QStringList m_lines;
        QtMessageHandler m_previous = nullptr;
    };

    // Sends `datagram` to `port` from `address` (a socket of its own, bound there).
    static bool sendFrom(const QHostAddress &address, const QByteArray &datagram, quint16 port)
    {
        QUdpSocket sender;
        // Binding to `address` makes the input see the datagram as coming from there. The result
        // is true only if the bind worked and the whole datagram went out.
        return sender.bind(address, 0)
               && sender.writeDatagram(datagram, QHostAddress::LocalHost, port) == datagram.size();
    }

private Q_SLOTS:
    // QtTest calls init before each test function and each data row, so every row starts at the
    // same time.
    void init() { m_now = 1'000'000; }

    void udpDatagrams_data()
    {
        QTest::addColumn<QByteArrayList>("datagrams");
        QTest::addColumn<QStringList>("expected");

        QTest::newRow("one packet") << QByteArrayList{"<A1>"} << QStringList{"A1"};
        // Packets are cut out between '<' and '>', bytes outside them are ignored, and " C " comes
        // out as "C".
        QTest::newRow("several packets, junk between")
            << QByteArrayList{"x<A><B> junk >< C >"} << QStringList{"A", "B", "C"};
        QTest::newRow("trimmed as from the serial line") << QByteArrayList{"<\t A1\r\n>"} << QStringList{"A1"};
        // "<SP" and "LIT>" are each incomplete within their own datagram and are not joined, so
        // only END arrives.
        QTest::newRow("a packet never continues in the next datagram")
            << QByteArrayList{"<SP", "LIT>", "<END>"} << QStringList{"END"};
        // The bytes are read as Latin-1, so 0xC0 0xFF become two characters rather than a UTF-8
        // sequence.
        QTest::newRow("bytes above 0x7f, one character each")
            << QByteArrayList{"<\xc0\xff>"} << QStringList{QString::fromLatin1("\xc0\xff")};
        // 3000 junk bytes before each packet push neither packet out.
        QTest::newRow("longer than the serial buffer")
            << QByteArrayList{QByteArray(3000, 'x') + "<A>" + QByteArray(3000, 'y') + "<B>"} << QStringList{"A", "B"};
    }

    void udpDatagrams()
    {
        QFETCH(QByteArrayList, datagrams);
        QFETCH(QStringList, expected);

        Received received;
        const auto input = started(loopback(), received);
        QUdpSocket sender;
        QVERIFY(sender.bind(QHostAddress::LocalHost, 0));
        for (const QByteArray &datagram : datagrams)
            QCOMPARE(sender.writeDatagram(datagram, QHostAddress::LocalHost, input->udpPort()), datagram.size());

        // Waits for the expected count, then waits briefly to catch any extra command before
        // comparing.
        QTRY_COMPARE(received.events.size(), expected.size());
        QTest::qWait(50); // nothing more follows
        QCOMPARE(received.events, expected);
        for (const NetworkCommand &command : std::as_const(received.commands)) {
            // A UDP command's source names the transport and the sender's address and port.
            QCOMPARE(command.source, QStringLiteral("udp 127.0.0.1:%1").arg(sender.localPort()));
            QVERIFY(!command.reply);
        }
    }

    void tcpStream_data()
    {
        QTest::addColumn<QByteArrayList>("writes");
        QTest::addColumn<QStringList>("expected");

        QTest::newRow("one packet") << QByteArrayList{"<A1>"} << QStringList{"A1"};
        // Unlike UDP, a TCP packet continues across writes: "<A", "B" and "C>" make "ABC".
        QTest::newRow("split across writes") << QByteArrayList{"<A", "B", "C>"} << QStringList{"ABC"};
        QTest::newRow("several in one write") << QByteArrayList{"<A><B>\r\n<C>"} << QStringList{"A", "B", "C"};
        QTest::newRow("trimmed as from the serial line") << QByteArrayList{"< A1\r\n>"} << QStringList{"A1"};
        // The first write ends A and starts B; the second ends B and starts C.
        QTest::newRow("a write ends one and starts the next")
            << QByteArrayList{"<A> <B", "B><C", "C>"} << QStringList{"A", "BB", "CC"};
    }

    void tcpStream()
    {
        QFETCH(QByteArrayList, writes);
        QFETCH(QStringList, expected);

        Received received;
        const auto input = started(loopback(), received);
        QTcpSocket client;
        QVERIFY(connectTo(client, input->tcpPort()));
        for (const QByteArray &bytes : writes) {
            client.write(bytes);
            QVERIFY(client.waitForBytesWritten(5000));
            // Lets each write reach the input in a read of its own, so a packet's parts really are
            // split between reads.
            QTest::qWait(20); // a read of its own on the other side
        }

        QTRY_COMPARE(received.events.size(), expected.size());
        QCOMPARE(received.events, expected);
        QStringList replies;
        QByteArray pending;
        QStringList expectedReplies;
        for (const QString &code : expected)
            expectedReplies << QStringLiteral("ok:") + code;
        // Replies come one per line, in command order. Accumulating into `replies` lets
        // QTRY_COMPARE retry as more lines arrive.
        QTRY_COMPARE((replies += linesOf(client, pending)), expectedReplies);
        QCOMPARE(received.commands.constFirst().source, QStringLiteral("tcp 127.0.0.1:%1").arg(client.localPort()));
    }

    // The handler may answer after the sender has gone: the answer is dropped quietly.
    void replyAfterTheConnectionClosed()
    {
        QList<NetworkCommand> kept;
        NetworkInput input;
        // No clock is set here. The handler keeps each command, reply function included, beyond
        // its connection.
        input.setCommandHandler([&kept](const NetworkCommand &command) { kept << command; });
        QVERIFY(input.start(loopback()).isEmpty());
        {
            QTcpSocket client;
            QVERIFY(connectTo(client, input.tcpPort()));
            client.write("<LATE>");
            QTRY_COMPARE(kept.size(), 1);
        }
        // The socket closed when the inner block ended; this waits until the input has let the
        // connection go.
        QTRY_COMPARE(input.connectionCount(), 0);
        QTest::qWait(20); // the closed socket is deleted
        // The reply is called once after the socket is gone and once after stop; the test has no
        // check beyond these calls returning.
        kept.constFirst().reply(QStringLiteral("too late"));
        input.stop();
        kept.constFirst().reply(QStringLiteral("later still"));
    }

    void oscMessages_data()
    {
        QTest::addColumn<QByteArray>("datagram");
        QTest::addColumn<QStringList>("expected"); // before the END command that follows every row

        QTest::newRow("command") << oscCommand("A1") << QStringList{"A1"};
        QTest::newRow("command trimmed") << oscCommand(" A1\r\n") << QStringList{"A1"};
        QTest::newRow("hide") << oscMessage("/kestrova/hide") << QStringList{"hide"};
        QTest::newRow("show") << oscMessage("/kestrova/show") << QStringList{"show"};
        // The command path takes exactly one string, optionally followed by an int32. No argument,
        // a lone number or two strings are not taken.
        QTest::newRow("command without argument") << oscMessage("/kestrova/command") << QStringList{};
        QTest::newRow("command with a number")
            << oscMessage("/kestrova/command", [](lo_message m) { lo_message_add_int32(m, 7); }) << QStringList{};
        QTest::newRow("command and its transition's duration") << oscMessage("/kestrova/command", [](lo_message m) {
            lo_message_add_string(m, "A1");
            // The int32 after the string becomes transitionMs, which oscMessages checks.
            lo_message_add_int32(m, 400);
        }) << QStringList{"A1"};
        QTest::newRow("command with two strings") << oscMessage("/kestrova/command", [](lo_message m) {
            lo_message_add_string(m, "A");
            lo_message_add_string(m, "B");
        }) << QStringList{};
        QTest::newRow("hide with an argument")
            << oscMessage("/kestrova/hide", [](lo_message m) { lo_message_add_string(m, "now"); }) << QStringList{};
        QTest::newRow("unknown address")
            << oscMessage("/other/command", [](lo_message m) { lo_message_add_string(m, "A"); }) << QStringList{};
        // A bundle is not handed over, even one holding a valid command.
        QTest::newRow("bundle") << oscBundle() << QStringList{};
        QTest::newRow("plain packet, not OSC") << QByteArray("<A1>") << QStringList{};
        // The 17-character path is padded to 20 bytes and the type tag ",s" ends at 24, so 22
        // bytes end inside the type tag.
        QTest::newRow("message cut short") << oscCommand("A1").left(22) << QStringList{};
        QTest::newRow("empty datagram") << QByteArray() << QStringList{};
    }

    void oscMessages()
    {
        QFETCH(QByteArray, datagram);
        QFETCH(QStringList, expected);

        Received received;
        const auto input = started(loopback(), received);
        QUdpSocket sender;
        QVERIFY(sender.bind(QHostAddress::LocalHost, 0));
        sender.writeDatagram(datagram, QHostAddress::LocalHost, input->oscPort());
        // The test relies on one socket's datagrams being handled in order: once END is seen, the
        // row's own datagram has been dealt with.
        sender.writeDatagram(oscCommand("END"), QHostAddress::LocalHost, input->oscPort());

        QTRY_VERIFY(received.events.contains("END"));
        QCOMPARE(received.events, expected + QStringList{"END"});
        // Every row ends with END, so constFirst always exists. Only the row with an int32 after
        // the string carries a duration.
        QCOMPARE(received.commands.constFirst().transitionMs,
                 QTest::currentDataTag() == QByteArray("command and its transition's duration") ? std::optional(400)
                                                                                                : std::nullopt);
        // constLast is END, sent from the same socket as the row's datagram.
        QCOMPARE(received.commands.constLast().source, QStringLiteral("osc 127.0.0.1:%1").arg(sender.localPort()));
        // Each command's answer comes back to the sender's port as /kestrova/reply.
        QStringList replies;
        // hide and show get no answer, so only commands count among the expected replies.
        for (const QString &event : std::as_const(received.events)) {
            if (event != "hide" && event != "show")
                replies << "/kestrova/reply"
                        << "ok:" + event;
        }
        QStringList answered;
        // Each pass reads at most one datagram. Accumulating lets QTRY_COMPARE keep reading until
        // all replies are in, in order.
        QTRY_COMPARE(
            (answered += sender.hasPendingDatagrams() ? oscDecoded(sender.receiveDatagram().data()) : QStringList{}),
            replies);
    }

    // A command is held to what the line takes, blanks included, whichever way it comes: a longer
    // one is dropped, as the line's framer drops it.
    void longCommandsAreDropped_data()
    {
        QTest::addColumn<QString>("transport");
        QTest::addColumn<QString>("packet"); // between the markers
        QTest::addColumn<bool>("taken");
        QTest::addColumn<QByteArray>("before"); // junk on the connection before the packet
        // The limit the line's framer keeps; the rows test it exactly, one over and far over.
        const qsizetype most = NetworkPackets::kMaxPacketCharacters;
        for (const char *transport : {"udp", "tcp", "osc"}) {
            QTest::addRow("%s, the longest the line takes", transport)
                << transport << QString(most, u'x') << true << QByteArray();
            QTest::addRow("%s, one character more", transport)
                << transport << QString(most + 1, u'x') << false << QByteArray();
            QTest::addRow("%s, blanks count", transport)
                << transport << u' ' + QString(most - 1, u'x') + u' ' << false << QByteArray();
            QTest::addRow("%s, 65,000 characters", transport)
                << transport << QString(65000, u'x') << false << QByteArray();
        }
        // The framer keeps 1,023 characters between reads, and a connection is read a kilobyte at a
        // time: a packet that begins late in one read and ends in the next is longer than the line takes.
        QTest::newRow("tcp, across two reads") << "tcp" << QString(most + 10, u'x') << false << QByteArray(1000, 'j');
    }

    void longCommandsAreDropped()
    {
        QFETCH(QString, transport);
        QFETCH(QString, packet);
        QFETCH(bool, taken);
        QFETCH(QByteArray, before);

        NetworkSettings settings = loopback();
        // A rate this high means END is never dropped for the rate.
        settings.maxPerSecond = 1000;
        Received received;
        const auto input = started(settings, received);
        // Latin-1, so each character is one byte on the wire.
        const QByteArray bytes = packet.toLatin1();
        QUdpSocket sender;
        QVERIFY(sender.bind(QHostAddress::LocalHost, 0));
        QTcpSocket client;
        if (transport == "udp") {
            sender.writeDatagram('<' + bytes + "><END>", QHostAddress::LocalHost, input->udpPort());
        } else if (transport == "osc") {
            sender.writeDatagram(oscCommand(bytes.constData()), QHostAddress::LocalHost, input->oscPort());
            sender.writeDatagram(oscCommand("END"), QHostAddress::LocalHost, input->oscPort());
        } else {
            QVERIFY(connectTo(client, input->tcpPort()));
            // The junk goes first, on the same connection as the packet.
            client.write(before + '<' + bytes + "><END>");
        }

        QTRY_VERIFY(received.events.contains("END"));
        // When taken, the expected code is the packet trimmed, as the framer trims it.
        const QString code = packet.trimmed();
        QCOMPARE(received.events, (taken ? QStringList{code, "END"} : QStringList{"END"}));
        if (transport == "tcp") {
            QByteArray pending;
            QStringList answers;
            // A dropped packet gets no answer at all; only END's line comes back.
            QTRY_COMPARE((answers += linesOf(client, pending)).size(), taken ? 2 : 1);
            QTest::qWait(50); // nothing more follows
            answers += linesOf(client, pending);
            QCOMPARE(answers, (taken ? QStringList{"ok:" + code, "ok:END"} : QStringList{"ok:END"}));
        }
    }

    // A socket full of datagrams is read a few dozen at a time: commands are handled, and other
    // sockets and timers served, while the rest waits in the kernel.
    void datagramsAreReadAFewAtATime()
    {
        NetworkSettings settings;
        settings.udp = QStringLiteral("127.0.0.1:0");
        // A rate this high keeps the limits out of the way, so only the reading is tested.
        settings.maxPerSecond = 1'000'000;
        NetworkInput input;
        QStringList codes;
        qint64 unreadAtFirst = -1;
        input.setCommandHandler([&](const NetworkCommand &command) {
            // Reads the kernel's unread bytes when the first command is handed over; if every
            // datagram had been read first, this would be 0.
            if (codes.isEmpty())
                unreadAtFirst = unreadBytes(input.udpPort());
            codes << command.code;
        });
        QCOMPARE(input.start(settings), QStringList());
        QUdpSocket sender;
        QVERIFY(sender.bind(QHostAddress::LocalHost, 0));
        constexpr int kSent = 200; // within the socket's receive buffer
        QStringList expected;
        for (int i = 0; i < kSent; ++i) {
            expected << QStringLiteral("C%1").arg(i);
            // Each datagram is "<C", the number and ">": 3 bytes plus the digits, so "<C42>" is 5.
            QCOMPARE(sender.writeDatagram("<C" + QByteArray::number(i) + '>', QHostAddress::LocalHost, input.udpPort()),
                     qint64(3 + QByteArray::number(i).size()));
        }
        // The event loop has not run yet, so every datagram still waits in the kernel.
        QVERIFY(unreadBytes(input.udpPort()) > 0);

        QTRY_COMPARE(codes.size(), kSent);
        QCOMPARE(codes, expected);
        QVERIFY2(unreadAtFirst > 0, "every datagram was read before the first command was handled");
    }

    // A connection that sends a flood is read a few hundred packets at a time: the handler has its turn
    // (the first answer naming a command comes among the "limited" ones, not after them all).
    void aConnectionIsReadAFewPacketsAtATime()
    {
        NetworkSettings settings;
        settings.tcp = QStringLiteral("127.0.0.1:0");
        // m_now never moves, so the rate lets exactly 100 of the 2000 through; the other 1900 are
        // answered "limited".
        settings.maxPerSecond = 100;
        Received received;
        const auto input = started(settings, received);
        QTcpSocket client;
        QVERIFY(connectTo(client, input->tcpPort()));
        constexpr int kSent = 2000;
        QByteArray flood;
        for (int i = 0; i < kSent; ++i)
            flood += "<A>";
        // 2000 × 3 = 6000 bytes.
        client.write(flood); // one write, within what the input buffers at once
        QByteArray pending;
        QStringList answers;
        QTRY_COMPARE((answers += linesOf(client, pending)).size(), kSent);
        QCOMPARE(answers.count(QStringLiteral("ok:A")), settings.maxPerSecond);
        const qsizetype firstTaken = answers.indexOf(QStringLiteral("ok:A"));
        // The bound 2000 − 100 = 1900 is where the first "ok:A" would stand if every "limited"
        // came before it.
        QVERIFY2(firstTaken < kSent - settings.maxPerSecond,
                 qPrintable(QStringLiteral("every \"limited\" came before the first command was handled (at %1)")
                                .arg(firstTaken)));
    }

    // A sender that changes its address for every datagram gets a few new addresses a second, no
    // more; the sources known already are not held back.
    void newSourcesAreTakenAtABoundedRate()
    {
        NetworkSettings settings = loopback();
        settings.maxPerSecond = 1000;
        Received received;
        const auto input = started(settings, received);
        // Each k is its own address, 127.1.0.(k+1), with packet "N<k>", so the source of every
        // command can be told.
        const auto sendFromNew = [&](int first, int count) {
            for (int k = first; k < first + count; ++k)
                QVERIFY(sendFrom(loopbackAddress(1, k), "<N" + QByteArray::number(k) + '>', input->udpPort()));
        };
        const int atOnce = Admission::kNewSourcesAtOnce;
        // Twenty more new sources than the allowance at this time. Only the first atOnce, N0 up to
        // N(atOnce − 1), are taken.
        sendFromNew(0, atOnce + 20);
        QTRY_COMPARE(received.events.size(), atOnce);
        QTest::qWait(50); // nothing more follows
        QCOMPARE(received.events.size(), atOnce);
        QCOMPARE(received.events.constLast(), QStringLiteral("N%1").arg(atOnce - 1));

        // Known: taken at once. New: dropped, a connection closed.
        QVERIFY(sendFrom(loopbackAddress(1, 0), "<KNOWN>", input->udpPort()));
        QTRY_COMPARE(received.events.constLast(), QStringLiteral("KNOWN"));
        QTcpSocket newcomer;
        QVERIFY(newcomer.bind(loopbackAddress(1, 500), 0));
        newcomer.connectToHost(QHostAddress::LocalHost, input->tcpPort());
        QTRY_COMPARE(newcomer.state(), QAbstractSocket::UnconnectedState);

        // A second later, of 20 new addresses from k = 1000, only kNewSourcesPerSecond are taken.
        m_now += 1000;
        sendFromNew(1000, 20);
        // atOnce from the first burst, one KNOWN, then kNewSourcesPerSecond.
        QTRY_COMPARE(received.events.size(), atOnce + 1 + Admission::kNewSourcesPerSecond);
        QTest::qWait(50);
        QCOMPARE(received.events.size(), atOnce + 1 + Admission::kNewSourcesPerSecond);
    }

    // Many sources, each within its limit, together send no more than a few times one's limit.
    void allSourcesTogetherAreLimited()
    {
        NetworkSettings settings = loopback();
        settings.maxPerSecond = 2;
        Received received;
        const auto input = started(settings, received);
        // The number of commands taken in all. Each of `most` sources sends maxPerSecond, within
        // its own rate of 2, so twice `most` are sent.
        const int most = settings.maxPerSecond * Admission::kAllSourcesFactor;
        for (int k = 0; k < most; ++k) {
            for (int i = 0; i < settings.maxPerSecond; ++i)
                QVERIFY(sendFrom(loopbackAddress(2, k), "<S" + QByteArray::number(k) + '>', input->udpPort()));
        }
        // Time does not move, so the overall limit stops at `most`.
        QTRY_COMPARE(received.events.size(), most);
        QTest::qWait(50);
        QCOMPARE(received.events.size(), most);
    }

    // However many addresses send, the limits of kMaxSources are kept, the longest unheard forgotten.
    void whatIsKeptPerSourceIsBounded()
    {
        NetworkSettings settings;
        settings.udp = QStringLiteral("127.0.0.1:0");
        Received received;
        const auto input = started(settings, received);
        // Each batch is as many new sources as one second allows, and m_now moves a second before
        // each, so every batch is taken in full.
        const int batch = Admission::kNewSourcesPerSecond;
        const int sources = int(Admission::kMaxSources) + 5 * batch;
        for (int k = 0; k < sources; k += batch) {
            m_now += 1000; // new sources may come again
            for (int i = k; i < k + batch; ++i)
                QVERIFY(sendFrom(loopbackAddress(3, i), "<A>", input->udpPort()));
            QTRY_COMPARE(received.events.size(), k + batch);
        }
        // The table stays at kMaxSources entries although more addresses were heard.
        QCOMPARE(input->sourceCount(), Admission::kMaxSources);
    }

    // Trouble from a crowd of addresses is logged a few lines a minute, the rest counted in one line
    // once the minute is over.
    void aCrowdIsSummedUp_data()
    {
        QTest::addColumn<QStringList>("allow");
        QTest::addColumn<int>("senders");
        QTest::addColumn<QString>("line");
        QTest::addColumn<int>("named");
        QTest::addColumn<QString>("summary");
        const auto named = int(LogThrottle::kNamedPerMinute);
        QTest::newRow("refused")
            << QStringList{"10.0.0.0/8"} << 100 << "refused: the address is not in the allow list" << named
            << QStringLiteral("%1 more datagrams and connections were refused").arg(100 - named);
        // Under the default list the first kNewSourcesAtOnce are taken and one line names the next
        // drop. The summary counts the remaining 100 − atOnce − 1.
        QTest::newRow("new sources beyond the rate")
            << NetworkSettings::defaultAllow() << 100 << "dropped: more than 16 new source addresses a second" << 1
            << QStringLiteral("%1 more datagrams and connections from new source addresses were dropped")
                   .arg(100 - Admission::kNewSourcesAtOnce - 1);
        // 40 new senders, each a first contact; kNamedPerMinute are named and the other 40 − named
        // are summed up.
        QTest::newRow("first contacts")
            << NetworkSettings::defaultAllow() << 40 << "first contact from" << named
            << QStringLiteral("%1 more sources came in touch for the first time").arg(40 - named);
    }

    void aCrowdIsSummedUp()
    {
        QFETCH(QStringList, allow);
        QFETCH(int, senders);
        QFETCH(QString, line);
        QFETCH(int, named);
        QFETCH(QString, summary);
        const NetworkLog log;
        NetworkSettings settings;
        settings.udp = QStringLiteral("127.0.0.1:0");
        settings.allow = allow;
        Received received;
        const auto input = started(settings, received);
        for (int k = 0; k < senders; ++k)
            QVERIFY(sendFrom(loopbackAddress(4, k), "<A>", input->udpPort()));
        // Refused datagrams give no events, so the test waits for the kernel queue to empty
        // instead.
        QTRY_COMPARE(unreadBytes(input->udpPort()), 0); // each datagram is dealt with as it is read
        QCOMPARE(log.count(line), named);
        QCOMPARE(log.count(summary), 0);

        // Two steps of 30,000 ms: after the first, the minute since the first line is not over;
        // after 60,000 ms it is, and housekeeping writes the summary.
        m_now += 30'000;
        input->housekeeping();
        QCOMPARE(log.count(summary), 0); // the minute is not over
        m_now += 30'000;
        input->housekeeping();
        QCOMPARE(log.count(summary), 1);
        // A further call in the same minute adds no second summary.
        input->housekeeping();
        QCOMPARE(log.count(summary), 1);
    }

    void allowList_data()
    {
        QTest::addColumn<QString>("listen"); // host part
        QTest::addColumn<QStringList>("allow");
        QTest::addColumn<QString>("from");
        QTest::addColumn<bool>("taken");

        const QStringList loopback = NetworkSettings::defaultAllow();
        QTest::newRow("loopback by default") << "127.0.0.1" << loopback << "127.0.0.1" << true;
        QTest::newRow("loopback not in the list") << "0.0.0.0" << QStringList{"10.0.0.0/8"} << "127.0.0.1" << false;
        QTest::newRow("nobody allowed") << "0.0.0.0" << QStringList{} << "127.0.0.1" << false;
        QTest::newRow("IPv4 on a dual-stack listener arrives mapped") << "[::]" << loopback << "127.0.0.1" << true;
        // With only "::1" allowed, the mapped IPv4 address does not match.
        QTest::newRow("only IPv6 loopback: IPv4 refused") << "[::]" << QStringList{"::1"} << "127.0.0.1" << false;
        QTest::newRow("only IPv6 loopback: IPv6 taken") << "[::]" << QStringList{"::1"} << "::1" << true;
        QTest::newRow("only IPv4 loopback: IPv6 refused") << "[::]" << QStringList{"127.0.0.0/8"} << "::1" << false;
    }

    void allowList()
    {
        QFETCH(QString, listen);
        QFETCH(QStringList, allow);
        QFETCH(QString, from);
        QFETCH(bool, taken);

        NetworkSettings settings;
        settings.udp = listen + ":0";
        settings.tcp = listen + ":0";
        settings.allow = allow;
        Received received;
        const auto input = started(settings, received);
        const QHostAddress source(from);

        QUdpSocket sender;
        // Binding to `from` makes the datagram come from that family's loopback.
        QVERIFY(sender.bind(source, 0));
        sender.writeDatagram("<BY-UDP>", source, input->udpPort());
        QTcpSocket client;
        client.connectToHost(source, input->tcpPort());
        // A refused connection is accepted first, so waitForConnected succeeds in both cases; the
        // refusal shows as the input closing it.
        QVERIFY(client.waitForConnected(5000));
        client.write("<BY-TCP>");

        if (taken) {
            QTRY_COMPARE(received.events.size(), 2);
            // UDP and TCP arrive in no fixed order, so they are compared as a set.
            QCOMPARE(QSet<QString>(received.events.cbegin(), received.events.cend()),
                     (QSet<QString>{"BY-UDP", "BY-TCP"}));
            QCOMPARE(client.state(), QAbstractSocket::ConnectedState);
        } else {
            // The connection is closed at once; the datagram changes nothing.
            QTRY_COMPARE(client.state(), QAbstractSocket::UnconnectedState);
            // Gives the datagram time to arrive and be refused.
            QTest::qWait(100);
            QCOMPARE(received.events, QStringList());
            QCOMPARE(input->connectionCount(), 0);
        }
    }

    // A source's first contact is logged once; a refused or rate-limited source once a minute, however
    // much it sends.
    void troubleIsLoggedOnceAMinute_data()
    {
        QTest::addColumn<QString>("allow");
        QTest::addColumn<int>("perSecond");
        QTest::addColumn<QString>("line");
        QTest::newRow("first contact") << "127.0.0.1" << 1000 << "first contact from 127.0.0.1 over udp";
        QTest::newRow("refused") << "10.0.0.0/8" << 1000 << "udp from 127.0.0.1 refused";
        QTest::newRow("rate-limited") << "127.0.0.1" << 1 << "commands from 127.0.0.1 beyond 1 a second are dropped";
    }

    void troubleIsLoggedOnceAMinute()
    {
        QFETCH(QString, allow);
        QFETCH(int, perSecond);
        QFETCH(QString, line);
        // The same capture as NetworkLog, done inline: the static pointer lets a captureless
        // handler reach the local list.
        static QStringList *s_lines = nullptr;
        QStringList lines;
        s_lines = &lines;
        const QtMessageHandler previous =
            qInstallMessageHandler([](QtMsgType, const QMessageLogContext &context, const QString &message) {
                if (s_lines && qstrcmp(context.category, "kestrova.network") == 0)
                    s_lines->append(message);
            });
        // Restores the handler even when a QCOMPARE below returns early.
        const auto restore = qScopeGuard([previous] {
            qInstallMessageHandler(previous);
            s_lines = nullptr;
        });
        NetworkSettings settings;
        // Listens on all IPv4 addresses while the sender sends to 127.0.0.1.
        settings.udp = QStringLiteral("0.0.0.0:0");
        settings.allow = {allow};
        settings.maxPerSecond = perSecond;
        Received received;
        const auto input = started(settings, received);
        const auto count = [&] {
            return std::count_if(lines.cbegin(), lines.cend(),
                                 [&](const QString &logged) { return logged.contains(line); });
        };
        // Left unbound, the sender is bound to a port of its own on the first writeDatagram, so
        // all bursts come from that one port.
        QUdpSocket sender;
        const auto burst = [&] {
            for (int i = 0; i < 5; ++i)
                sender.writeDatagram("<A1>", QHostAddress::LocalHost, input->udpPort());
            // The bursts take real time, but only m_now decides the minute.
            QTest::qWait(200);
        };
        // At rate 1 the first burst takes one and drops four, which logs one line. A first contact
        // or a refused source likewise logs one line here.
        burst();
        QCOMPARE(count(), 1);
        m_now += 30'000;
        burst();
        QCOMPARE(count(), 1);
        // 30,000 + 31,000 = 61,000 ms after the first burst, refused and rate-limited sources are
        // logged again.
        m_now += 31'000; // a minute since the first
        burst();
        const bool firstContact = QTest::currentDataTag() == QLatin1String("first contact");
        QCOMPARE(count(), firstContact ? 1 : 2); // a first contact is told once only
    }

    void rateLimit_data()
    {
        QTest::addColumn<QString>("transport");
        QTest::newRow("udp") << "udp";
        QTest::newRow("tcp") << "tcp";
        QTest::newRow("osc") << "osc";
    }

    // Three a second, three at once: of five at once, two are dropped (answered "limited"); a
    // second later three more are taken.
    void rateLimit()
    {
        QFETCH(QString, transport);

        NetworkSettings settings = loopback();
        settings.maxPerSecond = 3;
        Received received;
        const auto input = started(settings, received);
        QUdpSocket sender;
        QVERIFY(sender.bind(QHostAddress::LocalHost, 0));
        QTcpSocket client;
        QVERIFY(connectTo(client, input->tcpPort()));
        QByteArray pending;
        QStringList answers;
        const auto send = [&](const QStringList &codes) {
            if (transport == "tcp") {
                for (const QString &code : codes)
                    client.write("<" + code.toLatin1() + ">");
            } else {
                for (const QString &code : codes) {
                    if (transport == "udp")
                        sender.writeDatagram("<" + code.toLatin1() + ">", QHostAddress::LocalHost, input->udpPort());
                    else
                        sender.writeDatagram(oscCommand(qPrintable(code)), QHostAddress::LocalHost, input->oscPort());
                }
            }
        };
        const auto collect = [&] {
            answers += linesOf(client, pending);
            // OSC answers arrive as datagrams; value(1) is their string argument, "ok:<code>" or
            // "limited".
            while (sender.hasPendingDatagrams())
                answers << oscDecoded(sender.receiveDatagram().data()).value(1);
            return answers.size();
        };

        send({"1", "2", "3", "4", "5"});
        QTRY_COMPARE(received.events.size(), 3);
        if (transport != "udp")
            QTRY_COMPARE(collect(), 5);
        QTest::qWait(50);
        QCOMPARE(received.events, (QStringList{"1", "2", "3"}));
        if (transport != "udp")
            QCOMPARE(answers.count("limited"), 2);

        // A second later the source may send three again: of four, 6, 7 and 8 are taken and 9 is
        // dropped.
        m_now += 1000;
        send({"6", "7", "8", "9"});
        QTRY_COMPARE(received.events.size(), 6);
        QTest::qWait(50);
        QCOMPARE(received.events, (QStringList{"1", "2", "3", "6", "7", "8"}));
    }

    // More commands at once than may wait for the handler: every one is answered, those beyond the
    // queue with "limited", none dropped without a word.
    void aFullQueueStillAnswers()
    {
        NetworkSettings settings;
        settings.tcp = QStringLiteral("127.0.0.1:0");
        settings.maxPerSecond = 1'000'000;
        Received received;
        const auto input = started(settings, received);
        QTcpSocket client;
        QVERIFY(connectTo(client, input->tcpPort()));
        // More commands than the queue holds, all in one write, at a rate that never limits.
        const int sent = int(NetworkInput::kMaxQueued) + 2000;
        QByteArray burst;
        for (int i = 0; i < sent; ++i)
            burst += "<C" + QByteArray::number(i) + ">";
        client.write(burst);
        QByteArray answers;
        // Each command is answered with one line. The timeout is long because thousands of
        // commands pass through the handler.
        QTRY_VERIFY_WITH_TIMEOUT((answers += client.readAll()).count('\n') >= sent, 20000);
        const QList<QByteArray> lines = answers.trimmed().split('\n');
        QCOMPARE(lines.size(), sent);
        const auto limited = std::count(lines.cbegin(), lines.cend(), QByteArray("limited"));
        // Every command is either handled and answered "ok:..." or answered "limited", so the two
        // add up to all sent.
        QCOMPARE(qsizetype(received.commands.size() + limited), qsizetype(sent));
    }

    // A sender of endless bytes without a packet's end is cut off; the input keeps working.
    void endlessPacketClosesTheConnection()
    {
        Received received;
        const auto input = started(loopback(), received);
        QTcpSocket client;
        QVERIFY(connectTo(client, input->tcpPort()));
        // Sends "<", then 64 KiB chunks of 'x', up to 10 MiB or until the input closes the
        // connection.
        const QByteArray chunk(64 * 1024, 'x');
        qint64 written = client.write("<");
        const qint64 total = 10 * 1024 * 1024;
        while (written < total && client.state() == QAbstractSocket::ConnectedState) {
            written += client.write(chunk);
            // Pushes the bytes out and lets the socket notice when the other side has closed.
            client.waitForBytesWritten(100);
        }
        QTRY_COMPARE(client.state(), QAbstractSocket::UnconnectedState);
        QCOMPARE(input->connectionCount(), 0);
        QCOMPARE(received.events, QStringList());

        QTcpSocket next;
        // A fresh connection works afterwards.
        QVERIFY(connectTo(next, input->tcpPort()));
        next.write("<AFTER>");
        QTRY_COMPARE(received.events, QStringList{"AFTER"});
    }

    // Connections make room for a new one: a source beyond its share closes its own idlest; when all
    // are taken, the source that holds the most gives way (of several, the one that came last). A
    // desk connected for long keeps its connection, and closings are logged a few times a minute.
    void connectionsMakeRoom_data()
    {
        QTest::addColumn<QList<int>>("crowd"); // the source of each connection after the desk's: 127.5.0.n
        QTest::addColumn<int>("newcomer"); // the source of the connections made then, one at a time; -1: each another
        QTest::addColumn<int>("newcomers");
        QTest::addColumn<QList<int>>("closed"); // which of the crowd are closed, in order
        QTest::addColumn<int>("logged");        // lines about closings

        const int share = TcpSessions::kMaxConnectionsPerSource;
        const int all = TcpSessions::kMaxConnections;
        QList<int> one(share, 1);
        // One more from source 1 closes its idlest, index 0, since connectFrom steps time a second
        // before each connection.
        QTest::newRow("beyond its share, a source closes its own idlest") << one << 1 << 1 << QList<int>{0} << 1;
        QTest::newRow("a source that keeps connecting is logged once a minute")
            << one << 1 << 20 << QList<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19} << 1;

        // Source 1 holds share − 1; sources 2, 3 and on hold one each, until all connections are
        // taken together with the desk's.
        QList<int> most(share - 1, 1); // source 1 holds the most
        for (int n = 2; most.size() < all - 1; ++n)
            most << n;
        // Source 100 is new and every connection is taken, so source 1, holding the most, closes
        // its idlest, index 0.
        QTest::newRow("all taken: the source that holds the most gives way") << most << 100 << 1 << QList<int>{0} << 1;

        QList<int> singles;
        for (int n = 1; singles.size() < all - 1; ++n)
            singles << n;
        QTest::newRow("a crowd of newcomers never closes the desk's")
            << singles << 100 << 1 << QList<int>{all - 2} << 1;
        QList<int> eachTheOneBefore{all - 2};
        // The first newcomer closes the last of the crowd. Each later newcomer i closes newcomer i
        // − 1, at index all − 2 + i, giving all − 2 up to all + 17.
        for (int i = 0; i < 19; ++i)
            eachTheOneBefore << all - 1 + i;
        QTest::newRow("each from another address closes the one before: logged a few times a minute")
            << singles << -1 << 20 << eachTheOneBefore << int(LogThrottle::kNamedPerMinute);
    }

    void connectionsMakeRoom()
    {
        QFETCH(QList<int>, crowd);
        QFETCH(int, newcomer);
        QFETCH(int, newcomers);
        QFETCH(QList<int>, closed);
        QFETCH(int, logged);
        const NetworkLog log;
        Received received;
        const auto input = started(loopback(), received);
        QTcpSocket desk;
        QVERIFY(connectTo(desk, input->tcpPort()));
        desk.write("<DESK>");
        QTRY_COMPARE(received.events, QStringList{"DESK"});

        std::vector<std::unique_ptr<QTcpSocket>> clients;
        const auto connectFrom = [&](int source) {
            m_now += 1000; // new sources may come, and each connection has been idle a second longer
            clients.push_back(std::make_unique<QTcpSocket>());
            QTcpSocket &client = *clients.back();
            QVERIFY(client.bind(loopbackAddress(5, source), 0));
            client.connectToHost(QHostAddress::LocalHost, input->tcpPort());
            QVERIFY(client.waitForConnected(5000));
        };
        for (const int source : std::as_const(crowd)) {
            connectFrom(source);
            // Waits until the input counts this connection, so the next one finds it in place.
            QTRY_COMPARE(input->connectionCount(), int(clients.size()) + 1);
        }
        for (int i = 0; i < newcomers; ++i) {
            connectFrom(newcomer >= 0 ? newcomer : 200 + i);
            // One closed for each: the count stays.
            QTRY_COMPARE(input->connectionCount(), int(crowd.size()) + 1);
        }
        QTest::qWait(50);
        QList<int> gone;
        // Indices run over all clients: the crowd first, then the newcomers in order.
        for (size_t i = 0; i < clients.size(); ++i) {
            if (clients.at(i)->state() != QAbstractSocket::ConnectedState)
                gone << int(i);
        }
        QCOMPARE(gone, closed);
        QCOMPARE(desk.state(), QAbstractSocket::ConnectedState);
        desk.write("<STILL>");
        QTRY_COMPARE(received.events.constLast(), QStringLiteral("STILL"));
        QCOMPARE(log.count(QStringLiteral("closed, idle the longest")), logged);
    }

    void idleConnectionClosed()
    {
        Received received;
        const auto input = started(loopback(), received);
        QTcpSocket client;
        QVERIFY(connectTo(client, input->tcpPort()));
        QTRY_COMPARE(input->connectionCount(), 1);
        // 1000 ms short of the timeout, activity resets the idle time.
        m_now += TcpSessions::kIdleTimeoutMs - 1000;
        client.write("<AWAKE>");
        QTRY_COMPARE(received.events, QStringList{"AWAKE"});

        // Idle since AWAKE for one millisecond less than the timeout, so the connection is kept.
        m_now += TcpSessions::kIdleTimeoutMs - 1;
        input->closeIdleConnections();
        QTest::qWait(50);
        QCOMPARE(client.state(), QAbstractSocket::ConnectedState);
        // Now idle exactly kIdleTimeoutMs, so the connection is closed.
        m_now += 1;
        input->closeIdleConnections();
        QTRY_COMPARE(client.state(), QAbstractSocket::UnconnectedState);
        QCOMPARE(input->connectionCount(), 0);
    }

    void portInUse_data()
    {
        QTest::addColumn<QString>("taken");
        QTest::newRow("udp") << "udp";
        QTest::newRow("tcp") << "tcp";
        QTest::newRow("osc") << "osc";
    }

    // A port another program holds is named; the other transports still work.
    void portInUse()
    {
        QFETCH(QString, taken);

        QUdpSocket udpHolder;
        // Even a holder that lets others share its port: a second receiver would take some datagrams.
        QVERIFY(udpHolder.bind(QHostAddress::LocalHost, 0,
                               QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint));
        QTcpServer tcpHolder;
        QVERIFY(tcpHolder.listen(QHostAddress::LocalHost, 0));
        // UDP and OSC both use the UDP holder's port; TCP uses the server's.
        const quint16 port = taken == "tcp" ? tcpHolder.serverPort() : udpHolder.localPort();
        NetworkSettings settings = loopback();
        const QString address = QStringLiteral("127.0.0.1:%1").arg(port);
        (taken == "udp" ? settings.udp : taken == "tcp" ? settings.tcp : settings.osc) = address;

        Received received;
        NetworkInput input;
        input.setCommandHandler([&received](const NetworkCommand &command) { received.events << command.code; });
        const QStringList problems = input.start(settings);
        // Exactly one problem, for the held transport: the transport in capitals, the address,
        // then "cannot be opened: " and a reason.
        QCOMPARE(problems.size(), 1);
        QVERIFY2(problems.constFirst().startsWith(taken.toUpper() + " " + address + " cannot be opened: "),
                 qPrintable(problems.constFirst()));
        // The other two transports still listen.
        QVERIFY(input.isListening());

        QUdpSocket sender;
        if (taken != "udp")
            sender.writeDatagram("<BY-UDP>", QHostAddress::LocalHost, input.udpPort());
        if (taken != "osc")
            sender.writeDatagram(oscCommand("BY-OSC"), QHostAddress::LocalHost, input.oscPort());
        QTcpSocket client;
        if (taken != "tcp") {
            QVERIFY(connectTo(client, input.tcpPort()));
            client.write("<BY-TCP>");
        }
        // Two commands arrive from the two working transports; the held one's never does.
        QTRY_COMPARE(received.events.size(), 2);
        QVERIFY(!received.events.contains("BY-" + taken.toUpper()));
    }

    // A port another program holds is tried again until it is free, and then listened on.
    void aTakenPortIsTriedAgain_data() { portInUse_data(); }

    void aTakenPortIsTriedAgain()
    {
        QFETCH(QString, taken);
        auto udpHolder = std::make_unique<QUdpSocket>();
        QVERIFY(udpHolder->bind(QHostAddress::LocalHost, 0));
        auto tcpHolder = std::make_unique<QTcpServer>();
        QVERIFY(tcpHolder->listen(QHostAddress::LocalHost, 0));
        const quint16 port = taken == "tcp" ? tcpHolder->serverPort() : udpHolder->localPort();
        NetworkSettings settings;
        (taken == "udp"   ? settings.udp
         : taken == "tcp" ? settings.tcp
                          : settings.osc) = QStringLiteral("127.0.0.1:%1").arg(port);

        Received received;
        NetworkInput input;
        input.setCommandHandler([&received](const NetworkCommand &command) { received.events << command.code; });
        // 50 ms between attempts, so the 200 ms wait below covers several tries.
        input.setRetryInterval(std::chrono::milliseconds(50));
        QSignalSpy changed(&input, &NetworkInput::problemsChanged);
        QCOMPARE(input.start(settings).size(), 1);
        QCOMPARE(input.problems().size(), 1);
        QTest::qWait(200); // tried again, in vain: said once
        // Repeated failed tries emit problemsChanged only once, at start.
        QCOMPARE(changed.size(), 1);

        udpHolder.reset();
        tcpHolder.reset();
        // Once the holders are gone, the next try succeeds and the problems clear.
        QTRY_COMPARE(input.problems(), QStringList());
        QCOMPARE(changed.size(), 2);
        // The second signal carries the new, empty list.
        QCOMPARE(changed.constLast().value(0).toStringList(), QStringList());
        QUdpSocket sender;
        QTcpSocket client;
        if (taken == "udp") {
            // The input listens on the very port it was asked for, not a new one.
            QCOMPARE(input.udpPort(), port);
            sender.writeDatagram("<AGAIN>", QHostAddress::LocalHost, port);
        } else if (taken == "osc") {
            QCOMPARE(input.oscPort(), port);
            sender.writeDatagram(oscCommand("AGAIN"), QHostAddress::LocalHost, port);
        } else {
            QCOMPARE(input.tcpPort(), port);
            QVERIFY(connectTo(client, port));
            client.write("<AGAIN>");
        }
        QTRY_COMPARE(received.events, QStringList{"AGAIN"});
    }

    // Stopped, the input holds no port: another can take the same ones at once.
    void stopReleasesThePorts()
    {
        Received received;
        const auto input = started(loopback(), received);
        NetworkSettings same;
        same.udp = QStringLiteral("127.0.0.1:%1").arg(input->udpPort());
        same.tcp = QStringLiteral("127.0.0.1:%1").arg(input->tcpPort());
        same.osc = QStringLiteral("127.0.0.1:%1").arg(input->oscPort());
        // Ports are read before stop, which sets them to 0.
        input->stop();
        QVERIFY(!input->isListening());
        QCOMPARE(input->udpPort(), quint16(0));

        NetworkInput next;
        // A second input binds the same ports with no problem.
        QCOMPARE(next.start(same), QStringList());
        QCOMPARE(next.udpPort(), quint16(same.udp.section(u':', 1).toUInt()));
    }
};

QTEST_GUILESS_MAIN(TestNetworkInput)
#include "tst_networkinput.moc"
