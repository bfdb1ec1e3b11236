/*
 * These tests run a main window as a station started with startShow. Its settings name a serial
 * line made by PtyPair, and its catalogue is copied into the station folder. Each test chooses
 * which of catalogue, actions, serial port and network port exist at start. It then follows
 * Station's waiting and running signals, the colour at the picture window's centre after commands
 * sent down the line, and the last-shown record kept under state/. Messages that would be boxes
 * are collected in m_errors, so an empty list shows that nothing waited for an operator.
 */
#include "forms/PictureWindow.h"
#include "forms/MainWindow.h"
#include "network/NetworkInput.h"
#include "serial/ComPort.h"
#include "tests/support/PtyPair.h"
#include "tests/support/TestSupport.h"

#include <QCheckBox>
#include <QFileInfo>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using TestSupport::action;
using TestSupport::child;
using TestSupport::solidPicture;

// A station started with nobody at the keyboard: the show begins without a click, waits for what
// is missing without a box, and comes up with the picture it showed before it stopped.
class TestUnattended : public QObject
{
    Q_OBJECT

    QStringList m_errors;
    // Made in its own temporary folder; installCatalogue copies it into the station folder, so a
    // test can keep the station without a catalogue at start.
    std::unique_ptr<TestSupport::TempCatalogue> m_catalogue;
    std::unique_ptr<QTemporaryDir> m_station; // the program's folder
    // Created inside the station folder. Its port path is written into the settings, start() lets
    // the port be opened, and send() writes commands down the line.
    std::unique_ptr<PtyPair> m_line;

    QString stationPath(const QString &name) const { return m_station->filePath(name); }

    // A1 and B2 have one action each, and S1 has two, IDs 3 and 4. Each picture is a solid colour,
    // so the colour at the window's centre tells which action is up. The argument lets a test fill
    // the copy already installed at the station.
    void addFourActions(const QString &catalogue = QString())
    {
        TestSupport::insertActions(catalogue.isEmpty() ? m_catalogue->path() : catalogue,
                                   {action(1, QStringLiteral("A1"), 0, 0, solidPicture(Qt::red, {64, 36}, "PNG")),
                                    action(2, QStringLiteral("B2"), 0, 0, solidPicture(Qt::blue, {64, 36}, "PNG")),
                                    action(3, QStringLiteral("S1"), 1, 1, solidPicture(Qt::green, {64, 36}, "PNG")),
                                    action(4, QStringLiteral("S1"), 1, 1, solidPicture(Qt::yellow, {64, 36}, "PNG"))});
    }

    // The catalogue made in its own folder becomes the station's, as an installer copying it does.
    bool installCatalogue() { return QFile::copy(m_catalogue->path(), stationPath(QStringLiteral("Kestrova.gdb"))); }

    std::unique_ptr<MainWindow> station(const QByteArray &more = QByteArray())
    {
        const QString conf = stationPath(QStringLiteral("Kestrova.conf"));
        // Every key in more is appended after [Show], so keys such as Test and IdlePicture land in
        // that section unless more opens its own section, as the network test does.
        const QByteArray settings = "[ComPort1]\nPort=" + m_line->portPath().toUtf8()
                                    + "\nBaudRate=115200\n[Show]\n"
                                    // A value that would put up a box at an operator's start.
                                    + "PictureBudgetMiB=lots\n" + more;
        if (!TestSupport::writeFile(conf, settings))
            qFatal("cannot write settings");
        TestSupport::StationSetup environment =
            TestSupport::windowEnvironment(m_station->path(), conf, TestSupport::collectInto(m_errors));
        // showMessage is collected as well, so a box raised anywhere ends up in m_errors.
        environment.showMessage = TestSupport::collectInto(m_errors);
        // The one-second unit is cut to 50 ms and retries come every 100 ms, so a wait of 500 ms
        // spans about five retries.
        environment.second = std::chrono::milliseconds(50);
        environment.startShow = true;
        environment.retryInterval = std::chrono::milliseconds(100);
        environment.lastShownFile = stationPath(QStringLiteral("state/last-shown"));
        return TestSupport::mainWindow(std::move(environment));
    }

    static QRgb centre(PictureWindow *window)
    {
        // The window is grabbed as rendered, so the colour is what a visitor would see; black
        // means no picture.
        const QImage image = window->grab().toImage();
        return image.pixel(image.width() / 2, image.height() / 2);
    }

private Q_SLOTS:
    void initTestCase() { TestSupport::isolateEnvironment(); }

    void init()
    {
        m_errors.clear();
        m_catalogue = std::make_unique<TestSupport::TempCatalogue>();
        QVERIFY(m_catalogue->isValid());
        m_station = std::make_unique<QTemporaryDir>();
        // The line lives in the station folder, so m_station must exist first.
        m_line = std::make_unique<PtyPair>(m_station->path(), QStringLiteral("line"));
    }

    void cleanup()
    {
        // Torn down in the reverse order of creation, the line before the folder that holds it.
        m_line.reset();
        m_station.reset();
        m_catalogue.reset();
    }

    void startsWithoutAClickOnceEverythingIsThere_data()
    {
        // Each row names what is missing at start and how the first waiting message begins. When
        // catalogue and port are both late, the catalogue's message is the one expected first.
        QTest::addColumn<bool>("catalogueLate");
        QTest::addColumn<bool>("actionsLate");
        QTest::addColumn<bool>("portLate");
        QTest::addColumn<QString>("firstWait");
        QTest::newRow("everything there") << false << false << false << "";
        QTest::newRow("port appears later") << false << false << true << "Unable to open com port (Error: 2)";
        QTest::newRow("catalogue made later") << true << false << false << "does not exist";
        QTest::newRow("catalogue filled later") << false << true << false << "holds no actions yet";
        QTest::newRow("catalogue and port later") << true << false << true << "does not exist";
    }

    void startsWithoutAClickOnceEverythingIsThere()
    {
        QFETCH(bool, catalogueLate);
        QFETCH(bool, actionsLate);
        QFETCH(bool, portLate);
        QFETCH(QString, firstWait);
        // When the actions come late, the catalogue is still installed now, but empty.
        if (!actionsLate)
            addFourActions();
        if (!catalogueLate)
            QVERIFY(installCatalogue());
        if (!portLate)
            QVERIFY(m_line->start());

        // Test=true lands in [Show] and must tick CheckBox1.
        const auto main = station("Test=true\n");
        QSignalSpy running(&main->station(), &Station::running);
        QSignalSpy waiting(&main->station(), &Station::waiting);
        // The picture window is up at once, whatever is missing: visitors never see a desktop.
        QTRY_VERIFY(main->FIMG() && main->FIMG()->isVisible());
        QCOMPARE(main->FIMG()->cursor().shape(), Qt::BlankCursor);
        QVERIFY(main->CheckBox1()->isChecked()); // from Test=true
        if (!firstWait.isEmpty()) {
            QVERIFY(!waiting.isEmpty());
            QVERIFY2(waiting.first().value(0).toString().contains(firstWait),
                     qPrintable(waiting.first().value(0).toString()));
            // Tried again and again, said once.
            QTest::qWait(500);
            // After about five retries the waiting signal still counts one: a condition that keeps
            // failing is reported once, not on every retry.
            QCOMPARE(waiting.size(), 1);
            QCOMPARE(running.size(), 0);
            // The reason is also written in the picture window's Memo1, the only thing on screen.
            QVERIFY(child<QPlainTextEdit>(*main->FIMG(), "Memo1")->toPlainText().contains(firstWait));
        }
        if (actionsLate)
            addFourActions(stationPath(QStringLiteral("Kestrova.gdb")));
        if (catalogueLate)
            QVERIFY(installCatalogue());
        if (portLate)
            QVERIFY(m_line->start());
        QTRY_COMPARE(running.size(), 1);
        QVERIFY(main->station().port().isOpen());
        // The main window loads the same catalogue, so all 4 actions are in its model.
        QCOMPARE(main->model().rowCount(), 4); // the grid below shows the catalogue too

        PictureWindow *window = main->FIMG();
        QVERIFY(window->isVisible());
        QSignalSpy shown(window->session(), &ShowSession::pictureShown);
        QVERIFY(m_line->send("<B2>"));
        QTRY_COMPARE(shown.size(), 1);
        QCOMPARE(centre(window), QColor(Qt::blue).rgb());
        // S1 names two actions, so the count goes from 1 to 3, and the last shown is ID 4, which
        // is yellow.
        QVERIFY(m_line->send("<S1>"));
        QTRY_COMPARE(shown.size(), 3);
        QCOMPARE(centre(window), QColor(Qt::yellow).rgb());
        // Nothing waited for a click: the bad picture budget went to the status line and the log.
        QCOMPARE(m_errors, QStringList());
        // The bad PictureBudgetMiB value went to the status line instead of to m_errors.
        QVERIFY(!main->statusText().isEmpty());
    }

    void showsWhatItShowedBeforeItStopped_data()
    {
        QTest::addColumn<QByteArray>("lastShown");
        QTest::addColumn<QByteArray>("idle"); // "@file:<bytes>" writes a file and names it
        QTest::addColumn<QRgb>("expected");
        const QRgb black = QColor(Qt::black).rgb();
        // The record holds ID and CODE. An ID must match its code, and then that action is shown.
        // An unknown ID falls back to the idle picture. When ID and code disagree, as in ID=2 with
        // CODE=A1, neither is taken and the screen stays black.
        QTest::newRow("last action") << QByteArray("ID=2\nCODE=B2\n") << QByteArray("A1") << QColor(Qt::blue).rgb();
        QTest::newRow("last action gone, idle code")
            << QByteArray("ID=9\nCODE=Z9\n") << QByteArray("A1") << QColor(Qt::red).rgb();
        QTest::newRow("another action under its ID") << QByteArray("ID=2\nCODE=A1\n") << QByteArray() << black;
        QTest::newRow("damaged record, idle file")
            << QByteArray("\x01\x02garbage") << QByteArray("@file:") + solidPicture(Qt::green, {64, 36}, "PNG")
            << QColor(Qt::green).rgb();
        QTest::newRow("no record, broken idle file") << QByteArray() << QByteArray("@file:not a picture") << black;
        QTest::newRow("no record, idle neither code nor file") << QByteArray() << QByteArray("/no/such.png") << black;
        QTest::newRow("no record, no idle picture") << QByteArray() << QByteArray() << black;
        // Read on the window's thread before the first command: none may hang or end the program,
        // and a record reached through a link is not taken.
        QTest::newRow("record is a FIFO, idle code") << QByteArray("@fifo") << QByteArray("A1") << QColor(Qt::red).rgb();
        QTest::newRow("record is a link, idle code")
            << QByteArray("@link:ID=2\nCODE=B2\n") << QByteArray("A1") << QColor(Qt::red).rgb();
        QTest::newRow("no record, idle picture a FIFO") << QByteArray() << QByteArray("@fifo") << black;
        QTest::newRow("no record, idle picture /dev/zero") << QByteArray() << QByteArray("/dev/zero") << black;
    }

    void showsWhatItShowedBeforeItStopped()
    {
        QFETCH(QByteArray, lastShown);
        QFETCH(QByteArray, idle);
        QFETCH(QRgb, expected);
        addFourActions();
        QVERIFY(installCatalogue());
        QVERIFY(m_line->start());
        const QString record = stationPath(QStringLiteral("state/last-shown"));
        QVERIFY(QDir().mkpath(stationPath(QStringLiteral("state"))));
        if (lastShown == "@fifo") {
            QVERIFY(::mkfifo(QFile::encodeName(record).constData(), 0600) == 0);
        } else if (lastShown.startsWith("@link:")) {
            QVERIFY(TestSupport::writeFile(stationPath(QStringLiteral("elsewhere")), lastShown.mid(6)));
            QVERIFY(QFile::link(stationPath(QStringLiteral("elsewhere")), record));
        } else if (!lastShown.isEmpty()) {
            QVERIFY(TestSupport::writeFile(record, lastShown));
        }
        // The marker is replaced by the real path before it goes into IdlePicture.
        if (idle.startsWith("@file:")) {
            const QString file = stationPath(QStringLiteral("idle.png"));
            QVERIFY(TestSupport::writeFile(file, idle.mid(6)));
            idle = file.toUtf8();
        } else if (idle == "@fifo") {
            const QString file = stationPath(QStringLiteral("idle.png"));
            QVERIFY(::mkfifo(QFile::encodeName(file).constData(), 0600) == 0);
            idle = file.toUtf8();
        }
        const auto main = station(idle.isEmpty() ? QByteArray() : "IdlePicture=" + idle + "\n");
        QSignalSpy running(&main->station(), &Station::running);
        // No command is sent: the colour checked once the station is running comes only from the
        // record or from the idle setting.
        QTRY_COMPARE(running.size(), 1);
        QCOMPARE(centre(main->FIMG()), expected);
        QCOMPARE(m_errors, QStringList());
    }

    // What a restarted station shows again is kept as it is shown; a link planted in the record's
    // place is replaced, never written through.
    void keepsTheActionShownLast_data()
    {
        QTest::addColumn<bool>("planted");
        QTest::newRow("no record yet") << false;
        QTest::newRow("a link to the operator's file in its place") << true;
    }

    void keepsTheActionShownLast()
    {
        QFETCH(bool, planted);
        addFourActions();
        QVERIFY(installCatalogue());
        QVERIFY(m_line->start());
        // Distinct text, so any write through the link would show up in the file's content.
        const QByteArray bashrc = "alias ls='ls --color'\n";
        if (planted) {
            QVERIFY(TestSupport::writeFile(stationPath(QStringLiteral("bashrc")), bashrc));
            QVERIFY(QDir().mkpath(stationPath(QStringLiteral("state"))));
            QVERIFY(QFile::link(stationPath(QStringLiteral("bashrc")), stationPath(QStringLiteral("state/last-shown"))));
        }
        const auto main = station();
        QSignalSpy running(&main->station(), &Station::running);
        QTRY_COMPARE(running.size(), 1);
        QSignalSpy shown(main->FIMG()->session(), &ShowSession::pictureShown);
        // Sent in lower case, yet the record below must read the catalogue's spelling A1.
        QVERIFY(m_line->send("<a1>"));
        QTRY_COMPARE(shown.size(), 1);
        // The record is read back through the same LastShownFile type the program uses, and
        // retried until the write lands.
        LastShownFile file(stationPath(QStringLiteral("state/last-shown")));
        QTRY_COMPARE(file.read(), (std::optional<LastShown>{LastShown{1, QStringLiteral("A1")}}));
        QVERIFY(m_line->send("<S1>"));
        QTRY_COMPARE(shown.size(), 3);
        // After S1's two pictures, the record holds the last of them, ID 4.
        QTRY_COMPARE(file.read(), (std::optional<LastShown>{LastShown{4, QStringLiteral("S1")}}));
        // The record is now a plain file; the planted link was replaced.
        QVERIFY(!QFileInfo(file.path()).isSymLink());
        if (planted)
            QCOMPARE(TestSupport::readFile(stationPath(QStringLiteral("bashrc"))), bashrc);
    }

    // A network port another program holds stays on the status line, whatever passes there, until the
    // port is free and listened on: tried again as the line is.
    void aTakenNetworkPortStaysOnTheStatusLineUntilItOpens()
    {
        addFourActions();
        QVERIFY(installCatalogue());
        QVERIFY(m_line->start());
        // Listening on port 0 lets the system pick a free port; holder keeps it taken until it is
        // reset.
        auto holder = std::make_unique<QTcpServer>();
        QVERIFY(holder->listen(QHostAddress::LocalHost, 0));
        const quint16 port = holder->serverPort();
        const QString taken = QStringLiteral("127.0.0.1:%1").arg(port);
        const auto main = station("[Network]\nTcp=" + taken.toUtf8() + "\n");
        QSignalSpy running(&main->station(), &Station::running);
        QTRY_COMPARE(running.size(), 1);
        // Waiting for "Pictures prepared" shows later messages on the status line do not push out
        // the taken-port message.
        QTRY_VERIFY2(main->statusText().contains(QStringLiteral("Pictures prepared")), qPrintable(main->statusText()));
        QVERIFY2(main->statusText().contains(QStringLiteral("TCP %1 cannot be opened").arg(taken)),
                 qPrintable(main->statusText()));

        // Freeing the port lets the station's next retry listen on it, which removes the address
        // from the status line.
        holder.reset();
        QTRY_COMPARE(main->station().networkInput().tcpPort(), port);
        QVERIFY2(!main->statusText().contains(taken), qPrintable(main->statusText()));
        QTcpSocket desk;
        desk.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(desk.waitForConnected(5000));
        // A command over TCP is answered with a line, so the network input is working and not just
        // listening.
        desk.write("<A1>");
        QTRY_VERIFY(desk.canReadLine());
        QCOMPARE(desk.readLine(), QByteArray("1\n"));
        QCOMPARE(m_errors, QStringList());
    }

    // An operator who comes to the keyboard takes over: Start works as ever, and a failure of it
    // comes up as a box once no picture window is up.
    void anOperatorStartStopsTheWaiting()
    {
        addFourActions();
        QVERIFY(installCatalogue());
        // The line is never started here, so the station waits for the port.
        const auto main = station(); // no port yet
        QSignalSpy waiting(&main->station(), &Station::waiting);
        QTRY_COMPARE(waiting.size(), 1);
        QTRY_COMPARE(main->model().rowCount(), 4);
        // The picture window is hidden first, so the Start failure below must come up as the box
        // collected in m_errors.
        main->FIMG()->onHideTriggered(); // F2
        // The box names the port path and how to choose another port.
        main->onStartClicked();
        QCOMPARE(m_errors,
                 QStringList{QStringLiteral("Unable to open com port (Error: 2): %1 does not exist: no device is "
                                            "plugged in under that name; plug the device in, or choose the "
                                            "port in Настройки → \"Настройка COM порта\"")
                                 .arg(m_line->portPath())});
        QVERIFY(m_line->start());
        // Four retry intervals pass after the port appears, and it is still closed: the operator's
        // Start ended the retrying.
        QTest::qWait(400);
        QVERIFY(!main->station().port().isOpen()); // no longer tried behind the operator's back
    }
};

QTEST_MAIN(TestUnattended)
#include "tst_unattended.moc"
