#include "catalogue/CatalogueSchema.h"
#include "catalogue/CatalogueStore.h"
#include "catalogue/CatalogueWatcher.h"
#include "forms/PictureWindow.h"
#include "forms/MainWindow.h"
#include "network/NetworkInput.h"
#include "serial/ComPort.h"
#include "show/ShowSession.h"
#include "tests/support/PtyPair.h"
#include "tests/support/TestSupport.h"
#include "tests/support/FirebirdServer.h"

#include <QCheckBox>
#include <QPlainTextEdit>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <sys/socket.h>

using TestSupport::action;
using TestSupport::child;
using TestSupport::solidPicture;

namespace {

QStringList s_commandLogLines;
QtMessageHandler s_previousHandler = nullptr;

void recordCommandLogLines(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (context.category && qstrcmp(context.category, "kestrova.serial") == 0
        && message.startsWith(QLatin1String("command received:")))
        s_commandLogLines << message;
    if (s_previousHandler)
        s_previousHandler(type, context, message);
}

// The longest time the event loop of this thread went without running a 5 ms timer, from construction on.
class StallProbe
{
public:
    StallProbe()
    {
        m_timer.setInterval(5);
        QObject::connect(&m_timer, &QTimer::timeout,
                         [this] { m_longest = std::max(m_longest, m_sinceTick.restart()); });
        m_sinceTick.start();
        m_timer.start();
    }
    qint64 longestMs() const { return std::max(m_longest, m_sinceTick.elapsed()); }

private:
    QTimer m_timer;
    QElapsedTimer m_sinceTick;
    qint64 m_longest = 0;
};

// Runs `then` once, when a picture window is about to be shown for the first time: after its catalogue
// was read, before any of its pictures is.
class BeforeTheFirstPicture : public QObject
{
public:
    explicit BeforeTheFirstPicture(std::function<void()> then) : m_then(std::move(then))
    {
        qApp->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Show && m_then && qobject_cast<PictureWindow *>(watched))
            std::exchange(m_then, nullptr)();
        return false;
    }

private:
    std::function<void()> m_then;
};

} // namespace

// Start, the port and the picture window together: commands written on a real serial line reach
// the screen through the main window.
class TestShowMode : public QObject
{
    Q_OBJECT

    QStringList m_errors;
    QStringList m_notices;
    std::unique_ptr<TestSupport::TempCatalogue> m_catalogue;
    std::unique_ptr<PtyPair> m_line;
    std::unique_ptr<TestSupport::FirebirdServer> m_server;
    int m_serverCatalogues = 0;

    void addActions(const QList<ActionRecord> &records) { TestSupport::insertActions(m_catalogue->path(), records); }

    std::unique_ptr<MainWindow> mainWindow(const QString &port, const QByteArray &more = QByteArray())
    {
        const QString conf = m_catalogue->folder() + QStringLiteral("/Kestrova.conf");
        if (!TestSupport::writeFile(conf, "[ComPort1]\nPort=" + port.toUtf8() + "\nBaudRate=115200\n" + more))
            qFatal("cannot write settings");
        TestSupport::StationSetup environment =
            TestSupport::windowEnvironment(m_catalogue->folder(), conf, TestSupport::collectInto(m_errors));
        environment.showMessage = [this](QWidget *, const QString &message) { m_notices << message; };
        environment.second = std::chrono::milliseconds(100);
        return TestSupport::mainWindow(std::move(environment));
    }

    static QRgb centre(PictureWindow *window)
    {
        const QImage image = window->grab().toImage();
        return image.pixel(image.width() / 2, image.height() / 2);
    }

private Q_SLOTS:
    void initTestCase() { TestSupport::isolateEnvironment(); }

    void init()
    {
        m_errors.clear();
        m_notices.clear();
        m_catalogue = std::make_unique<TestSupport::TempCatalogue>();
        QVERIFY(m_catalogue->isValid());
        m_line = std::make_unique<PtyPair>(m_catalogue->folder(), QStringLiteral("line"));
        QVERIFY(m_line->start());
    }

    void cleanup()
    {
        m_line.reset();
        m_catalogue.reset();
    }

    void cleanupTestCase() { m_server.reset(); }

    // The test's Firebird server, started at the first call; empty (and why) when there is none.
    QString startServer()
    {
        if (!m_server)
            m_server = std::make_unique<TestSupport::FirebirdServer>();
        if (!m_server->isAvailable())
            return m_server->reason();
        if (!m_server->start())
            return m_server->errorString();
        return {};
    }

    // A new catalogue on the test's server holding `actions`, and a main window on it whose line is the
    // test's, with prepared pictures kept in memory only; the test's local catalogue holds a red A1.
    std::unique_ptr<MainWindow> mainWindowOnTheServer(const QList<ActionRecord> &actions)
    {
        const QString onServer =
            m_server->databaseName(m_server->dataFolder() + QStringLiteral("/show%1.fdb").arg(++m_serverCatalogues));
        CatalogueSchema::create(onServer, m_server->user(), m_server->password());
        {
            const auto store = TestSupport::connectedStore(onServer, m_server->user(), m_server->password());
            for (const ActionRecord &record : actions)
                store->insert(record);
        }
        addActions({action(1, QStringLiteral("A1"), 0, 0, solidPicture(Qt::red, {64, 36}, "PNG"))});
        return mainWindow(m_line->portPath(), "[Database]\nName=" + onServer.toUtf8() + "\nUser="
                                                  + m_server->user().toUtf8() + "\nPassword="
                                                  + m_server->password().toUtf8() + "\n[Show]\nFrameCacheMiB=0\n");
    }

    // Points the main window's own connection at the test's local catalogue.
    void useTheLocalCatalogue(MainWindow &main)
    {
        main.station().store().disconnect();
        main.station().store().setDatabaseName(m_catalogue->path());
        main.station().store().setCredentials(QStringLiteral("SYSDBA"), QStringLiteral("masterkey"));
        main.station().store().connect();
    }

    void startWithAnEmptyCatalogueDoesNothing()
    {
        const auto main = mainWindow(m_line->portPath());
        main->onStartClicked();
        QCOMPARE(m_errors, QStringList());
        QVERIFY(!main->station().port().isOpen());
        QVERIFY(!main->FIMG());
    }

    void startFailsWithoutAPort_data()
    {
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("message");
        // A new installation: Start before any port was chosen says where to choose one.
        QTest::newRow("no port stored") << ""
                                        << "Unable to open com port (Error: 2): no port is chosen yet: choose it in "
                                           "Настройки → \"Настройка COM порта\" and confirm Настройки with OK";
        QTest::newRow("port absent") << "/dev/ttyKestrovaNone"
                                     << "Unable to open com port (Error: 2): /dev/ttyKestrovaNone does not exist: no "
                                        "device is plugged in under that name; plug the device in, or choose the port "
                                        "in Настройки → \"Настройка COM порта\"";
    }

    void startFailsWithoutAPort()
    {
        QFETCH(QString, port);
        QFETCH(QString, message);
        addActions({action(1, QStringLiteral("A1"), 0, 0, solidPicture(Qt::red, {64, 36}, "PNG"))});
        const auto main = mainWindow(port);
        main->onStartClicked();
        QCOMPARE(m_errors, QStringList{message});
        QVERIFY(!main->FIMG());
    }

    void commandsFromTheLineReachTheScreen()
    {
        addActions({action(1, QStringLiteral("A1"), 0, 0, solidPicture(Qt::red, {64, 36}, "PNG")),
                    action(2, QStringLiteral("b2"), 0, 0, solidPicture(Qt::blue, {64, 36}, "PNG")),
                    action(3, QStringLiteral("S1"), 1, 2, solidPicture(Qt::green, {64, 36}, "PNG")),
                    action(4, QStringLiteral("S1"), 1, 1, solidPicture(Qt::yellow, {64, 36}, "PNG"))});
        const auto main = mainWindow(m_line->portPath());
        main->CheckBox1()->setChecked(true);
        main->onStartClicked();
        QCOMPARE(m_errors, QStringList());
        QVERIFY(main->station().port().isOpen());
        PictureWindow *window = main->FIMG();
        QVERIFY(window && window->isVisible());
        QVERIFY(child<QPlainTextEdit>(*window, "Memo1")->isVisible());
        QSignalSpy shown(window->session(), &ShowSession::pictureShown);

        QVERIFY(m_line->send("noise<a1>\r\n"));
        QTRY_COMPARE(shown.size(), 1);
        QCOMPARE(shown.takeFirst().value(0).toInt(), 1);
        QCOMPARE(centre(window), QColor(Qt::red).rgb());

        QVERIFY(m_line->send("< B2 >"));
        QTRY_COMPARE(shown.size(), 1);
        QCOMPARE(centre(window), QColor(Qt::blue).rgb());
        shown.clear();

        QVERIFY(m_line->send("<S1>"));
        QTRY_COMPARE(shown.size(), 2); // 200 ms, then 100 ms more
        QCOMPARE(shown.at(0).value(0).toInt(), 3);
        QCOMPARE(shown.at(1).value(0).toInt(), 4);
        QCOMPARE(centre(window), QColor(Qt::yellow).rgb());
        const QString log = child<QPlainTextEdit>(*window, "Memo1")->toPlainText();
        QVERIFY2(log.endsWith(QStringLiteral("a1\nB2\nS1")), qPrintable(log));
    }

    // [Show] Scale, Background and Rotate as an operator sets them reach the screen: a portrait picture (top
    // half red, bottom half blue, a green mark in its top left corner) on the landscape screen, and the
    // window before its first picture.
    void framedAsTheSettingsSay_data()
    {
        QTest::addColumn<QByteArray>("show");
        QTest::addColumn<bool>("command");
        // Where to look, as fractions of the window, and what is there.
        QTest::addColumn<QList<QPointF>>("points");
        QTest::addColumn<QList<QRgb>>("colours");
        const QRgb red = qRgb(255, 0, 0);
        const QRgb blue = qRgb(0, 0, 255);
        const QRgb green = qRgb(0, 255, 0);
        const QRgb teal = qRgb(0, 128, 128);
        QTest::newRow("nothing shown yet: the background") << QByteArray("Background=#008080\n") << false
                                                            << QList<QPointF>{{0.5, 0.5}, {0.02, 0.02}}
                                                            << QList<QRgb>{teal, teal};
        QTest::newRow("stretched, as ever") << QByteArray("Background=#008080\n") << true
                                            << QList<QPointF>{{0.01, 0.01}, {0.5, 0.25}, {0.5, 0.75}, {0.02, 0.3}}
                                            << QList<QRgb>{green, red, blue, red};
        QTest::newRow("fit: bars of the background beside it")
            << QByteArray("Scale=Fit\nBackground=#008080\n") << true
            << QList<QPointF>{{0.02, 0.5}, {0.98, 0.5}, {0.5, 0.25}, {0.5, 0.75}}
            << QList<QRgb>{teal, teal, red, blue};
        QTest::newRow("turned 90: the mark at the top right, the top half on the right")
            << QByteArray("Rotate=90\n") << true << QList<QPointF>{{0.99, 0.01}, {0.75, 0.5}, {0.25, 0.5}}
            << QList<QRgb>{green, red, blue};
    }

    void framedAsTheSettingsSay()
    {
        QFETCH(QByteArray, show);
        QFETCH(bool, command);
        QFETCH(QList<QPointF>, points);
        QFETCH(QList<QRgb>, colours);
        QImage picture(40, 80, QImage::Format_RGB32);
        picture.fill(Qt::blue);
        for (int y = 0; y < 40; ++y)
            for (int x = 0; x < 40; ++x)
                picture.setPixel(x, y, x < 8 && y < 8 ? qRgb(0, 255, 0) : qRgb(255, 0, 0));
        addActions({action(1, QStringLiteral("P1"), 0, 0, TestSupport::encodePicture(picture, "PNG"))});
        const auto main = mainWindow(m_line->portPath(), "[Show]\nFrameCacheMiB=0\n" + show);
        main->onStartClicked();
        QCOMPARE(m_errors, QStringList());
        PictureWindow *window = main->FIMG();
        QVERIFY(window);
        QVERIFY(QTest::qWaitForWindowExposed(window));
        if (command) {
            QSignalSpy shown(window->session(), &ShowSession::pictureShown);
            QVERIFY(m_line->send("<P1>"));
            QTRY_COMPARE(shown.size(), 1);
        }
        const QImage image = window->grab().toImage();
        for (qsizetype i = 0; i < points.size(); ++i) {
            const QPoint at(int(points[i].x() * (image.width() - 1)), int(points[i].y() * (image.height() - 1)));
            const QRgb seen = image.pixel(at);
            const int off = qAbs(qRed(seen) - qRed(colours[i])) + qAbs(qGreen(seen) - qGreen(colours[i]))
                            + qAbs(qBlue(seen) - qBlue(colours[i]));
            QVERIFY2(off <= 60, qPrintable(QStringLiteral("(%1, %2) of %3x%4 is %5, not %6")
                                               .arg(at.x())
                                               .arg(at.y())
                                               .arg(image.width())
                                               .arg(image.height())
                                               .arg(QColor(seen).name(), QColor(colours[i]).name())));
        }
    }

    // Pictures are read from the catalogue when a command needs them, long after Start; what the show
    // shows is still the catalogue as it was at Start, until the next Start. Nothing is kept prepared,
    // in memory or on disk, so every command reads its picture.
    // How the picture window presents and what it keeps on the GPU come from [Show] at each Start.
    void presentingAsTheSettingsSay_data()
    {
        QTest::addColumn<QByteArray>("show");
        QTest::addColumn<bool>("immediate");
        QTest::addColumn<qint64>("textureMiB");
        QTest::newRow("the defaults") << QByteArray() << false << qint64(256);
        QTest::newRow("at once, a small budget") << QByteArray("Present=Immediate\nTextureBudgetMiB=64\n") << true
                                                 << qint64(64);
    }

    void presentingAsTheSettingsSay()
    {
        QFETCH(QByteArray, show);
        QFETCH(bool, immediate);
        QFETCH(qint64, textureMiB);
        addActions({action(1, QStringLiteral("A1"), 0, 0, solidPicture(Qt::red, {64, 36}, "PNG"))});
        const auto main = mainWindow(m_line->portPath(), "[Show]\nFrameCacheMiB=0\n" + show);
        main->onStartClicked();
        QCOMPARE(m_errors, QStringList());
        PictureWindow *window = main->FIMG();
        QVERIFY(window);
        QCOMPARE(window->options().present == PictureWindowOptions::Present::Immediate, immediate);
        QCOMPARE(window->options().textureBudget, textureMiB << 20);
    }

    void anEditAfterStartReachesTheShowOnlyAtTheNextStart()
    {
        addActions({action(1, QStringLiteral("A1"), 0, 0, solidPicture(Qt::red, {64, 36}, "PNG")),
                    action(2, QStringLiteral("B2"), 0, 0, solidPicture(Qt::green, {64, 36}, "PNG"))});
        const auto main = mainWindow(m_line->portPath(), "[Show]\nPictureBudgetMiB=0\nFrameCacheMiB=0\n");
        main->onStartClicked();
        QCOMPARE(m_errors, QStringList());
        PictureWindow *window = main->FIMG();
        QVERIFY(window);
        QSignalSpy shown(window->session(), &ShowSession::pictureShown);

        main->station().store().update(action(1, QStringLiteral("A1"), 0, 0, solidPicture(Qt::blue, {64, 36}, "PNG")));
        main->station().store().deleteOne(2);
        QVERIFY(m_line->send("<A1>"));
        QTRY_COMPARE(shown.size(), 1);
        QCOMPARE(centre(window), QColor(Qt::red).rgb());
        QVERIFY(m_line->send("<B2>"));
        QTRY_COMPARE(shown.size(), 2);
        QCOMPARE(centre(window), QColor(Qt::green).rgb());

        main->FIMG()->hide();
        main->onStartClicked();
        window = main->FIMG();
        QSignalSpy shownNow(window->session(), &ShowSession::pictureShown);
        QVERIFY(m_line->send("<A1>"));
        QTRY_COMPARE(shownNow.size(), 1);
        QCOMPARE(centre(window), QColor(Qt::blue).rgb());
    }

    // With FollowCatalogue another station's edits reach the running show between commands, never in
    // the middle of a sequence, and the show's earlier moment of the catalogue is let go.
    void aFollowingShowTakesEditsBetweenCommands()
    {
        addActions({action(1, QStringLiteral("A1"), 0, 0, solidPicture(Qt::red, {64, 36}, "PNG")),
                    action(2, QStringLiteral("B2"), 0, 0, solidPicture(Qt::green, {64, 36}, "PNG")),
                    action(3, QStringLiteral("S"), 1, 5, solidPicture(Qt::cyan, {64, 36}, "PNG")),
                    action(4, QStringLiteral("S"), 1, 5, solidPicture(Qt::magenta, {64, 36}, "PNG"))});
        const auto main = mainWindow(m_line->portPath(), "[Show]\nFollowCatalogue=true\nFrameCacheMiB=0\n");
        QTRY_COMPARE_WITH_TIMEOUT(main->station().catalogueWatcher().state(), CatalogueWatcher::State::Following, 10000);
        main->onStartClicked();
        QCOMPARE(m_errors, QStringList());
        PictureWindow *window = main->FIMG();
        QVERIFY(window);
        QSignalSpy shown(window->session(), &ShowSession::pictureShown);
        QSignalSpy followed(window->session(), &ShowSession::catalogueFollowed);
        QStringList order;
        connect(window->session(), &ShowSession::sequenceFinished, this, [&] { order << QStringLiteral("sequence over"); });
        connect(window->session(), &ShowSession::catalogueFollowed, this, [&] {
            order << (window->session()->isPlaying() ? QStringLiteral("taken while playing") : QStringLiteral("taken"));
        });

        // A sequence plays while the catalogue changes: every step is shown, and the change waits for its end.
        QVERIFY(m_line->send("<S>"));
        QTRY_COMPARE(shown.size(), 1);
        const auto other = TestSupport::connectedStore(m_catalogue->path());
        other->update(action(1, QStringLiteral("A1"), 0, 0, solidPicture(Qt::blue, {64, 36}, "PNG")));
        other->insert(action(5, QStringLiteral("C3"), 0, 0, solidPicture(Qt::yellow, {64, 36}, "PNG")));
        other->deleteOne(2);
        QTRY_COMPARE_WITH_TIMEOUT(followed.size(), 1, 5000);
        QCOMPARE(order, QStringList({QStringLiteral("sequence over"), QStringLiteral("taken")}));
        QCOMPARE(shown.size(), 2);
        QCOMPARE(followed.first().value(0).value<qsizetype>(), qsizetype(4));
        QCOMPARE(window, main->FIMG()); // no new Start

        QVERIFY(m_line->send("<A1>"));
        QTRY_COMPARE(shown.size(), 3);
        QCOMPARE(centre(window), QColor(Qt::blue).rgb());
        QVERIFY(m_line->send("<C3>"));
        QTRY_COMPARE(shown.size(), 4);
        QCOMPARE(centre(window), QColor(Qt::yellow).rgb());
        QVERIFY(m_line->send("<B2>")); // deleted: nothing to show, the picture stays
        QTest::qWait(300);             // one read is one command
        QCOMPARE(shown.size(), 4);
        QVERIFY(m_line->send("<A1>"));
        QTRY_COMPARE(shown.size(), 5);
        QCOMPARE(shown.last().value(0).toInt(), 1);

        // The show no longer holds the moment of Start: nothing keeps old versions in the engine.
        QSqlQuery transactions(other->database());
        QVERIFY(transactions.exec(
            QStringLiteral("select count(*) from MON$TRANSACTIONS where MON$ATTACHMENT_ID <> CURRENT_CONNECTION "
                           "and MON$ISOLATION_MODE = 1")));
        QVERIFY(transactions.next());
        QCOMPARE(transactions.value(0).toInt(), 1); // the show's current moment only
        QCOMPARE(m_errors, QStringList());
    }

    // Commands over TCP take the line's path: the same matches, answered with the action IDs; during a
    // sequence the first one is kept for its end ("queued") unless the line sends a command meanwhile,
    // and every later one is dropped ("busy").
    void networkCommandsTakeTheLinesPath()
    {
        addActions({action(1, QStringLiteral("A1"), 0, 0, solidPicture(Qt::red, {64, 36}, "PNG")),
                    action(2, QStringLiteral("B2"), 0, 0, solidPicture(Qt::green, {64, 36}, "PNG")),
                    action(3, QStringLiteral("S"), 1, 4, solidPicture(Qt::cyan, {64, 36}, "PNG")),
                    action(4, QStringLiteral("S"), 1, 4, solidPicture(Qt::magenta, {64, 36}, "PNG"))});
        const quint16 port = TestSupport::freeLoopbackPort(SOCK_STREAM);
        QVERIFY(port != 0);
        const auto main = mainWindow(m_line->portPath(), "[Network]\nTcp=127.0.0.1:" + QByteArray::number(port) + "\n");
        QCOMPARE(main->station().networkInput().tcpPort(), port);
        main->onStartClicked();
        QCOMPARE(m_errors, QStringList());
        PictureWindow *window = main->FIMG();
        QSignalSpy shown(window->session(), &ShowSession::pictureShown);
        QTcpSocket desk;
        desk.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(desk.waitForConnected(5000));
        const auto ask = [&](const QByteArray &packet) -> QString {
            desk.write(packet);
            QElapsedTimer clock;
            clock.start();
            while (!desk.canReadLine() && clock.elapsed() < 5000)
                QTest::qWait(10);
            return QString::fromUtf8(desk.readLine()).trimmed();
        };
        QCOMPARE(ask("<A1>"), QStringLiteral("1"));
        QTRY_COMPARE(shown.size(), 1);
        QCOMPARE(centre(window), QColor(Qt::red).rgb());
        QCOMPARE(ask("<nothing>"), QStringLiteral("none"));

        // A sequence: the network's command waits for its end.
        QCOMPARE(ask("<S>"), QStringLiteral("3 4"));
        QCOMPARE(ask("<B2>"), QStringLiteral("queued"));
        QCOMPARE(ask("<A1>"), QStringLiteral("busy"));
        QTRY_COMPARE_WITH_TIMEOUT(shown.size(), 4, 5000); // both steps, then B2
        QCOMPARE(shown.last().value(0).toInt(), 2);
        QTest::qWait(300);
        QCOMPARE(shown.size(), 4); // A1 was dropped

        // The line and the network both send during a sequence: the line's command is taken.
        QCOMPARE(ask("<S>"), QStringLiteral("3 4"));
        QCOMPARE(ask("<B2>"), QStringLiteral("queued"));
        QVERIFY(m_line->send("<A1>"));
        QTRY_COMPARE_WITH_TIMEOUT(shown.size(), 7, 5000);
        QCOMPARE(shown.last().value(0).toInt(), 1);
        QTest::qWait(300);
        QCOMPARE(shown.size(), 7);
    }

    // A network port that another program holds is named to the operator; the line works as ever.
    void aTakenNetworkPortLeavesTheLineWorking()
    {
        addActions({action(1, QStringLiteral("A1"), 0, 0, solidPicture(Qt::red, {64, 36}, "PNG"))});
        QTcpServer holder;
        QVERIFY(holder.listen(QHostAddress::LocalHost, 0));
        const QByteArray taken = "127.0.0.1:" + QByteArray::number(holder.serverPort());
        const auto main = mainWindow(m_line->portPath(), "[Network]\nTcp=" + taken + "\n");
        QCOMPARE(m_errors.size(), 1);
        QVERIFY2(m_errors.first().contains(QString::fromLatin1(taken)), qPrintable(m_errors.first()));
        m_errors.clear();
        main->onStartClicked();
        QCOMPARE(m_errors, QStringList());
        QSignalSpy shown(main->FIMG()->session(), &ShowSession::pictureShown);
        QVERIFY(m_line->send("<A1>"));
        QTRY_COMPARE(shown.size(), 1);
    }

    // A cache folder that cannot be made (here a file stands in its way) costs speed, never a picture.
    void anUnusableFrameFolderOnlyCostsSpeed()
    {
        addActions({action(1, QStringLiteral("A1"), 0, 0, solidPicture(Qt::red, {64, 36}, "PNG"))});
        const QString blocker = m_catalogue->folder() + QStringLiteral("/cache-is-a-file");
        QVERIFY(TestSupport::writeFile(blocker, "not a folder"));
        const QByteArray previous = qgetenv("XDG_CACHE_HOME");
        const auto restore = qScopeGuard([&] { qputenv("XDG_CACHE_HOME", previous); });
        qputenv("XDG_CACHE_HOME", QFile::encodeName(blocker));

        const auto main = mainWindow(m_line->portPath(), "[Show]\nPictureBudgetMiB=0\n");
        main->onStartClicked();
        QCOMPARE(m_errors, QStringList());
        PictureWindow *window = main->FIMG();
        QVERIFY(window);
        QSignalSpy shown(window->session(), &ShowSession::pictureShown);
        QVERIFY(m_line->send("<A1>"));
        QTRY_COMPARE(shown.size(), 1);
        QCOMPARE(centre(window), QColor(Qt::red).rgb());
    }

    // Whatever the device sends while a sequence plays, only the first command of it is taken once
    // the sequence has ended, through the main window's own handler: the port keeps the oldest
    // bytes of what arrives meanwhile, and the handler empties the framer after each command.
    void onlyTheFirstCommandSentDuringASequencePlays_data()
    {
        QTest::addColumn<QList<QByteArray>>("writes");
        QTest::addColumn<QList<int>>("shownAfter"); // action IDs

        const QByteArray noise(3000, 'x');
        QTest::newRow("three commands, one by one") << QList<QByteArray>{"<B2>", "<A1>", "<B2>"} << QList<int>{4};
        QTest::newRow("more than the port keeps: noise, A1, noise, B2")
            << QList<QByteArray>{noise, "<A1>", noise, "<B2>"} << QList<int>{3};
        QTest::newRow("the same in one write") << QList<QByteArray>{noise + "<A1>" + noise + "<B2>"} << QList<int>{3};
    }

    void onlyTheFirstCommandSentDuringASequencePlays()
    {
        QFETCH(QList<QByteArray>, writes);
        QFETCH(QList<int>, shownAfter);
        addActions({action(1, QStringLiteral("S"), 1, 15, solidPicture(Qt::green, {64, 36}, "PNG")),
                    action(2, QStringLiteral("S"), 1, 1, solidPicture(Qt::yellow, {64, 36}, "PNG")),
                    action(3, QStringLiteral("A1"), 0, 0, solidPicture(Qt::red, {64, 36}, "PNG")),
                    action(4, QStringLiteral("B2"), 0, 0, solidPicture(Qt::blue, {64, 36}, "PNG"))});
        const auto main = mainWindow(m_line->portPath());
        main->onStartClicked();
        PictureWindow *window = main->FIMG();
        QVERIFY(window);
        QSignalSpy shown(window->session(), &ShowSession::pictureShown);
        // The device talks while the first 1.5-second step is pending; this timer fires on the
        // ordinary event loop while the sequence plays on its own timer.
        bool sentWhilePlaying = false;
        QTimer device;
        device.setInterval(20);
        connect(&device, &QTimer::timeout, main.get(), [&] {
            if (!window->session()->isPlaying())
                return;
            device.stop();
            for (const QByteArray &bytes : std::as_const(writes)) {
                m_line->send(bytes);
                QTest::qWait(30);
            }
            sentWhilePlaying = window->session()->isPlaying();
        });
        device.start();
        QVERIFY(m_line->send("<S>"));
        QTRY_COMPARE_WITH_TIMEOUT(shown.size(), 2 + shownAfter.size(), 5000);
        QVERIFY(sentWhilePlaying);
        QTest::qWait(500); // time for anything else to arrive
        QList<int> ids;
        for (const QList<QVariant> &arguments : std::as_const(shown))
            ids << arguments.value(0).toInt();
        QCOMPARE(ids, QList<int>({1, 2}) + shownAfter);

        // Reception goes on.
        QVERIFY(m_line->send("<B2>"));
        QTRY_COMPARE(shown.size(), ids.size() + 1);
        QCOMPARE(shown.last().value(0).toInt(), 4);
    }

    // The command log line escapes what came from the line: a packet holding a line break and
    // a timestamp cannot write a log line of its own.
    void aCommandCannotForgeALogLine()
    {
        addActions({action(1, QStringLiteral("A1"), 0, 0, solidPicture(Qt::red, {64, 36}, "PNG"))});
        const auto main = mainWindow(m_line->portPath());
        main->onStartClicked();
        QVERIFY(main->FIMG());
        s_commandLogLines.clear();
        s_previousHandler = qInstallMessageHandler(recordCommandLogLines);
        const auto restore = qScopeGuard([] { qInstallMessageHandler(s_previousHandler); });
        QVERIFY(m_line->send("<A1\r\n2026-01-01T00:00:00.000 kestrova.app info: operator\x1b[2K logged out>"));
        QTRY_COMPARE(s_commandLogLines.size(), 1);
        const QString line = s_commandLogLines.first();
        QCOMPARE(line, QStringLiteral("command received: \"A1\\r\\n2026-01-01T00:00:00.000 kestrova.app info: "
                                      "operator\\u001B[2K logged out\""));
    }

    void aSecondStartReplacesTheWindowAndKeepsThePort()
    {
        addActions({action(1, QStringLiteral("A1"), 0, 0, solidPicture(Qt::red, {64, 36}, "PNG"))});
        const auto main = mainWindow(m_line->portPath());
        main->onStartClicked();
        QPointer<PictureWindow> first = main->FIMG();
        QVERIFY(first);
        QVERIFY(!child<QPlainTextEdit>(*first, "Memo1")->isVisible()); // TEST unticked
        addActions({action(2, QStringLiteral("B2"), 0, 0, solidPicture(Qt::blue, {64, 36}, "PNG"))});
        main->onStartClicked();
        QCOMPARE(m_errors, QStringList());
        QVERIFY(main->station().port().isOpen());
        QVERIFY(main->FIMG() && main->FIMG() != first.data());
        QVERIFY(!first); // retired and released: an earlier window holds no catalogue in memory
        // The new window's snapshot has the row added between the two Starts.
        QSignalSpy shown(main->FIMG()->session(), &ShowSession::pictureShown);
        QVERIFY(m_line->send("<B2>"));
        QTRY_COMPARE(shown.size(), 1);
        QCOMPARE(centre(main->FIMG()), QColor(Qt::blue).rgb());
    }

    // Start pressed while a sequence plays: the old window stops, the new one takes the next command.
    void startDuringASequence()
    {
        addActions({action(1, QStringLiteral("S"), 1, 50, solidPicture(Qt::green, {64, 36}, "PNG")),
                    action(2, QStringLiteral("S"), 1, 50, solidPicture(Qt::yellow, {64, 36}, "PNG")),
                    action(3, QStringLiteral("R"), 0, 0, solidPicture(Qt::red, {64, 36}, "PNG"))});
        const auto main = mainWindow(m_line->portPath());
        main->onStartClicked();
        QPointer<PictureWindow> first = main->FIMG();
        QTimer::singleShot(300, main.get(), &MainWindow::onStartClicked); // inside the 5-second first step
        QVERIFY(m_line->send("<S>"));
        QTRY_VERIFY(main->FIMG() != first.data());
        QTRY_VERIFY_WITH_TIMEOUT(!first, 3000); // the old sequence ended and its window went away
        QSignalSpy shown(main->FIMG()->session(), &ShowSession::pictureShown);
        QVERIFY(m_line->send("<R>"));
        QTRY_COMPARE(shown.size(), 1);
        QCOMPARE(centre(main->FIMG()), QColor(Qt::red).rgb());
    }

    void aStartStaysResponsiveBehindAStoppedServer_data()
    {
        QTest::addColumn<bool>("nextOnTheServer");
        QTest::newRow("the next Start on a local catalogue") << false;
        QTest::newRow("the next Start on the same server") << true;
    }

    // The server of a running show stops answering (SIGSTOP) while its pictures are read: a new Start keeps
    // the window responsive, whether its own catalogue is elsewhere or on that server. The show let go
    // finishes its reads on its own threads once the server answers again.
    void aStartStaysResponsiveBehindAStoppedServer()
    {
        QFETCH(bool, nextOnTheServer);
        if (const QString why = startServer(); !why.isEmpty())
            QSKIP(qPrintable(why));
        QList<ActionRecord> actions;
        for (qint32 id = 1; id <= 20; ++id)
            actions << action(id, QStringLiteral("S%1").arg(id), 0, 0, solidPicture(Qt::green, {64, 36}, "PNG"));
        actions << action(21, QStringLiteral("A1"), 0, 0, solidPicture(Qt::blue, {64, 36}, "PNG"));
        const auto main = mainWindowOnTheServer(actions);
        QVERIFY(main->station().store().isConnected());

        // The first show's catalogue is read; its server stops before the first of its pictures is.
        BeforeTheFirstPicture stopServer([&] {
            if (!nextOnTheServer)
                useTheLocalCatalogue(*main);
            m_server->suspend();
        });
        main->onStartClicked();
        QTRY_VERIFY(main->FIMG());
        const QPointer<PictureWindow> first = main->FIMG();
        TestSupport::ResumeLater resume(*m_server, std::chrono::seconds(8));
        QVERIFY(first->session()->pictureCache().warmingProgress().done < first->session()->pictureCache().warmingProgress().total);

        StallProbe probe;
        QTimer::singleShot(0, main.get(), &MainWindow::onStartClicked);
        if (nextOnTheServer) {
            QTest::qWait(1500);
            QVERIFY2(probe.longestMs() < 500, qPrintable(QString::number(probe.longestMs())));
            QCOMPARE(main->FIMG(), first.data()); // still waiting for its catalogue
            resume.resumeNow();
        }
        QTRY_VERIFY_WITH_TIMEOUT(main->FIMG() && main->FIMG() != first.data(), 10000);
        QVERIFY(!first);
        QSignalSpy shown(main->FIMG()->session(), &ShowSession::pictureShown);
        QVERIFY(m_line->send("<A1>"));
        QTRY_COMPARE(shown.size(), 1);
        QCOMPARE(centre(main->FIMG()), QColor(nextOnTheServer ? Qt::blue : Qt::red).rgb());
        QVERIFY2(probe.longestMs() < 500, qPrintable(QString::number(probe.longestMs())));
        qInfo("longest stall of the event loop across the Start: %lld ms", probe.longestMs());
        resume.resumeNow();
        QCOMPARE(m_errors, QStringList());
    }

    // The picture on screen is written to the exported file after it is shown, with its bytes read from
    // the catalogue: a server that stops answering holds that read, never the screen nor a new Start.
    void anExportWaitingForAStoppedServerHoldsNothingUp()
    {
        if (const QString why = startServer(); !why.isEmpty())
            QSKIP(qPrintable(why));
        const auto main =
            mainWindowOnTheServer({action(1, QStringLiteral("A1"), 0, 0, solidPicture(Qt::blue, {64, 36}, "PNG"))});
        main->onStartClicked();
        QTRY_VERIFY(main->FIMG());
        const QPointer<PictureWindow> first = main->FIMG();
        QTRY_VERIFY(first->session()->pictureCache().warmingProgress().done == first->session()->pictureCache().warmingProgress().total);

        // The next Start reads a local catalogue: only the first show's connection meets the stopped server.
        useTheLocalCatalogue(*main);
        m_server->suspend();
        TestSupport::ResumeLater resume(*m_server, std::chrono::seconds(8));
        StallProbe probe;
        QSignalSpy shown(first->session(), &ShowSession::pictureShown);
        QVERIFY(m_line->send("<A1>"));
        QTRY_COMPARE(shown.size(), 1); // prepared in memory: the screen needs no read
        QCOMPARE(centre(first), QColor(Qt::blue).rgb());
        QVERIFY(!first->session()->pictureExport().waitForIdle(200)); // its bytes wait for the server

        main->onStartClicked();
        QVERIFY(main->FIMG() && main->FIMG() != first.data());
        QVERIFY(!first);
        QVERIFY2(probe.longestMs() < 500, qPrintable(QString::number(probe.longestMs())));
        resume.resumeNow();
        QCOMPARE(m_errors, QStringList());
    }

    // A second Start lets go of the first one's snapshot of the catalogue at once, even when a sequence
    // of the first left one of its steps as the current item.
    void aNewStartReleasesThePreviousSnapshot()
    {
        addActions({action(1, QStringLiteral("S"), 1, 1, solidPicture(Qt::green, {64, 36}, "PNG")),
                    action(2, QStringLiteral("S"), 1, 1, solidPicture(Qt::yellow, {64, 36}, "PNG"))});
        const auto main = mainWindow(m_line->portPath());
        main->onStartClicked();
        QVERIFY(main->FIMG());
        QSignalSpy finished(main->FIMG()->session(), &ShowSession::sequenceFinished);
        QVERIFY(m_line->send("<S>"));
        QVERIFY(finished.wait(5000));
        const auto snapshots = [&] {
            const auto other = TestSupport::connectedStore(m_catalogue->path());
            QSqlQuery query(other->database());
            if (!query.exec(QStringLiteral("select count(*) from MON$TRANSACTIONS where MON$ATTACHMENT_ID <> "
                                           "CURRENT_CONNECTION and MON$ISOLATION_MODE = 1"))
                || !query.next())
                return -1;
            return query.value(0).toInt();
        };
        QCOMPARE(snapshots(), 1);
        main->onStartClicked();
        QTRY_COMPARE(snapshots(), 1); // the second Start's only
        main->FIMG()->hide();
        main->onStartClicked();
        QTRY_COMPARE(snapshots(), 1);
        QCOMPARE(m_errors, QStringList());
    }

    void pictureBudgetComesFromTheSettings_data()
    {
        QTest::addColumn<QByteArray>("setting");
        QTest::addColumn<qint64>("budget");
        QTest::newRow("absent: 512 MiB") << QByteArray() << (qint64(512) << 20);
        QTest::newRow("64 MiB") << QByteArray("[Show]\nPictureBudgetMiB=64\n") << (qint64(64) << 20);
        QTest::newRow("garbage: 512 MiB") << QByteArray("[Show]\nPictureBudgetMiB=lots\n") << (qint64(512) << 20);
    }

    void pictureBudgetComesFromTheSettings()
    {
        QFETCH(QByteArray, setting);
        QFETCH(qint64, budget);
        addActions({action(1, QStringLiteral("A1"), 0, 0, solidPicture(Qt::red, {64, 36}, "PNG"))});
        const auto main = mainWindow(m_line->portPath(), setting);
        main->onStartClicked();
        QVERIFY(main->FIMG());
        QCOMPARE(main->FIMG()->session()->pictureCache().budget(), budget);
    }

    void settingsChangesReachTheOpenPort()
    {
        addActions({action(1, QStringLiteral("A1"), 0, 0, solidPicture(Qt::red, {64, 36}, "PNG"))});
        PtyPair other(m_catalogue->folder(), QStringLiteral("other"));
        QVERIFY(other.start());
        const auto main = mainWindow(m_line->portPath());
        main->onStartClicked();
        QVERIFY(main->station().port().isOpen());
        PortSettings settings = main->station().portSettings();
        settings.port = other.portPath();
        main->station().port().setSettings(settings);
        QVERIFY(main->station().port().isOpen());
        QSignalSpy shown(main->FIMG()->session(), &ShowSession::pictureShown);
        QVERIFY(other.send("<A1>"));
        QTRY_COMPARE(shown.size(), 1);
    }
};

QTEST_MAIN(TestShowMode)
#include "tst_showmode.moc"
