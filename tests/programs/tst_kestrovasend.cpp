#include "serial/ComPort.h"
#include "tests/support/PtyPair.h"
#include "tests/support/CoreSupport.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkDatagram>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>

#include <lo/lo.h>

#include <memory>
#include <optional>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

// kestrova-send against a ComPort over a socat pair: what the tool writes is what the program
// receives, with the stored line settings or the ones given on its command line. Against the
// program's network input played by the test on loopback: the bytes and OSC messages that
// arrive, and the answers the tool prints.
namespace {

// How long anything sent is awaited: a packet on the port, a message at the peer, or an answer's
// bytes being written.
constexpr int kArrivalMs = 5000;

using TestSupport::binary;
using TestSupport::Run;

// Every failure of the tool is one line starting with its name.
QString errorLine(const Run &run)
{
    // Every expected error below starts with this prefix.
    return run.errorLine(QStringLiteral("kestrova-send: "));
}

// What a peer does for a command besides answering it.
const QByteArray kSilence;          // no answer at all
// kSilence above is default-constructed and therefore null, and answer() does nothing for a null
// text. kClose is never sent as bytes: over TCP, answer() disconnects instead.
const QByteArray kClose("(close)"); // TCP: closes the connection instead
using Messages = QList<QByteArray>;

// An OSC message as text: its path, then each argument as "type:value".
QByteArray decodeOsc(QByteArray datagram)
{
    int result = 0;
    // A datagram liblo cannot parse comes back as "not OSC: " plus its hex, so a failed comparison
    // shows what arrived.
    lo_message message = lo_message_deserialise(datagram.data(), size_t(datagram.size()), &result);
    if (!message)
        return "not OSC: " + datagram.toHex();
    // The path is read from the raw datagram.
    QByteArray text(lo_get_path(datagram.data(), datagram.size()));
    const QByteArray types(lo_message_get_types(message));
    // Only string arguments show their value, and any other type shows as ?. Example: path
    // /kestrova/command with the single string A1 gives "/kestrova/command s:A1".
    for (int i = 0; i < types.size(); ++i) {
        text += ' ' + types.mid(i, 1) + ':';
        text += types[i] == 's' ? QByteArray(&lo_message_get_argv(message)[i]->s) : QByteArray("?");
    }
    lo_message_free(message);
    return text;
}

QByteArray encodeOsc(const char *path, const QByteArray &argument)
{
    // A message with a single string argument. liblo is asked for its length first, then
    // serialises into a buffer of exactly that size.
    lo_message message = lo_message_new();
    lo_message_add_string(message, argument.constData());
    size_t size = lo_message_length(message, path);
    QByteArray bytes(qsizetype(size), '\0');
    lo_message_serialise(message, path, bytes.data(), &size);
    lo_message_free(message);
    return bytes;
}

// The program's network input over one scheme, played on loopback: takes what the tool sends one
// command at a time and answers as the program does.
class Peer
{
public:
    explicit Peer(const QString &scheme) : m_scheme(scheme) {}

    // TCP listens with a server, while udp and osc both bind one datagram socket. No port is
    // named, so the system picks a free one, read back through port().
    bool listen(const QHostAddress &host) { return m_scheme == "tcp" ? m_server.listen(host) : m_udp.bind(host); }

    quint16 port() const { return m_scheme == "tcp" ? m_server.serverPort() : m_udp.localPort(); }

    // The next command as it arrived: a datagram's bytes, an OSC message decoded, or over TCP the
    // bytes up to the next '>' (what is left when the connection ends without one). Nullopt when
    // nothing came within `ms`.
    std::optional<QByteArray> next(int ms = kArrivalMs)
    {
        // One deadline covers the whole TCP read, so several partial reads together still take at
        // most ms.
        const QDeadlineTimer deadline(ms);
        if (m_scheme != "tcp") {
            // A datagram already queued is taken without waiting.
            if (!m_udp.hasPendingDatagrams() && !m_udp.waitForReadyRead(ms))
                return std::nullopt;
            const QNetworkDatagram datagram = m_udp.receiveDatagram();
            // Remembers the sender so answer() replies to the tool's own socket.
            m_sender = datagram.senderAddress();
            m_senderPort = quint16(datagram.senderPort());
            return m_scheme == "osc" ? decodeOsc(datagram.data()) : datagram.data();
        }
        // The first TCP call accepts the tool's connection and keeps it for all later commands.
        // connections() counts how many were accepted.
        if (!m_connection) {
            if (!m_server.waitForNewConnection(ms))
                return std::nullopt;
            m_connection.reset(m_server.nextPendingConnection());
            ++m_connections;
        }
        qsizetype end;
        // Bytes after a '>' stay in m_received for the next call, so two commands that arrive in
        // one read come back one per call.
        while ((end = m_received.indexOf('>')) < 0) {
            // On timeout or a closed connection, whatever last arrived is taken in. If it
            // completes a command, the loop returns it. Otherwise a non-empty remainder is
            // returned and cleared, or nullopt comes back when nothing is left.
            if (!m_connection->waitForReadyRead(int(deadline.remainingTime()))) {
                m_received += m_connection->readAll();
                if (m_received.contains('>'))
                    continue;
                if (m_received.isEmpty())
                    return std::nullopt;
                return std::exchange(m_received, {});
            }
            m_received += m_connection->readAll();
        }
        // Example: with m_received "<A1><B2", this call returns "<A1>" and keeps "<B2" until its
        // '>' comes.
        const QByteArray packet = m_received.left(end + 1);
        m_received.remove(0, end + 1);
        return packet;
    }

    // Answers the command last received: over TCP the bytes as they are, over OSC a /kestrova/reply.
    void answer(const QByteArray &text)
    {
        // Null is silence. UDP never answers, so only tcp and osc do anything below.
        if (text.isNull())
            return;
        if (m_scheme == "tcp") {
            // The tool sees this as the connection closing before an answer.
            if (text == kClose) {
                m_connection->disconnectFromHost();
                return;
            }
            m_connection->write(text);
            QVERIFY(m_connection->waitForBytesWritten(kArrivalMs));
        } else if (m_scheme == "osc") {
            // As on a busy network: a stray datagram and a message that is no reply come first.
            m_udp.writeDatagram("#stray", m_sender, m_senderPort);
            // The tool must pass over both and take only the /kestrova/reply as its answer, so
            // every OSC row that answers also checks this.
            m_udp.writeDatagram(encodeOsc("/kestrova/status", "not the answer"), m_sender, m_senderPort);
            m_udp.writeDatagram(encodeOsc("/kestrova/reply", text), m_sender, m_senderPort);
        }
    }

    int connections() const { return m_connections; }

private:
    // "udp", "tcp" or "osc"; anything but "tcp" is handled as datagrams.
    QString m_scheme;
    QUdpSocket m_udp;
    QTcpServer m_server;
    // The single accepted TCP connection, owned here.
    std::unique_ptr<QTcpSocket> m_connection;
    // TCP bytes read but not yet returned by next().
    QByteArray m_received;
    int m_connections = 0;
    // The last datagram's sender, where answers go.
    QHostAddress m_sender;
    quint16 m_senderPort = 0;
};

} // namespace

class TestKestrovaSend : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<PtyPair> m_pair;
    QProcessEnvironment m_environment;

    // The user's settings file under the XDG_CONFIG_HOME set in init.
    void storeSettings(const QByteArray &content)
    {
        QVERIFY(TestSupport::writeFile(m_dir->filePath("config/Kestrova/Kestrova.conf"), content));
    }

    Run run(const QStringList &arguments, const QString &program = binary("kestrova-send"))
    {
        // Runs the tool, or `program` when one is given, in the test's environment.
        return TestSupport::runProcess(program, arguments, m_environment, 30000);
    }

    // A port that records every packet as it comes, so that commands sent close together are
    // all seen even when they arrive in one read.
    struct Recorder
    {
        explicit Recorder(const QString &portName)
        {
            // Only the port name is set, and the other line settings keep the PortSettings
            // defaults.
            PortSettings settings;
            settings.port = portName;
            port.setSettings(settings);
            // The handler holds `this`, so a Recorder must stay where it was built while its port
            // is open.
            port.dataPacket().setPacketHandler([this](const QString &packet) { packets << packet; });
            // Each test builds its Recorder before running the tool, so nothing the tool writes is
            // missed.
            port.open();
        }
        ComPort port;
        QStringList packets;
    };

private Q_SLOTS:
    void init()
    {
        // A fresh folder for every row, so settings and pair links never carry over.
        m_dir = std::make_unique<QTemporaryDir>();
        m_environment = QProcessEnvironment::systemEnvironment();
        // Never the operator's settings.
        m_environment.insert("XDG_CONFIG_HOME", m_dir->filePath("config"));
        // System-wide settings are redirected too, so no file outside the folder can supply
        // values.
        m_environment.insert("XDG_CONFIG_DIRS", m_dir->filePath("system-config"));
        // Without the operator's logging rules, standard error holds only what the tests compare.
        m_environment.remove("QT_LOGGING_RULES");
        m_pair = std::make_unique<PtyPair>(m_dir->path(), QStringLiteral("line"));
        QVERIFY(m_pair->start());
    }

    void cleanup()
    {
        // The pair is dropped before the folder it lives in.
        m_pair.reset();
        m_dir.reset();
    }

    void sendsCommands_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QStringList>("codes");
        QTest::addColumn<QStringList>("packets");

        QTest::newRow("one code") << QStringList{} << QStringList{"A1"} << QStringList{"A1"};
        // --delay 50 puts 50 ms between codes, and each code must still arrive as its own packet.
        QTest::newRow("several codes, 50 ms apart")
            << QStringList{"--delay", "50"} << QStringList{"A", "B", "C"} << QStringList{"A", "B", "C"};
        QTest::newRow("blanks are sent as they are") << QStringList{} << QStringList{" a 1 "} << QStringList{" a 1 "};
        // À is two bytes in UTF-8. The expected packet reads those two bytes as Latin-1, giving
        // two characters.
        QTest::newRow("a code goes as its bytes: UTF-8 \u00C0 arrives as two characters")
            << QStringList{} << QStringList{QStringLiteral(u"\u00C0")}
            << QStringList{QString::fromLatin1(QStringLiteral(u"\u00C0").toUtf8())};
        // An empty code is still sent and arrives as an empty packet.
        QTest::newRow("an empty code") << QStringList{} << QStringList{""} << QStringList{""};
        QTest::newRow("--baud with a named rate")
            << QStringList{"--baud", "115200"} << QStringList{"B"} << QStringList{"B"};
        // 250000 is not one of the usual rates and must still be taken.
        QTest::newRow("--baud with any other rate")
            << QStringList{"--baud", "250000"} << QStringList{"B"} << QStringList{"B"};
        // After --, the device path that follows is taken as the port, not as an option.
        QTest::newRow("-- ends the options") << QStringList{"--"} << QStringList{"C"} << QStringList{"C"};
    }

    void sendsCommands()
    {
        QFETCH(QStringList, options);
        QFETCH(QStringList, codes);
        QFETCH(QStringList, packets);

        Recorder recorder(m_pair->portPath());
        // The tool gets the pair's device end, while the Recorder holds the port end.
        const Run result = run(options + QStringList{m_pair->devicePath()} + codes);
        QCOMPARE(result.err, QString());
        QCOMPARE(result.exitCode, 0);
        // Packets may land after the tool has exited, so they are polled for up to kArrivalMs.
        QTRY_COMPARE_WITH_TIMEOUT(recorder.packets, packets, kArrivalMs);
    }

    // Codes typed one a line (or piped in) are sent as they come; a line that cannot be sent is
    // said and the rest still go.
    void sendsCodesReadFromStandardInput()
    {
        Recorder recorder(m_pair->portPath());
        QProcess process;
        process.setProcessEnvironment(m_environment);
        // A0 from the command line goes first, then each line read from standard input.
        process.start(binary("kestrova-send"), {"--interactive", m_pair->devicePath(), "A0"});
        QVERIFY(process.waitForStarted());
        process.write("A1\n");
        // Each line goes as soon as it is read, before the input ends.
        QTRY_COMPARE_WITH_TIMEOUT(recorder.packets, (QStringList{"A0", "A1"}), kArrivalMs);
        // The empty line sends nothing, and the carriage return of B2\r\n is dropped. bad>code is
        // refused and makes the final status 1.
        process.write("\nbad>code\nB2\r\n");
        process.closeWriteChannel();
        QVERIFY(process.waitForFinished(30000));
        QCOMPARE(process.exitCode(), 1);
        const QString errors = QString::fromLocal8Bit(process.readAllStandardError());
        QVERIFY2(errors.contains("cannot hold '>': bad>code"), qPrintable(errors));
        QTRY_COMPARE_WITH_TIMEOUT(recorder.packets, (QStringList{"A0", "A1", "B2"}), kArrivalMs);
    }

    void sendsOverTheNetwork_data()
    {
        QTest::addColumn<QString>("scheme");        // how the peer listens: udp, tcp or osc
        QTest::addColumn<QString>("listenHost");    // the peer's address
        QTest::addColumn<QStringList>("arguments"); // "%p": the peer's port
        QTest::addColumn<Messages>("received");     // what arrives, in order
        QTest::addColumn<Messages>("answers");      // the peer's answer to each (none past the list's end)
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("error");

        // Each code is one datagram framed as <code>, blanks and the empty code included. UDP
        // brings no answers, so nothing is printed.
        QTest::newRow("udp: one datagram a code, each as it is")
            << "udp"
            << "127.0.0.1" << QStringList{"udp://127.0.0.1:%p", "A1", " b 2 ", ""} << Messages{"<A1>", "< b 2 >", "<>"}
            << Messages{} << 0 << ""
            << "";
        // The scheme is matched regardless of letter case.
        QTest::newRow("udp: 50 ms apart, the scheme in capitals")
            << "udp"
            << "127.0.0.1" << QStringList{"--delay", "50", "UDP://127.0.0.1:%p", "A", "B"} << Messages{"<A>", "<B>"}
            << Messages{} << 0 << ""
            << "";
        QTest::newRow("udp: a name")
            << "udp"
            << "127.0.0.1" << QStringList{"udp://localhost:%p", "A1"} << Messages{"<A1>"} << Messages{} << 0 << ""
            << "";
        // An IPv6 host goes in brackets.
        QTest::newRow("udp: an IPv6 address")
            << "udp"
            << "::1" << QStringList{"udp://[::1]:%p", "A1"} << Messages{"<A1>"} << Messages{} << 0 << ""
            << "";

        // Over one connection the peer answers each command with a line, which the tool prints as
        // "code: answer".
        QTest::newRow("tcp: one connection, each answer printed")
            << "tcp"
            << "127.0.0.1" << QStringList{"tcp://127.0.0.1:%p", "A1", "B2", "C3"} << Messages{"<A1>", "<B2>", "<C3>"}
            << Messages{"3 7\n", "none\n", "limited\n"} << 0 << "A1: 3 7\nB2: none\nC3: limited\n"
            << "";
        QTest::newRow("tcp: a name") << "tcp"
                                     << "127.0.0.1" << QStringList{"tcp://localhost:%p", "A1"} << Messages{"<A1>"}
                                     << Messages{"busy\n"} << 0 << "A1: busy\n"
                                     << "";
        QTest::newRow("tcp: an IPv6 address")
            << "tcp"
            << "::1" << QStringList{"tcp://[::1]:%p", "A1"} << Messages{"<A1>"} << Messages{"2\n"} << 0 << "A1: 2\n"
            << "";
        // Silence on A1 ends the run with status 1 after --wait's 300 ms, and B2 is never sent.
        QTest::newRow("tcp: no answer within --wait")
            << "tcp"
            << "127.0.0.1" << QStringList{"--wait", "300", "tcp://127.0.0.1:%p", "A1", "B2"} << Messages{"<A1>"}
            << Messages{kSilence} << 1 << ""
            << "kestrova-send: no answer from 127.0.0.1:%p within 300 ms to A1";
        // After A1's answer the peer closes on B2. C3 is never sent.
        QTest::newRow("tcp: the connection closes before an answer")
            << "tcp"
            << "127.0.0.1" << QStringList{"tcp://127.0.0.1:%p", "A1", "B2", "C3"} << Messages{"<A1>", "<B2>"}
            << Messages{"1\n", kClose} << 1 << "A1: 1\n"
            << "kestrova-send: 127.0.0.1:%p closed the connection before answering B2";
        // An answer of 64 KiB + 1 bytes with no line break is refused instead of being waited on
        // without end.
        QTest::newRow("tcp: an answer that never ends its line")
            << "tcp"
            << "127.0.0.1" << QStringList{"tcp://127.0.0.1:%p", "A1"} << Messages{"<A1>"}
            << Messages{QByteArray(64 * 1024 + 1, '7')} << 1 << ""
            << "kestrova-send: 127.0.0.1:%p answered A1 with more than 64 KiB and no end of line";

        // Each code goes as /kestrova/command with one string argument. Replies come without a
        // line break and are printed with one.
        QTest::newRow("osc: one message a code, each reply printed")
            << "osc"
            << "127.0.0.1" << QStringList{"osc://127.0.0.1:%p", "A1", "B2"}
            << Messages{"/kestrova/command s:A1", "/kestrova/command s:B2"} << Messages{"3 7", "limited"} << 0
            << "A1: 3 7\nB2: limited\n"
            << "";
        // Over OSC a missing reply costs the default 2 s and is reported on standard error. The
        // tool still sends B2 and exits 0.
        QTest::newRow("osc: no reply is said and the next code still goes")
            << "osc"
            << "127.0.0.1" << QStringList{"osc://127.0.0.1:%p", "A1", "B2"}
            << Messages{"/kestrova/command s:A1", "/kestrova/command s:B2"} << Messages{kSilence, "none"} << 0
            << "B2: none\n"
            << "kestrova-send: no answer from 127.0.0.1:%p within 2 s to A1";
        // --hide alone sends /kestrova/hide and needs no code.
        QTest::newRow("osc: --hide alone") << "osc"
                                           << "127.0.0.1" << QStringList{"--hide", "osc://127.0.0.1:%p"}
                                           << Messages{"/kestrova/hide"} << Messages{} << 0 << ""
                                           << "";
        // /kestrova/show goes before the codes. Its silence raises no error, and only A1's reply
        // is printed.
        QTest::newRow("osc: --show, then the codes")
            << "osc"
            << "127.0.0.1" << QStringList{"--show", "osc://127.0.0.1:%p", "A1"}
            << Messages{"/kestrova/show", "/kestrova/command s:A1"} << Messages{kSilence, "4"} << 0 << "A1: 4\n"
            << "";
        QTest::newRow("osc: an IPv6 address") << "osc"
                                              << "::1" << QStringList{"osc://[::1]:%p", "A1"}
                                              << Messages{"/kestrova/command s:A1"} << Messages{"5"} << 0 << "A1: 5\n"
                                              << "";
    }

    void sendsOverTheNetwork()
    {
        QFETCH(QString, scheme);
        QFETCH(QString, listenHost);
        QFETCH(QStringList, arguments);
        QFETCH(Messages, received);
        QFETCH(Messages, answers);
        QFETCH(int, exitCode);
        QFETCH(QString, out);
        QFETCH(QString, error);

        Peer peer(scheme);
        // Rows whose address this host cannot listen on, such as ::1, are skipped.
        if (!peer.listen(QHostAddress(listenHost)))
            QSKIP("cannot listen on this address here");
        const QString port = QString::number(peer.port());
        QProcess process;
        process.setProcessEnvironment(m_environment);
        // Every %p in the arguments becomes the peer's port.
        process.start(binary("kestrova-send"), arguments.replaceInStrings("%p", port));
        QVERIFY(process.waitForStarted());
        // Messages are taken and answered one by one. Past the end of `answers`, the peer stays
        // silent.
        for (qsizetype i = 0; i < received.size(); ++i) {
            const std::optional<QByteArray> message = peer.next();
            QVERIFY2(message, qPrintable(QStringLiteral("message %1 did not arrive").arg(i)));
            QCOMPARE(*message, received[i]);
            peer.answer(answers.value(i, kSilence));
        }
        QVERIFY(process.waitForFinished(30000));
        QCOMPARE(QString::fromUtf8(process.readAllStandardOutput()), out);
        QCOMPARE(QString::fromUtf8(process.readAllStandardError()),
                 error.isEmpty() ? error : error.replace("%p", port) + "\n");
        QCOMPARE(process.exitCode(), exitCode);
        // Nothing else came, over one connection.
        QCOMPARE(peer.next(200), std::nullopt);
        if (scheme == "tcp")
            QCOMPARE(peer.connections(), 1);
    }

    // Codes typed one a line go as they come over every scheme, and answers are printed as they
    // come, before the input ends; a line that cannot be sent is said and the next one goes.
    void sendsCodesReadFromStandardInputOverTheNetwork_data()
    {
        QTest::addColumn<QString>("scheme");
        QTest::addColumn<Messages>("received");
        QTest::addColumn<Messages>("answers");
        QTest::addColumn<QString>("out");

        QTest::newRow("udp") << "udp" << Messages{"<A1>", "<B2>"} << Messages{} << "";
        QTest::newRow("tcp")
            << "tcp" << Messages{"<A1>", "<B2>"} << Messages{"3 7\n", "none\n"} << "A1: 3 7\nB2: none\n";
        QTest::newRow("osc") << "osc" << Messages{"/kestrova/command s:A1", "/kestrova/command s:B2"}
                             << Messages{"3 7", "none"} << "A1: 3 7\nB2: none\n";
    }

    void sendsCodesReadFromStandardInputOverTheNetwork()
    {
        QFETCH(QString, scheme);
        QFETCH(Messages, received);
        QFETCH(Messages, answers);
        QFETCH(QString, out);

        Peer peer(scheme);
        QVERIFY(peer.listen(QHostAddress::LocalHost));
        QProcess process;
        process.setProcessEnvironment(m_environment);
        process.start(binary("kestrova-send"),
                      {"--interactive", QStringLiteral("%1://127.0.0.1:%2").arg(scheme).arg(peer.port())});
        QVERIFY(process.waitForStarted());
        // Only A1 is written first. Its message must arrive and its answer be printed while
        // standard input is still open.
        process.write("A1\n");
        QVERIFY(process.waitForBytesWritten());
        QCOMPARE(peer.next(), received.value(0));
        peer.answer(answers.value(0, kSilence));
        QString printed;
        // The first line of `out` with its line break. For UDP it is empty, as nothing is printed.
        const QString firstAnswer = out.section('\n', 0, 0, QString::SectionIncludeTrailingSep);
        // Each poll appends the new output, so the check passes once the collected text equals the
        // first answer.
        QTRY_COMPARE_WITH_TIMEOUT(printed += QString::fromUtf8(process.readAllStandardOutput()), firstAnswer,
                                  kArrivalMs);
        // bad>code is refused, B2 still goes, and closing the input lets the tool finish after B2.
        process.write("bad>code\nB2\n");
        QVERIFY(process.waitForBytesWritten());
        process.closeWriteChannel();
        QCOMPARE(peer.next(), received.value(1));
        peer.answer(answers.value(1, kSilence));
        QVERIFY(process.waitForFinished(30000));
        QCOMPARE(printed + QString::fromUtf8(process.readAllStandardOutput()), out);
        // The refusal is the only line on standard error, and it alone makes the status 1.
        QCOMPARE(QString::fromUtf8(process.readAllStandardError()),
                 "kestrova-send: a command code cannot hold '>': bad>code\n");
        QCOMPARE(process.exitCode(), 1);
    }

    // A reply that comes after its command stopped waiting is not taken for the next command's.
    void lateOscReplyIsNotTakenForTheNextCommands()
    {
        Peer peer("osc");
        QVERIFY(peer.listen(QHostAddress::LocalHost));
        QProcess process;
        process.setProcessEnvironment(m_environment);
        // A1 waits for its reply until the tool gives up on it, then B2 goes 2 s later: the late
        // reply comes in between, as soon as the tool says it gave up.
        process.start(binary("kestrova-send"), {"--delay", "2000", "--wait", "200",
                                                QStringLiteral("osc://127.0.0.1:%1").arg(peer.port()), "A1", "B2"});
        QVERIFY(process.waitForStarted());
        QCOMPARE(peer.next(), QByteArray("/kestrova/command s:A1"));
        QByteArray errors;
        process.setReadChannel(QProcess::StandardError);
        // Standard error is read until the tool reports giving up on A1. Only then is the late
        // reply sent.
        while (!errors.contains("to A1\n") && process.waitForReadyRead(30000))
            errors += process.readAllStandardError();
        QCOMPARE(QString::fromLocal8Bit(errors),
                 QStringLiteral("kestrova-send: no answer from 127.0.0.1:%1 within 200 ms to A1\n").arg(peer.port()));
        // This reply to A1 reaches the tool before B2 goes, and it must not be printed as B2's
        // answer.
        peer.answer("late");
        QCOMPARE(peer.next(), QByteArray("/kestrova/command s:B2"));
        peer.answer("none");
        QVERIFY(process.waitForFinished(30000));
        // Only B2's answer is printed, and the status is 0 even though A1 got none.
        QCOMPARE(QString::fromUtf8(process.readAllStandardOutput()), "B2: none\n");
        QCOMPARE(process.exitCode(), 0);
    }

    void storedSettings_data()
    {
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("error");

        // The pseudo-terminal accepts these settings, so S arrives.
        QTest::newRow("stored 115200 with 2 stop bits are used")
            << QByteArray("[ComPort1]\nBaudRate=115200\nStopBits=2\n") << QStringList{} << 0 << "";
        // The pseudo-terminal refuses 7 data bits, so the refusal proves that the stored setting
        // was applied.
        QTest::newRow("stored 7 data bits: the pseudo-terminal refuses them")
            << QByteArray("[ComPort1]\nDataBits=7\n") << QStringList{} << 1
            << "kestrova-send: SetCommState function failed (Error: 22)";
        // --baud replaces only the rate. The stored 7 data bits still apply and are refused.
        QTest::newRow("--baud replaces the rate only")
            << QByteArray("[ComPort1]\nBaudRate=4800\nDataBits=7\n") << QStringList{"--baud", "9600"} << 1
            << "kestrova-send: SetCommState function failed (Error: 22)";
        // The stored Port names a device that is not there, and the port given on the command line
        // wins over it.
        QTest::newRow("the stored port name gives way to the argument")
            << QByteArray("[ComPort1]\nPort=ttyKestrovaMissing0\n") << QStringList{} << 0 << "";
        // BaudRate=Custom without CustomBaudRate makes loading fail. %1 is the temporary folder.
        QTest::newRow("settings that do not load")
            << QByteArray("[ComPort1]\nPort=ttyS0\nBaudRate=Custom\n") << QStringList{} << 1
            << "kestrova-send: Failed to load settings: ComPort1/BaudRate in %1/config/Kestrova/Kestrova.conf is "
               "Custom, and ComPort1/CustomBaudRate, the rate in bits per second, is missing";
    }

    void storedSettings()
    {
        QFETCH(QByteArray, stored);
        QFETCH(QStringList, options);
        QFETCH(int, exitCode);
        QFETCH(QString, error);

        storeSettings(stored);
        Recorder recorder(m_pair->portPath());
        const Run result = run(options + QStringList{m_pair->devicePath(), "S"});
        QCOMPARE(result.exitCode, exitCode);
        // %1 is filled in before comparing. An empty expectation means no error line.
        QCOMPARE(errorLine(result), error.replace("%1", m_dir->path()));
        // Only a successful run is checked for the packet.
        if (exitCode == 0)
            QTRY_COMPARE_WITH_TIMEOUT(recorder.packets, QStringList{"S"}, kArrivalMs);
    }

    // The line settings of a station started with --config FILE: FILE's, not the user's.
    void settingsOfAStation_data()
    {
        QTest::addColumn<QByteArray>("user");    // the user's own settings file
        QTest::addColumn<QByteArray>("station"); // another settings file
        QTest::addColumn<QString>("option");     // how the tool is given it; empty: not at all
        QTest::addColumn<QString>("error");

        const QByteArray refused("[ComPort1]\nDataBits=7\n"); // a pseudo-terminal takes 8 data bits only
        const QByteArray taken("[ComPort1]\nDataBits=8\n");
        const QString refusal = "kestrova-send: SetCommState function failed (Error: 22)";
        // Without --config the user's file, with 7 data bits, is used and refused.
        QTest::newRow("no --config: the user's") << refused << taken << "" << refusal;
        // With --config FILE, the station's 8 data bits are used and the user's 7 are ignored.
        QTest::newRow("--config FILE instead of the user's") << refused << taken << "--config"
                                                             << "";
        // The roles are swapped here: the station file brings the refused setting, so the refusal
        // shows that --config=FILE was read.
        QTest::newRow("--config=FILE instead of the user's") << taken << refused << "--config=" << refusal;
    }

    void settingsOfAStation()
    {
        QFETCH(QByteArray, user);
        QFETCH(QByteArray, station);
        QFETCH(QString, option);
        QFETCH(QString, error);

        storeSettings(user);
        const QString file = m_dir->filePath("hall-2.conf");
        QVERIFY(TestSupport::writeFile(file, station));
        QStringList arguments;
        // --config takes the file as the next argument, while --config= joins it to the option.
        if (option == QLatin1String("--config"))
            arguments << option << file;
        else if (!option.isEmpty())
            arguments << option + file;
        Recorder recorder(m_pair->portPath());
        const Run result = run(arguments + QStringList{m_pair->devicePath(), "S"});
        QCOMPARE(errorLine(result), error);
        QCOMPARE(result.exitCode, error.isEmpty() ? 0 : 1);
        if (error.isEmpty())
            QTRY_COMPARE_WITH_TIMEOUT(recorder.packets, QStringList{"S"}, kArrivalMs);
    }

    // A port given as a path is taken from the folder the command runs in, as a shell user means it.
    void relativePortPaths_data()
    {
        QTest::addColumn<QString>("folder"); // where it runs, in the temporary folder
        QTest::addColumn<QString>("port");
        // Each path reaches the pair's device at line-device in the temporary folder. sub is made
        // by the test.
        QTest::newRow("./ in the folder") << ""
                                          << "./line-device";
        QTest::newRow("a subfolder and back") << ""
                                              << "sub/../line-device";
        QTest::newRow("from a subfolder") << "sub"
                                          << "../line-device";
    }

    void relativePortPaths()
    {
        QFETCH(QString, folder);
        QFETCH(QString, port);
        QVERIFY(QDir().mkpath(m_dir->filePath("sub")));
        Recorder recorder(m_pair->portPath());
        QProcess process;
        process.setProcessEnvironment(m_environment);
        // An empty folder row runs in the temporary folder itself.
        process.setWorkingDirectory(m_dir->filePath(folder));
        process.start(binary("kestrova-send"), {port, "R1"});
        QVERIFY(process.waitForFinished(30000));
        QCOMPARE(QString::fromLocal8Bit(process.readAllStandardError()), QString());
        QCOMPARE(process.exitCode(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(recorder.packets, QStringList{"R1"}, kArrivalMs);
    }

    void errors_data()
    {
        // "%1": the temporary folder, "%2": the live port, "%3": a TCP port on 127.0.0.1 nothing listens on
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("error");

        // Exit status 2 marks a wrong call. The check after the run also expects the usage lines
        // in that case.
        QTest::newRow("no arguments")
            << QStringList{} << 2 << "kestrova-send: a port or address and at least one command code are needed";
        QTest::newRow("a port but no code")
            << QStringList{"%2"} << 2 << "kestrova-send: a port or address and at least one command code are needed";
        QTest::newRow("an address but no code") << QStringList{"tcp://127.0.0.1:%3"} << 2
                                                << "kestrova-send: a port or address and at least one command "
                                                   "code are needed";
        // A code holding '>' is refused before anything is sent.
        QTest::newRow("a code holding >")
            << QStringList{"%2", "A>B"} << 2 << "kestrova-send: a command code cannot hold '>': A>B";
        QTest::newRow("a rate that is no number") << QStringList{"--baud", "fast", "%2", "A"} << 2
                                                  << "kestrova-send: --baud needs a number of 1 or more, not 'fast'";
        // --baud and --wait need 1 or more, while --delay accepts 0.
        QTest::newRow("a rate of 0") << QStringList{"--baud", "0", "%2", "A"} << 2
                                     << "kestrova-send: --baud needs a number of 1 or more, not '0'";
        QTest::newRow("a negative delay") << QStringList{"--delay", "-5", "%2", "A"} << 2
                                          << "kestrova-send: --delay needs a number of 0 or more, not '-5'";
        QTest::newRow("a wait of 0") << QStringList{"--wait", "0", "tcp://127.0.0.1:7000", "A"} << 2
                                     << "kestrova-send: --wait needs a number of 1 or more, not '0'";
        QTest::newRow("an option without its number")
            << QStringList{"--delay"} << 2 << "kestrova-send: --delay needs a number";
        QTest::newRow("an unknown option")
            << QStringList{"--speed", "9600", "%2", "A"} << 2 << "kestrova-send: unknown option --speed";
        // Exit status 1: the call is well formed, but the port cannot be opened.
        QTest::newRow("a missing port")
            << QStringList{"%1/missing", "A"} << 1
            << "kestrova-send: Unable to open com port (Error: 2): %1/missing does not exist: no device is plugged "
               "in under that name; plug the device in, or choose the port in Настройки → \"Настройка COM порта\"";
        QTest::newRow("--config of a missing file")
            << QStringList{"--config", "%1/none.conf", "%2", "A"} << 2
            << "kestrova-send: the settings file %1/none.conf does not exist: name an existing file (to begin a new "
               "one, create it empty first: touch %1/none.conf)";
        QTest::newRow("--config naming a folder")
            << QStringList{"--config=%1", "%2", "A"} << 2
            << "kestrova-send: %1 is a folder, not a settings file: name a file, e.g. %1/Kestrova.conf";
        QTest::newRow("--config naming a device")
            << QStringList{"--config", "/dev/zero", "%2", "A"} << 2
            << "kestrova-send: /dev/zero is not a regular file (it is a character device): name a settings file";
        QTest::newRow("--config without its file")
            << QStringList{"--config"} << 2 << "kestrova-send: --config needs a settings file";
        // station.conf exists, so only the network address can be what is refused.
        QTest::newRow("--config to an address")
            << QStringList{"--config", "%1/station.conf", "udp://127.0.0.1:7000", "A"} << 2
            << "kestrova-send: --config is for serial ports only";
        // A folder as the port fails only when it is opened, with status 1.
        QTest::newRow("a folder as the port")
            << QStringList{"%1", "A"} << 1 << "kestrova-send: Unable to open com port (Error: 21)";

        QTest::newRow("an unknown scheme") << QStringList{"http://127.0.0.1:7000", "A"} << 2
                                           << "kestrova-send: unknown scheme 'http' in http://127.0.0.1:7000: use "
                                              "udp://, tcp:// or osc://";
        QTest::newRow("an address without a port") << QStringList{"udp://127.0.0.1", "A"} << 2
                                                   << "kestrova-send: udp://127.0.0.1 needs a port: udp://HOST:PORT";
        QTest::newRow("an address without a host")
            << QStringList{"osc://:7000", "A"} << 2 << "kestrova-send: osc://:7000 needs a host: osc://HOST:PORT";
        // The port must be 1 to 65535, and whatever follows the colon is taken as the port text.
        QTest::newRow("port 0") << QStringList{"tcp://127.0.0.1:0", "A"} << 2
                                << "kestrova-send: tcp://127.0.0.1:0: the port must be a number from 1 to 65535, "
                                   "not '0'";
        QTest::newRow("port 65536") << QStringList{"udp://127.0.0.1:65536", "A"} << 2
                                    << "kestrova-send: udp://127.0.0.1:65536: the port must be a number from 1 to "
                                       "65535, not '65536'";
        QTest::newRow("a port followed by a path") << QStringList{"udp://127.0.0.1:7000/x", "A"} << 2
                                                   << "kestrova-send: udp://127.0.0.1:7000/x: the port must be a "
                                                      "number from 1 to 65535, not '7000/x'";
        // Without brackets, the colons of an IPv6 address cannot be told apart from the port's.
        QTest::newRow("an IPv6 address without brackets")
            << QStringList{"udp://::1:7000", "A"} << 2
            << "kestrova-send: udp://::1:7000: an IPv6 address goes in brackets, as in udp://[::1]:7000";
        QTest::newRow("an IPv6 address left open") << QStringList{"tcp://[::1:7000", "A"} << 2
                                                   << "kestrova-send: tcp://[::1:7000: '[' opens an IPv6 address "
                                                      "that ']' does not close";
        QTest::newRow("a name in brackets")
            << QStringList{"tcp://[localhost]:7000", "A"} << 2
            << "kestrova-send: tcp://[localhost]:7000: 'localhost' is not an IPv6 address";
        // --hide and --show go only to OSC addresses, and only one of them per call.
        QTest::newRow("--hide to a UDP address") << QStringList{"--hide", "udp://127.0.0.1:7000"} << 2
                                                 << "kestrova-send: --hide and --show go to osc:// addresses only";
        QTest::newRow("--hide and --show") << QStringList{"--hide", "--show", "osc://127.0.0.1:7000"} << 2
                                           << "kestrova-send: --hide and --show cannot go together";
        // --wait and --baud are refused where they cannot apply.
        QTest::newRow("--wait to a UDP address")
            << QStringList{"--wait", "500", "udp://127.0.0.1:7000", "A"} << 2
            << "kestrova-send: --wait is for tcp:// and osc:// addresses only: nothing else answers";
        QTest::newRow("--baud to an address") << QStringList{"--baud", "9600", "udp://127.0.0.1:7000", "A"} << 2
                                              << "kestrova-send: --baud is for serial ports only";
        // .invalid is a reserved top-level name that never resolves, so the lookup fails on any
        // host.
        QTest::newRow("a name that does not resolve")
            << QStringList{"tcp://kestrova-send-test.invalid:7000", "A"} << 1
            << "kestrova-send: cannot find the host kestrova-send-test.invalid: Host not found";
        QTest::newRow("a refused connection") << QStringList{"tcp://127.0.0.1:%3", "A"} << 1
                                              << "kestrova-send: cannot connect to 127.0.0.1:%3: Connection refused";
    }

    void errors()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QString, error);

        // The file named by the --config row that pairs it with an address.
        QVERIFY(TestSupport::writeFile(m_dir->filePath("station.conf"), "[ComPort1]\n"));
        QTcpServer closed;
        // Listens on a free loopback port and closes it at once, so %3 names a TCP port with
        // nothing behind it.
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        const QString closedPort = QString::number(closed.serverPort());
        closed.close();
        // %1 is the temporary folder, %2 the pair's device and %3 the closed port. The expected
        // error gets %3 and %1.
        arguments.replaceInStrings("%1", m_dir->path())
            .replaceInStrings("%2", m_pair->devicePath())
            .replaceInStrings("%3", closedPort);
        const Run result = run(arguments);
        QCOMPARE(result.exitCode, exitCode);
        QCOMPARE(errorLine(result), error.replace("%3", closedPort).replace("%1", m_dir->path()));
        // One line, and for a wrong call the usage after it.
        QCOMPARE(result.err.count(QLatin1Char('\n')), exitCode == 2 ? 2 : 1);
    }

    // Makes the pseudo-terminal unopenable for the account that runs the tool. The error is then
    // expected to name the device, its resolved path, its group and the usermod line for that
    // account.
    void accessDeniedNamesTheGroupToJoin()
    {
        const QString device = m_pair->devicePath();
        // The device path is resolved to its target, which is what gets its owner and mode changed
        // and what the message names in parentheses.
        const QString target = QFileInfo(device).canonicalFilePath();
        const QByteArray targetName = QFile::encodeName(target);
        QString account;
        QString program = binary("kestrova-send");
        QStringList arguments{device, "A"};
        if (::geteuid() == 0) {
            // Root opens anything: run the tool as an account outside the device's group.
            // The device becomes what a USB adapter is: root's, open to group dialout.
            const passwd *nobody = ::getpwnam("nobody");
            const struct group *dialout = ::getgrnam("dialout");
            if (!nobody || !dialout || QStandardPaths::findExecutable("setpriv").isEmpty())
                QSKIP("needs the account nobody, the group dialout and setpriv");
            QCOMPARE(::chown(targetName.constData(), 0, dialout->gr_gid), 0);
            QCOMPARE(::chmod(targetName.constData(), 0660), 0);
            // The account must reach the link and the tool, wherever the build lives.
            QCOMPARE(::chmod(QFile::encodeName(m_dir->path()).constData(), 0755), 0);
            // The copy sits in the temporary folder, which was opened to others above.
            const QString copy = m_dir->filePath("kestrova-send");
            QVERIFY(QFile::copy(program, copy));
            program = copy;
            account = QString::fromLocal8Bit(nobody->pw_name);
            // setpriv runs the copy as nobody, with nobody's group and no supplementary groups, so
            // dialout does not grant access.
            arguments = QStringList{"--reuid=" + account, "--regid=" + QString::number(nobody->pw_gid),
                                    "--clear-groups", program}
                        + arguments;
            program = QStandardPaths::findExecutable("setpriv");
        } else {
            // The owner's own bits refuse it even when the group's would allow.
            QCOMPARE(::chmod(targetName.constData(), 0060), 0);
            // The message is expected to name the account that runs the tests.
            account = QString::fromLocal8Bit(::getpwuid(::geteuid())->pw_name);
        }
        struct stat info
        {
        };
        // The group is read after the changes: dialout when running as root, otherwise the group
        // the pseudo-terminal already had.
        QCOMPARE(::stat(targetName.constData(), &info), 0);
        const struct group *owner = ::getgrgid(info.st_gid);
        if (!owner || info.st_gid == 0)
            QSKIP("pseudo-terminals belong to root's group here: there is no group to join");
        const QString groupName = QString::fromLocal8Bit(owner->gr_name);

        // As root the program is setpriv, which then starts the copied tool.
        const Run result = run(arguments, program);
        QCOMPARE(result.exitCode, 1);
        QCOMPARE(errorLine(result),
                 QStringLiteral("kestrova-send: Unable to open com port (Error: 13): %1 (%2) belongs to group '%3': "
                                "add your account with `sudo usermod -aG %3 %4` and log in again")
                     .arg(device, target, groupName, account));
    }
};

QTEST_GUILESS_MAIN(TestKestrovaSend)
#include "tst_kestrovasend.moc"
