/*
 * Data-driven tests for serial port settings, the Show group and the database catalogue name, each
 * read through a SettingsFile. A SettingsFile pairs a per-user file with a system-wide file, and
 * the system file supplies values the user file lacks. Each test writes its files into a fresh
 * temporary folder through write, builds a SettingsFile from the returned Location, then calls
 * PortSettingsStore::load or store, ShowSettings::load or DatabaseSettings::load. Load failures
 * are captured as text through TestSupport::errorOf. They are compared with expected messages in
 * which %1 and %2 stand for the user and system paths.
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

class TestPortSettings : public QObject
{
    Q_OBJECT

private:
    // Writes the user and system files into the test folder and returns both paths. A null
    // QByteArray writes nothing, so that file does not exist. An empty but non-null one, such as
    // QByteArray(""), creates an empty file. A write failure aborts the whole run through qFatal
    // rather than failing one row.
    SettingsFile::Location write(const QByteArray &user, const QByteArray &system)
    {
        const auto put = [this](const QString &name, const QByteArray &content) {
            const QString path = m_dir->filePath(name);
            if (!content.isNull() && !TestSupport::writeFile(path, content))
                qFatal("cannot write %s", qPrintable(path));
            return path;
        };
        // The user path goes first and the system path second; the tests read them back as
        // userFile and systemFile.
        return {put(QStringLiteral("user.conf"), user), put(QStringLiteral("system.conf"), system)};
    }

    // Replaced by init before every test function and data row, so no row sees another row's
    // files; dropping the old QTemporaryDir removes its folder.
    std::unique_ptr<QTemporaryDir> m_dir;

private Q_SLOTS:
    void init() { m_dir = std::make_unique<QTemporaryDir>(); }

    void load_data()
    {
        QTest::addColumn<QByteArray>("user");
        QTest::addColumn<QByteArray>("system");
        QTest::addColumn<QString>("initialFlow");
        QTest::addColumn<QString>("failure");      // %1 the user file, %2 the system file; empty: it loads
        QTest::addColumn<QStringList>("expected"); // port, rate, custom rate, data, stop, parity, flow

        // A null array, so write creates no file for that side.
        const QByteArray none;
        // A missing Port loads as an empty text; COM1 appears only where nothing was assigned at
        // all, as in the list row below.
        QTest::newRow("no file: port empty, not COM1")
            << none << none << "None"
            << "" << QStringList{"", "9600", "9600", "8", "1", "None", "None"};
        QTest::newRow("every value stored")
            << QByteArray("[ComPort1]\nPort=ttyUSB0\nBaudRate=115200\nStopBits=2\nDataBits=7\nParity=Even\n"
                          "FlowControl=Hardware\n")
            << none << "None"
            << "" << QStringList{"ttyUSB0", "115200", "9600", "7", "2", "Even", "Hardware"};
        QTest::newRow("texts match ignoring case")
            << QByteArray("[ComPort1]\nPort=ttyS0\nBaudRate=CUSTOM\nCustomBaudRate=250000\nStopBits=1.5\n"
                          "DataBits=5\nParity=mArK\nFlowControl=software\n")
            << none << "None"
            << "" << QStringList{"ttyS0", "Custom", "250000", "5", "1.5", "Mark", "Software"};
        // Every unknown text falls back to its default. FlowControl=magic leaves the Hardware
        // flags set by initialFlow, so flowControl() still derives Hardware.
        QTest::newRow("unknown texts give the fallbacks, flags unchanged")
            << QByteArray("[ComPort1]\nPort=ttyS0\nBaudRate=fast\nStopBits=3\nDataBits=9\nParity=odd-ish\n"
                          "FlowControl=magic\n")
            << none << "Hardware"
            << "" << QStringList{"ttyS0", "9600", "9600", "8", "1", "None", "Hardware"};
        // Only Port is given; the Software flags applied before loading must survive a file that
        // never mentions FlowControl.
        QTest::newRow("absent flow control keeps the flags")
            << QByteArray("[ComPort1]\nPort=ttyS0\n") << none << "Software"
            << "" << QStringList{"ttyS0", "9600", "9600", "8", "1", "None", "Software"};
        QTest::newRow("a full device path")
            << QByteArray("[ComPort1]\nPort=/dev/serial/by-id/usb-FTDI_FT232R_A50285BI-if00-port0\n") << none << "None"
            << ""
            << QStringList{
                   "/dev/serial/by-id/usb-FTDI_FT232R_A50285BI-if00-port0", "9600", "9600", "8", "1", "None", "None"};
        // CustomBaudRate is not even checked for being an integer here, since BaudRate is a named
        // rate; customBaudRate keeps its 9600 default.
        QTest::newRow("CustomBaudRate ignored unless Custom")
            << QByteArray("[ComPort1]\nBaudRate=4800\nCustomBaudRate=oops\n") << none << "None"
            << "" << QStringList{"", "4800", "9600", "8", "1", "None", "None"};
        // The expected list shows where loading stops: Port and BaudRate are applied, but
        // StopBits=2 and Parity=Odd never are, so they keep 1 and None.
        QTest::newRow("Custom without CustomBaudRate fails after Port and BaudRate")
            << QByteArray("[ComPort1]\nPort=ttyS1\nBaudRate=custom\nStopBits=2\nParity=Odd\n") << none << "None"
            << "Failed to load settings: ComPort1/BaudRate in %1 is Custom, and ComPort1/CustomBaudRate, the rate in "
               "bits per second, is missing"
            << QStringList{"ttyS1", "Custom", "9600", "8", "1", "None", "None"};
        QTest::newRow("Custom with a CustomBaudRate that is no integer fails")
            << QByteArray("[ComPort1]\nPort=ttyS1\nBaudRate=Custom\nCustomBaudRate=fast\nDataBits=7\n") << none
            << "None"
            << "Failed to load settings: ComPort1/CustomBaudRate in %1 is \"fast\", not an integer rate in bits per "
               "second"
            << QStringList{"ttyS1", "Custom", "9600", "8", "1", "None", "None"};
        // Port is the first key read and it fails, so every field stays at the PortSettings
        // default, including the port COM1.
        QTest::newRow("a list where text is expected fails at once")
            << QByteArray("[ComPort1]\nPort=ttyS1, ttyS2\nBaudRate=300\n") << none << "None"
            << "Failed to load settings: ComPort1/Port in %1 is not a single text: \"ttyS1, ttyS2\" (a text holding "
               "a comma needs double quotes)"
            << QStringList{"COM1", "9600", "9600", "8", "1", "None", "None"};
        // The user file's BaudRate 19200 wins over the system file's 300, while Port and Parity,
        // absent for the user, come from the system file.
        QTest::newRow("values missing for the user come from the system file")
            << QByteArray("[ComPort1]\nBaudRate=19200\n")
            << QByteArray("[ComPort1]\nPort=ttyS9\nBaudRate=300\nParity=Space\n") << "None"
            << "" << QStringList{"ttyS9", "19200", "9600", "8", "1", "Space", "None"};
        // The message names the file that holds the faulty value, here %2, even though the user
        // file supplied Port.
        QTest::newRow("Custom from the system file, its rate missing: the system file is named")
            << QByteArray("[ComPort1]\nPort=ttyS1\n") << QByteArray("[ComPort1]\nBaudRate=Custom\n") << "None"
            << "Failed to load settings: ComPort1/BaudRate in %2 is Custom, and ComPort1/CustomBaudRate, the rate in "
               "bits per second, is missing"
            << QStringList{"ttyS1", "Custom", "9600", "8", "1", "None", "None"};
        // The size is passed explicitly because the literal begins with a zero byte, which would
        // otherwise end the array at once.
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
        // Both problems are joined with "; ", the value error first, and the parse note second.
        QTest::newRow("a file that cannot be parsed and a value that is wrong: both are said")
            << QByteArray("[ComPort1\nBaudRate=Custom\n") << none << "None"
            << "Failed to load settings: ComPort1/BaudRate in %1 is Custom, and ComPort1/CustomBaudRate, the rate in "
               "bits per second, is missing; the settings file %1 cannot be parsed: what could not be read takes its "
               "default value; the file as it was is kept in %1.damaged, and confirming Настройки with OK writes a "
               "new one"
            << QStringList{"", "Custom", "9600", "8", "1", "None", "None"};
        // Only the user file gets a .damaged copy; for a damaged system file the message says its
        // unreadable parts are ignored, and load checks that no user copy appears.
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
        // Set before loading so that rows with an absent or unknown FlowControl can show the flags
        // are left as they were.
        settings.setFlowControl(initialFlow);
        // errorOf returns the text of the failure raised inside the lambda, or an empty string
        // when load succeeds, matching the empty failure column.
        const QString message = TestSupport::errorOf([&] { PortSettingsStore::load(settings, file); });
        // replace edits failure in place and returns it, so both placeholders are filled before
        // the comparison.
        QCOMPARE(message, failure.replace("%1", location.userFile).replace("%2", location.systemFile));
        // A damaged user file is kept as it was before anything can rewrite it.
        QFile copy(location.userFile + QStringLiteral(".damaged"));
        // A .damaged copy must exist exactly when the message mentions one, so a copy without a
        // message or a message without a copy both fail.
        QCOMPARE(copy.exists(), message.contains(".damaged"));
        if (copy.exists()) {
            QVERIFY(copy.open(QIODevice::ReadOnly));
            QCOMPARE(copy.readAll(), user);
        }
        // customBaudRate is an integer and is turned into text to sit in the same list as the
        // other fields.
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
        // Hardware means RTS handshake with CTS output flow and no XON/XOFF; Software and None
        // both disable RTS and clear CTS, and differ only in XON/XOFF.
        QTest::newRow("Hardware") << "Hardware" << int(ControlLine::Handshake) << true << false << "Hardware";
        QTest::newRow("Software") << "Software" << int(ControlLine::Disable) << false << true << "Software";
        QTest::newRow("None") << "None" << int(ControlLine::Disable) << false << false << "None";
        // Custom leaves the starting combination in place: RTS Toggle with CTS on, which
        // flowControl() then reports as Custom.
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
        settings.controlRTS = ControlLine::Toggle; // a custom combination to start from
        settings.outCTSFlow = true;
        settings.controlDTR = ControlLine::Enable;
        settings.outDSRFlow = true;
        settings.setFlowControl(name);
        // The column holds an int, so the enum is cast for the comparison.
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
        // With Custom the stored customBaudRate of 31250 must reach the file as CustomBaudRate;
        // with a named rate that key must be absent.
        QTest::newRow("Custom stores CustomBaudRate") << "Custom" << true;
    }

    void storeThenLoadRoundTrips()
    {
        QFETCH(QString, rate);
        QFETCH(bool, customStored);
        // Both arrays are null, so no file exists yet and store has to create the user file.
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
            SettingsFile file(location);
            PortSettingsStore::store(stored, file);
        }
        QSettings raw(location.userFile, QSettings::IniFormat);
        QCOMPARE(raw.contains(QStringLiteral("ComPort1/CustomBaudRate")), customStored);
        QCOMPARE(raw.value(QStringLiteral("ComPort1/FlowControl")).toString(), QStringLiteral("Software"));

        PortSettings loaded;
        // A named rate stores no CustomBaudRate, so loading would leave the default; copying 31250
        // in first lets the whole-struct comparison pass.
        if (!customStored)
            loaded.customBaudRate = stored.customBaudRate;
        PortSettingsStore::load(loaded, SettingsFile(location));
        // Needs operator== on PortSettings, covering every field including the flow-control flags
        // set by setFlowControl.
        QCOMPARE(loaded, stored);
    }

    void newSettingsFileIsPrivate()
    {
        // The folder sub does not exist yet, so store must create it; the empty system path means
        // there is no fallback file.
        const SettingsFile::Location location{m_dir->filePath(QStringLiteral("sub/Kestrova.conf")), QString()};
        SettingsFile file(location);
        PortSettingsStore::store(PortSettings(), file);
        const auto permissions = QFile::permissions(location.userFile);
        QVERIFY(permissions & QFileDevice::ReadOwner);
        // The owner may read; group and others may not, whatever the process umask would otherwise
        // allow.
        QVERIFY(!(permissions & (QFileDevice::ReadGroup | QFileDevice::ReadOther)));
    }

    // A file that cannot be parsed is rewritten with the new values, reported as stored, and kept
    // beside as it was, for what could not be read.
    void storingOverADamagedFileWorksAndKeepsACopy()
    {
        // The first group header lacks its closing bracket, so the file cannot be parsed; it also
        // holds a second group that only the .damaged copy keeps verbatim.
        const QByteArray damaged("[ComPort1\nPort=ttyS7\n[Database]\nPassword=secret\n");
        const SettingsFile::Location location = write(damaged, QByteArray());
        SettingsFile file(location);
        PortSettings settings;
        settings.port = QStringLiteral("ttyUSB3");
        for (int attempt = 0; attempt < 2; ++attempt) // the second store must not inherit the first's parse error
            PortSettingsStore::store(settings, file);
        PortSettings loaded;
        PortSettingsStore::load(loaded, SettingsFile(location));
        // Proves the rewrite happened despite the parse error, by reading the value back through a
        // new SettingsFile.
        QCOMPARE(loaded.port, QStringLiteral("ttyUSB3"));
        QFile copy(location.userFile + QStringLiteral(".damaged"));
        QVERIFY(copy.open(QIODevice::ReadOnly));
        // The copy must equal the original bytes, not a version rewritten by either of the two
        // stores.
        QCOMPARE(copy.readAll(), damaged);
    }

    void storingWhereNoFileCanBeWrittenFails()
    {
        // A path below a regular file can never be created, whoever runs the test.
        const SettingsFile::Location blocked = write(QByteArray("not a folder"), QByteArray());
        // The user path lies under a regular file, so neither the folder nor the file can be
        // created.
        SettingsFile file({blocked.userFile + QStringLiteral("/Kestrova.conf"), QString()});
        // Store reports only a short failure text, with no path in it.
        QCOMPARE(TestSupport::errorOf([&] { PortSettingsStore::store(PortSettings(), file); }),
                 QStringLiteral("Failed to store settings"));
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
        // QByteArray("") is empty but not null, so an empty user file is written and read without
        // problems.
        QTest::newRow("nothing stored") << QByteArray("") << QByteArray() << false << false << ""
                                        << "";
        // The screen name is trimmed of its spaces, and both true and 1 are read as true.
        QTest::newRow("a station") << QByteArray("[Show]\nAutoStart=true\nTest=1\nScreen= HDMI-1 \n") << QByteArray()
                                   << true << true << "HDMI-1"
                                   << "";
        // The user's Test=no overrides the system's yes, while AutoStart and Screen, absent for
        // the user, come from the system file.
        QTest::newRow("from the system file")
            << QByteArray("[Show]\nTest=no\n") << QByteArray("[Show]\nAutoStart=yes\nTest=yes\nScreen=1\n") << true
            << false << "1"
            << "";
        QTest::newRow("a word that is no flag")
            << QByteArray("[Show]\nAutoStart=maybe\n") << QByteArray() << false << false << ""
            << "AutoStart=maybe in [Show] of %1 is neither true nor false; false is used.";
        // The comma makes the value a list; the problem text shows it rejoined without the space.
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
        // Problems are appended to the list passed by pointer; the result still carries the
        // fallback values.
        const ShowSettings settings = ShowSettings::load(file, &problems);
        QCOMPARE(settings.autoStart, autoStart);
        QCOMPARE(settings.test, test);
        QCOMPARE(settings.screen, screen);
        // No problem expected means an empty list; otherwise exactly one text, with %1 filled with
        // the user file's path.
        QCOMPARE(problems, problem.isEmpty() ? QStringList() : QStringList{problem.arg(file.location().userFile)});
    }

    // One system-wide setting names a catalogue in each operator's own folder.
    void homeInTheCatalogueName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expected");
        QTest::newRow("~/") << "~/.local/share/Kestrova/Kestrova.gdb"
                            << "/home/op/.local/share/Kestrova/Kestrova.gdb";
        QTest::newRow("$HOME/") << "$HOME/K.gdb"
                                << "/home/op/K.gdb";
        QTest::newRow("${HOME}/") << "${HOME}/K.gdb"
                                  << "/home/op/K.gdb";
        QTest::newRow("~ alone") << "~"
                                 << "/home/op";
        // Only a bare ~, or a ~ followed by a slash, is expanded; ~other names another account and
        // is left as it is, as is a ~ further into the path.
        QTest::newRow("another user's ~") << "~other/K.gdb"
                                          << "~other/K.gdb";
        QTest::newRow("~ inside") << "/srv/~/K.gdb"
                                  << "/srv/~/K.gdb";
        QTest::newRow("a server") << "server:/srv/K.gdb"
                                  << "server:/srv/K.gdb";
        // HOME must be a whole name: $HOMEX is a different variable and stays unexpanded.
        QTest::newRow("$HOMEX") << "$HOMEX/K.gdb"
                                << "$HOMEX/K.gdb";
    }

    void homeInTheCatalogueName()
    {
        QFETCH(QString, name);
        QFETCH(QString, expected);
        // The home folder is passed in, so the expected text can be fixed.
        QCOMPARE(DatabaseSettings::expandHome(name, QStringLiteral("/home/op")), expected);
        // As the program reads it from its settings.
        const SettingsFile file(write("[Database]\nName=" + name.toUtf8() + "\n", QByteArray()));
        // load expands with the home of the process running the test, so the fixed /home/op is
        // swapped for QDir::homePath before comparing.
        expected.replace(QStringLiteral("/home/op"), QDir::homePath());
        QCOMPARE(DatabaseSettings::load(file).name, expected);
    }
};

// Runs the tests with a core application only, so no display is needed.
QTEST_GUILESS_MAIN(TestPortSettings)
#include "tst_portsettings.moc"
