/*
 * Tests reading and writing the settings file through SettingsFile: the [ComPort1] group via
 * PortSettings and PortSettingsStore, [Show] via ShowSettings, the catalogue name via
 * DatabaseSettings, warnings for unknown entries, and the checks on a file named on the command
 * line. Each test writes a user file and, where a row gives one, a system-wide file into a fresh
 * temporary folder, and a value the user file lacks is taken from the system file. A failed load
 * reports one message, compared whole after %1 and %2 are replaced by the two paths. A user file
 * that cannot be parsed is expected to be copied beside itself as .damaged before anything
 * rewrites it.
 */
#include "core/PortSettings.h"
#include "core/PortSettingsStore.h"
#include "core/SettingsFile.h"
#include "core/ShowSettings.h"
#include "core/DatabaseSettings.h"
#include "tests/support/CoreSupport.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

class TestPortSettings : public QObject
{
    Q_OBJECT

private:
    // A null array writes no file, so its path names a file that does not exist; an empty array
    // writes an empty file.
    SettingsFile::Location write(const QByteArray &user, const QByteArray &system)
    {
        const auto put = [this](const QString &name, const QByteArray &content) {
            const QString path = m_dir->filePath(name);
            if (!content.isNull() && !TestSupport::writeFile(path, content))
                qFatal("cannot write %s", qPrintable(path));
            return path;
        };
        return {put(QStringLiteral("user.conf"), user), put(QStringLiteral("system.conf"), system)};
    }

    std::unique_ptr<QTemporaryDir> m_dir;

private Q_SLOTS:
    // A fresh folder before each test function, so files from one case never reach another.
    void init() { m_dir = std::make_unique<QTemporaryDir>(); }

    void load_data()
    {
        QTest::addColumn<QByteArray>("user");
        QTest::addColumn<QByteArray>("system");
        QTest::addColumn<QString>("initialFlow");
        QTest::addColumn<QString>("failure");      // %1 the user file, %2 the system file; empty: it loads
        QTest::addColumn<QStringList>("expected"); // port, rate, custom rate, data, stop, parity, flow

        const QByteArray none;
        // With no file the port stays empty, while a default PortSettings holds COM1 (see the list
        // row); rate and custom rate both read 9600.
        QTest::newRow("no file: port empty, not COM1")
            << none << none << "None"
            << "" << QStringList{"", "9600", "9600", "8", "1", "None", "None"};
        QTest::newRow("every value stored")
            << QByteArray("[ComPort1]\nPort=ttyUSB0\nBaudRate=115200\nStopBits=2\nDataBits=7\nParity=Even\n"
                          "FlowControl=Hardware\n")
            << none << "None"
            << "" << QStringList{"ttyUSB0", "115200", "9600", "7", "2", "Even", "Hardware"};
        // Values are matched ignoring case and stored in their known spelling, so "mArK" becomes
        // Mark and "CUSTOM" becomes Custom.
        QTest::newRow("texts match ignoring case")
            << QByteArray("[ComPort1]\nPort=ttyS0\nBaudRate=CUSTOM\nCustomBaudRate=250000\nStopBits=1.5\n"
                          "DataBits=5\nParity=mArK\nFlowControl=software\n")
            << none << "None"
            << "" << QStringList{"ttyS0", "Custom", "250000", "5", "1.5", "Mark", "Software"};
        // Unknown texts fall back to defaults, but an unknown flow control leaves the flags as set
        // before loading, so flowControl() still reads Hardware.
        QTest::newRow("unknown texts give the fallbacks, flags unchanged")
            << QByteArray("[ComPort1]\nPort=ttyS0\nBaudRate=fast\nStopBits=3\nDataBits=9\nParity=odd-ish\n"
                          "FlowControl=magic\n")
            << none << "Hardware"
            << "" << QStringList{"ttyS0", "9600", "9600", "8", "1", "None", "Hardware"};
        QTest::newRow("absent flow control keeps the flags")
            << QByteArray("[ComPort1]\nPort=ttyS0\n") << none << "Software"
            << "" << QStringList{"ttyS0", "9600", "9600", "8", "1", "None", "Software"};
        QTest::newRow("a full device path")
            << QByteArray("[ComPort1]\nPort=/dev/serial/by-id/usb-FTDI_FT232R_A50285BI-if00-port0\n") << none << "None"
            << ""
            << QStringList{
                   "/dev/serial/by-id/usb-FTDI_FT232R_A50285BI-if00-port0", "9600", "9600", "8", "1", "None", "None"};
        // CustomBaudRate is read only when BaudRate is Custom, so an unreadable one does no harm
        // here and 9600 stays.
        QTest::newRow("CustomBaudRate ignored unless Custom")
            << QByteArray("[ComPort1]\nBaudRate=4800\nCustomBaudRate=oops\n") << none << "None"
            << "" << QStringList{"", "4800", "9600", "8", "1", "None", "None"};
        // Loading stops at this error: Port and BaudRate were already taken, while StopBits and
        // Parity after them keep their defaults.
        QTest::newRow("Custom without CustomBaudRate fails after Port and BaudRate")
            << QByteArray("[ComPort1]\nPort=ttyS1\nBaudRate=custom\nStopBits=2\nParity=Odd\n") << none << "None"
            << "Failed to load settings: ComPort1/BaudRate in %1 is Custom, and ComPort1/CustomBaudRate, the rate in "
               "bits per second, is missing"
            << QStringList{"ttyS1", "Custom", "9600", "8", "1", "None", "None"};
        // As above, DataBits=7 comes after the failing rate and is not applied.
        QTest::newRow("Custom with a CustomBaudRate that is no integer fails")
            << QByteArray("[ComPort1]\nPort=ttyS1\nBaudRate=Custom\nCustomBaudRate=fast\nDataBits=7\n") << none
            << "None"
            << "Failed to load settings: ComPort1/CustomBaudRate in %1 is \"fast\", not an integer rate in bits per "
               "second"
            << QStringList{"ttyS1", "Custom", "9600", "8", "1", "None", "None"};
        // A list for Port fails before anything is set, so even the port keeps the PortSettings
        // default COM1.
        QTest::newRow("a list where text is expected fails at once")
            << QByteArray("[ComPort1]\nPort=ttyS1, ttyS2\nBaudRate=300\n") << none << "None"
            << "Failed to load settings: ComPort1/Port in %1 is not a single text: \"ttyS1, ttyS2\" (a text holding "
               "a comma needs double quotes)"
            << QStringList{"COM1", "9600", "9600", "8", "1", "None", "None"};
        // The fallback works key by key: BaudRate from the user file, Port and Parity from the
        // system file.
        QTest::newRow("values missing for the user come from the system file")
            << QByteArray("[ComPort1]\nBaudRate=19200\n")
            << QByteArray("[ComPort1]\nPort=ttyS9\nBaudRate=300\nParity=Space\n") << "None"
            << "" << QStringList{"ttyS9", "19200", "9600", "8", "1", "Space", "None"};
        // The message names the file the bad value came from, here the system file as %2.
        QTest::newRow("Custom from the system file, its rate missing: the system file is named")
            << QByteArray("[ComPort1]\nPort=ttyS1\n") << QByteArray("[ComPort1]\nBaudRate=Custom\n") << "None"
            << "Failed to load settings: ComPort1/BaudRate in %2 is Custom, and ComPort1/CustomBaudRate, the rate in "
               "bits per second, is missing"
            << QStringList{"ttyS1", "Custom", "9600", "8", "1", "None", "None"};
        // Unreadable bytes read as absent keys: the result of no file, with no error.
        QTest::newRow("garbage in the file reads as absent")
            << QByteArray("\x00\xff\xfe[[[ComPort1\n=\n\x01\x02Port\n==x\n", 24) << none << "None"
            << "" << QStringList{"", "9600", "9600", "8", "1", "None", "None"};
        // Loading reads what it can and goes on; the box then says what became of the file.
        QTest::newRow("a file that cannot be parsed: read as far as it goes, and a copy is kept")
            << QByteArray("[ComPort1\nPort=ttyS7\nBaudRate=Custom\nCustomBaudRate=250000\n") << none << "None"
            << "Failed to load settings: the settings file %1 cannot be parsed: what could not be read takes its "
               "default value; the file as it was is kept in %1.damaged, and confirming Настройки with OK writes a "
               "new one"
            << QStringList{"ttyS7", "Custom", "250000", "8", "1", "None", "None"};
        // Both problems go into one message, the wrong value first, joined by "; ".
        QTest::newRow("a file that cannot be parsed and a value that is wrong: both are said")
            << QByteArray("[ComPort1\nBaudRate=Custom\n") << none << "None"
            << "Failed to load settings: ComPort1/BaudRate in %1 is Custom, and ComPort1/CustomBaudRate, the rate in "
               "bits per second, is missing; the settings file %1 cannot be parsed: what could not be read takes its "
               "default value; the file as it was is kept in %1.damaged, and confirming Настройки with OK writes a "
               "new one"
            << QStringList{"", "Custom", "9600", "8", "1", "None", "None"};
        // A damaged system file is not copied, and what it holds that can be read still counts:
        // BaudRate=300 comes from it.
        QTest::newRow("a damaged system file is named, not copied")
            << QByteArray("[ComPort1]\nPort=ttyS3\n") << QByteArray("[ComPort1\nBaudRate=300\n") << "None"
            << "Failed to load settings: the system-wide settings file %2 cannot be parsed: what could not be read "
               "from it is ignored"
            << QStringList{"ttyS3", "300", "9600", "8", "1", "None", "None"};
    }

    void load()
    {
        QFETCH(QByteArray, user);
        QFETCH(QByteArray, system);
        QFETCH(QString, initialFlow);
        QFETCH(QString, failure);
        QFETCH(QStringList, expected);

        const SettingsFile::Location location = write(user, system);
        const SettingsFile file(location);
        PortSettings settings;
        // The flags are set before loading so rows can check whether load kept them.
        settings.setFlowControl(initialFlow);
        const QString message = TestSupport::errorOf([&] { PortSettingsStore::load(settings, file); });
        // replace changes the fetched copy in place, putting the real paths where %1 and %2 stood;
        // an empty string means the load succeeded.
        QCOMPARE(message, failure.replace("%1", location.userFile).replace("%2", location.systemFile));
        // A damaged user file is kept as it was before anything can rewrite it.
        QFile copy(location.userFile + QStringLiteral(".damaged"));
        // The copy exists exactly when the message mentions it, and then holds the user file's
        // bytes as they were.
        QCOMPARE(copy.exists(), message.contains(".damaged"));
        if (copy.exists()) {
            QVERIFY(copy.open(QIODevice::ReadOnly));
            QCOMPARE(copy.readAll(), user);
        }
        // The numeric custom rate is turned into text so all seven values compare as one list.
        const QStringList actual{settings.port,         settings.baudRate, QString::number(settings.customBaudRate),
                                 settings.dataBits,     settings.stopBits, settings.parity,
                                 settings.flowControl()};
        QCOMPARE(actual, expected);
    }

    void flowControlNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("rts");
        QTest::addColumn<bool>("cts");
        QTest::addColumn<bool>("xon");
        QTest::addColumn<QString>("derived");
        // Hardware sets RTS to handshake with CTS flow; Software turns XON/XOFF on both ways and
        // RTS handshake off; None turns all of them off.
        QTest::newRow("Hardware") << "Hardware" << int(ControlLine::Handshake) << true << false << "Hardware";
        QTest::newRow("Software") << "Software" << int(ControlLine::Disable) << false << true << "Software";
        QTest::newRow("None") << "None" << int(ControlLine::Disable) << false << false << "None";
        // Custom changes nothing: RTS Toggle and CTS flow from the start state stay, and
        // flowControl() reports Custom back.
        QTest::newRow("Custom changes nothing") << "Custom" << int(ControlLine::Toggle) << true << false << "Custom";
    }

    void flowControlNames()
    {
        QFETCH(QString, name);
        QFETCH(int, rts);
        QFETCH(bool, cts);
        QFETCH(bool, xon);
        QFETCH(QString, derived);
        PortSettings settings;
        // The start state matches none of the named combinations, so each name must set every flag
        // it owns.
        settings.controlRTS = ControlLine::Toggle; // a custom combination to start from
        settings.outCTSFlow = true;
        settings.controlDTR = ControlLine::Enable;
        settings.outDSRFlow = true;
        settings.setFlowControl(name);
        QCOMPARE(int(settings.controlRTS), rts);
        QCOMPARE(settings.outCTSFlow, cts);
        QCOMPARE(settings.xonXoffIn, xon);
        QCOMPARE(settings.xonXoffOut, xon);
        QCOMPARE(settings.flowControl(), derived);
        // The name never touches DTR or DSR.
        QCOMPARE(settings.controlDTR, ControlLine::Enable);
        QVERIFY(settings.outDSRFlow);
    }

    void storeThenLoadRoundTrips_data()
    {
        QTest::addColumn<QString>("rate");
        QTest::addColumn<bool>("customStored");
        QTest::newRow("named rate") << "57600" << false;
        QTest::newRow("Custom stores CustomBaudRate") << "Custom" << true;
    }

    void storeThenLoadRoundTrips()
    {
        QFETCH(QString, rate);
        QFETCH(bool, customStored);
        // Two empty files: store writes into an existing but empty user file.
        const SettingsFile::Location location = write(QByteArray(), QByteArray());
        PortSettings stored;
        stored.port = QStringLiteral("/dev/ttyUSB1");
        stored.baudRate = rate;
        stored.customBaudRate = 31250;
        stored.dataBits = QStringLiteral("7");
        stored.stopBits = QStringLiteral("2");
        stored.parity = QStringLiteral("Odd");
        stored.setFlowControl(QStringLiteral("Software"));
        {
            // The SettingsFile lives only in this scope and is gone before the file is read back
            // raw.
            SettingsFile file(location);
            PortSettingsStore::store(stored, file);
        }
        // Read with QSettings directly, apart from SettingsFile, to see which keys store actually
        // wrote.
        QSettings raw(location.userFile, QSettings::IniFormat);
        QCOMPARE(raw.contains(QStringLiteral("ComPort1/CustomBaudRate")), customStored);
        QCOMPARE(raw.value(QStringLiteral("ComPort1/FlowControl")).toString(), QStringLiteral("Software"));

        PortSettings loaded;
        // With a named rate CustomBaudRate is not stored, so load keeps the PortSettings default;
        // copying the stored value first lets the whole objects compare equal.
        if (!customStored)
            loaded.customBaudRate = stored.customBaudRate;
        PortSettingsStore::load(loaded, SettingsFile(location));
        QCOMPARE(loaded, stored);
    }

    void newSettingsFileIsPrivate()
    {
        // The folder "sub" does not exist yet, so store has to create it as well as the file.
        const SettingsFile::Location location{m_dir->filePath(QStringLiteral("sub/Kestrova.conf")), QString()};
        SettingsFile file(location);
        PortSettingsStore::store(PortSettings(), file);
        const auto permissions = QFile::permissions(location.userFile);
        QVERIFY(permissions & QFileDevice::ReadOwner);
        // The new file is readable by its owner only; the same file can hold a database password,
        // as the next test's file does.
        QVERIFY(!(permissions & (QFileDevice::ReadGroup | QFileDevice::ReadOther)));
    }

    // A file that cannot be parsed is rewritten with the new values, reported as stored, and kept
    // beside as it was, for what could not be read.
    void storingOverADamagedFileWorksAndKeepsACopy()
    {
        const QByteArray damaged("[ComPort1\nPort=ttyS7\n[Database]\nPassword=secret\n");
        const SettingsFile::Location location = write(damaged, QByteArray());
        SettingsFile file(location);
        PortSettings settings;
        settings.port = QStringLiteral("ttyUSB3");
        for (int attempt = 0; attempt < 2; ++attempt) // the second store must not inherit the first's parse error
            PortSettingsStore::store(settings, file);
        PortSettings loaded;
        // After the two stores the file parses again and holds the new port.
        PortSettingsStore::load(loaded, SettingsFile(location));
        QCOMPARE(loaded.port, QStringLiteral("ttyUSB3"));
        QFile copy(location.userFile + QStringLiteral(".damaged"));
        QVERIFY(copy.open(QIODevice::ReadOnly));
        // The copy holds the bytes from before the first store, so the second store did not
        // replace it with the file the first wrote.
        QCOMPARE(copy.readAll(), damaged);
    }

    void storingWhereNoFileCanBeWrittenFails()
    {
        // A path below a regular file can never be created, whoever runs the test.
        const SettingsFile::Location blocked = write(QByteArray("not a folder"), QByteArray());
        // The user file is a regular file, so no path below it can be created.
        SettingsFile file({blocked.userFile + QStringLiteral("/Kestrova.conf"), QString()});
        QCOMPARE(TestSupport::errorOf([&] { PortSettingsStore::store(PortSettings(), file); }),
                 QStringLiteral("Failed to store settings"));
    }

    // Whether an OK of the settings dialog has anything to write: the values as a start-up would
    // load them from the files, against those in effect.
    void isStored_data()
    {
        QTest::addColumn<QByteArray>("user"); // null: no file
        QTest::addColumn<QByteArray>("system");
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("rate");
        QTest::addColumn<int>("customRate");
        QTest::addColumn<QString>("flow");
        QTest::addColumn<bool>("stored");

        const QByteArray none;
        // Every key of [ComPort1] is named, so each following row changes exactly one value.
        const QByteArray full("[ComPort1]\nPort=ttyUSB0\nBaudRate=19200\nStopBits=1\nDataBits=8\nParity=None\n"
                              "FlowControl=None\n");
        QTest::newRow("every value as the file has it") << full << none << "ttyUSB0"
                                                        << "19200" << 0 << "None" << true;
        QTest::newRow("another port") << full << none << "ttyUSB1"
                                      << "19200" << 0 << "None" << false;
        QTest::newRow("another rate") << full << none << "ttyUSB0"
                                      << "9600" << 0 << "None" << false;
        QTest::newRow("another flow control") << full << none << "ttyUSB0"
                                              << "19200" << 0 << "Hardware" << false;
        // Values the file leaves out count as stored when those in effect equal their defaults.
        QTest::newRow("values the file leaves to their defaults")
            << QByteArray("[ComPort1]\nPort=ttyUSB0\n") << none << "ttyUSB0"
            << "9600" << 0 << "None" << true;
        // BaudRate=9601 loads as 9600, so 9600 in effect counts as stored.
        QTest::newRow("a rate the file names wrong reads as the default")
            << QByteArray("[ComPort1]\nPort=ttyUSB0\nBaudRate=9601\n") << none << "ttyUSB0"
            << "9600" << 0 << "None" << true;
        QTest::newRow("a custom rate as stored")
            << QByteArray("[ComPort1]\nPort=ttyS0\nBaudRate=Custom\nCustomBaudRate=31250\n") << none << "ttyS0"
            << "Custom" << 31250 << "None" << true;
        QTest::newRow("another custom rate")
            << QByteArray("[ComPort1]\nPort=ttyS0\nBaudRate=Custom\nCustomBaudRate=31250\n") << none << "ttyS0"
            << "Custom" << 38400 << "None" << false;
        // The custom rate is not compared while a named rate is in use.
        QTest::newRow("a custom rate kept aside while a named one is used")
            << QByteArray("[ComPort1]\nPort=ttyS0\nBaudRate=4800\nCustomBaudRate=31250\n") << none << "ttyS0"
            << "4800" << 38400 << "None" << true;
        // An empty user file: every value comes from the system file.
        QTest::newRow("the system file holds it") << QByteArray("") << full << "ttyUSB0"
                                                  << "19200" << 0 << "None" << true;
        // With no files the defaults, an empty port among them, count as stored; choosing a port
        // makes them differ.
        QTest::newRow("no file, no port chosen") << none << none << ""
                                                 << "9600" << 0 << "None" << true;
        QTest::newRow("no file, a port chosen") << none << none << "ttyUSB0"
                                                << "9600" << 0 << "None" << false;
        // A file that fails to load, or cannot be parsed in the next row, never counts as stored,
        // even where the values in effect are what it would give.
        QTest::newRow("a file that does not load")
            << QByteArray("[ComPort1]\nPort=ttyS0\nBaudRate=Custom\n") << none << "ttyS0"
            << "Custom" << 9600 << "None" << false;
        QTest::newRow("a damaged file") << QByteArray("[ComPort1\nPort=ttyUSB0\n") << none << "ttyUSB0"
                                        << "9600" << 0 << "None" << false;
    }

    void isStored()
    {
        QFETCH(QByteArray, user);
        QFETCH(QByteArray, system);
        QFETCH(QString, port);
        QFETCH(QString, rate);
        QFETCH(int, customRate);
        QFETCH(QString, flow);
        QFETCH(bool, stored);
        PortSettings settings;
        settings.port = port;
        settings.baudRate = rate;
        // A zero custom rate keeps the PortSettings default.
        if (customRate)
            settings.customBaudRate = customRate;
        settings.setFlowControl(flow);
        // write returns both paths, a null row leaving its file absent.
        const SettingsFile file(write(user, system));
        QCOMPARE(PortSettingsStore::isStored(settings, file), stored);
    }

    // A typo in a settings file is named with its file and line, once; nothing else is said.
    void unknownEntries_data()
    {
        QTest::addColumn<QByteArray>("user");
        QTest::addColumn<QByteArray>("system");
        QTest::addColumn<QStringList>("warnings"); // %1 the user file, %2 the system file

        const QByteArray none;
        // The list given when no known group is near, in the order the warnings name the groups.
        const QString groups = "[ComPort1], [Show], [Database], [Network], [MainWindow]";
        // A comment line starting with ';' and every known key of every group: no warning at all.
        QTest::newRow("every group and key known")
            << QByteArray("; a station\n[ComPort1]\nPort=ttyUSB0\nBaudRate=Custom\nCustomBaudRate=31250\n"
                          "StopBits=1\nDataBits=8\nParity=None\nFlowControl=None\n[Show]\nPictureBudgetMiB=512\n"
                          "FrameCacheMiB=0\nAutoStart=true\nTest=false\nScreen=HDMI-1\nIdlePicture=A1\n"
                          "FollowCatalogue=false\n[Database]\nName=x.gdb\nUser=SYSDBA\nPassword=p\n[Network]\n"
                          "Udp=\nTcp=\nOsc=\nAllow=::1\nMaxPerSecond=50\n[MainWindow]\nGeometry=@Rect(0 0 800 600)\n"
                          "State=normal\nRowHeight=96\nColumns=ID NAME\nGroupBy=CODE\n")
            << none << QStringList{};
        QTest::newRow("a misspelt key")
            << QByteArray("[Show]\nAutoStrat=true\n") << none
            << QStringList{"the settings file %1, line 2: unknown key AutoStrat in [Show]: it is ignored (did you "
                           "mean AutoStart?)"};
        // One warning for the group; its keys are not reported one by one.
        QTest::newRow("a misspelt group: said for the group, not for each of its keys")
            << QByteArray("[Databse]\nName=x.gdb\nUser=SYSDBA\n") << none
            << QStringList{"the settings file %1, line 1: unknown group [Databse]: its keys are ignored (did you "
                           "mean [Database]?)"};
        // Key names are matched with their case, unlike the values of [ComPort1].
        QTest::newRow("letter case counts")
            << QByteArray("[ComPort1]\nbaudrate=19200\n") << none
            << QStringList{"the settings file %1, line 2: unknown key baudrate in [ComPort1]: it is ignored (did "
                           "you mean BaudRate?)"};
        // With no known name near, the message lists every key of the group, or every group.
        QTest::newRow("nothing near: the known names")
            << QByteArray("[ComPort1]\nSpeed=9600\n[Display]\nWidth=1\n") << none
            << QStringList{"the settings file %1, line 2: unknown key Speed in [ComPort1]: it is ignored (the keys of "
                           "[ComPort1] are Port, BaudRate, CustomBaudRate, StopBits, DataBits, Parity, FlowControl)",
                           "the settings file %1, line 3: unknown group [Display]: its keys are ignored (the groups "
                           "are "
                               + groups + ")"};
        // Each unknown key or group is reported once, at its first line, however often it comes
        // back.
        QTest::newRow("once however often")
            << QByteArray("[Show]\nAutoStrat=1\n[Databse]\n[Show]\nAutoStrat=2\n[Databse]\nUser=x\n") << none
            << QStringList{"the settings file %1, line 2: unknown key AutoStrat in [Show]: it is ignored (did you "
                           "mean AutoStart?)",
                           "the settings file %1, line 3: unknown group [Databse]: its keys are ignored (did you "
                           "mean [Database]?)"};
        // Keys before any group and keys under [General] are both outside any group; [General]
        // itself draws no group warning.
        QTest::newRow("a key outside any group, and under [General]")
            << QByteArray("Port=ttyUSB0\n[General]\nTest=true\n[ComPort1]\n") << none
            << QStringList{"the settings file %1, line 1: the key Port is outside any group: it is ignored (the "
                           "groups are "
                               + groups + ")",
                           "the settings file %1, line 3: the key Test is outside any group: it is ignored (the "
                           "groups are "
                               + groups + ")"};
        QTest::newRow("comments, blank lines, a continued value, CRLF and a byte order mark")
            << QByteArray("\xEF\xBB\xBF; one\r\n# two\r\n\r\n[Show]\r\nIdlePicture=a\\\r\nb\r\nTset=1\r\n") << none
            << QStringList{"the settings file %1, line 7: unknown key Tset in [Show]: it is ignored (did you mean "
                           "Test?)"};
        // The line after a trailing backslash belongs to the value, so the AutoStrat there is no
        // key and draws no warning.
        QTest::newRow("a backslash at the end continues the value: what follows is no key")
            << QByteArray("[Show]\nIdlePicture=a\\\nAutoStrat=1\n") << none << QStringList{};
        // Control characters in a name are written as \x escapes, so the warning stays on one line
        // of text.
        QTest::newRow("control characters in a name are shown escaped")
            << QByteArray("[Show]\nAuto\x1bStart=1\n[Sh\x7fow]\n") << none
            << QStringList{"the settings file %1, line 2: unknown key Auto\\x1bStart in [Show]: it is ignored (did "
                           "you mean AutoStart?)",
                           "the settings file %1, line 3: unknown group [Sh\\x7fow]: its keys are ignored (did you "
                           "mean [Show]?)"};
        // Warnings come from the system file too, named there as %2.
        QTest::newRow("the system-wide file too")
            << QByteArray("[Show]\nTest=true\n") << QByteArray("[Netwrok]\nUdp=\n")
            << QStringList{"the settings file %2, line 1: unknown group [Netwrok]: its keys are ignored (did you "
                           "mean [Network]?)"};
        QTest::newRow("no files") << none << none << QStringList{};
    }

    void unknownEntries()
    {
        QFETCH(QByteArray, user);
        QFETCH(QByteArray, system);
        QFETCH(QStringList, warnings);
        const SettingsFile::Location location = write(user, system);
        // replaceInStrings returns the list itself, so both placeholders are replaced in one
        // chain.
        warnings.replaceInStrings("%1", location.userFile).replaceInStrings("%2", location.systemFile);
        QCOMPARE(SettingsFile(location).unknownEntries(), warnings);
    }

    // A wrong settings value is named with its file and line.
    void wrongPortValueIsNamedWithItsLine()
    {
        const SettingsFile::Location location = write("; the station\n[ComPort1]\nPort=ttyS0\nBaudRate=9601\n", {});
        // ignoreMessage fails the test unless exactly this warning is emitted, and keeps it out of
        // the output.
        QTest::ignoreMessage(QtWarningMsg,
                             qPrintable(QStringLiteral("the settings file %1, line 4: BaudRate=9601 in [ComPort1] is "
                                                       "not one of Custom, 110, 300, 600, 1200, 2400, 4800, 9600, "
                                                       "14400, 19200, 38400, 56000, 57600, 115200, 128000, 256000; "
                                                       "9600 is used")
                                            .arg(location.userFile)));
        PortSettings settings;
        PortSettingsStore::load(settings, SettingsFile(location));
        QCOMPARE(settings.baudRate, QStringLiteral("9600"));
    }

    // A file named on the command line (--config) must be one: a wrong name would otherwise start a
    // station on every default, saying only that the default catalogue is missing.
    void unusableSettingsFile_data()
    {
        // An empty reason means the path can be used.
        QTest::addColumn<QString>("path"); // %1 the temporary folder
        QTest::addColumn<QString>("reason");
        QTest::newRow("a settings file") << "%1/user.conf"
                                         << "";
        QTest::newRow("a link to one") << "%1/link.conf"
                                       << "";
        QTest::newRow("an empty one") << "%1/empty.conf"
                                      << "";
        QTest::newRow("missing") << "%1/none.conf"
                                 << "the settings file %1/none.conf does not exist: name an existing file (to begin a "
                                    "new one, create it empty first: touch %1/none.conf)";
        QTest::newRow("in a folder that is missing")
            << "%1/none/k.conf"
            << "the settings file %1/none/k.conf does not exist: name an existing file (to begin a new one, create it "
               "empty first: touch %1/none/k.conf)";
        QTest::newRow("a folder") << "%1"
                                  << "%1 is a folder, not a settings file: name a file, e.g. %1/Kestrova.conf";
        // For anything that is not a regular file, the reason names its type.
        QTest::newRow("/dev/zero") << "/dev/zero"
                                   << "/dev/zero is not a regular file (it is a character device): name a settings "
                                      "file";
        QTest::newRow("a FIFO") << "%1/fifo"
                                << "%1/fifo is not a regular file (it is a FIFO): name a settings file";
        // A line break in the path is written as \n, so the message stays one line.
        QTest::newRow("a line break in the name is shown escaped")
            << "%1/a\nb.conf"
            << "the settings file %1/a\\nb.conf does not exist: name an existing file (to begin a new one, create it "
               "empty first: touch %1/a\\nb.conf)";
    }

    void unusableSettingsFile()
    {
        QFETCH(QString, path);
        QFETCH(QString, reason);
        // Each row runs with the same set of files: a settings file, a link to it, an empty file
        // and a FIFO, which the rows then name.
        const SettingsFile::Location location = write("[Show]\n", QByteArray());
        QVERIFY(QFile::link(location.userFile, m_dir->filePath("link.conf")));
        QVERIFY(TestSupport::writeFile(m_dir->filePath("empty.conf"), ""));
        QCOMPARE(::mkfifo(QFile::encodeName(m_dir->filePath("fifo")).constData(), 0600), 0);
        // %1 is replaced in both path and reason by the temporary folder.
        path.replace("%1", m_dir->path());
        QCOMPARE(SettingsFile::unusableReason(path), reason.replace("%1", m_dir->path()));
    }

    // The Show group beside the port's: a station's own values, the system file's as a fallback,
    // and words an installer might write.
    void showSettings_data()
    {
        QTest::addColumn<QByteArray>("user");
        QTest::addColumn<QByteArray>("system");
        QTest::addColumn<bool>("autoStart");
        QTest::addColumn<bool>("test");
        QTest::addColumn<QString>("screen");
        QTest::addColumn<QString>("problem"); // empty: none
        // An empty user file and no system file: every flag off and no screen.
        QTest::newRow("nothing stored") << QByteArray("") << QByteArray() << false << false << ""
                                        << "";
        // The screen name is trimmed, and "1" counts as true.
        QTest::newRow("a station") << QByteArray("[Show]\nAutoStart=true\nTest=1\nScreen= HDMI-1 \n") << QByteArray()
                                   << true << true << "HDMI-1"
                                   << "";
        // Test=no in the user file wins over the system file's yes, while AutoStart and Screen
        // come from the system file.
        QTest::newRow("from the system file")
            << QByteArray("[Show]\nTest=no\n") << QByteArray("[Show]\nAutoStart=yes\nTest=yes\nScreen=1\n") << true
            << false << "1"
            << "";
        // A word that is no flag gives false and one problem naming the user file.
        QTest::newRow("a word that is no flag")
            << QByteArray("[Show]\nAutoStart=maybe\n") << QByteArray() << false << false << ""
            << "AutoStart=maybe in [Show] of %1 is neither true nor false; false is used.";
        // A list is shown joined by a comma without blanks.
        QTest::newRow("a list") << QByteArray("[Show]\nTest=true, false\n") << QByteArray() << false << false << ""
                                << "Test=true,false in [Show] of %1 is neither true nor false; false is used.";
    }

    void showSettings()
    {
        QFETCH(QByteArray, user);
        QFETCH(QByteArray, system);
        QFETCH(bool, autoStart);
        QFETCH(bool, test);
        QFETCH(QString, screen);
        QFETCH(QString, problem);
        const SettingsFile file(write(user, system));
        QStringList problems;
        const ShowSettings settings = ShowSettings::load(file, &problems);
        QCOMPARE(settings.autoStart, autoStart);
        QCOMPARE(settings.test, test);
        QCOMPARE(settings.screen, screen);
        QCOMPARE(problems, problem.isEmpty() ? QStringList() : QStringList{problem.arg(file.location().userFile)});
    }

    // How pictures are laid on the screen and presented: a value that is not one of a key's is named with
    // its file and what the key takes, and the default is used.
    void showFraming_data()
    {
        QTest::addColumn<QByteArray>("user");
        QTest::addColumn<int>("scale");
        QTest::addColumn<int>("rotation");
        QTest::addColumn<quint32>("background");
        QTest::addColumn<bool>("immediate");
        QTest::addColumn<qint64>("textureMiB");
        QTest::addColumn<QStringList>("problems");
        const int stretch = int(Framing::Scale::Stretch);
        // The defaults: Stretch, no rotation, opaque black, VSync, a 256 MiB texture budget.
        QTest::newRow("nothing stored") << QByteArray("") << stretch << 0 << 0xff000000u << false << qint64(256)
                                        << QStringList{};
        // Names match ignoring case and Rotate is trimmed; the colour gains full opacity, so
        // #10a0Ff becomes 0xff10a0ff.
        QTest::newRow("all set, any case")
            << QByteArray("[Show]\nScale=fit\nRotate= 90 \nBackground=#10a0Ff\nPresent=immediate\n"
                          "TextureBudgetMiB=64\n")
            << int(Framing::Scale::Fit) << 90 << 0xff10a0ffu << true << qint64(64) << QStringList{};
        QTest::newRow("fill, upside down") << QByteArray("[Show]\nScale=Fill\nRotate=180\n") << int(Framing::Scale::Fill)
                                           << 180 << 0xff000000u << false << qint64(256) << QStringList{};
        // Each bad value gives its default and one problem; 8 MiB is below the lowest budget of
        // 16.
        QTest::newRow("bad values")
            << QByteArray("[Show]\nScale=Huge\nRotate=45\nBackground=black\nPresent=Later\nTextureBudgetMiB=8\n")
            << stretch << 0 << 0xff000000u << false << qint64(256)
            << QStringList{"Scale=Huge in [Show] of %1 is not Stretch, Fit or Fill; Stretch is used.",
                           "Rotate=45 in [Show] of %1 is not 0, 90, 180 or 270 (degrees clockwise); 0 is used.",
                           "Background=black in [Show] of %1 is not a colour written #RRGGBB; #000000 is used.",
                           "Present=Later in [Show] of %1 is not VSync or Immediate; VSync is used.",
                           "TextureBudgetMiB=8 in [Show] of %1 is not a size from 16 to 1048576 MiB; 256 is used."};
        // Problems come in the loader's order, not the file's: Rotate before Background, though
        // Background is written first.
        QTest::newRow("a colour with a seventh digit, a rotation with a fraction")
            << QByteArray("[Show]\nBackground=#1234567\nRotate=90.0\n") << stretch << 0 << 0xff000000u << false
            << qint64(256)
            << QStringList{"Rotate=90.0 in [Show] of %1 is not 0, 90, 180 or 270 (degrees clockwise); 0 is used.",
                           "Background=#1234567 in [Show] of %1 is not a colour written #RRGGBB; #000000 is used."};
    }

    void showTransition_data()
    {
        QTest::addColumn<QByteArray>("user");
        QTest::addColumn<QString>("transition");
        QTest::addColumn<QStringList>("problems");
        // toString gives the kind and its duration in milliseconds, or "cut" alone.
        QTest::newRow("nothing stored: cuts") << QByteArray("") << "cut" << QStringList{};
        // A crossfade with no TransitionMs lasts 400 ms.
        QTest::newRow("a crossfade of its default duration")
            << QByteArray("[Show]\nTransition=Crossfade\n") << "crossfade 400" << QStringList{};
        QTest::newRow("a fade, any case") << QByteArray("[Show]\nTransition=fade\nTransitionMs=250\n") << "fade 250"
                                          << QStringList{};
        // A wrong kind and a wrong duration are each refused on their own, with one problem each.
        QTest::newRow("bad values")
            << QByteArray("[Show]\nTransition=Wipe\nTransitionMs=-5\n") << "cut"
            << QStringList{"Transition=Wipe in [Show] of %1 is not Cut, Fade or Crossfade; Cut is used.",
                           "TransitionMs=-5 in [Show] of %1 is not a number of milliseconds from 0 to 10000; 400 is "
                           "used."};
        // 60000 is above the 10000 limit, so the kind stays but the duration is 400.
        QTest::newRow("too long") << QByteArray("[Show]\nTransition=Crossfade\nTransitionMs=60000\n")
                                  << "crossfade 400"
                                  << QStringList{"TransitionMs=60000 in [Show] of %1 is not a number of milliseconds "
                                                 "from 0 to 10000; 400 is used."};
    }

    void showTransition()
    {
        QFETCH(QByteArray, user);
        QFETCH(QString, transition);
        QFETCH(QStringList, problems);
        const SettingsFile file(write(user, QByteArray()));
        QStringList said;
        const ShowSettings settings = ShowSettings::load(file, &said);
        QCOMPARE(settings.transition.toString(), transition);
        for (QString &problem : problems)
            problem = problem.arg(file.location().userFile);
        QCOMPARE(said, problems);
    }

    void showFraming()
    {
        QFETCH(QByteArray, user);
        QFETCH(int, scale);
        QFETCH(int, rotation);
        QFETCH(quint32, background);
        QFETCH(bool, immediate);
        QFETCH(qint64, textureMiB);
        QFETCH(QStringList, problems);
        const SettingsFile file(write(user, QByteArray()));
        QStringList said;
        const ShowSettings settings = ShowSettings::load(file, &said);
        QCOMPARE(int(settings.framing.scale), scale);
        QCOMPARE(settings.framing.rotation, rotation);
        QCOMPARE(settings.background, background);
        QCOMPARE(settings.present == ShowSettings::Present::Immediate, immediate);
        // The file gives MiB and textureBudget holds bytes: 64 MiB shifted by 20 is 67108864.
        QCOMPARE(settings.textureBudget, textureMiB << 20);
        for (QString &problem : problems)
            problem = problem.arg(file.location().userFile);
        QCOMPARE(said, problems);
    }

    // The two sizes of [Show], in MiB: a bad one gives the default and, for the memory budget, says so.
    void showSizes_data()
    {
        QTest::addColumn<QByteArray>("user");
        QTest::addColumn<qint64>("budget");
        QTest::addColumn<qint64>("frames");
        QTest::addColumn<bool>("told"); // the operator is told of the budget
        const qint64 budget = ShowSettings::kDefaultPictureBudget;
        const qint64 frames = ShowSettings::kDefaultFrameCache;
        QTest::newRow("nothing stored") << QByteArray("") << budget << frames << false;
        QTest::newRow("sizes") << QByteArray("[Show]\nPictureBudgetMiB= 64 \nFrameCacheMiB=2048\n")
                               << (qint64(64) << 20) << (qint64(2048) << 20) << false;
        // Zero is a valid size: nothing is kept.
        QTest::newRow("none kept")
            << QByteArray("[Show]\nPictureBudgetMiB=0\nFrameCacheMiB=0\n") << qint64(0) << qint64(0) << false;
        // Only the picture budget reports a problem; the frame cache limit falls back to its
        // default without one.
        QTest::newRow("words")
            << QByteArray("[Show]\nPictureBudgetMiB=lots\nFrameCacheMiB=lots\n") << budget << frames << true;
        QTest::newRow("negative")
            << QByteArray("[Show]\nPictureBudgetMiB=-1\nFrameCacheMiB=-1\n") << budget << frames << true;
        // A budget beyond any machine is refused, while the absent frame cache gives its default.
        QTest::newRow("more memory than any machine has")
            << QByteArray("[Show]\nPictureBudgetMiB=1099511627776\n") << budget << frames << true;
    }

    void showSizes()
    {
        QFETCH(QByteArray, user);
        QFETCH(qint64, budget);
        QFETCH(qint64, frames);
        QFETCH(bool, told);
        const SettingsFile file(write(user, QByteArray()));
        QString problem;
        QCOMPARE(ShowSettings::pictureBudget(file, &problem), budget);
        QCOMPARE(ShowSettings::frameCacheLimit(file), frames);
        QCOMPARE(!problem.isEmpty(), told);
        // The problem starts with the key and names the user file.
        if (told)
            QVERIFY2(problem.startsWith(QStringLiteral("PictureBudgetMiB="))
                         && problem.contains(file.location().userFile),
                     qPrintable(problem));
    }

    // One system-wide setting names a catalogue in each operator's own folder.
    void homeInTheCatalogueName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expected");
        // A leading ~, $HOME or ${HOME} is replaced only when the end or a slash follows it.
        QTest::newRow("~/") << "~/.local/share/Kestrova/Kestrova.gdb"
                            << "/home/op/.local/share/Kestrova/Kestrova.gdb";
        QTest::newRow("$HOME/") << "$HOME/K.gdb"
                                << "/home/op/K.gdb";
        QTest::newRow("${HOME}/") << "${HOME}/K.gdb"
                                  << "/home/op/K.gdb";
        QTest::newRow("~ alone") << "~"
                                 << "/home/op";
        // Another user's home is never looked up, so "~other" stays as written.
        QTest::newRow("another user's ~") << "~other/K.gdb"
                                          << "~other/K.gdb";
        QTest::newRow("~ inside") << "/srv/~/K.gdb"
                                  << "/srv/~/K.gdb";
        // A host before a path is left alone: nothing is expanded there.
        QTest::newRow("a server") << "server:/srv/K.gdb"
                                  << "server:/srv/K.gdb";
        // $HOMEX is a different variable and stays as written.
        QTest::newRow("$HOMEX") << "$HOMEX/K.gdb"
                                << "$HOMEX/K.gdb";
    }

    void homeInTheCatalogueName()
    {
        QFETCH(QString, name);
        QFETCH(QString, expected);
        QCOMPARE(DatabaseSettings::expandHome(name, QStringLiteral("/home/op")), expected);
        // As the program reads it from its settings.
        const SettingsFile file(write("[Database]\nName=" + name.toUtf8() + "\n", QByteArray()));
        // Read from a settings file, the name expands to the real home folder, so the expectation
        // swaps it in for the fixed one.
        expected.replace(QStringLiteral("/home/op"), QDir::homePath());
        QCOMPARE(DatabaseSettings::load(file).name, expected);
    }
};

QTEST_GUILESS_MAIN(TestPortSettings)
#include "tst_portsettings.moc"
