/*
 * Runs the kestrova-send tool as its own process against one end of a pseudo-terminal pair, while
 * a ComPort opened on the other end records each packet, and checks exit codes, error lines and
 * what arrives. init makes a fresh temporary folder, points the XDG configuration variables into
 * it so that what storeSettings writes is the only settings the tool reads, and starts the pair;
 * cleanup drops the pair before the folder. Each test opens its Recorder before starting the tool,
 * so the receiving end is already listening when the bytes are written. The tests cover codes
 * given as arguments, codes read line by line, stored and overridden line settings, wrong calls,
 * ports that cannot be opened, and the permission message that names the device's group.
 */
#include "serial/ComPort.h"
#include "tests/PtyPair.h"
#include "tests/support/CoreSupport.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

// kestrova-send against a ComPort over a socat pair: what the tool writes is what the program
// receives, with the stored line settings or the ones given on its command line.
namespace {

// How long each QTRY comparison keeps polling for packets, since bytes cross the pair and the
// event loop before the handler sees them.
constexpr int kArrivalMs = 5000;

using TestSupport::binary;
using TestSupport::Run;

// Every failure of the tool is one line starting with its name.
QString errorLine(const Run &run)
{
    // Every test compares this against a whole expected line, prefix included.
    return run.errorLine(QStringLiteral("kestrova-send: "));
}

} // namespace

class TestKestrovaSend : public QObject
{
    Q_OBJECT

private:
    // Recreated for each test; holds the configuration folders, the pair's links and, when run as
    // root, a copy of the tool.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<PtyPair> m_pair;
    // The system environment with the overrides from init, passed to every run of the tool.
    QProcessEnvironment m_environment;

    // The path matches XDG_CONFIG_HOME set in init, so the tool reads this as its user settings
    // file.
    void storeSettings(const QByteArray &content)
    {
        QVERIFY(TestSupport::writeFile(m_dir->filePath("config/Kestrova/Kestrova.conf"), content));
    }

    // The program can be replaced, as the root case does with setpriv; each run gets m_environment
    // and a 30000 ms limit.
    Run run(const QStringList &arguments, const QString &program = binary("kestrova-send"))
    {
        return TestSupport::runProcess(program, arguments, m_environment, 30000);
    }

    // A port that records every packet as it comes, so that commands sent close together are
    // all seen even when they arrive in one read.
    struct Recorder
    {
        // Only the port name is set, so every other line setting is the PortSettings default;
        // opening here means the port listens as soon as the Recorder exists.
        explicit Recorder(const QString &portName)
        {
            PortSettings settings;
            settings.port = portName;
            port.setSettings(settings);
            port.dataPacket().setPacketHandler([this](const QString &packet) { packets << packet; });
            port.open();
        }
        ComPort port;
        QStringList packets;
    };

private Q_SLOTS:
    void init()
    {
        // The folder comes first, because the environment and the pair both take paths inside it.
        m_dir = std::make_unique<QTemporaryDir>();
        m_environment = QProcessEnvironment::systemEnvironment();
        // Never the operator's settings.
        m_environment.insert("XDG_CONFIG_HOME", m_dir->filePath("config"));
        // System-wide settings are kept out as well, and logging rules are removed so that the
        // tool's standard error holds only its own lines, which errors() counts.
        m_environment.insert("XDG_CONFIG_DIRS", m_dir->filePath("system-config"));
        m_environment.remove("QT_LOGGING_RULES");
        // portPath is the end the Recorder opens; devicePath is the end handed to the tool.
        m_pair = std::make_unique<PtyPair>(m_dir->path(), QStringLiteral("line"));
        QVERIFY(m_pair->start());
    }

    void cleanup()
    {
        // The pair goes before the folder its links live in.
        m_pair.reset();
        m_dir.reset();
    }

    void sendsCommands_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QStringList>("codes");
        QTest::addColumn<QStringList>("packets");

        // Columns: options placed before the port, codes placed after it, and the packets the
        // Recorder must hold.
        QTest::newRow("one code") << QStringList{} << QStringList{"A1"} << QStringList{"A1"};
        QTest::newRow("several codes, 50 ms apart")
            << QStringList{"--delay", "50"} << QStringList{"A", "B", "C"} << QStringList{"A", "B", "C"};
        QTest::newRow("blanks are sent as they are") << QStringList{} << QStringList{" a 1 "} << QStringList{" a 1 "};
        // U+00C0 is two bytes in UTF-8; read back one byte per character as Latin-1, those bytes
        // give the two-character string expected here.
        QTest::newRow("a code goes as its bytes: UTF-8 \u00C0 arrives as two characters")
            << QStringList{} << QStringList{QStringLiteral(u"\u00C0")}
            << QStringList{QString::fromLatin1(QStringLiteral(u"\u00C0").toUtf8())};
        // An empty argument still yields one empty packet.
        QTest::newRow("an empty code") << QStringList{} << QStringList{""} << QStringList{""};
        QTest::newRow("--baud with a named rate")
            << QStringList{"--baud", "115200"} << QStringList{"B"} << QStringList{"B"};
        QTest::newRow("--baud with any other rate")
            << QStringList{"--baud", "250000"} << QStringList{"B"} << QStringList{"B"};
        // The arguments are options, then the device, then the codes, so "--" here stands right
        // before the device.
        QTest::newRow("-- ends the options") << QStringList{"--"} << QStringList{"C"} << QStringList{"C"};
    }

    void sendsCommands()
    {
        QFETCH(QStringList, options);
        QFETCH(QStringList, codes);
        QFETCH(QStringList, packets);

        Recorder recorder(m_pair->portPath());
        // Options, device and codes are joined in that order into one argument list.
        const Run result = run(options + QStringList{m_pair->devicePath()} + codes);
        // A successful send writes nothing at all to standard error.
        QCOMPARE(result.err, QString());
        QCOMPARE(result.exitCode, 0);
        QTRY_COMPARE_WITH_TIMEOUT(recorder.packets, packets, kArrivalMs);
    }

    // Codes typed one a line (or piped in) are sent as they come; a line that cannot be sent is
    // said and the rest still go.
    void sendsCodesReadFromStandardInput()
    {
        Recorder recorder(m_pair->portPath());
        QProcess process;
        process.setProcessEnvironment(m_environment);
        // A0 on the command line goes before anything read from standard input.
        process.start(binary("kestrova-send"), {"--interactive", m_pair->devicePath(), "A0"});
        QVERIFY(process.waitForStarted());
        // The process is still running and its input still open at this point.
        process.write("A1\n");
        // Each line goes as soon as it is read, before the input ends.
        QTRY_COMPARE_WITH_TIMEOUT(recorder.packets, (QStringList{"A0", "A1"}), kArrivalMs);
        // The empty line yields no packet and the carriage return of "B2\r\n" is not part of the
        // code, as the final packet list shows; bad>code is refused while B2 still goes.
        process.write("\nbad>code\nB2\r\n");
        process.closeWriteChannel();
        QVERIFY(process.waitForFinished(30000));
        // Exit code 1 reports that one line failed even though the others were sent.
        QCOMPARE(process.exitCode(), 1);
        const QString errors = QString::fromLocal8Bit(process.readAllStandardError());
        QVERIFY2(errors.contains("cannot hold '>': bad>code"), qPrintable(errors));
        QTRY_COMPARE_WITH_TIMEOUT(recorder.packets, (QStringList{"A0", "A1", "B2"}), kArrivalMs);
    }

    void storedSettings_data()
    {
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("error");

        // Columns: the settings file content, extra options, expected exit code and expected error
        // line, empty on success.
        QTest::newRow("stored 115200 with 2 stop bits are used")
            << QByteArray("[ComPort1]\nBaudRate=115200\nStopBits=2\n") << QStringList{} << 0 << "";
        // The tool itself fails here, with exit code 1, because setting the line state on the
        // pseudo-terminal is refused.
        QTest::newRow("stored 7 data bits: the pseudo-terminal refuses them")
            << QByteArray("[ComPort1]\nDataBits=7\n") << QStringList{} << 1
            << "kestrova-send: SetCommState function failed (Error: 22)";
        // The stored 7 data bits still apply after --baud replaces 4800, so the same failure
        // follows.
        QTest::newRow("--baud replaces the rate only")
            << QByteArray("[ComPort1]\nBaudRate=4800\nDataBits=7\n") << QStringList{"--baud", "9600"} << 1
            << "kestrova-send: SetCommState function failed (Error: 22)";
        // The stored port names nothing that exists; the run still succeeds because the device
        // argument is the one opened.
        QTest::newRow("the stored port name gives way to the argument")
            << QByteArray("[ComPort1]\nPort=ttyKestrovaMissing0\n") << QStringList{} << 0 << "";
        // A Custom rate needs CustomBaudRate beside it; %1 is replaced by the temporary folder
        // path in the test.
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
        // One code "S" is sent, and only on success is its packet awaited.
        const Run result = run(options + QStringList{m_pair->devicePath(), "S"});
        QCOMPARE(result.exitCode, exitCode);
        // replace changes the fetched copy, putting the real temporary folder into the expected
        // message.
        QCOMPARE(errorLine(result), error.replace("%1", m_dir->path()));
        if (exitCode == 0)
            QTRY_COMPARE_WITH_TIMEOUT(recorder.packets, QStringList{"S"}, kArrivalMs);
    }

    void errors_data()
    {
        QTest::addColumn<QStringList>("arguments"); // "%1": the temporary folder, "%2": the live port
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("error");

        // Exit code 2 marks a wrong call; exit code 1 marks a port that could not be opened.
        QTest::newRow("no arguments")
            << QStringList{} << 2 << "kestrova-send: a port and at least one command code are needed";
        QTest::newRow("a port but no code")
            << QStringList{"%2"} << 2 << "kestrova-send: a port and at least one command code are needed";
        QTest::newRow("a code holding >")
            << QStringList{"%2", "A>B"} << 2 << "kestrova-send: a command code cannot hold '>': A>B";
        QTest::newRow("a rate that is no number") << QStringList{"--baud", "fast", "%2", "A"} << 2
                                                  << "kestrova-send: --baud needs a number of 1 or more, not 'fast'";
        QTest::newRow("a rate of 0") << QStringList{"--baud", "0", "%2", "A"} << 2
                                     << "kestrova-send: --baud needs a number of 1 or more, not '0'";
        QTest::newRow("a negative delay") << QStringList{"--delay", "-5", "%2", "A"} << 2
                                          << "kestrova-send: --delay needs a number of 0 or more, not '-5'";
        QTest::newRow("an option without its number")
            << QStringList{"--delay"} << 2 << "kestrova-send: --delay needs a number";
        QTest::newRow("an unknown option")
            << QStringList{"--speed", "9600", "%2", "A"} << 2 << "kestrova-send: unknown option --speed";
        // Both open failures get past argument checking, so they fail with exit code 1 and no
        // usage text.
        QTest::newRow("a missing port")
            << QStringList{"%1/missing", "A"} << 1 << "kestrova-send: Unable to open com port (Error: 2)";
        QTest::newRow("a folder as the port")
            << QStringList{"%1", "A"} << 1 << "kestrova-send: Unable to open com port (Error: 21)";
    }

    void errors()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QString, error);

        // Placeholders are filled per row, so a row can name the live device or a path inside the
        // temporary folder.
        arguments.replaceInStrings("%1", m_dir->path()).replaceInStrings("%2", m_pair->devicePath());
        const Run result = run(arguments);
        QCOMPARE(result.exitCode, exitCode);
        QCOMPARE(errorLine(result), error);
        // One line, and for a wrong call the usage after it.
        QCOMPARE(result.err.count(QLatin1Char('\n')), exitCode == 2 ? 2 : 1);
    }

    void accessDeniedNamesTheGroupToJoin()
    {
        const QString device = m_pair->devicePath();
        // The device path is a link; the canonical path is the pseudo-terminal itself, whose owner
        // and mode are changed below.
        const QString target = QFileInfo(device).canonicalFilePath();
        const QByteArray targetName = QFile::encodeName(target);
        QString account;
        QString program = binary("kestrova-send");
        QStringList arguments{device, "A"};
        // As root, opening would succeed whatever the mode, so the tool is run under another
        // account.
        if (::geteuid() == 0) {
            // Root opens anything: run the tool as an account outside the device's group.
            // The device becomes what a USB adapter is: root's, open to group dialout.
            const passwd *nobody = ::getpwnam("nobody");
            const struct group *dialout = ::getgrnam("dialout");
            if (!nobody || !dialout || QStandardPaths::findExecutable("setpriv").isEmpty())
                QSKIP("needs the account nobody, the group dialout and setpriv");
            // Owner root, group dialout, read and write for owner and group only.
            QCOMPARE(::chown(targetName.constData(), 0, dialout->gr_gid), 0);
            QCOMPARE(::chmod(targetName.constData(), 0660), 0);
            // The account must reach the link and the tool, wherever the build lives.
            QCOMPARE(::chmod(QFile::encodeName(m_dir->path()).constData(), 0755), 0);
            // The copy sits in the world-readable temporary folder, so nobody can run it.
            const QString copy = m_dir->filePath("kestrova-send");
            QVERIFY(QFile::copy(program, copy));
            program = copy;
            account = QString::fromLocal8Bit(nobody->pw_name);
            // setpriv switches to nobody's user and group and drops all supplementary groups, so
            // the account is not in dialout; the tool and its own arguments follow.
            arguments = QStringList{"--reuid=" + account, "--regid=" + QString::number(nobody->pw_gid),
                                    "--clear-groups", program}
                        + arguments;
            program = QStandardPaths::findExecutable("setpriv");
        } else {
            // The owner's own bits refuse it even when the group's would allow.
            QCOMPARE(::chmod(targetName.constData(), 0060), 0);
            account = QString::fromLocal8Bit(::getpwuid(::geteuid())->pw_name);
        }
        struct stat info
        {
        };
        // The group is read back after the changes above, since it is the one the message must
        // name.
        QCOMPARE(::stat(targetName.constData(), &info), 0);
        const struct group *owner = ::getgrgid(info.st_gid);
        if (!owner || info.st_gid == 0)
            QSKIP("pseudo-terminals belong to root's group here: there is no group to join");
        const QString groupName = QString::fromLocal8Bit(owner->gr_name);

        const Run result = run(arguments, program);
        QCOMPARE(result.exitCode, 1);
        // The message carries the link, its target, the group and the account, with the group
        // appearing twice.
        QCOMPARE(errorLine(result),
                 QStringLiteral("kestrova-send: Unable to open com port (Error: 13): %1 (%2) belongs to group '%3': "
                                "add your account with `sudo usermod -aG %3 %4` and log in again")
                     .arg(device, target, groupName, account));
    }
};

QTEST_GUILESS_MAIN(TestKestrovaSend)
#include "tst_kestrovasend.moc"
