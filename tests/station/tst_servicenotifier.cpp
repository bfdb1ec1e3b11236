#include "app/ServiceNotifier.h"
#include "tests/support/NotifySocket.h"

#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using TestSupport::Datagram;
using TestSupport::NotifySocket;

QByteArrayList texts(const QList<Datagram> &datagrams)
{
    QByteArrayList result;
    for (const Datagram &datagram : datagrams)
        result.append(datagram.text);
    return result;
}

// When each WATCHDOG=1 arrived.
QList<qint64> pings(const QList<Datagram> &datagrams)
{
    QList<qint64> result;
    for (const Datagram &datagram : datagrams) {
        if (datagram.text == "WATCHDOG=1")
            result.append(datagram.atMs);
    }
    return result;
}

// A clock the test moves: it keeps the tick the notifier asked for and calls it at each interval
// the clock passes.
class ManualClock
{
public:
    ServiceNotifier::Pacer pacer()
    {
        return [this](std::chrono::milliseconds interval, std::function<void()> tick) {
            m_interval = interval.count();
            m_tick = std::move(tick);
            m_next = m_now + m_interval;
        };
    }

    bool started() const { return bool(m_tick); }

    // Moves the clock on by `span` ms; after each tick, `afterTick` is told the clock's time.
    void advance(qint64 span, const std::function<void(qint64)> &afterTick)
    {
        const qint64 until = m_now + span;
        // A timer of no interval would spin; here it never ticks, and the count of pings shows it.
        while (m_tick && m_interval > 0 && m_next <= until) {
            m_now = m_next;
            m_next += m_interval;
            m_tick();
            afterTick(m_now);
        }
        m_now = until;
    }

private:
    qint64 m_now = 0;
    qint64 m_next = 0;
    qint64 m_interval = 0;
    std::function<void()> m_tick;
};

// When each WATCHDOG=1 was sent, on `clock`'s time, while the clock moves on by `span` ms.
QList<qint64> pingsOver(ManualClock &clock, NotifySocket &socket, qint64 span)
{
    QList<qint64> at;
    clock.advance(span, [&](qint64 now) {
        const qsizetype sent = pings(socket.drain()).size();
        while (at.size() < sent)
            at.append(now);
    });
    return at;
}

} // namespace

class TestServiceNotifier : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> m_folder;
    std::unique_ptr<NotifySocket> m_socket;

private Q_SLOTS:
    void initTestCase()
    {
#ifndef KESTROVA_HAVE_SYSTEMD
        QSKIP("built without libsystemd: the notifier sends nothing");
#endif
    }

    // What systemd gives a Type=notify service: its socket, and no watchdog unless a test asks.
    void init()
    {
        m_folder = std::make_unique<QTemporaryDir>();
        QVERIFY(m_folder->isValid());
        const QString path = m_folder->filePath(QStringLiteral("notify"));
        m_socket = std::make_unique<NotifySocket>(path);
        QVERIFY(m_socket->isListening());
        qputenv("NOTIFY_SOCKET", QFile::encodeName(path));
        qunsetenv("WATCHDOG_USEC");
        qunsetenv("WATCHDOG_PID");
    }

    void cleanup()
    {
        m_socket.reset();
        m_folder.reset();
        qunsetenv("NOTIFY_SOCKET");
        qunsetenv("WATCHDOG_USEC");
        qunsetenv("WATCHDOG_PID");
    }

    // Each step is "ready", "stopping" or "status:<text>".
    void messages_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QByteArrayList>("sent");
        QTest::newRow("ready once") << QStringList{"ready", "ready"} << QByteArrayList{"READY=1\nSTATUS=running"};
        QTest::newRow("a status repeated is not sent again")
            << QStringList{"status:waiting for the port: /dev/ttyUSB0", "status:waiting for the port: /dev/ttyUSB0",
                           "status:opening the catalogue", "status:opening the catalogue"}
            << QByteArrayList{"STATUS=waiting for the port: /dev/ttyUSB0", "STATUS=opening the catalogue"};
        QTest::newRow("back to an earlier status") << QStringList{"status:one", "status:two", "status:one"}
                                                   << QByteArrayList{"STATUS=one", "STATUS=two", "STATUS=one"};
        QTest::newRow("ready ends the waiting status")
            << QStringList{"status:waiting for the port: COM3", "ready", "status:running", "ready"}
            << QByteArrayList{"STATUS=waiting for the port: COM3", "READY=1\nSTATUS=running"};
        QTest::newRow("a status after ready") << QStringList{"ready", "status:showing A1"}
                                              << QByteArrayList{"READY=1\nSTATUS=running", "STATUS=showing A1"};
        QTest::newRow("a line break stays inside the status") << QStringList{"status:no port\nREADY=1\r\nSTOPPING=1"}
                                                              << QByteArrayList{"STATUS=no port READY=1  STOPPING=1"};
        QTest::newRow("Cyrillic in UTF-8")
            << QStringList{"status:Зал № 5"} << QByteArrayList{QStringLiteral("STATUS=Зал № 5").toUtf8()};
        QTest::newRow("stopping once")
            << QStringList{"ready", "stopping", "stopping"} << QByteArrayList{"READY=1\nSTATUS=running", "STOPPING=1"};
    }

    void messages()
    {
        QFETCH(QStringList, steps);
        QFETCH(QByteArrayList, sent);
        ServiceNotifier notifier;
        QVERIFY(notifier.isActive());
        for (const QString &step : std::as_const(steps)) {
            if (step == QLatin1String("ready"))
                notifier.ready();
            else if (step == QLatin1String("stopping"))
                notifier.stopping();
            else
                notifier.status(step.mid(qsizetype(sizeof "status:") - 1));
        }
        QCOMPARE(texts(m_socket->drain()), sent);
    }

    // Started from a terminal or a desktop entry: no socket, nothing sent, even with a watchdog
    // variable left over in the environment.
    void nothingWithoutNotifySocket()
    {
        qunsetenv("NOTIFY_SOCKET");
        qputenv("WATCHDOG_USEC", "400000");
        ServiceNotifier notifier;
        QVERIFY(!notifier.isActive());
        notifier.status(QStringLiteral("waiting for the port: /dev/ttyUSB0"));
        notifier.ready();
        notifier.stopping();
        QTest::qWait(1000);
        QCOMPARE(texts(m_socket->drain()), QByteArrayList());
    }

    // The watchdog is systemd's only when it names this process, or no process at all.
    void watchdogPingsOnlyWhenAskedFor_data()
    {
        QTest::addColumn<QByteArray>("usec");
        QTest::addColumn<QString>("pid");
        QTest::addColumn<bool>("pinged");
        QTest::newRow("no WATCHDOG_PID") << QByteArray("400000") << QString() << true;
        QTest::newRow("WATCHDOG_PID of this process") << QByteArray("400000") << "this" << true;
        QTest::newRow("WATCHDOG_PID of the parent") << QByteArray("400000") << "parent" << false;
        QTest::newRow("no WATCHDOG_USEC") << QByteArray() << "this" << false;
        QTest::newRow("WATCHDOG_USEC unreadable") << QByteArray("soon") << QString() << false;
    }

    void watchdogPingsOnlyWhenAskedFor()
    {
        QFETCH(QByteArray, usec);
        QFETCH(QString, pid);
        QFETCH(bool, pinged);
        if (!usec.isEmpty())
            qputenv("WATCHDOG_USEC", usec);
        if (!pid.isEmpty())
            qputenv("WATCHDOG_PID", QByteArray::number(pid == QLatin1String("this") ? ::getpid() : ::getppid()));
        ManualClock clock;
        ServiceNotifier notifier(nullptr, clock.pacer());
        QCOMPARE(clock.started(), pinged);
        const qsizetype count = pingsOver(clock, *m_socket, 1000).size();
        if (pinged)
            QVERIFY2(count >= 2, qPrintable(QString::number(count)));
        else
            QCOMPARE(count, 0);
    }

    // Half the timeout apart, as systemd advises; a millisecond at least, never a spinning timer.
    void watchdogPace_data()
    {
        QTest::addColumn<QByteArray>("usec");
        QTest::addColumn<qint64>("span");
        QTest::addColumn<qint64>("gap");
        QTest::newRow("400 ms") << QByteArray("400000") << qint64(2400) << qint64(200);
        QTest::newRow("3 s") << QByteArray("3000000") << qint64(9000) << qint64(1500);
        QTest::newRow("under 2 ms") << QByteArray("1500") << qint64(12) << qint64(1);
    }

    void watchdogPace()
    {
        QFETCH(QByteArray, usec);
        QFETCH(qint64, span);
        QFETCH(qint64, gap);
        qputenv("WATCHDOG_USEC", usec);
        qputenv("WATCHDOG_PID", QByteArray::number(::getpid()));
        ManualClock clock;
        ServiceNotifier notifier(nullptr, clock.pacer());
        const QList<qint64> at = pingsOver(clock, *m_socket, span);
        QCOMPARE(at.size(), span / gap);
        for (qsizetype i = 0; i < at.size(); ++i)
            QCOMPARE(at[i], (i + 1) * gap);
    }

    // The point of the watchdog: an event loop that does not run sends nothing, so systemd can
    // restart a hung program; once it runs again, so do the pings.
    void hungEventLoopStopsThePings()
    {
        qputenv("WATCHDOG_USEC", "400000");
        ServiceNotifier notifier;
        QTest::qWait(800);
        const qint64 hungFrom = m_socket->now();
        QThread::msleep(1500);
        const qint64 hungUntil = m_socket->now();
        QTest::qWait(800);
        const QList<qint64> at = pings(m_socket->drain());

        // A ping sent just before the loop stopped may be read a little later.
        const qint64 quietFrom = hungFrom + 250;
        const auto before = std::count_if(at.cbegin(), at.cend(), [&](qint64 t) { return t < hungFrom; });
        const auto during =
            std::count_if(at.cbegin(), at.cend(), [&](qint64 t) { return t >= quietFrom && t < hungUntil; });
        const auto after = std::count_if(at.cbegin(), at.cend(), [&](qint64 t) { return t >= hungUntil; });
        QVERIFY2(before >= 2, qPrintable(QString::number(before)));
        QCOMPARE(during, 0);
        QVERIFY2(after >= 2, qPrintable(QString::number(after)));
    }

    // A socket that went away (systemd restarted under the program) costs one warning, not one per
    // ping for days, and nothing else.
    void goneSocketIsWarnedAboutOnce()
    {
        m_socket.reset();
        qputenv("WATCHDOG_USEC", "200000");
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^cannot notify systemd: ")));
        QTest::failOnWarning(QRegularExpression(QStringLiteral("cannot notify systemd")));
        ServiceNotifier notifier;
        QVERIFY(notifier.isActive());
        notifier.status(QStringLiteral("waiting for the port: /dev/ttyUSB0"));
        notifier.ready();
        QTest::qWait(800);
        notifier.stopping();
    }
};

QTEST_GUILESS_MAIN(TestServiceNotifier)
#include "tst_servicenotifier.moc"
