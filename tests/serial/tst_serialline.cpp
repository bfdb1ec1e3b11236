/*
 * Runs table-driven QtTest cases against the static helpers of PortSettings and SerialLine: device
 * path naming, by-id link lookup, settings checks that return errno codes, line-error reports from
 * counter changes, and hints for refused access or a held lock. Each test slot reads the rows of
 * its matching _data slot through QFETCH and QTEST. The stableName test builds a temporary dev
 * tree of symlinks over two PtyPair pseudo-terminals. The accessHint and lockHint tests create
 * real files and skip when the system lacks the group, refuses the chown, or has no writable
 * /run/lock.
 */
#include "core/PortSettings.h"
#include "serial/SerialLine.h"
#include "tests/support/PtyPair.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

// Both types are used as QTest column types, so they must be registered as metatypes before
// addColumn can take them.
Q_DECLARE_METATYPE(PortSettings)
Q_DECLARE_METATYPE(SerialLine::ErrorCounts)

// The device-side rules: names (the by-id ones over socat's pseudo-terminals), accepted
// combinations, error counters and the access hint for a refused account.
class TestSerialLine : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // A bare name gets "/dev/" in front, an absolute path is returned as given, and an empty name
    // stays empty; for example, "COM1" gives "/dev/COM1".
    void devicePath_data()
    {
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("path");

        QTest::newRow("a device name lives in /dev") << "ttyUSB0"
                                                     << "/dev/ttyUSB0";
        QTest::newRow("a by-id path stays") << "/dev/serial/by-id/usb-FTDI_FT232R_A50285BI-if00-port0"
                                            << "/dev/serial/by-id/usb-FTDI_FT232R_A50285BI-if00-port0";
        QTest::newRow("a link elsewhere stays") << "/tmp/kestrova/port"
                                                << "/tmp/kestrova/port";
        QTest::newRow("the Windows default is looked for in /dev") << "COM1"
                                                                   << "/dev/COM1";
        QTest::newRow("no name, no path") << ""
                                          << "";
    }

    void devicePath()
    {
        QFETCH(QString, port);
        // QTEST compares the result with the "path" column of the current row and reports the
        // row's name on a mismatch.
        QTEST(PortSettings::devicePath(port), "path");
    }

    // The by-id link an adapter is offered under, with links to real pseudo-terminals standing in
    // for udev's links to USB adapters.
    void stableName_data()
    {
        QTest::addColumn<QStringList>("links"); // "name>target": target "port", "other", "nothing" or "../port"
        QTest::addColumn<QString>("port");      // how the port is named: "link" (a link to the device) or "device"
        QTest::addColumn<QString>("expected");  // a link's name, or "" for none

        QTest::newRow("the link that leads to the device") << QStringList{"usb-FTDI_A>port"} << "device"
                                                           << "usb-FTDI_A";
        QTest::newRow("the port named by another link to the device") << QStringList{"usb-FTDI_A>port"} << "link"
                                                                      << "usb-FTDI_A";
        QTest::newRow("a relative link, as udev makes them") << QStringList{"usb-FTDI_A>../port"} << "device"
                                                             << "usb-FTDI_A";
        QTest::newRow("a link to another adapter is not this one's") << QStringList{"usb-FTDI_B>other"} << "device"
                                                                     << "";
        QTest::newRow("a link to nothing is passed over")
            << QStringList{"usb-Gone>nothing", "usb-FTDI_A>port"} << "device"
            << "usb-FTDI_A";
        // The links are made in the order usb-Z, usb-A, but usb-A is expected, so creation order
        // does not decide which link wins.
        QTest::newRow("two links to one device: the first by name")
            << QStringList{"usb-Z>port", "usb-A>port"} << "device"
            << "usb-A";
        QTest::newRow("no link at all (a built-in port)") << QStringList{} << "device"
                                                          << "";
        // The "-" entry means no by-id folder is created at all, which differs from an empty
        // folder.
        QTest::newRow("no by-id folder (no USB adapter)") << QStringList{"-"} << "device"
                                                          << "";
    }

    void stableName()
    {
        QFETCH(QStringList, links);
        QFETCH(QString, port);
        QFETCH(QString, expected);
        QTemporaryDir dir;
        PtyPair line(dir.path(), QStringLiteral("line"));
        // A second pseudo-terminal gives the "other" links a real device that is not this one, and
        // gives sameDevice a negative case.
        PtyPair other(dir.path(), QStringLiteral("other"));
        QVERIFY(line.start());
        QVERIFY(other.start());
        // Resolves the pair's port link to the pseudo-terminal itself; rows with port "device"
        // name the port by this path.
        const QString device = QFileInfo(line.portPath()).canonicalFilePath();
        const QString byId = dir.filePath(QStringLiteral("dev/serial/by-id"));
        // Only dev/serial is created here; by-id is made further down unless the row is "-".
        QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("dev/serial"))));
        // udev's relative links lead from /dev/serial/by-id to /dev: here to a link in dev/ beside it.
        QVERIFY(QFile::link(device, dir.filePath(QStringLiteral("dev/port"))));
        if (links != QStringList{"-"})
            QVERIFY(QDir().mkpath(byId));
        for (const QString &entry : links) {
            if (entry == QLatin1String("-"))
                continue;
            const QString name = entry.section(u'>', 0, 0);
            const QString target = entry.section(u'>', 1);
            // "nothing" points at a path that is never created, so the link dangles. Any other
            // target gives "../../port", which resolves from dev/serial/by-id to dev/port, the
            // link to the device made above.
            const QString to = target == QLatin1String("port")      ? device
                               : target == QLatin1String("other")   ? QFileInfo(other.portPath()).canonicalFilePath()
                               : target == QLatin1String("nothing") ? dir.filePath(QStringLiteral("nothing"))
                                                                    : QStringLiteral("../../port");
            QVERIFY(QFile::link(to, byId + u'/' + name));
        }
        // For port "link", the port is passed through PtyPair's link path; otherwise it is passed
        // as the canonical device path.
        const QString named = port == QLatin1String("link") ? line.portPath() : device;
        // An empty expected name means stableName must return a null QString; otherwise it must
        // return the full path inside byId.
        QCOMPARE(SerialLine::stableName(named, byId), expected.isEmpty() ? QString() : byId + u'/' + expected);
        if (!expected.isEmpty()) {
            // Cross-checks that sameDevice treats the found link and the named port as one device,
            // and the other pair's port as a different one.
            QVERIFY(PortSettings::sameDevice(byId + u'/' + expected, named));
            QVERIFY(!PortSettings::sameDevice(byId + u'/' + expected, other.portPath()));
        }
    }

    void check_data()
    {
        QTest::addColumn<PortSettings>("settings");
        QTest::addColumn<int>("code");

        // Each row starts from default settings and applies one lambda, so it differs from 9600
        // 8N1 only in the fields that lambda sets.
        const auto with = [](auto change) {
            PortSettings settings;
            change(settings);
            return settings;
        };
        // A code of 0 means the settings are accepted. By these rows, 1.5 stop bits pass only with
        // 5 data bits, 2 stop bits fail with 5 data bits, a custom rate must be above 0, and DSR
        // flow, RTS toggling, DTR handshaking and CTS flow without RTS handshaking each give
        // EINVAL.
        QTest::newRow("the defaults: 9600 8N1") << PortSettings{} << 0;
        QTest::newRow("8 data bits, 2 stop bits") << with([](PortSettings &s) { s.stopBits = "2"; }) << 0;
        QTest::newRow("5 data bits, 1.5 stop bits") << with([](PortSettings &s) {
            s.dataBits = "5";
            s.stopBits = "1.5";
        }) << 0;
        QTest::newRow("1.5 stop bits with 8 data bits") << with([](PortSettings &s) { s.stopBits = "1.5"; }) << EINVAL;
        QTest::newRow("2 stop bits with 5 data bits") << with([](PortSettings &s) {
            s.dataBits = "5";
            s.stopBits = "2";
        }) << EINVAL;
        QTest::newRow("a custom rate") << with([](PortSettings &s) {
            s.baudRate = "Custom";
            s.customBaudRate = 250000;
        }) << 0;
        QTest::newRow("a custom rate of 0") << with([](PortSettings &s) {
            s.baudRate = "Custom";
            s.customBaudRate = 0;
        }) << EINVAL;
        QTest::newRow("a negative custom rate") << with([](PortSettings &s) {
            s.baudRate = "Custom";
            s.customBaudRate = -9600;
        }) << EINVAL;
        QTest::newRow("a rate that is no name") << with([](PortSettings &s) { s.baudRate = "fast"; }) << EINVAL;
        QTest::newRow("Hardware flow control") << with([](PortSettings &s) { s.setFlowControl("Hardware"); }) << 0;
        QTest::newRow("Software flow control") << with([](PortSettings &s) { s.setFlowControl("Software"); }) << 0;
        QTest::newRow("CTS flow without RTS handshaking")
            << with([](PortSettings &s) { s.outCTSFlow = true; }) << EINVAL;
        QTest::newRow("DSR flow") << with([](PortSettings &s) { s.outDSRFlow = true; }) << EINVAL;
        QTest::newRow("RTS toggling") << with([](PortSettings &s) { s.controlRTS = ControlLine::Toggle; }) << EINVAL;
        QTest::newRow("DTR handshaking")
            << with([](PortSettings &s) { s.controlDTR = ControlLine::Handshake; }) << EINVAL;
        QTest::newRow("DTR and RTS raised") << with([](PortSettings &s) {
            s.controlDTR = ControlLine::Enable;
            s.controlRTS = ControlLine::Enable;
        }) << 0;
    }

    void check()
    {
        QFETCH(PortSettings, settings);
        // check returns an errno-style int that is compared with the "code" column.
        QTEST(SerialLine::check(settings), "code");
    }

    void lineErrors_data()
    {
        QTest::addColumn<SerialLine::ErrorCounts>("before");
        QTest::addColumn<SerialLine::ErrorCounts>("after");
        QTest::addColumn<QString>("errors");

        // The rows show the field order: framing, overrun, input queue overflow, break, parity.
        // For example, raising only the first field from 3 to 4 reports "framing error".
        const SerialLine::ErrorCounts quiet{3, 1, 0, 2, 5};
        QTest::newRow("no counter moved") << quiet << quiet << "";
        QTest::newRow("framing error") << quiet << SerialLine::ErrorCounts{4, 1, 0, 2, 5} << "framing error";
        QTest::newRow("overrun and input queue overflow")
            << quiet << SerialLine::ErrorCounts{3, 2, 1, 2, 5} << "overrun, input queue overflow";
        QTest::newRow("break") << quiet << SerialLine::ErrorCounts{3, 1, 0, 3, 5} << "break";
        // The fifth field moves from 5 to 9, yet no error is expected, so a change in the parity
        // count is never reported.
        QTest::newRow("parity errors do not count: parity is never checked")
            << quiet << SerialLine::ErrorCounts{3, 1, 0, 2, 9} << "";
        // The first field goes from INT_MAX to INT_MIN and must still report a framing error, so a
        // counter counts as moved whenever it differs; a plain after > before test would miss this
        // case.
        QTest::newRow("counters that wrapped around still moved")
            << SerialLine::ErrorCounts{std::numeric_limits<int>::max(), 0, 0, 0, 0}
            << SerialLine::ErrorCounts{std::numeric_limits<int>::min(), 0, 0, 0, 0} << "framing error";
    }

    void lineErrors()
    {
        QFETCH(SerialLine::ErrorCounts, before);
        QFETCH(SerialLine::ErrorCounts, after);
        // Changed counters are listed in field order, joined by ", ", and the result is "" when no
        // counter moved.
        QTEST(SerialLine::lineErrors(before, after), "errors");
    }

    void accessHint_data()
    {
        QTest::addColumn<QString>("group");
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("expected"); // %1 device, %2 account, %3 owner

        // Mode 0660 gives the group read and write, so the hint tells the account to join the
        // group. Mode 0620 gives the group only write, so the hint prints the octal mode "620" and
        // names the owner instead.
        QTest::newRow("a group may read and write: join it")
            << "dialout" << 0660
            << "%1 belongs to group 'dialout': add your account with `sudo usermod -aG dialout %2` and log in again";
        QTest::newRow("the group may only write: no group to join")
            << "tty" << 0620
            << "%1 (owner '%3', group 'tty', mode 620) gives your account no read and write access: "
               "ask the administrator to open it to a group you belong to";
    }

    void accessHint()
    {
        QFETCH(QString, group);
        QFETCH(int, mode);
        QFETCH(QString, expected);

        // The row's group may not exist on every system, and chown needs its gid, so the test
        // skips when the lookup fails.
        const struct group *entry = ::getgrnam(group.toLocal8Bit().constData());
        if (!entry)
            QSKIP("this system has no such group");
        QTemporaryDir dir;
        const QString device = dir.filePath("ttyTEST0");
        QFile file(device);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        // A uid of -1 leaves the owner unchanged and sets only the group; the call fails unless
        // the process is root or a member of that group.
        if (::chown(QFile::encodeName(device).constData(), uid_t(-1), entry->gr_gid) != 0)
            QSKIP("only root or a member may give the file to that group");
        QCOMPARE(::chmod(QFile::encodeName(device).constData(), mode_t(mode)), 0);

        // %2 is filled from the effective user and %3 from the real user, matching how the
        // expected text is written.
        const QString account = QString::fromLocal8Bit(::getpwuid(::geteuid())->pw_name);
        const QString owner = QString::fromLocal8Bit(::getpwuid(::getuid())->pw_name);
        expected.replace("%1", device).replace("%2", account).replace("%3", owner);
        QCOMPARE(SerialLine::accessHint(device), expected);
        // A path that does not exist yields an empty hint, not an error message.
        QCOMPARE(SerialLine::accessHint(dir.filePath("missing")), QString());
    }

    void lockHint_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("expected"); // %1 lock file, %2 its owner

        // Another account's lock in the shared, sticky lock folder outlives its program, and only
        // that account or root may delete it; the port stays busy until someone does.
        QTest::newRow("a process that has ended")
            << QByteArray("2147483646\n")
            << "the lock file %1 of user '%2' names process 2147483646, which has ended, and your account cannot "
               "delete it: ask '%2' or the administrator to delete it";
        // An empty lock file names no process, so the hint says so instead of giving a process
        // number.
        QTest::newRow("no process named")
            << QByteArray("")
            << "the lock file %1 of user '%2' holds the port and names no process: ask '%2' or the "
               "administrator to delete it";
    }

    void lockHint()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, expected);
        // The lock has to go in the real system lock folder, so the test skips when that folder
        // cannot be written.
        if (!QFileInfo(QStringLiteral("/run/lock")).isWritable())
            QSKIP("/run/lock cannot be written here");
        QTemporaryDir dir;
        const QString device = dir.filePath("ttyGone0");
        // The lock name is "LCK.." followed by the device path with each '/' replaced by '_'; for
        // example, /tmp/d/ttyGone0 gives /run/lock/LCK.._tmp_d_ttyGone0.
        const QString lockPath = QStringLiteral("/run/lock/LCK..") + QString(device).replace('/', '_');
        QFile lock(lockPath);
        QVERIFY(lock.open(QIODevice::WriteOnly));
        lock.write(content);
        lock.close();
        // The owner is read while the lock still exists, because it is deleted before the
        // comparison.
        const QString owner = QFileInfo(lockPath).owner();
        // The device file itself is never created; an EBUSY error makes openErrorHint describe the
        // lock file that holds the port.
        const QString hint = SerialLine::openErrorHint(device, EBUSY);
        // The lock is removed before QCOMPARE because a failed comparison returns from the
        // function and would leave the file in /run/lock.
        QFile::remove(lockPath);
        QCOMPARE(hint, expected.arg(lockPath, owner));
    }
};

// QTEST_GUILESS_MAIN runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestSerialLine)
#include "tst_serialline.moc"
