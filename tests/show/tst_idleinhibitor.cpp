#include "show/IdleInhibitor.h"
#include "tests/support/CoreSupport.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QGuiApplication>
#include <QProcess>
#include <QRasterWindow>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>

// Xlib's macros clash with Qt's names: its headers come after every Qt one.
#ifdef KESTROVA_HAVE_XSS
#include "tests/support/ScreenSaverProbe.h"
#endif

namespace {

const QString screenSaver = QStringLiteral("org.freedesktop.ScreenSaver");
const QString sessionManager = QStringLiteral("org.gnome.SessionManager");
const QString childMarker = QStringLiteral("KESTROVA_TEST_WITHOUT_BUS");

QStringList s_messages;
QtMessageHandler s_previousHandler = nullptr;

void recordMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    s_messages << message;
    s_previousHandler(type, context, message);
}

qsizetype messagesContaining(const QString &text)
{
    return std::count_if(s_messages.cbegin(), s_messages.cend(),
                         [&text](const QString &message) { return message.contains(text); });
}

// One desktop service as a desktop offers it: records each call as "Member[signature](arguments)"
// and answers Inhibit with the next of its cookies, at once or when told.
class FakeInhibitService final : public QDBusVirtualObject
{
public:
    FakeInhibitService(QString interface, quint32 firstCookie)
        : m_interface(std::move(interface)),
          m_nextCookie(firstCookie)
    {
    }

    QStringList calls;
    bool holdReplies = false;

    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        if (message.interface() != m_interface)
            return false;
        QStringList arguments;
        for (const QVariant &argument : message.arguments())
            arguments << argument.toString();
        calls << QStringLiteral("%1[%2](%3)")
                     .arg(message.member(), message.signature(), arguments.join(QStringLiteral(", ")));
        if (message.member() == QStringLiteral("Inhibit")) {
            message.setDelayedReply(true);
            m_held << message;
            if (!holdReplies)
                answerHeld(connection);
        } else {
            connection.send(message.createReply());
        }
        return true;
    }

    QString introspect(const QString &) const override { return {}; }

    qsizetype heldCount() const { return m_held.size(); }

    // Answers every Inhibit call still waiting, in the order they came.
    void answerHeld(const QDBusConnection &connection)
    {
        for (const QDBusMessage &message : std::as_const(m_held))
            connection.send(message.createReply(QVariant::fromValue(m_nextCookie++)));
        m_held.clear();
    }

private:
    const QString m_interface;
    quint32 m_nextCookie;
    QList<QDBusMessage> m_held;
};

// The desktop's inhibition services on the test's private bus, on a connection of their own:
// the inhibitor reaches them through the bus daemon as it reaches a real desktop.
class FakeDesktop
{
public:
    explicit FakeDesktop(const QStringList &published)
        : m_connection(QDBusConnection::connectToBus(QString::fromUtf8(qgetenv("DBUS_SESSION_BUS_ADDRESS")),
                                                     QStringLiteral("fake-desktop")))
    {
        m_services.emplace(screenSaver, std::make_unique<FakeInhibitService>(screenSaver, 101));
        m_services.emplace(sessionManager, std::make_unique<FakeInhibitService>(sessionManager, 201));
        for (const QString &name : published) {
            const QString path = QLatin1Char('/') + QString(name).replace(QLatin1Char('.'), QLatin1Char('/'));
            m_connection.registerVirtualObject(path, m_services.at(name).get(), QDBusConnection::SingleNode);
            m_connection.registerService(name);
            m_paths << path;
        }
        m_published = published;
    }

    ~FakeDesktop()
    {
        for (const QString &name : std::as_const(m_published))
            m_connection.unregisterService(name);
        for (const QString &path : std::as_const(m_paths))
            m_connection.unregisterObject(path);
        QDBusConnection::disconnectFromBus(QStringLiteral("fake-desktop"));
    }

    bool isConnected() const { return m_connection.isConnected(); }
    FakeInhibitService &service(const QString &name) { return *m_services.at(name); }
    void holdReplies()
    {
        for (auto &[name, service] : m_services)
            service->holdReplies = true;
    }
    void answerHeld()
    {
        for (auto &[name, service] : m_services)
            service->answerHeld(m_connection);
    }

private:
    QDBusConnection m_connection;
    std::map<QString, std::unique_ptr<FakeInhibitService>> m_services;
    QStringList m_published;
    QStringList m_paths;
};

// What the desktop is told for one inhibition: the call and the cookie it hands back.
QString inhibitCall(const QString &service, const QString &reason)
{
    return service == screenSaver ? QStringLiteral("Inhibit[ss](Kestrova, %1)").arg(reason)
                                  : QStringLiteral("Inhibit[susu](kestrova, 0, %1, 8)").arg(reason);
}

QString releaseCall(const QString &service, quint32 cookie)
{
    return (service == screenSaver ? QStringLiteral("UnInhibit[u](%1)") : QStringLiteral("Uninhibit[u](%1)"))
        .arg(cookie);
}

quint32 firstCookie(const QString &service)
{
    return service == screenSaver ? 101 : 201;
}

QStringList busHolders(const IdleInhibitor &inhibitor)
{
    QStringList holders = inhibitor.holders();
    holders.removeAll(QStringLiteral("x11"));
    return holders;
}

} // namespace

class TestIdleInhibitor : public QObject
{
    Q_OBJECT

    const bool m_privateBus;

public:
    explicit TestIdleInhibitor(bool privateBus) : m_privateBus(privateBus) {}

private Q_SLOTS:
    void initTestCase() { s_previousHandler = qInstallMessageHandler(recordMessage); }
    void cleanupTestCase() { qInstallMessageHandler(s_previousHandler); }
    void init() { s_messages.clear(); }

    // The X server's own saver, set to start after 2 s of no input, stays off while a window is shown
    // and inhibited, and starts once released.
    void xServerSaverStaysOff()
    {
        if (QGuiApplication::platformName() != QStringLiteral("xcb"))
            QSKIP("Needs an X server (xvfb-run) and Qt's xcb platform");
#ifndef KESTROVA_HAVE_XSS
        QSKIP("Built without libXss");
#else
        // The test's own connection, as another client of the server sees it.
        TestSupport::ScreenSaverProbe probe;
        QVERIFY(probe.isReady());
        probe.startAfter(2);
        QCOMPARE(probe.state(), ScreenSaverOff);

        QRasterWindow window;
        window.resize(320, 240);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        IdleInhibitor inhibitor;
        inhibitor.inhibit(QStringLiteral("Showing pictures"));
        // A second ask must not leave a second suspension behind once released.
        inhibitor.inhibit(QStringLiteral("Showing pictures"));
        QVERIFY(inhibitor.holders().contains(QStringLiteral("x11")));

        QTest::qWait(4000); // twice the saver's time
        QCOMPARE(probe.state(), ScreenSaverOff);

        inhibitor.release();
        QVERIFY(!inhibitor.holders().contains(QStringLiteral("x11")));
        QTRY_COMPARE_WITH_TIMEOUT(probe.state(), ScreenSaverOn, 8000);
#endif
    }

    // Each service on the bus is asked once, answers with a cookie, and gets that cookie back on
    // release or on destruction; a service that is not there is said once and left alone.
    void busServicesHoldAndRelease_data()
    {
        QTest::addColumn<QStringList>("published");
        QTest::addColumn<bool>("byDestruction");

        QTest::newRow("both, released") << QStringList{screenSaver, sessionManager} << false;
        QTest::newRow("both, destroyed") << QStringList{screenSaver, sessionManager} << true;
        QTest::newRow("screen saver only") << QStringList{screenSaver} << false;
        QTest::newRow("session manager only") << QStringList{sessionManager} << true;
    }

    void busServicesHoldAndRelease()
    {
        QFETCH(QStringList, published);
        QFETCH(bool, byDestruction);
        if (!m_privateBus)
            QSKIP("dbus-daemon is not installed: no private session bus to put a desktop on");
        FakeDesktop desktop(published);
        QVERIFY(desktop.isConnected());
        const QString reason = QStringLiteral("Showing pictures");

        auto inhibitor = std::make_unique<IdleInhibitor>();
        inhibitor->inhibit(reason);
        inhibitor->inhibit(reason);
        QVERIFY(inhibitor->isInhibited());
        QTRY_COMPARE(busHolders(*inhibitor), published);

        inhibitor->release();
        inhibitor->release();
        QVERIFY(!inhibitor->isInhibited());
        QCOMPARE(busHolders(*inhibitor), QStringList());

        // A second showing: a new cookie, which goes back too. The desktop sees one connection's
        // calls in order, so each list below is complete once its last call is in.
        inhibitor->inhibit(reason);
        QTRY_COMPARE(busHolders(*inhibitor), published);
        if (byDestruction)
            inhibitor.reset();
        else
            inhibitor->release();

        for (const QString &name : published) {
            const quint32 cookie = firstCookie(name);
            const QStringList expected{inhibitCall(name, reason), releaseCall(name, cookie), inhibitCall(name, reason),
                                       releaseCall(name, cookie + 1)};
            QTRY_COMPARE(desktop.service(name).calls.size(), expected.size());
            QCOMPARE(desktop.service(name).calls, expected);
        }
        for (const QString &name : {screenSaver, sessionManager}) {
            QCOMPARE(messagesContaining(name + QStringLiteral(" is not on the session bus")),
                     published.contains(name) ? 0 : 1);
        }
    }

    // A cookie that arrives after the display was let go goes straight back; one that belongs to
    // a later showing is kept.
    void cookieArrivingAfterRelease_data()
    {
        QTest::addColumn<QString>("ending");
        QTest::newRow("released") << "release";
        QTest::newRow("destroyed") << "destroy";
        QTest::newRow("inhibited again") << "inhibit again";
    }

    void cookieArrivingAfterRelease()
    {
        QFETCH(QString, ending);
        if (!m_privateBus)
            QSKIP("dbus-daemon is not installed: no private session bus to put a desktop on");
        const QStringList both{screenSaver, sessionManager};
        FakeDesktop desktop(both);
        QVERIFY(desktop.isConnected());
        desktop.holdReplies();
        const QString reason = QStringLiteral("Showing pictures");

        auto inhibitor = std::make_unique<IdleInhibitor>();
        inhibitor->inhibit(reason);
        for (const QString &name : both)
            QTRY_COMPARE(desktop.service(name).heldCount(), 1);

        QStringList expectedFromSecond;
        if (ending == QStringLiteral("destroy")) {
            inhibitor.reset();
        } else {
            inhibitor->release();
            QVERIFY(!inhibitor->isInhibited());
            if (ending == QStringLiteral("inhibit again")) {
                inhibitor->inhibit(reason);
                for (const QString &name : both)
                    QTRY_COMPARE(desktop.service(name).heldCount(), 2);
            }
        }
        QCOMPARE(inhibitor ? busHolders(*inhibitor) : QStringList(), QStringList());

        desktop.answerHeld();
        for (const QString &name : both) {
            const quint32 cookie = firstCookie(name);
            QStringList expected{inhibitCall(name, reason), releaseCall(name, cookie)};
            if (ending == QStringLiteral("inhibit again"))
                expected.insert(1, inhibitCall(name, reason));
            QTRY_COMPARE(desktop.service(name).calls.size(), expected.size());
            QCOMPARE(desktop.service(name).calls, expected);
        }
        if (ending != QStringLiteral("inhibit again"))
            return;

        // The later showing holds its own cookies, and they go back when it ends.
        QTRY_COMPARE(busHolders(*inhibitor), both);
        inhibitor->release();
        for (const QString &name : both) {
            QTRY_COMPARE(desktop.service(name).calls.size(), 4);
            QCOMPARE(desktop.service(name).calls.last(), releaseCall(name, firstCookie(name) + 1));
        }
    }

    // Without a session bus the inhibitor still works with what there is and says so once. A process
    // keeps its first session bus, so this runs in a process of its own that has none.
    void withoutSessionBus()
    {
        if (!qEnvironmentVariableIsSet(qPrintable(childMarker))) {
            QTemporaryDir folder;
            QVERIFY(folder.isValid());
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                               QStringLiteral("unix:path=") + folder.filePath(QStringLiteral("no-bus")));
            environment.insert(childMarker, QStringLiteral("1"));
            const TestSupport::Run run = TestSupport::runProcess(QCoreApplication::applicationFilePath(),
                                                                 {QStringLiteral("withoutSessionBus")}, environment);
            QVERIFY2(run.exitCode == 0, qPrintable(run.out + run.err));
            QVERIFY2(run.out.contains(QStringLiteral("PASS   : TestIdleInhibitor::withoutSessionBus()")),
                     qPrintable(run.out + run.err));
            return;
        }

        QVERIFY(!QDBusConnection::sessionBus().isConnected());
        IdleInhibitor inhibitor;
        for (int showing = 0; showing < 2; ++showing) {
            inhibitor.inhibit(QStringLiteral("Showing pictures"));
            QVERIFY(inhibitor.isInhibited());
            const bool onX = QGuiApplication::platformName() == QStringLiteral("xcb");
            QCOMPARE(inhibitor.holders(), onX ? QStringList{QStringLiteral("x11")} : QStringList());
            inhibitor.release();
            QVERIFY(!inhibitor.isInhibited());
        }
        QCOMPARE(messagesContaining(QStringLiteral("No session bus")), 1);
    }
};

namespace {

// A session bus of the test's own, so that no test touches the desktop of whoever runs it.
class PrivateBus
{
public:
    bool start()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty())
            return false;
        m_daemon.start(QStringLiteral("dbus-daemon"),
                       {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address")});
        if (!m_daemon.waitForStarted() || !m_daemon.waitForReadyRead(10000))
            return false;
        const QByteArray address = m_daemon.readLine().trimmed();
        if (address.isEmpty())
            return false;
        qputenv("DBUS_SESSION_BUS_ADDRESS", address);
        return true;
    }

    ~PrivateBus()
    {
        m_daemon.kill();
        m_daemon.waitForFinished();
    }

private:
    QProcess m_daemon;
};

} // namespace

int main(int argc, char **argv)
{
    // Qt's platform may connect to the session bus while the application starts, and a process
    // keeps its first connection: the bus is chosen before the application exists.
    std::optional<PrivateBus> bus;
    bool privateBus = false;
    if (!qEnvironmentVariableIsSet(qPrintable(childMarker))) {
        bus.emplace();
        privateBus = bus->start();
        if (!privateBus)
            qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kestrova-test-bus");
    }
    QGuiApplication application(argc, argv);
    TestIdleInhibitor test(privateBus);
    return QTest::qExec(&test, argc, argv);
}

#include "tst_idleinhibitor.moc"
