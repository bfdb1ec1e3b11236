/*
 * Tests ComPort against real pseudo-terminal pairs made by PtyPair: bytes written at the device
 * end must arrive as trimmed commands at the packet handler. init gives each test a fresh
 * temporary folder and a started pair, and cleanup drops them. A message handler installed for the
 * whole run collects warnings and criticals of the kestrova.serial category, so tests can count
 * what the port logged. The cases cover delivery, exceptions thrown by the handler, the message
 * for each open failure and for a locked port, refused and accepted line settings, changes while
 * open or during delivery, and a lost device coming back, with SteppedPace driving the search by
 * hand.
 */
#include "serial/ComPort.h"
#include "core/KestrovaError.h"
#include "tests/support/PtyPair.h"
#include "tests/support/CoreSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>

#include <sys/stat.h>

using TestSupport::errorOf;

// Lets PortSettings be a QTest data column in the line-settings tests.
Q_DECLARE_METATYPE(PortSettings)

// ComPort over real pseudo-terminal pairs from socat: the test writes on the device end what an
// external device would send, and reads what the program receives.
namespace {

// Upper bound for each QTRY wait; the macros return as soon as their condition holds.
constexpr int kArrivalMs = 5000;
// A pace for the looks for a lost device that beats when the test says, instead of every second.
class SteppedPace final : public ComPort::Pace
{
public:
    void start() override { m_active = true; }
    void stop() override { m_active = false; }
    // A beat, as the port's timer would give one, when the port is looking.
    void step() const
    {
        if (m_active)
            beat();
    }

private:
    // Set only through start and stop, which the port calls; it starts false, so a step before any
    // loss does nothing.
    bool m_active = false;
};

// Cleared in init, so each test counts only the warnings logged during its own run.
QStringList s_serialWarnings;
QtMessageHandler s_previousHandler = nullptr;

// Records only warnings and criticals of kestrova.serial, then passes every message on to the
// handler it replaced, so normal output is kept.
void recordSerialWarnings(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if ((type == QtWarningMsg || type == QtCriticalMsg) && context.category
        && qstrcmp(context.category, "kestrova.serial") == 0)
        s_serialWarnings << message;
    if (s_previousHandler)
        s_previousHandler(type, context, message);
}

qsizetype warningsStartingWith(const QString &start)
{
    return std::count_if(s_serialWarnings.cbegin(), s_serialWarnings.cend(),
                         [&](const QString &message) { return message.startsWith(start); });
}

PortSettings settingsFor(const QString &port)
{
    // Every field but the port name keeps the PortSettings default.
    PortSettings settings;
    settings.port = port;
    return settings;
}

// A port whose packet handler does what the main window's does: trims the packet, hands the
// command on (here: records it and runs onCommand), then empties the framer's buffer.
struct Receiver
{
    // The handler captures this, so a Receiver must stay where it was built while its port can
    // deliver.
    explicit Receiver(const QString &portName) : port(std::make_unique<ComPort>())
    {
        port->setSettings(settingsFor(portName));
        port->dataPacket().setPacketHandler([this](const QString &packet) {
            commands << PacketFramer::trimmed(packet);
            // onCommand runs after the command is recorded, so a command whose handling throws is
            // still in commands; a throw also skips resetBuffer.
            if (onCommand)
                onCommand(commands.last());
            port->dataPacket().resetBuffer();
        });
    }

    std::unique_ptr<ComPort> port;
    QStringList commands;
    std::function<void(const QString &)> onCommand;
};

} // namespace

class TestComPort : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<PtyPair> m_pair;

private Q_SLOTS:
    // Installed once for the run; cleanupTestCase puts the previous handler back.
    void initTestCase() { s_previousHandler = qInstallMessageHandler(recordSerialWarnings); }
    void cleanupTestCase() { qInstallMessageHandler(s_previousHandler); }

    void init()
    {
        s_serialWarnings.clear();
        m_dir = std::make_unique<QTemporaryDir>();
        // Each test's pair lives in its own folder under the name line; a pair that fails to start
        // fails the test at once.
        m_pair = std::make_unique<PtyPair>(m_dir->path(), QStringLiteral("line"));
        QVERIFY(m_pair->start());
    }

    void cleanup()
    {
        // The pair is released before the folder it was made in.
        m_pair.reset();
        m_dir.reset();
    }

    void commandsArrive_data()
    {
        QTest::addColumn<QList<QByteArray>>("writes");
        QTest::addColumn<QStringList>("commands");

        using Writes = QList<QByteArray>;
        QTest::newRow("one command") << Writes{"<A1>"} << QStringList{"A1"};
        QTest::newRow("noise, CR and LF around a command") << Writes{"xx<A1>\r\n"} << QStringList{"A1"};
        QTest::newRow("a command split over two writes") << Writes{"<A", "1>"} << QStringList{"A1"};
        QTest::newRow("a command split over four writes") << Writes{"zz", "< a", "1 ", ">"} << QStringList{"a1"};
        // The handler's resetBuffer discards <B2> from the same read, as in the framer tests.
        QTest::newRow("two commands in one write: the first only") << Writes{"<A1><B2>"} << QStringList{"A1"};
        QTest::newRow("commands in separate writes all arrive")
            << Writes{"<A>", "<B>", "<C>"} << QStringList{"A", "B", "C"};
        QTest::newRow("bytes 0xC0 and 0xFF arrive as U+00C0 and U+00FF")
            << Writes{"<\xC0\xFF>"} << QStringList{QStringLiteral(u"\u00C0\u00FF")};
        // <  > is trimmed to the empty string and is still delivered.
        QTest::newRow("an empty packet is delivered as an empty command") << Writes{"<  >"} << QStringList{""};
    }

    void commandsArrive()
    {
        QFETCH(QList<QByteArray>, writes);
        QFETCH(QStringList, commands);

        Receiver receiver(m_pair->portPath());
        receiver.port->open();
        QVERIFY(receiver.port->isOpen());
        for (const QByteArray &bytes : writes) {
            QVERIFY(m_pair->send(bytes));
            // The pause lets each write arrive as a read of its own, so the split rows really test
            // joining across reads.
            QTest::qWait(100); // each write its own read
        }
        QTRY_COMPARE_WITH_TIMEOUT(receiver.commands, commands, kArrivalMs);
    }

    void handlerExceptionDoesNotStopReception_data()
    {
        QTest::addColumn<bool>("kestrovaError");
        QTest::newRow("KestrovaError") << true;
        QTest::newRow("std::exception") << false;
    }

    void handlerExceptionDoesNotStopReception()
    {
        QFETCH(bool, kestrovaError);

        Receiver receiver(m_pair->portPath());
        receiver.onCommand = [&](const QString &command) {
            if (command != QLatin1String("BAD"))
                return;
            if (kestrovaError)
                throw KestrovaError(QStringLiteral("no picture"));
            throw std::runtime_error("no picture");
        };
        receiver.port->open();
        QVERIFY(m_pair->send("<BAD><X>"));
        // BAD and X came in one read; the throw skipped resetBuffer, yet X is not delivered.
        QTRY_COMPARE_WITH_TIMEOUT(receiver.commands, QStringList{"BAD"}, kArrivalMs);
        QVERIFY(m_pair->send("<OK>"));
        // X went with the failed command's read, as it would have after a normal one.
        QTRY_COMPARE_WITH_TIMEOUT(receiver.commands, QStringList({"BAD", "OK"}), kArrivalMs);
        // The port logs the failure once, with the exception's text, for a KestrovaError and for a
        // std::exception alike.
        QCOMPARE(warningsStartingWith("command handling failed: no picture"), 1);
    }

    void openFailures_data()
    {
        QTest::addColumn<QString>("port"); // "%1" is the temporary folder
        QTest::addColumn<QString>("message");

        // The adapter not plugged in, or a wrong name: the port is named, and what to do.
        const QString plugIn =
            QStringLiteral("plug the device in, or choose the port in Настройки → \"Настройка COM порта\"");
        // A bare name is looked for under /dev, as the full path in the message shows.
        QTest::newRow("no such device name") << "ttyKestrovaMissing0"
                                             << "Unable to open com port (Error: 2): /dev/ttyKestrovaMissing0 does not "
                                                "exist: no device is plugged in under that name; "
                                                    + plugIn;
        QTest::newRow("no such path") << "%1/missing"
                                      << "Unable to open com port (Error: 2): %1/missing does not exist: no device is "
                                         "plugged in under that name; "
                                             + plugIn;
        // openFailures links dangling to nothing-here, which is never created, so the message
        // names both the link and its target.
        QTest::newRow("a link to nothing") << "%1/dangling"
                                           << "Unable to open com port (Error: 2): %1/dangling leads to "
                                              "%1/nothing-here, which does not exist (the device is not plugged in): "
                                                  + plugIn;
        QTest::newRow("an adapter's by-id name, unplugged")
            << "/dev/serial/by-id/usb-Kestrova_Missing_0-if00-port0"
            << "Unable to open com port (Error: 2): /dev/serial/by-id/usb-Kestrova_Missing_0-if00-port0 does not "
               "exist: the adapter of that name is not plugged in; "
                   + plugIn;
        // An empty name gets a message of its own, with no path and no error explanation beyond
        // Error 2.
        QTest::newRow("no name at all") << ""
                                        << "Unable to open com port (Error: 2): no port is chosen yet: choose it "
                                           "in Настройки → \"Настройка COM порта\" and confirm Настройки with OK";
        // For the folder itself only the error number 21 is given, with no explanation after it.
        QTest::newRow("a folder") << "%1"
                                  << "Unable to open com port (Error: 21)";
        // These open, but are no terminal: QSerialPort refuses them after taking their lock.
        const QString notSerial = QStringLiteral("Unable to open com port (Error: 25): %1 is not a serial device (it "
                                                 "is %2): choose the port in Настройки → \"Настройка COM порта\"");
        // %2 names what the path is instead: a device, a regular file or a FIFO.
        QTest::newRow("/dev/null") << "/dev/null" << notSerial.arg("/dev/null", "a device that is no terminal");
        QTest::newRow("a regular file") << "%1/file" << notSerial.arg("%1/file", "a regular file");
        QTest::newRow("a FIFO") << "%1/fifo" << notSerial.arg("%1/fifo", "a FIFO");
    }

    void openFailures()
    {
        QFETCH(QString, port);
        QFETCH(QString, message);

        // The dangling link, regular file and FIFO are made for every row, since each run of the
        // test has a new folder.
        QVERIFY(QFile::link(m_dir->filePath("nothing-here"), m_dir->filePath("dangling")));
        QFile file(m_dir->filePath("file"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        // mkfifo returns 0 on success; 0600 gives the owner read and write only.
        QCOMPARE(::mkfifo(QFile::encodeName(m_dir->filePath("fifo")).constData(), 0600), 0);
        // The %1 placeholder is filled in both port and message, so the expected paths match this
        // run's folder.
        port.replace("%1", m_dir->path());
        message.replace("%1", m_dir->path());

        ComPort comPort;
        comPort.setSettings(settingsFor(port));
        QCOMPARE(errorOf([&] { comPort.open(); }), message);
        QVERIFY(!comPort.isOpen());
        // Logging it is the caller's: a station that tries every few seconds for an adapter not
        // plugged in yet says so once, not at every try.
        QCOMPARE(warningsStartingWith(message), 0);
    }

    void lockedPort_data()
    {
        QTest::addColumn<QString>("holder");
        QTest::newRow("another port of this program") << "port";
        QTest::newRow("another program") << "program";
    }

    // Busy is said with the lock file that holds the port and the process it names.
    void lockedPort()
    {
        QFETCH(QString, holder);
        const QString port = m_pair->portPath();
        // Where QSerialPort looks first; on Debian /var/lock leads to /run/lock.
        const QString lockPath = QStringLiteral("/var/lock/LCK..") + QString(port).replace('/', '_');
        // Skipped rather than failed where this user may not create lock files.
        if (!QFileInfo(QStringLiteral("/var/lock")).isWritable())
            QSKIP("/var/lock cannot be written here");
        QProcess program;
        ComPort portHolder;
        qint64 pid = QCoreApplication::applicationPid();
        // The expected process name is this test's file name cut to its first 15 characters; the
        // other-program row replaces it with sleep.
        QString programName = QFileInfo(QCoreApplication::applicationFilePath()).fileName().left(15);
        if (holder == QLatin1String("port")) {
            portHolder.setSettings(settingsFor(port));
            // In this row a second ComPort of this process holds the port, and its lock file must
            // then exist, as checked below.
            portHolder.open();
        } else {
            // sleep 60 supplies a live process whose id goes into the lock written by hand.
            program.start(QStringLiteral("sleep"), {QStringLiteral("60")});
            QVERIFY(program.waitForStarted());
            pid = program.processId();
            programName = QStringLiteral("sleep");
            QFile lock(lockPath);
            QVERIFY(lock.open(QIODevice::WriteOnly));
            // As QLockFile writes it: PID, program, host. (One with the PID alone, as minicom writes
            // it, QSerialPort takes for stale and deletes where it may.)
            lock.write(QByteArray::number(pid) + "\nsleep\n" + QSysInfo::machineHostName().toUtf8() + '\n');
            lock.close();
        }
        // Runs on every way out, a failed QVERIFY included, so sleep is killed and the
        // hand-written lock removed.
        const auto cleanUp = qScopeGuard([&] {
            if (program.state() != QProcess::NotRunning) {
                program.kill();
                program.waitForFinished();
                QFile::remove(lockPath);
            }
        });
        QVERIFY(QFile::exists(lockPath));

        ComPort comPort;
        comPort.setSettings(settingsFor(port));
        // canonicalFilePath resolves any link on the way, such as /var/lock, and the message is
        // expected to name that real path.
        const QString canonicalLock = QFileInfo(lockPath).canonicalFilePath();
        QCOMPARE(errorOf([&] { comPort.open(); }),
                 QStringLiteral("Unable to open com port (Error: 16): the lock file %1 of user '%2' says that process "
                                "%3 (%4) uses the port: end that program or choose another port")
                     .arg(canonicalLock, QFileInfo(lockPath).owner(), QString::number(pid), programName));
        QVERIFY(!comPort.isOpen());
    }

    void openTwiceChangesNothing()
    {
        // A second open on an open port neither throws nor logs, and reception still works.
        Receiver receiver(m_pair->portPath());
        receiver.port->open();
        receiver.port->open();
        QVERIFY(receiver.port->isOpen());
        QVERIFY(m_pair->send("<A>"));
        QTRY_COMPARE_WITH_TIMEOUT(receiver.commands, QStringList{"A"}, kArrivalMs);
        QVERIFY(s_serialWarnings.isEmpty());
    }

    void refusedLineSettings_data()
    {
        QTest::addColumn<PortSettings>("settings");

        // with starts from the defaults and applies one change, so each row sets only the fields
        // it is about.
        const auto with = [](auto change) {
            PortSettings settings;
            change(settings);
            return settings;
        };
        QTest::newRow("1.5 stop bits with 8 data bits") << with([](PortSettings &s) { s.stopBits = "1.5"; });
        QTest::newRow("2 stop bits with 5 data bits") << with([](PortSettings &s) {
            s.dataBits = "5";
            s.stopBits = "2";
        });
        QTest::newRow("a custom rate of 0") << with([](PortSettings &s) {
            s.baudRate = "Custom";
            s.customBaudRate = 0;
        });
        QTest::newRow("7 data bits: the pseudo-terminal refuses them")
            << with([](PortSettings &s) { s.dataBits = "7"; });
        QTest::newRow("even parity: the pseudo-terminal silently drops it")
            << with([](PortSettings &s) { s.parity = "Even"; });
        QTest::newRow("5 data bits, 1.5 stop bits: the pseudo-terminal keeps 8 bits") << with([](PortSettings &s) {
            s.dataBits = "5";
            s.stopBits = "1.5";
        });
    }

    void refusedLineSettings()
    {
        QFETCH(PortSettings, settings);
        settings.port = m_pair->portPath();

        ComPort comPort;
        comPort.setSettings(settings);
        // Every refused combination gives this same text with error 22.
        QCOMPARE(errorOf([&] { comPort.open(); }), QStringLiteral("SetCommState function failed (Error: 22)"));
        QVERIFY(!comPort.isOpen());

        // Closed again for real: the device and its lock are free.
        Receiver receiver(m_pair->portPath());
        receiver.port->open();
        QVERIFY(m_pair->send("<A>"));
        QTRY_COMPARE_WITH_TIMEOUT(receiver.commands, QStringList{"A"}, kArrivalMs);
    }

    void acceptedLineSettings_data()
    {
        QTest::addColumn<PortSettings>("settings");

        const auto with = [](auto change) {
            PortSettings settings;
            change(settings);
            return settings;
        };
        QTest::newRow("9600 8N1") << PortSettings{};
        QTest::newRow("115200 and 2 stop bits") << with([](PortSettings &s) {
            s.baudRate = "115200";
            s.stopBits = "2";
        });
        QTest::newRow("a rate termios has no name for") << with([](PortSettings &s) { s.baudRate = "256000"; });
        QTest::newRow("a custom rate") << with([](PortSettings &s) {
            s.baudRate = "Custom";
            s.customBaudRate = 250000;
        });
        QTest::newRow("hardware flow control") << with([](PortSettings &s) { s.setFlowControl("Hardware"); });
        QTest::newRow("software flow control") << with([](PortSettings &s) { s.setFlowControl("Software"); });
    }

    void acceptedLineSettings()
    {
        QFETCH(PortSettings, settings);
        settings.port = m_pair->portPath();

        Receiver receiver(settings.port);
        receiver.port->setSettings(settings);
        receiver.port->open();
        // The settings read back equal those given, so nothing was quietly changed on open.
        QCOMPARE(receiver.port->settings(), settings);
        QVERIFY(m_pair->send("<A>"));
        QTRY_COMPARE_WITH_TIMEOUT(receiver.commands, QStringList{"A"}, kArrivalMs);
    }

    void changeWhileOpen_data()
    {
        QTest::addColumn<QString>("baudRate");
        QTest::addColumn<QString>("parity");
        QTest::addColumn<QString>("error");

        QTest::newRow("a new rate is applied at once") << "115200"
                                                       << "None"
                                                       << "";
        // Even parity is refused on the pseudo-terminal, so the port stays open and keeps the
        // settings it had before.
        QTest::newRow("refused settings leave the port open with the old ones")
            << "9600"
            << "Even"
            << "SetCommState function failed (Error: 22)";
    }

    // What the port holds after a change is what it reopens with when the device comes back:
    // refused values must not be left there to be retried for ever.
    void changeWhileOpen()
    {
        QFETCH(QString, baudRate);
        QFETCH(QString, parity);
        QFETCH(QString, error);

        Receiver receiver(m_pair->portPath());
        QSignalSpy back(receiver.port.get(), &ComPort::deviceReturned);
        receiver.port->open();
        const PortSettings before = receiver.port->settings();
        PortSettings changed = before;
        changed.baudRate = baudRate;
        changed.parity = parity;
        // An empty error means the change went through.
        const QString thrown = errorOf([&] { receiver.port->setSettings(changed); });
        QCOMPARE(thrown, error);
        QCOMPARE(receiver.port->settings(), error.isEmpty() ? changed : before);
        QVERIFY(receiver.port->isOpen());
        QVERIFY(m_pair->send("<A>"));
        QTRY_COMPARE_WITH_TIMEOUT(receiver.commands, QStringList{"A"}, kArrivalMs);

        m_pair->stop(); // unplugged and plugged in again
        // The port must first notice the loss and start waiting; only then is the pair started
        // again, so the reopen uses the settings stored after the change.
        QTRY_VERIFY_WITH_TIMEOUT(receiver.port->isWaitingForDevice(), kArrivalMs);
        QVERIFY(m_pair->start());
        QTRY_COMPARE_WITH_TIMEOUT(back.size(), 1, kArrivalMs);
        QVERIFY(m_pair->send("<B>"));
        QTRY_COMPARE_WITH_TIMEOUT(receiver.commands, QStringList({"A", "B"}), kArrivalMs);
    }

    void renameWhileOpenReopensAtOnce()
    {
        PtyPair other(m_dir->path(), QStringLiteral("other"));
        QVERIFY(other.start());
        Receiver receiver(m_pair->portPath());
        receiver.port->open();

        // Changing only the port name while open switches over at once: OLD, sent on the old
        // device, is never received.
        receiver.port->setSettings(settingsFor(other.portPath()));
        QVERIFY(receiver.port->isOpen());
        QVERIFY(m_pair->send("<OLD>"));
        QVERIFY(other.send("<NEW>"));
        QTRY_COMPARE_WITH_TIMEOUT(receiver.commands, QStringList{"NEW"}, kArrivalMs);

        // The old port is free again.
        Receiver second(m_pair->portPath());
        second.port->open();
        QVERIFY(m_pair->send("<AGAIN>"));
        QTRY_COMPARE_WITH_TIMEOUT(second.commands, QStringList{"AGAIN"}, kArrivalMs);
    }

    void renameToAMissingPortLeavesItClosed()
    {
        Receiver receiver(m_pair->portPath());
        receiver.port->open();
        // The port ends closed rather than staying on the old device when the new name does not
        // exist.
        QVERIFY(errorOf([&] { receiver.port->setSettings(settingsFor(m_dir->filePath("missing"))); })
                    .startsWith(QStringLiteral("Unable to open com port (Error: 2): %1 does not exist")
                                    .arg(m_dir->filePath("missing"))));
        QVERIFY(!receiver.port->isOpen());
    }

    void changeDuringDelivery_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("the port is closed") << "close";
        QTest::newRow("the port is renamed") << "rename";
        QTest::newRow("the port is destroyed") << "destroy";
    }

    // The settings dialog or the window's end acting while a timed sequence plays.
    void changeDuringDelivery()
    {
        QFETCH(QString, change);

        PtyPair other(m_dir->path(), QStringLiteral("other"));
        QVERIFY(other.start());
        // Held in a unique_ptr so the destroy row can delete the port while the pair keeps
        // sending.
        auto port = std::make_unique<ComPort>();
        port->setSettings(settingsFor(m_pair->portPath()));
        QStringList commands;
        // The handler captures port by reference; DURING staying out of commands shows no read
        // reaches it after the change.
        port->dataPacket().setPacketHandler([&](const QString &packet) {
            commands << PacketFramer::trimmed(packet);
            port->dataPacket().resetBuffer();
        });
        port->open();
        QVERIFY(m_pair->send("<FIRST>"));
        QTRY_COMPARE_WITH_TIMEOUT(commands, QStringList{"FIRST"}, kArrivalMs);
        if (change == QLatin1String("close"))
            port->close();
        else if (change == QLatin1String("rename"))
            port->setSettings(settingsFor(other.portPath()));
        else
            port.reset();
        QVERIFY(m_pair->send("<DURING>"));
        // A fixed wait, since the check is that nothing arrives: 300 ms gives a late delivery time
        // to show up.
        QTest::qWait(300);
        QCOMPARE(commands, QStringList{"FIRST"});

        if (change == QLatin1String("close")) {
            QVERIFY(!port->isOpen());
            port->open();
            QVERIFY(m_pair->send("<AFTER>"));
        } else if (change == QLatin1String("rename")) {
            QVERIFY(port->isOpen());
            QVERIFY(other.send("<AFTER>"));
        } else {
            // After the destroy row there is no port left to check.
            QVERIFY(!port);
            return;
        }
        QTRY_COMPARE_WITH_TIMEOUT(commands, QStringList({"FIRST", "AFTER"}), kArrivalMs);
    }

    void deviceLostAndBack_data()
    {
        QTest::addColumn<QString>("whileAway");
        QTest::addColumn<bool>("reopened");

        QTest::newRow("it comes back: reopened by itself") << "nothing" << true;
        QTest::newRow("closed while away: it stays closed") << "close" << false;
        QTest::newRow("renamed while away: the new port is opened") << "rename" << true;
    }

    void deviceLostAndBack()
    {
        QFETCH(QString, whileAway);
        QFETCH(bool, reopened);

        PtyPair other(m_dir->path(), QStringLiteral("other"));
        QVERIFY(other.start());
        Receiver receiver(m_pair->portPath());
        QSignalSpy lost(receiver.port.get(), &ComPort::deviceLost);
        QSignalSpy back(receiver.port.get(), &ComPort::deviceReturned);
        // The port takes ownership of the pace; a reference is kept so the test can beat it.
        auto steppedPace = std::make_unique<SteppedPace>();
        const SteppedPace &pace = *steppedPace;
        receiver.port->setReturnPace(std::move(steppedPace));
        receiver.port->open();
        QVERIFY(m_pair->send("<A>"));
        QTRY_COMPARE_WITH_TIMEOUT(receiver.commands, QStringList{"A"}, kArrivalMs);

        m_pair->stop(); // the USB adapter is unplugged
        QTRY_COMPARE_WITH_TIMEOUT(lost.size(), 1, kArrivalMs);
        QVERIFY(!receiver.port->isOpen());
        QVERIFY(receiver.port->isWaitingForDevice());
        // The reason given is the read failing with error 5 as the line hangs up.
        QVERIFY2(lost.first().first().toString().startsWith(
                     QStringLiteral("ReadFile function failed (Error: 5): the line hung up")),
                 qPrintable(lost.first().first().toString()));

        if (whileAway == QLatin1String("close"))
            receiver.port->close();
        else if (whileAway == QLatin1String("rename"))
            receiver.port->setSettings(settingsFor(other.portPath()));
        // Two beats while the device is away: the search fails without raising deviceLost or
        // logging again.
        pace.step();
        pace.step();
        // One report for the whole absence, however often the line and the search ran.
        QCOMPARE(lost.size(), 1);
        QCOMPARE(warningsStartingWith("ReadFile function failed"), 1);
        // After a rename the other pair is present, so these beats reopen on it and deviceReturned
        // fires before the old device returns.
        QCOMPARE(back.size(), whileAway == QLatin1String("rename") ? 1 : 0);

        QVERIFY(m_pair->start()); // plugged in again
        // Closed while away: beats after the device returns must not reopen it.
        if (!reopened) {
            pace.step();
            pace.step();
            QCOMPARE(back.size(), 0);
            QVERIFY(!receiver.port->isOpen());
            return;
        }
        // The comma expression beats once per poll, so the search runs until deviceReturned fires
        // or the wait ends.
        QTRY_COMPARE_WITH_TIMEOUT((pace.step(), back.size()), 1, kArrivalMs);
        QVERIFY(receiver.port->isOpen());
        QVERIFY(!receiver.port->isWaitingForDevice());
        PtyPair &device = whileAway == QLatin1String("rename") ? other : *m_pair;
        QVERIFY(device.send("<B>"));
        QTRY_COMPARE_WITH_TIMEOUT(receiver.commands, QStringList({"A", "B"}), kArrivalMs);
    }

    // A USB adapter stored under its by-id name (the port list offers that name) comes back after
    // a replug as another device (ttyUSB0 before, ttyUSB1 after, beside another adapter): udev
    // removes its link and makes it again, now leading there. Each opening follows the link as it
    // is then.
    void byIdNameFollowsTheAdapterToAnotherDevice()
    {
        // A second pair gives a different device path while the first is still taken.
        PtyPair replugged(m_dir->path(), QStringLiteral("replugged"));
        QVERIFY(replugged.start()); // a device name of its own, the old one still taken
        const QString before = QFileInfo(m_pair->portPath()).canonicalFilePath();
        const QString after = QFileInfo(replugged.portPath()).canonicalFilePath();
        QVERIFY(before != after);
        QVERIFY(QDir().mkpath(m_dir->filePath("by-id")));
        const QString link = m_dir->filePath("by-id/usb-Kestrova_Test_Adapter_K1-if00-port0");
        QVERIFY(QFile::link(before, link));

        Receiver receiver(link);
        QSignalSpy lost(receiver.port.get(), &ComPort::deviceLost);
        QSignalSpy back(receiver.port.get(), &ComPort::deviceReturned);
        receiver.port->open();
        QVERIFY(m_pair->send("<A>"));
        QTRY_COMPARE_WITH_TIMEOUT(receiver.commands, QStringList{"A"}, kArrivalMs);

        m_pair->stop(); // unplugged
        // The link is removed at the unplug and made again only after the loss is seen.
        QVERIFY(QFile::remove(link));
        QTRY_COMPARE_WITH_TIMEOUT(lost.size(), 1, kArrivalMs);
        QVERIFY(QFile::link(after, link)); // plugged in again, as the other device
        // No SteppedPace is set here, so the port's own pace must find the device within
        // kArrivalMs.
        QTRY_COMPARE_WITH_TIMEOUT(back.size(), 1, kArrivalMs);
        QVERIFY(receiver.port->isOpen());
        QVERIFY(replugged.send("<B>"));
        QTRY_COMPARE_WITH_TIMEOUT(receiver.commands, QStringList({"A", "B"}), kArrivalMs);
        // The stored name stays the link, not the device it leads to, so a later reopen follows
        // the link again.
        QCOMPARE(receiver.port->settings().port, link);
    }

    void writeReachesTheDevice()
    {
        ComPort comPort;
        comPort.setSettings(settingsFor(m_pair->portPath()));
        comPort.open();
        comPort.write("<HELLO>");
        QByteArray received;
        // Each poll appends received(), so bytes that come over several reads still add up to the
        // whole write.
        QTRY_COMPARE_WITH_TIMEOUT(received += m_pair->received(), QByteArray("<HELLO>"), kArrivalMs);
    }

    void writeToAClosedPortFails()
    {
        ComPort comPort;
        // Writing on a port that was never opened throws with error 9.
        QCOMPARE(errorOf([&] { comPort.write("<A>"); }), QStringLiteral("WriteFile function failed (Error: 9)"));
    }
};

QTEST_GUILESS_MAIN(TestComPort)
#include "tst_comport.moc"
