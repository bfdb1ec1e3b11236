#include "network/NetworkInput.h"
#include "serial/ComPort.h"
#include "station/Station.h"
#include "tests/support/PtyPair.h"
#include "tests/support/CatalogueSupport.h"
#include "tests/support/CoreSupport.h"
#include "tests/support/PictureSupport.h"

#include <QNetworkDatagram>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>
#include <QUdpSocket>

#include <lo/lo.h>

#include <cstring>

using TestSupport::action;

namespace {

// A record as the table below writes it: source|peer's address|code|matched|shown|reason up to its
// first colon.
QString summary(const PlayRecord &record)
{
    QStringList ids;
    for (const qint32 id : record.matched)
        ids << QString::number(id);
    const QString shown = record.media == PlayRecord::Media::None
                              ? QString()
                              : PlayRecord::mediaName(record.media) + u' ' + QString::number(record.shown);
    return QStringList{record.source, record.peer.left(record.peer.lastIndexOf(u':')), record.code, ids.join(u' '),
                       shown, record.reason.section(u':', 0, 0)}
        .join(u'|');
}

// An OSC message read back by liblo: its path, type tags and arguments; empty when it is none.
QString oscText(QByteArray bytes)
{
    int result = 0;
    const lo_message message = lo_message_deserialise(bytes.data(), size_t(bytes.size()), &result);
    if (!message)
        return {};
    QStringList parts{QString::fromUtf8(bytes.constData()), u',' + QString::fromLatin1(lo_message_get_types(message))};
    const QByteArray types(lo_message_get_types(message));
    lo_arg **argv = lo_message_get_argv(message);
    for (qsizetype i = 0; i < types.size(); ++i) {
        if (types.at(i) == 'i') {
            qint32 value = 0;
            std::memcpy(&value, static_cast<const void *>(argv[i]), sizeof value);
            parts << QString::number(value);
        } else if (types.at(i) == 's') {
            parts << QString::fromUtf8(reinterpret_cast<const char *>(argv[i]));
        }
    }
    lo_message_free(message);
    return parts.join(u' ');
}

} // namespace

// A whole station without a window: settings, catalogue, serial line, gate and show session.
class TestStation : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestSupport::TempCatalogue> m_catalogue;
    std::unique_ptr<PtyPair> m_line;

    std::unique_ptr<Station> station(const QByteArray &more = {})
    {
        const QString conf = m_catalogue->folder() + QStringLiteral("/Kestrova.conf");
        if (!TestSupport::writeFile(conf, "[ComPort1]\nPort=" + m_line->portPath().toUtf8() + "\nBaudRate=115200\n"
                                              + more))
            qFatal("cannot write settings");
        StationEnvironment environment;
        environment.executableDir = m_catalogue->folder();
        environment.settingsLocation = {conf, QString()};
        environment.second = std::chrono::milliseconds(50);
        environment.lastShownFile = m_catalogue->folder() + QStringLiteral("/last-shown");
        environment.exportFile = m_catalogue->folder() + QStringLiteral("/export/1.jpg");
        environment.retryInterval = std::chrono::milliseconds(100);
        environment.playLogFolder = m_catalogue->folder() + QStringLiteral("/state/plays");
        return std::make_unique<Station>(std::move(environment));
    }

private Q_SLOTS:
    void initTestCase() { TestSupport::isolateEnvironment(); }

    void init()
    {
        m_catalogue = std::make_unique<TestSupport::TempCatalogue>();
        QVERIFY(m_catalogue->isValid());
        TestSupport::insertActions(m_catalogue->path(),
                                   {action(1, "A1", 0, 0, TestSupport::solidPicture(Qt::red)),
                                    action(2, "S", 1, 1, TestSupport::solidPicture(Qt::green)),
                                    action(3, "S", 1, 1, TestSupport::solidPicture(Qt::blue)),
                                    action(4, "B2", 0, 0, TestSupport::solidPicture(Qt::yellow)),
                                    action(5, "C3", 0, 0, TestSupport::solidPicture(Qt::cyan))});
        m_line = std::make_unique<PtyPair>(m_catalogue->folder(), QStringLiteral("line"));
        QVERIFY(m_line->start());
    }

    void cleanup()
    {
        m_line.reset();
        m_catalogue.reset();
    }

    // Start opens the port and makes a show; packets on the line reach it through the gate, and what
    // comes during a sequence waits for its end.
    void startThenCommandsFromTheLine()
    {
        const std::unique_ptr<Station> made = station();
        QVERIFY(made->settingsProblems().isEmpty());
        QSignalSpy started(made.get(), &Station::showStarted);
        // What a picture window does: it tells the session the size to prepare pictures for.
        connect(made.get(), &Station::showStarted, this,
                [](ShowSession *session) { session->setTarget(QSize(64, 48), Qt::black); });
        QSignalSpy failed(made.get(), &Station::failed);
        made->start(false);
        QCOMPARE(failed.size(), 0);
        QCOMPARE(started.size(), 1);
        ShowSession *session = made->session();
        QVERIFY(session);
        QCOMPARE(session->snapshot().size(), 5);
        QVERIFY(made->port().isOpen());
        QSignalSpy shown(session, &ShowSession::pictureShown);

        QVERIFY(m_line->send("<A1>"));
        QTRY_COMPARE(shown.size(), 1);
        QCOMPARE(shown.last().value(0).toInt(), 1);

        // Three commands arrive one by one while a sequence plays: the first is kept for its end.
        QSignalSpy handed(&made->gate(), &CommandGate::handed);
        QVERIFY(m_line->send("<S>"));
        QTRY_VERIFY(session->isPlaying());
        QVERIFY(m_line->send("<B2>"));
        QTRY_COMPARE(made->gate().kept(), std::optional(CommandSource::Line));
        QVERIFY(m_line->send("<C3>"));
        QVERIFY(m_line->send("<A1>"));
        QTRY_COMPARE(handed.size(), 2);
        QCOMPARE(handed.last().value(0).toString(), "B2");
        QCOMPARE(shown.size(), 4); // both steps, then B2
        QCOMPARE(shown.at(1).value(0).toInt(), 2);
        QCOMPARE(shown.at(2).value(0).toInt(), 3);
        QCOMPARE(shown.at(3).value(0).toInt(), 4);
        // C3 and A1 were dropped: the next command is taken as ever.
        QVERIFY(m_line->send("<C3>"));
        QTRY_COMPARE(shown.size(), 5);
        QCOMPARE(shown.last().value(0).toInt(), 5);
        QCOMPARE(handed.size(), 3);
    }

    void playsAreRecorded_data()
    {
        QTest::addColumn<bool>("started");
        // "line <A1>", "udp <A1>", "tcp <A1>": a packet sent; "playing": until a sequence plays; "records N":
        // until N records are made.
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QStringList>("records"); // summary() of each, in the order they are made

        QTest::newRow("a picture from the line") << true << QStringList{"line <A1>"}
                                                 << QStringList{"serial||A1|1|picture 1|"};
        QTest::newRow("no match over UDP") << true << QStringList{"udp <Z9>"}
                                           << QStringList{"udp|127.0.0.1|Z9|||none"};
        QTest::newRow("a sequence over TCP: its first step") << true << QStringList{"tcp <S>"}
                                                              << QStringList{"tcp|127.0.0.1|S|2 3|picture 2|"};
        QTest::newRow("a picture that cannot be shown")
            << true << QStringList{"line <X>"} << QStringList{"serial||X|8||picture of action 8 cannot be shown"};
        QTest::newRow("no show yet") << false << QStringList{"udp <A1>"} << QStringList{"udp|127.0.0.1|A1|||no show"};
        // The sequence's own record comes when its first step is on screen, after the command kept meanwhile.
        QTest::newRow("kept during a sequence, then taken; the next one dropped")
            << true << QStringList{"line <L>", "playing", "udp <B2>", "records 1", "udp <C3>", "records 2"}
            << QStringList{"udp|127.0.0.1|B2|||queued", "udp|127.0.0.1|C3|||busy", "serial||L|6 7|picture 6|",
                           "udp|127.0.0.1|B2|4|picture 4|"};
        QTest::newRow("the line's command takes the place of a kept network one")
            << true << QStringList{"line <L>", "playing", "udp <B2>", "records 1", "line <C3>", "records 3"}
            << QStringList{"udp|127.0.0.1|B2|||queued", "udp|127.0.0.1|B2|||busy", "serial||C3|||queued",
                           "serial||L|6 7|picture 6|", "serial||C3|5|picture 5|"};
    }

    // Every command offered, from the line and the network, is recorded with what became of it: told by
    // the station and read back from the files.
    void playsAreRecorded()
    {
        QFETCH(bool, started);
        QFETCH(QStringList, steps);
        QFETCH(QStringList, records);
        // A sequence whose steps last a second each: commands come while it plays.
        TestSupport::insertActions(m_catalogue->path(),
                                   {action(6, "L", 1, 20, TestSupport::solidPicture(Qt::white)),
                                    action(7, "L", 1, 20, TestSupport::solidPicture(Qt::gray)),
                                    action(8, "X", 0, 0, QByteArray("not a picture"))});
        const std::unique_ptr<Station> made = station();
        NetworkSettings network;
        network.udp = QStringLiteral("127.0.0.1:0");
        network.tcp = QStringLiteral("127.0.0.1:0");
        QCOMPARE(made->changeNetwork(network), QStringList());
        connect(made.get(), &Station::showStarted, this,
                [](ShowSession *session) { session->setTarget(QSize(64, 48), Qt::black); });
        QSignalSpy played(made.get(), &Station::played);
        if (started) {
            made->start(false);
            QVERIFY(made->session());
        }
        QUdpSocket udp;
        QTcpSocket tcp;
        for (const QString &step : std::as_const(steps)) {
            const QString kind = step.section(u' ', 0, 0);
            const QByteArray argument = step.section(u' ', 1).toUtf8();
            if (kind == "line") {
                QVERIFY(m_line->send(argument));
            } else if (kind == "udp") {
                QCOMPARE(udp.writeDatagram(argument, QHostAddress::LocalHost, made->networkInput().udpPort()),
                         argument.size());
            } else if (kind == "tcp") {
                tcp.connectToHost(QHostAddress::LocalHost, made->networkInput().tcpPort());
                QVERIFY(tcp.waitForConnected(5000));
                tcp.write(argument);
            } else if (kind == "playing") {
                QTRY_VERIFY(made->session()->isPlaying());
            } else {
                QTRY_COMPARE(played.size(), argument.toInt());
            }
        }
        QTRY_COMPARE(played.size(), records.size());
        QList<PlayRecord> told;
        QStringList summaries;
        for (const QList<QVariant> &signal : std::as_const(played)) {
            told << signal.value(0).value<PlayRecord>();
            summaries << summary(told.last());
            QVERIFY(told.last().time.isValid());
            if (told.last().source == "udp")
                QCOMPARE(told.last().peer, QStringLiteral("127.0.0.1:%1").arg(udp.localPort()));
            if (told.last().source == "tcp")
                QCOMPARE(told.last().peer, QStringLiteral("127.0.0.1:%1").arg(tcp.localPort()));
        }
        QCOMPARE(summaries, records);
        QCOMPARE(made->playLog().records(), told);
    }

    // Each play is told over OSC where [Network] OscFeedback says: a command's picture, each step of a
    // sequence, and nothing for a command that showed nothing.
    void playsAreToldOverOsc()
    {
        QUdpSocket receiver;
        QVERIFY(receiver.bind(QHostAddress::LocalHost, 0));
        const std::unique_ptr<Station> made =
            station("[Network]\nOscFeedback=127.0.0.1:" + QByteArray::number(receiver.localPort()) + "\n");
        QCOMPARE(made->settingsProblems(), QStringList());
        connect(made.get(), &Station::showStarted, this,
                [](ShowSession *session) { session->setTarget(QSize(64, 48), Qt::black); });
        made->start(false);
        QVERIFY(made->session());
        QStringList heard;
        const auto listen = [&] {
            while (receiver.hasPendingDatagrams())
                heard << oscText(receiver.receiveDatagram().data());
            return heard.size();
        };
        QSignalSpy played(made.get(), &Station::played);
        QVERIFY(m_line->send("<A1>"));
        QTRY_COMPARE(listen(), 1);
        // One read of the line gives one command: each waits for the one before to be taken.
        QVERIFY(m_line->send("<Z9>"));
        QTRY_COMPARE(played.size(), 2);
        QVERIFY(m_line->send("<S>"));
        QTRY_COMPARE(listen(), 3);
        QCOMPARE(heard, (QStringList{"/kestrova/shown ,is 1 A1", "/kestrova/shown ,is 2 S", "/kestrova/shown ,is 3 S"}));
    }

    // With nobody at the keyboard a show comes up at once and the station runs once the port is there.
    void unattendedStartWaitsForThePort()
    {
        m_line->stop();
        const std::unique_ptr<Station> made = station();
        QSignalSpy waiting(made.get(), &Station::waiting);
        QSignalSpy running(made.get(), &Station::running);
        made->startUnattended(false);
        QVERIFY(made->session());
        QVERIFY(made->session()->hasCatalogue());
        QCOMPARE(waiting.size(), 1);
        QVERIFY(made->isWaitingToRun());
        QVERIFY(!made->lastingProblems().isEmpty());
        QVERIFY(m_line->start());
        QTRY_COMPARE(running.size(), 1);
        QVERIFY(!made->isWaitingToRun());
    }
};

QTEST_MAIN(TestStation)
#include "tst_station.moc"
