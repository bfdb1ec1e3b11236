/*
 * Drives the main window's settings command through its modal dialogs (settings, serial port
 * set-up, network, show) and checks what is applied, in effect, written to the INI file and
 * re-read from the catalogue. Each test queues one step per expected dialog on a DialogDriver,
 * starts it, then issues the command; an empty pending list afterwards proves every queued dialog
 * appeared. init builds a fresh catalogue, folder and window per test, and a second store on the
 * same catalogue inserts rows the window has not read, so a re-read shows as a changed row count.
 * The helpers turn compact strings such as "Label=entry;..." into widget actions.
 */
#include "catalogue/CatalogueStore.h"
#include "core/DatabaseSettings.h"
#include "forms/PortDialog.h"
#include "forms/MainWindow.h"
#include "forms/NetworkDialog.h"
#include "forms/ShowDialog.h"
#include "forms/SettingsDialog.h"
#include "core/KestrovaError.h"
#include "network/NetworkInput.h"
#include "tests/support/DialogDriver.h"
#include "tests/support/PtyPair.h"
#include "tests/support/TestSupport.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QSqlQuery>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>

namespace {

// Flattens a batch into one comparable string so a whole batch fits in one table cell.
QString summary(const PortSettings &settings)
{
    // Order: port, baud rate, custom rate, data bits, stop bits, parity, flow control; e.g.
    // "COM3/115200/14400/7/2/Even/Hardware". The custom rate is always present, even when the baud
    // rate is not "Custom".
    return QStringList{settings.port,         settings.baudRate, QString::number(settings.customBaudRate),
                       settings.dataBits,     settings.stopBits, settings.parity,
                       settings.flowControl()}
        .join(QLatin1Char('/'));
}

// "name|description" entries.
QList<SerialPortEntry> entries(const QStringList &ports)
{
    // Splits at the first '|': "COM2|" gives name "COM2" with an empty description, and any later
    // '|' stays in the description. An entry without '|' gets an empty description.
    QList<SerialPortEntry> list;
    for (const QString &port : ports)
        list.append({port.section(QLatin1Char('|'), 0, 0), port.section(QLatin1Char('|'), 1)});
    // Order is kept as given; sorting for display is left to the dialog, which lets the tables
    // check it.
    return list;
}

// Maps the label a test writes to the combo box's object name, so the data tables read like the
// dialog and not like its widget names.
QComboBox *list(QWidget &dialog, const QString &label)
{
    static const QMap<QString, QString> names{{"Port", "cbPort"},          {"Baud rate", "cbBaudRate"},
                                              {"Data bits", "cbDataBits"}, {"Stop bits", "cbStopBits"},
                                              {"Parity", "cbParity"},      {"Flow control", "cbFlowControl"}};
    // A label missing from the map looks up an empty object name.
    auto *combo = dialog.findChild<QComboBox *>(names.value(label));
    // qFatal stops the whole run, so a renamed widget shows up as a named failure instead of a
    // null dereference later.
    if (!combo)
        qFatal("the set-up dialog has no list %s", qPrintable(label));
    return combo;
}

// Picks "Label=entry;Label=entry" in the set-up dialog; a port is picked by its name.
void choose(PortDialog &setup, const QString &choices)
{
    // Empty parts are skipped, so "" (and "ok:" after its prefix is cut) picks nothing and leaves
    // every list on the values the dialog opened with.
    for (const QString &choice : choices.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        // Only the first '=' separates label from entry.
        const QString label = choice.section(QLatin1Char('='), 0, 0);
        const QString entry = choice.section(QLatin1Char('='), 1);
        QComboBox *combo = list(setup, label);
        // Port items show "name  —  description" but carry the bare name as item data, so a port
        // is found by data; the other lists are found by their visible text, e.g. "Custom" or
        // "115200".
        const int index = label == QLatin1String("Port") ? combo->findData(entry) : combo->findText(entry);
        // An entry the list does not offer stops the run instead of silently leaving the old
        // selection.
        if (index < 0)
            qFatal("the list %s has no entry %s", qPrintable(label), qPrintable(entry));
        // Setting the index is what a user's pick does, so the dialog's own change handlers run as
        // they would for a click.
        combo->setCurrentIndex(index);
    }
}

// Types into the network dialog's fields: object name -> text ("SeMaxPerSecond" takes a number).
void fill(NetworkDialog &dialog, const QMap<QString, QString> &fields)
{
    // QMap iterates in key order, so the fields are filled in that order rather than the order
    // written in the test.
    for (auto it = fields.cbegin(); it != fields.cend(); ++it) {
        // The rate limit is a spin box, not a line edit; its text is converted with toInt, so a
        // non-number becomes 0.
        if (it.key() == QLatin1String("SeMaxPerSecond")) {
            dialog.findChild<QSpinBox *>(it.key())->setValue(it.value().toInt());
            continue;
        }
        // Every other key must name a QLineEdit of the dialog.
        auto *edit = dialog.findChild<QLineEdit *>(it.key());
        if (!edit)
            qFatal("the network dialog has no field %s", qPrintable(it.key()));
        edit->setText(it.value());
    }
}

// What the network dialog's fields hold, in the order of `fill`'s map.
QMap<QString, QString> typed(NetworkDialog &dialog)
{
    // Reads back exactly the five keys badNetworkValueKeepsTheDialogOpen fills, so the two maps
    // compare equal only if the dialog kept every typed text unchanged.
    QMap<QString, QString> fields;
    for (const char *name : {"EdUdp", "EdTcp", "EdOsc", "EdAllow"})
        fields[QLatin1String(name)] = dialog.findChild<QLineEdit *>(QLatin1String(name))->text();
    // The spin box value is turned back into text so it compares with the string given to fill,
    // e.g. "50".
    fields[QStringLiteral("SeMaxPerSecond")] =
        QString::number(dialog.findChild<QSpinBox *>(QStringLiteral("SeMaxPerSecond"))->value());
    return fields;
}

// A loopback port free a moment ago, for the dialog to be given.
quint16 freeUdpPort()
{
    // Binding to port 0 lets the system pick a free port; the socket closes on return, so the port
    // is only likely to be free when the dialog is given it. 0 means the bind failed, which
    // callers check.
    QUdpSocket probe;
    return probe.bind(QHostAddress::LocalHost, 0) ? probe.localPort() : 0;
}

// Same as freeUdpPort for TCP: the listening server is destroyed on return, releasing the port.
quint16 freeTcpPort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

} // namespace

// Each private slot is one test; init and cleanup give every test its own catalogue, folder,
// settings file and window, so no state leaks between tests or rows.
class TestSettingsDialog : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestSupport::TempCatalogue> m_catalogue;
    // Holds the settings file and the pseudo-terminal links; deleting it removes them after each
    // test.
    std::unique_ptr<QTemporaryDir> m_dir;
    // The window under test; tests that need a particular settings file build their own window
    // instead.
    std::unique_ptr<MainWindow> m_main;
    // A second connection to the same catalogue, used to add rows behind the window's back so only
    // a re-read makes them appear.
    std::unique_ptr<CatalogueStore> m_other;
    // Every error the window reports lands here through the environment's error sink, in order.
    QStringList m_errors;
    // What the port lister callback returns; tests replace it before issuing the command.
    QList<SerialPortEntry> m_ports;
    // One summary per batch given to the apply callback; a refused batch is recorded too, because
    // recording happens before the throw.
    QStringList m_applied;
    QString m_refusal; // what the port throws when a batch is applied; empty: it takes it

    // The window's settings file lives in the per-test folder, so each test starts with no file.
    QString iniPath() const { return m_dir->filePath(QStringLiteral("Kestrova.conf")); }

    // Every window built this way reports into m_errors, so tests can build extra windows and
    // still see their errors.
    std::unique_ptr<MainWindow> makeWindow(const QString &settingsPath)
    {
        return TestSupport::mainWindow(
            TestSupport::windowEnvironment(m_catalogue->folder(), settingsPath, TestSupport::collectInto(m_errors)));
    }

    // The apply callback records each batch and throws m_refusal when set, standing in for a port
    // that rejects a combination. The lister callback reads m_ports at call time, so changing
    // m_ports before the call changes the offered ports.
    void settingsCommand(MainWindow &window)
    {
        window.onSettingsTriggered(
            [this](const PortSettings &settings) {
                m_applied << summary(settings);
                if (!m_refusal.isEmpty())
                    throw KestrovaError(m_refusal);
            },
            [this] { return m_ports; });
    }

    // The stored values of a group, "Key=value" sorted by key.
    QString stored(const QString &path, const QString &group = SettingsFile::kPortGroup)
    {
        // A missing file reads as empty, the same as a group with no keys; tests use empty for
        // "nothing was stored".
        if (!QFile::exists(path))
            return {};
        // Reads through QSettings, so values are compared as QSettings sees them, not byte for
        // byte.
        QSettings file(path, QSettings::IniFormat);
        file.beginGroup(group);
        QStringList values;
        for (const QString &key : file.childKeys())
            values << key + QLatin1Char('=') + file.value(key).toString();
        // Sorting makes the string independent of the order keys are written in the file, e.g.
        // "BaudRate=9600;DataBits=8;...;StopBits=1".
        values.sort();
        return values.join(QLatin1Char(';'));
    }

    // The settings command with the network dialog opened from it: `network` acts on the network
    // dialog, then the settings dialog is closed with OK or Cancel. False when a dialog did not come.
    bool networkCommand(MainWindow &window, const std::function<void(NetworkDialog &)> &network, bool settingsOk)
    {
        // The three steps run in queue order: open the network dialog, let `network` act on it,
        // then close the settings dialog.
        DialogDriver driver;
        driver.then<SettingsDialog>(
            [](SettingsDialog &dialog) { DialogDriver::press(&dialog, QStringLiteral("BtnNetwork")); });
        driver.then<NetworkDialog>(network);
        driver.then<SettingsDialog>([settingsOk](SettingsDialog &dialog) {
            DialogDriver::press(&dialog, settingsOk ? QStringLiteral("btnOk") : QStringLiteral("btnCancel"));
        });
        // Started before the command is issued, so the steps are waiting when the dialogs appear.
        driver.start();
        settingsCommand(window);
        // Any step left pending means a dialog never appeared, so the caller's QVERIFY fails.
        return driver.pending().isEmpty();
    }

    // Reads the database connection number from Firebird's context variable; a different number
    // after OK means the window reconnected. -1 when the query fails, which also differs from any
    // real number.
    qint64 connectionId(MainWindow &window)
    {
        QSqlQuery query(window.station().store().database());
        if (!query.exec(QStringLiteral("select current_connection from rdb$database")) || !query.next())
            return -1;
        return query.value(0).toLongLong();
    }

private Q_SLOTS:
    // Runs once before all tests.
    void initTestCase() { TestSupport::isolateEnvironment(); }

    void init()
    {
        // These three are filled by the callbacks, so they must start empty for each test row.
        m_errors.clear();
        m_applied.clear();
        m_refusal.clear();
        // Two ports by default, so the set-up dialog always has something to offer unless a test
        // clears the list.
        m_ports = entries({"COM1|Communications Port", "COM3|USB Serial"});
        m_catalogue = std::make_unique<TestSupport::TempCatalogue>();
        // Stops the test before a window is built on a catalogue that failed to create.
        QVERIFY(m_catalogue->isValid());
        m_dir = std::make_unique<QTemporaryDir>();
        // No settings file exists yet, so the window loads with nothing stored.
        m_main = makeWindow(iniPath());
        // Set after loading, so the in-memory port (COM1) differs from what the missing file reads
        // as; an OK in any test then has something to store.
        m_main->station().portSettings().port = QStringLiteral("COM1");
        m_other = TestSupport::connectedStore(m_catalogue->path());
    }

    void cleanup()
    {
        // A scripted step that never ran leaves its dialog open; this catches it before the next
        // test starts behind a modal dialog.
        QVERIFY(!QApplication::activeModalWidget());
        // Connections to the catalogue are dropped first, then the window, then the settings
        // folder, and the catalogue is deleted last, after nothing uses it.
        m_other.reset();
        m_main.reset();
        m_dir.reset();
        m_catalogue.reset();
    }

    // Builds the dialog directly, with empty network and show values, so only its layout is
    // checked and no command runs.
    void settingsDialogLayout()
    {
        SettingsDialog dialog(m_main->station().portSettings(), NetworkSettings(), ShowSettings(), {}, {}, {});
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Настройки"));
        // The expected geometry and focus chain are fixed pixel values; any change to the form
        // must update them here.
        QCOMPARE(dialog.size(), QSize(412, 224));
        auto *settings = dialog.findChild<QPushButton *>(QStringLiteral("Btn1"));
        auto *network = dialog.findChild<QPushButton *>(QStringLiteral("BtnNetwork"));
        auto *show = dialog.findChild<QPushButton *>(QStringLiteral("BtnShow"));
        auto *ok = dialog.findChild<QPushButton *>(QStringLiteral("btnOk"));
        auto *cancel = dialog.findChild<QPushButton *>(QStringLiteral("btnCancel"));
        QCOMPARE(settings->text(), QStringLiteral("Настройка COM порта"));
        QCOMPARE(network->text(), QStringLiteral("Настройка сети"));
        QCOMPARE(show->text(), QStringLiteral("Показ"));
        QCOMPARE(ok->text(), QStringLiteral("OK"));
        QCOMPARE(cancel->text(), QStringLiteral("Cancel"));
        QVERIFY(ok->isDefault());
        QCOMPARE(settings->geometry(), QRect(128, 32, 153, 25));
        QCOMPARE(network->geometry(), QRect(128, 64, 153, 25));
        QCOMPARE(show->geometry(), QRect(128, 96, 153, 25));
        QCOMPARE(ok->geometry(), QRect(329, 191, 75, 25));
        QCOMPARE(cancel->geometry(), QRect(8, 191, 75, 25));
        // Tab order goes through the three section buttons, then OK, then Cancel.
        QCOMPARE(settings->nextInFocusChain(), network);
        QCOMPARE(network->nextInFocusChain(), show);
        QCOMPARE(show->nextInFocusChain(), ok);
        QCOMPARE(ok->nextInFocusChain(), cancel);

        // Growing by 100 by 40 from 412 by 224 should move OK from (329, 191) to (429, 231) and
        // Cancel from y 191 to 231 with x fixed at 8, while the section buttons stay put.
        dialog.resize(512, 264); // OK follows the bottom right corner, Cancel the bottom left
        // QTRY_COMPARE waits for the layout to catch up with the resize before the first check.
        QTRY_COMPARE(ok->geometry(), QRect(429, 231, 75, 25));
        QCOMPARE(cancel->geometry(), QRect(8, 231, 75, 25));
        QCOMPARE(settings->geometry(), QRect(128, 32, 153, 25));
        QCOMPARE(network->geometry(), QRect(128, 64, 153, 25));
    }

    // Each row gives the offered ports, the stored name, what the Port list should show and the
    // six selections joined with '/'.
    void setupDialogOpensOnTheCurrentValues_data()
    {
        QTest::addColumn<QStringList>("ports");
        QTest::addColumn<QString>("port");
        QTest::addColumn<QStringList>("shownPorts");
        QTest::addColumn<QString>("selected"); // the six lists' selections, "" for none
        // "com10", "COM2", "ttyUSB0" is the case-blind text order; "COM2|" has an empty
        // description, so it shows as the bare name with no dash.
        QTest::newRow("ports sorted as text ignoring case, descriptions beside the names")
            << QStringList{"ttyUSB0|FT232R USB UART", "COM2|", "com10|Modem"} << "COM2"
            << QStringList{"com10  —  Modem", "COM2", "ttyUSB0  —  FT232R USB UART"} << "COM2/9600/8/1/None/None";
        QTest::newRow("stored name matched ignoring case")
            << QStringList{"COM3|", "COM4|"} << "com4" << QStringList{"COM3", "COM4"} << "COM4/9600/8/1/None/None";
        // With COM7 absent the port list has no current item, so the first field of the selection
        // string is empty.
        QTest::newRow("stored port not present: no selection")
            << QStringList{"COM1|", "COM3|"} << "COM7" << QStringList{"COM1", "COM3"} << "/9600/8/1/None/None";
        QTest::newRow("no serial device: empty list")
            << QStringList{} << "COM1" << QStringList{} << "/9600/8/1/None/None";
    }

    // The port dialog is built directly from a PortSettings with only the port set, so the other
    // five lists show their defaults.
    void setupDialogOpensOnTheCurrentValues()
    {
        QFETCH(QStringList, ports);
        QFETCH(QString, port);
        QFETCH(QStringList, shownPorts);
        QFETCH(QString, selected);
        PortSettings current;
        current.port = port;
        PortDialog setup(current, entries(ports));
        QCOMPARE(setup.windowTitle(), QStringLiteral("Setup"));
        // The group box title carries a blank on each side.
        QVERIFY(setup.findChild<QGroupBox *>()->title() == QStringLiteral(" Settings "));
        QStringList shown;
        // itemText gives the displayed text, with the description, unlike the data used for the
        // selection below.
        for (int i = 0; i < list(setup, "Port")->count(); ++i)
            shown << list(setup, "Port")->itemText(i);
        QCOMPARE(shown, shownPorts);
        QStringList selections;
        for (const char *label : {"Port", "Baud rate", "Data bits", "Stop bits", "Parity", "Flow control"}) {
            QComboBox *combo = list(setup, label);
            // No list may be editable, so only the offered entries can be chosen.
            QVERIFY(!combo->isEditable());
            // The port selection is read from item data (the bare name); the other lists are read
            // by their visible text.
            selections << (label == QLatin1String("Port") ? combo->currentData().toString() : combo->currentText());
        }
        QCOMPARE(selections.join(QLatin1Char('/')), selected);
    }

    // An adapter is offered under its by-id name; a port stored under the device name it has now
    // (ttyUSB0, from before the list offered by-id names) selects that entry, so OK stores the name
    // that stays. Pseudo-terminals from socat stand in for the adapters.
    void setupDialogSelectsTheAdapterUnderItsByIdName_data()
    {
        // Which path the stored port names: the adapter's resolved device, the by-id link to it,
        // or the other pseudo-terminal.
        QTest::addColumn<QString>("stored"); // "device", "link" or "other"
        QTest::addColumn<bool>("selected");
        QTest::newRow("stored under its device name") << "device" << true;
        QTest::newRow("stored under its by-id name") << "link" << true;
        QTest::newRow("stored under another device's name") << "other" << false;
    }

    // Each row builds two pseudo-terminals and a by-id link in the temporary folder, then offers
    // the link and an unrelated "ttyS0" entry.
    void setupDialogSelectsTheAdapterUnderItsByIdName()
    {
        QFETCH(QString, stored);
        QFETCH(bool, selected);
        PtyPair adapter(m_dir->path(), QStringLiteral("adapter"));
        PtyPair other(m_dir->path(), QStringLiteral("other"));
        QVERIFY(adapter.start());
        QVERIFY(other.start());
        // canonicalFilePath resolves the pseudo-terminal path to the device it points at, the name
        // a port would have been stored under.
        const QString device = QFileInfo(adapter.portPath()).canonicalFilePath();
        const QString link = m_dir->filePath(QStringLiteral("by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"));
        QVERIFY(QDir().mkpath(m_dir->filePath(QStringLiteral("by-id"))));
        // The link points at the resolved device, so both stored names lead to the same device.
        QVERIFY(QFile::link(device, link));
        PortSettings current;
        current.port = stored == QLatin1String("device") ? device
                       : stored == QLatin1String("link") ? link
                                                         : QFileInfo(other.portPath()).canonicalFilePath();
        PortDialog setup(current,
                         entries({link + "|FT232R USB UART, now " + QFileInfo(device).fileName(), "ttyS0|Built-in"}));
        QCOMPARE(list(setup, "Port")->itemText(0), link + "  —  FT232R USB UART, now " + QFileInfo(device).fileName());
        // A match through either name selects the entry under the link; the other pseudo-terminal
        // resolves elsewhere, so nothing is selected and the port comes out empty.
        QCOMPARE(setup.settings().port, selected ? link : QString());
    }

    // QMap visits the lists alphabetically; the order does not matter since each list is compared
    // on its own.
    void setupListsHoldTheirEntries()
    {
        PortDialog setup(PortSettings(), {});
        // "Custom" comes first in the baud rate list and "Custom" last in flow control; the other
        // entries keep ascending order.
        const QStringList rates{"Custom", "110",   "300",   "600",   "1200",  "2400",   "4800",   "9600",
                                "14400",  "19200", "38400", "56000", "57600", "115200", "128000", "256000"};
        const QMap<QString, QStringList> expected{{"Baud rate", rates},
                                                  {"Data bits", {"5", "6", "7", "8"}},
                                                  {"Stop bits", {"1", "1.5", "2"}},
                                                  {"Parity", {"None", "Odd", "Even", "Mark", "Space"}},
                                                  {"Flow control", {"Hardware", "Software", "None", "Custom"}}};
        for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
            QStringList items;
            for (int i = 0; i < list(setup, it.key())->count(); ++i)
                items << list(setup, it.key())->itemText(i);
            QCOMPARE(items, it.value());
        }
    }

    // Each row gives the flow control before the dialog, the picks, and the expected summary of
    // the dialog's batch.
    void setupOkGivesTheChosenBatch_data()
    {
        QTest::addColumn<QString>("flow"); // the flow control before the dialog
        QTest::addColumn<QString>("choices");
        QTest::addColumn<QString>("expected");
        QTest::newRow("every list")
            << "None"
            << "Port=COM3;Baud rate=115200;Data bits=7;Stop bits=2;Parity=Even;Flow control=Hardware"
            << "COM3/115200/14400/7/2/Even/Hardware";
        // Choosing "Custom" keeps the stored 14400 as the custom rate; nothing in the dialog edits
        // that number.
        QTest::newRow("Custom rate keeps CustomBaudRate") << "None"
                                                          << "Baud rate=Custom"
                                                          << "COM1/Custom/14400/8/1/None/None";
        // A Custom flow pick leaves the flow that was set before, here Hardware.
        QTest::newRow("Custom flow changes no flag") << "Hardware"
                                                     << "Flow control=Custom"
                                                     << "COM1/9600/14400/8/1/None/Hardware";
        QTest::newRow("Software replaces Hardware") << "Hardware"
                                                    << "Flow control=Software"
                                                    << "COM1/9600/14400/8/1/None/Software";
    }

    // current starts at a custom rate of 14400 and the row's flow control; the port is not set
    // here, and the expected batches show COM1 unless one is picked.
    void setupOkGivesTheChosenBatch()
    {
        QFETCH(QString, flow);
        QFETCH(QString, choices);
        QFETCH(QString, expected);
        PortSettings current;
        current.customBaudRate = 14400;
        current.setFlowControl(flow);
        PortDialog setup(current, m_ports);
        // Only the dialog's batch is checked; no OK is pressed, so settings() must reflect the
        // lists as they are.
        choose(setup, choices);
        QCOMPARE(summary(setup.settings()), expected);
        // Only the "Custom rate keeps CustomBaudRate" row passes this test: the flow rows also
        // contain "Custom" but contain "Flow" too. Its effective rate is then the custom 14400,
        // not a list value.
        if (choices.contains(QStringLiteral("Custom")) && !choices.contains(QStringLiteral("Flow")))
            QCOMPARE(setup.settings().effectiveBaudRate(), 14400);
    }

    // Each row scripts the set-up dialog and the settings dialog's answer, then checks the batches
    // applied, the settings in effect, the port group stored, and whether the catalogue was
    // reconnected and read again.
    void settingsCommand_data()
    {
        QTest::addColumn<QStringList>("ports");
        QTest::addColumn<QString>("setup"); // "" not opened, "cancel", or "ok:" and the choices
        QTest::addColumn<bool>("ok");       // the settings dialog's answer
        QTest::addColumn<QStringList>("applied");
        QTest::addColumn<QString>("current"); // the program's port settings afterwards
        QTest::addColumn<QString>("stored");  // the settings file afterwards
        const QStringList two{"COM1|", "COM3|"};
        // Starting values: COM1 from init, 9600 baud, custom rate 9600, 8 data bits, 1 stop bit,
        // no parity, no flow control.
        const QString untouched = "COM1/9600/9600/8/1/None/None";
        // OK with no set-up still stores, because the in-memory COM1 differs from the missing
        // file.
        const QString storedUntouched = "BaudRate=9600;DataBits=8;FlowControl=None;Parity=None;Port=COM1;StopBits=1";
        // OK without opening the set-up dialog applies no batch; only the set-up dialog's OK calls
        // apply.
        QTest::newRow("OK untouched reconnects and stores")
            << two << "" << true << QStringList{} << untouched << storedUntouched;
        // The set-up dialog's OK applies its batch at once and keeps it in effect, but the
        // settings dialog's Cancel stores nothing.
        QTest::newRow("Setup OK then settings Cancel: in effect, not stored")
            << two << "ok:Port=COM3;Baud rate=19200" << false << QStringList{"COM3/19200/9600/8/1/None/None"}
            << "COM3/19200/9600/8/1/None/None"
            << "";
        QTest::newRow("Setup Cancel applies nothing")
            << two << "cancel" << true << QStringList{} << untouched << storedUntouched;
        // No file yet reads as no port at the defaults: with no port chosen there is nothing to store.
        QTest::newRow("stored port missing: OK applies the empty name")
            << QStringList{"COM2|", "COM3|"} << "ok:" << true << QStringList{"/9600/9600/8/1/None/None"}
            << "/9600/9600/8/1/None/None"
            << "";
        QTest::newRow("no serial device: empty list, empty name")
            << QStringList{} << "ok:" << true << QStringList{"/9600/9600/8/1/None/None"} << "/9600/9600/8/1/None/None"
            << "";
        // Here the rate differs from the defaults, so the whole group is written, the empty port
        // included as "Port=".
        QTest::newRow("stored port missing, another rate: stored with the empty name")
            << QStringList{"COM2|", "COM3|"} << "ok:Baud rate=19200" << true << QStringList{"/19200/9600/8/1/None/None"}
            << "/19200/9600/8/1/None/None"
            << "BaudRate=19200;DataBits=8;FlowControl=None;Parity=None;Port=;StopBits=1";
        // With the rate "Custom", the custom rate (9600 here) is written too; in the other rows it
        // stays out of the file.
        QTest::newRow("Custom rate stores CustomBaudRate")
            << two << "ok:Baud rate=Custom;Flow control=Hardware" << true
            << QStringList{"COM1/Custom/9600/8/1/None/Hardware"} << "COM1/Custom/9600/8/1/None/Hardware"
            << "BaudRate=Custom;CustomBaudRate=9600;DataBits=8;FlowControl=Hardware;Parity=None;Port=COM1;StopBits=1";
    }

    // The row's set-up column decides whether the port dialog steps are queued at all; the
    // settings dialog step is always last.
    void settingsCommand()
    {
        QFETCH(QStringList, ports);
        QFETCH(QString, setup);
        QFETCH(bool, ok);
        QFETCH(QStringList, applied);
        QFETCH(QString, current);
        QFETCH(QString, stored);
        m_ports = entries(ports);
        // Taken before the command so a reconnect shows as a changed number.
        const qint64 connectionBefore = connectionId(*m_main);
        // The window's model was filled before this insert, so only a re-read can show the row.
        m_other->insert(TestSupport::action(1, QStringLiteral("A1"))); // the grid has not seen it yet
        QCOMPARE(m_main->model().rowCount(), 0);

        DialogDriver driver;
        if (!setup.isEmpty()) {
            driver.then<SettingsDialog>(
                [](SettingsDialog &dialog) { DialogDriver::press(&dialog, QStringLiteral("Btn1")); });
            driver.then<PortDialog>([&](PortDialog &dialog) {
                if (setup == QLatin1String("cancel")) {
                    DialogDriver::press(&dialog, QStringLiteral("btnCancel"));
                } else {
                    // mid(3) drops the "ok:" prefix; what is left may be empty, which picks
                    // nothing.
                    choose(dialog, setup.mid(3));
                    DialogDriver::press(&dialog, QStringLiteral("btnOk"));
                }
            });
        }
        driver.then<SettingsDialog>([&](SettingsDialog &dialog) {
            DialogDriver::press(&dialog, ok ? QStringLiteral("btnOk") : QStringLiteral("btnCancel"));
        });
        driver.start();
        settingsCommand(*m_main);
        QVERIFY(driver.pending().isEmpty());
        QCOMPARE(m_errors, QStringList());
        QCOMPARE(m_applied, applied);
        QCOMPARE(summary(m_main->station().portSettings()), current);
        // this-> picks the member function stored over the QFETCH local of the same name.
        QCOMPARE(this->stored(iniPath()), stored);
        // OK reconnects and reads the catalogue again; Cancel does neither.
        QCOMPARE(connectionId(*m_main) != connectionBefore, ok);
        // Only OK re-reads the catalogue, so the row inserted earlier appears exactly when ok is
        // true.
        QCOMPARE(m_main->model().rowCount(), ok ? 1 : 0);
    }

    // Storing goes through QSettings, which drops the operator's comments and orders the keys its own
    // way: an OK that changes nothing leaves the file as it is, byte for byte. It still reconnects.
    void okStoresOnlyWhatChanged_data()
    {
        // The raw bytes written before the window starts, so an untouched file can be compared
        // byte for byte.
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("setup");  // "" not opened, else "ok:" and the choices
        QTest::addColumn<QString>("stored"); // the port group afterwards; empty: the file untouched

        // Keys come in a different order than QSettings would write, and the ';' comment lines
        // would be dropped by a rewrite; any write would therefore change these bytes.
        const QByteArray commented("; the station by the entrance\n[Show]\nTest=false\n\n[ComPort1]\n"
                                   "; the adapter behind the panel\nParity=None\nPort=COM3\nBaudRate=19200\n");
        QTest::newRow("nothing changed") << commented << ""
                                         << "";
        QTest::newRow("Setup confirmed as it was") << commented << "ok:"
                                                   << "";
        // Only Port is given; the other values are left to their defaults, and confirming them
        // unchanged must not write them out.
        QTest::newRow("a file that leaves values at their defaults") << QByteArray("[ComPort1]\nPort=COM3\n") << "ok:"
                                                                     << "";
        // BaudRate=9601 is not a list entry; OK without set-up still leaves the file alone.
        QTest::newRow("a rate the file names wrong stays for the operator to see")
            << QByteArray("[ComPort1]\nPort=COM3\nBaudRate=9601\n") << ""
            << "";
        // After a change the whole port group is written, with defaults filled in, as stored()
        // shows.
        QTest::newRow("a rate changed: stored")
            << commented << "ok:Baud rate=57600"
            << "BaudRate=57600;DataBits=8;FlowControl=None;Parity=None;Port=COM3;StopBits=1";
        QTest::newRow("flow control changed: stored")
            << QByteArray("[ComPort1]\nPort=COM3\n") << "ok:Flow control=Hardware"
            << "BaudRate=9600;DataBits=8;FlowControl=Hardware;Parity=None;Port=COM3;StopBits=1";
    }

    // A new window is built after the file is written, since m_main was started before there was
    // any file.
    void okStoresOnlyWhatChanged()
    {
        QFETCH(QByteArray, file);
        QFETCH(QString, setup);
        QFETCH(QString, stored);
        QVERIFY(TestSupport::writeFile(iniPath(), file));
        std::unique_ptr<MainWindow> window = makeWindow(iniPath());
        // Inserted after the window read the catalogue, so the row count below proves the re-read.
        m_other->insert(TestSupport::action(1, QStringLiteral("A1")));

        DialogDriver driver;
        if (!setup.isEmpty()) {
            driver.then<SettingsDialog>(
                [](SettingsDialog &dialog) { DialogDriver::press(&dialog, QStringLiteral("Btn1")); });
            driver.then<PortDialog>([&](PortDialog &dialog) {
                choose(dialog, setup.mid(3));
                DialogDriver::press(&dialog, QStringLiteral("btnOk"));
            });
        }
        driver.then<SettingsDialog>(
            [](SettingsDialog &dialog) { DialogDriver::press(&dialog, QStringLiteral("btnOk")); });
        driver.start();
        settingsCommand(*window);
        QVERIFY(driver.pending().isEmpty());
        QCOMPARE(m_errors, QStringList());
        // The re-read happens on OK whether or not anything is stored.
        QCOMPARE(window->model().rowCount(), 1); // read again all the same
        // An empty expected group means the file must be unchanged byte for byte, not merely equal
        // in values.
        if (stored.isEmpty())
            QCOMPARE(TestSupport::readFile(iniPath()), file);
        else
            QCOMPARE(this->stored(iniPath()), stored);
    }

    // The apply callback throws for every batch; the set-up picks 5 data bits and 2 stop bits, and
    // the settings dialog's step checks it is still visible after the set-up dialog closed.
    void refusedCombinationIsReportedAndTheDialogStays()
    {
        // The text is only compared with what the window reports; the test does not interpret it.
        m_refusal = QStringLiteral("SetCommState function failed (Error: 87)");
        bool stillOpen = false;
        DialogDriver driver;
        driver.then<SettingsDialog>(
            [](SettingsDialog &dialog) { DialogDriver::press(&dialog, QStringLiteral("Btn1")); });
        driver.then<PortDialog>([](PortDialog &dialog) {
            choose(dialog, QStringLiteral("Data bits=5;Stop bits=2"));
            DialogDriver::press(&dialog, QStringLiteral("btnOk"));
        });
        // The step runs only if the settings dialog comes back after the refused batch.
        driver.then<SettingsDialog>([&](SettingsDialog &dialog) {
            stillOpen = dialog.isVisible();
            DialogDriver::press(&dialog, QStringLiteral("btnCancel"));
        });
        driver.start();
        settingsCommand(*m_main);
        QVERIFY(driver.pending().isEmpty());
        QVERIFY(stillOpen);
        // The refusal is reported exactly once and with the thrown text.
        QCOMPARE(m_errors, QStringList{m_refusal});
        // The program keeps the new values (the port still has its old ones); nothing is stored.
        QCOMPARE(summary(m_main->station().portSettings()), QStringLiteral("COM1/9600/9600/5/2/None/None"));
        // The settings dialog's Cancel means nothing is written, although the new values stay in
        // effect.
        QCOMPARE(stored(iniPath()), QString());
    }

    // Two runs of the command, each cancelling the settings dialog; the rate shown when the second
    // run opens the set-up dialog proves the first run's pick stayed in effect.
    void nextUseShowsTheValuesOfTheRun()
    {
        // Each run records the rate the set-up dialog opened on before making its picks, and
        // returns whether every dialog appeared.
        const auto run = [&](const QString &choices, QString *shownRate) {
            DialogDriver driver;
            driver.then<SettingsDialog>(
                [](SettingsDialog &dialog) { DialogDriver::press(&dialog, QStringLiteral("Btn1")); });
            driver.then<PortDialog>([&](PortDialog &dialog) {
                *shownRate = list(dialog, "Baud rate")->currentText();
                choose(dialog, choices);
                DialogDriver::press(&dialog, QStringLiteral("btnOk"));
            });
            driver.then<SettingsDialog>(
                [](SettingsDialog &dialog) { DialogDriver::press(&dialog, QStringLiteral("btnCancel")); });
            driver.start();
            settingsCommand(*m_main);
            return driver.pending().isEmpty();
        };
        QString first;
        QString second;
        QVERIFY(run(QStringLiteral("Baud rate=57600"), &first));
        // An empty choice string leaves the lists as they opened, so the second run changes
        // nothing.
        QVERIFY(run(QString(), &second));
        QCOMPARE(first, QStringLiteral("9600"));
        // 9600 is the starting rate; 57600 shows the first run's pick, kept despite the settings
        // Cancel.
        QCOMPARE(second, QStringLiteral("57600"));
    }

    // Points the window's store at a file in a folder that does not exist, so reconnecting on OK
    // fails.
    void failedReconnectStopsTheLaterSteps()
    {
        m_other->insert(TestSupport::action(1, QStringLiteral("A1")));
        m_main->station().store().setDatabaseName(m_dir->filePath(QStringLiteral("missing/Kestrova.gdb")));
        DialogDriver driver;
        driver.then<SettingsDialog>(
            [](SettingsDialog &dialog) { DialogDriver::press(&dialog, QStringLiteral("btnOk")); });
        driver.start();
        settingsCommand(*m_main);
        QVERIFY(driver.pending().isEmpty());
        // Exactly one error: the failed reconnect, with no further errors from later steps.
        QCOMPARE(m_errors.size(), 1);
        QVERIFY(!m_main->station().store().isConnected());
        // The row inserted above stays unseen, so the catalogue was not read again.
        QCOMPARE(m_main->model().rowCount(), 0);
        QCOMPARE(stored(iniPath()), QString()); // not stored after a failed step
    }

    // A stored "Custom" rate without its CustomBaudRate stops loading at start-up; the operator
    // corrects it in the dialogs, and the next start is clean.
    void settingsThatFailedToLoadAreRepairedThroughTheDialogs()
    {
        // Writes a port group whose rate is "Custom" with no custom rate, the case the comment
        // above says fails at start-up.
        QFile file(iniPath());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("[ComPort1]\nPort=COM3\nBaudRate=Custom\n");
        file.close();
        m_other->insert(TestSupport::action(1, QStringLiteral("A1")));
        std::unique_ptr<MainWindow> window = makeWindow(iniPath());
        // Building the window reports the load failure once; the prefix is checked and the rest of
        // the text is left free.
        QCOMPARE(m_errors.size(), 1);
        QVERIFY2(m_errors[0].startsWith(QStringLiteral("Failed to load settings")), qPrintable(m_errors[0]));
        // Cleared so the later checks see only errors from the dialogs.
        m_errors.clear();

        DialogDriver driver;
        driver.then<SettingsDialog>(
            [](SettingsDialog &dialog) { DialogDriver::press(&dialog, QStringLiteral("Btn1")); });
        driver.then<PortDialog>([](PortDialog &dialog) {
            // Picking a list rate removes the need for the missing custom rate; the port stays
            // COM3, the value read from the file.
            choose(dialog, QStringLiteral("Baud rate=19200"));
            DialogDriver::press(&dialog, QStringLiteral("btnOk"));
        });
        driver.then<SettingsDialog>(
            [](SettingsDialog &dialog) { DialogDriver::press(&dialog, QStringLiteral("btnOk")); });
        driver.start();
        settingsCommand(*window);
        QVERIFY(driver.pending().isEmpty());
        QCOMPARE(m_errors, QStringList());
        QCOMPARE(window->model().rowCount(), 1);
        // The whole group is rewritten; CustomBaudRate is absent because the rate is no longer
        // "Custom".
        QCOMPARE(stored(iniPath()),
                 QStringLiteral("BaudRate=19200;DataBits=8;FlowControl=None;Parity=None;Port=COM3;StopBits=1"));
        // The first window is destroyed before the second one starts on the same file.
        window.reset();

        const std::unique_ptr<MainWindow> next = makeWindow(iniPath());
        QCOMPARE(m_errors, QStringList());
        // The next start loads without errors: COM3 from the file, 19200 as picked, custom rate
        // back at 9600.
        QCOMPARE(summary(next->station().portSettings()), QStringLiteral("COM3/19200/9600/8/1/None/None"));
        QCOMPARE(next->model().rowCount(), 1);
    }

    void failedStoreIsReported()
    {
        // An ordinary file where the settings folder would be; a settings path inside it cannot be
        // written.
        QFile blocker(m_dir->filePath(QStringLiteral("not-a-folder")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        std::unique_ptr<MainWindow> window = makeWindow(blocker.fileName() + QStringLiteral("/Kestrova.conf"));
        // The window loads nothing from that path, so without a port there would be nothing to
        // store and no write to fail.
        window->station().portSettings().port = QStringLiteral("COM1"); // something to store
        m_other->insert(TestSupport::action(1, QStringLiteral("A1")));
        DialogDriver driver;
        driver.then<SettingsDialog>(
            [](SettingsDialog &dialog) { DialogDriver::press(&dialog, QStringLiteral("btnOk")); });
        driver.start();
        settingsCommand(*window);
        QVERIFY(driver.pending().isEmpty());
        // Exactly one error, and with this text.
        QCOMPARE(m_errors, QStringList{"Failed to store settings"});
        // The re-read happened before the store failed, so the inserted row is visible.
        QCOMPARE(window->model().rowCount(), 1); // the steps before storing were done
    }

    // What the network dialog confirms takes effect on the settings dialog's OK only: the input
    // listens on the new ports and the values are stored with the port values.
    void networkValuesTakeEffectOnOk_data()
    {
        // Each row gives the three address fields, the allow list, the rate limit, both dialogs'
        // answers and the expected [Network] group, with the placeholders replaced before use.
        QTest::addColumn<QString>("udp"); // %udp and %tcp stand for free loopback ports
        QTest::addColumn<QString>("tcp");
        QTest::addColumn<QString>("allow");
        QTest::addColumn<int>("maxPerSecond");
        QTest::addColumn<bool>("networkOk");
        QTest::addColumn<bool>("settingsOk");
        QTest::addColumn<QString>("stored"); // the [Network] group afterwards
        QTest::newRow("UDP and TCP on loopback")
            << "127.0.0.1:%udp"
            << "127.0.0.1:%tcp"
            << "127.0.0.1" << 7 << true << true
            << "Allow=127.0.0.1;MaxPerSecond=7;Osc=;Tcp=127.0.0.1:%tcp;Udp=127.0.0.1:%udp";
        QTest::newRow("blanks trimmed, allow entries split at commas and blanks")
            << "  127.0.0.1:%udp "
            << ""
            << " 127.0.0.0/8 ,::1  10.0.0.0/8" << 50 << true << true
            << "Allow=127.0.0.0/8, ::1, 10.0.0.0/8;MaxPerSecond=50;Osc=;Tcp=;Udp=127.0.0.1:%udp";
        // An IPv6 address is written in brackets before its port.
        QTest::newRow("TCP on the IPv6 loopback")
            << ""
            << "[::1]:%tcp"
            << "::1" << 50 << true << true << "Allow=::1;MaxPerSecond=50;Osc=;Tcp=[::1]:%tcp;Udp=";
        QTest::newRow("settings Cancel after network OK: nothing stored, nothing opened")
            << "127.0.0.1:%udp"
            << "127.0.0.1:%tcp"
            << "127.0.0.1" << 50 << true << false << "";
        // Cancel on the network dialog discards its fields: nothing in [Network] and nothing
        // listening, but the settings OK still writes the port group.
        QTest::newRow("network Cancel, settings OK: the port values only") << "127.0.0.1:%udp"
                                                                           << "127.0.0.1:%tcp"
                                                                           << "127.0.0.1" << 50 << false << true << "";
    }

    // Takes free ports, runs the command with the row's fields, then checks the file and, when
    // both dialogs were confirmed, sends a command over each enabled protocol to prove the input
    // listens where the file says.
    void networkValuesTakeEffectOnOk()
    {
        QFETCH(QString, udp);
        QFETCH(QString, tcp);
        QFETCH(QString, allow);
        QFETCH(int, maxPerSecond);
        QFETCH(bool, networkOk);
        QFETCH(bool, settingsOk);
        QFETCH(QString, stored);
        const quint16 udpPort = freeUdpPort();
        const quint16 tcpPort = freeTcpPort();
        // Both ports must have been obtained, else the placeholders would become 0.
        QVERIFY(udpPort && tcpPort);
        // Takes the text by value, so replacing the placeholders never touches the row's own
        // strings.
        const auto ports = [&](QString text) {
            return text.replace(QStringLiteral("%udp"), QString::number(udpPort))
                .replace(QStringLiteral("%tcp"), QString::number(tcpPort));
        };
        QStringList received;
        // Records the first word of each command's source and its code, e.g. "udp U1", so the
        // check does not depend on the sender's address or port.
        m_main->station().networkInput().setCommandHandler([&](const NetworkCommand &command) {
            received << command.source.section(u' ', 0, 0) + u' ' + command.code;
        });

        QVERIFY(networkCommand(
            *m_main,
            [&](NetworkDialog &dialog) {
                fill(dialog, {{"EdUdp", ports(udp)},
                              {"EdTcp", ports(tcp)},
                              {"EdAllow", allow},
                              {"SeMaxPerSecond", QString::number(maxPerSecond)}});
                DialogDriver::press(&dialog, networkOk ? QStringLiteral("btnOk") : QStringLiteral("btnCancel"));
            },
            settingsOk));
        QCOMPARE(m_errors, QStringList());
        // The placeholders are replaced in the expected string too; an empty expectation stays
        // empty.
        QCOMPARE(this->stored(iniPath(), SettingsFile::kNetworkGroup), ports(stored));
        // The port values in effect (COM1) differ from the file: every OK stores them, whatever became
        // of the network dialog.
        QCOMPARE(this->stored(iniPath()).isEmpty(), !settingsOk);

        // The input listens only when both dialogs were confirmed.
        const bool listening = networkOk && settingsOk;
        NetworkInput &input = m_main->station().networkInput();
        QCOMPARE(input.isListening(), listening);
        if (!listening)
            return;
        QStringList expected;
        // An empty field turns that protocol off and leaves its port at 0.
        QCOMPARE(input.udpPort(), udp.isEmpty() ? 0 : udpPort);
        QCOMPARE(input.tcpPort(), tcp.isEmpty() ? 0 : tcpPort);
        QUdpSocket sender;
        QTcpSocket connection;
        if (!udp.isEmpty()) {
            // A datagram holding "<U1>" should reach the handler as code U1 from a udp source.
            QVERIFY(sender.writeDatagram(QByteArrayLiteral("<U1>"), QHostAddress::LocalHost, udpPort) > 0);
            expected << QStringLiteral("udp U1");
        }
        if (!tcp.isEmpty()) {
            // The address family follows the row: a bracketed address means the IPv6 loopback.
            const QHostAddress host(tcp.startsWith(u'[') ? QHostAddress::LocalHostIPv6 : QHostAddress::LocalHost);
            connection.connectToHost(host, tcpPort);
            QVERIFY(connection.waitForConnected(5000));
            connection.write(QByteArrayLiteral("<T1>"));
            expected << QStringLiteral("tcp T1");
        }
        // Waits until as many commands have arrived as were sent.
        QTRY_COMPARE(received.size(), expected.size());
        // UDP and TCP arrive in no fixed order, so both lists are sorted before comparing.
        received.sort();
        expected.sort();
        QCOMPARE(received, expected);
    }

    // A value the input cannot use is named before the network dialog closes; it stays open with
    // everything typed, and the wrong field has the focus. Nothing of it is stored or opened.
    // What the show dialog confirms is taken when Настройки's OK is, stored with the other values in
    // one write, and used by the next Start; Cancel on Настройки takes nothing.
    void showValuesTakeEffectOnOk_data()
    {
        // Only the settings dialog's answer varies; the show dialog is always confirmed.
        QTest::addColumn<bool>("settingsOk");
        QTest::newRow("OK") << true;
        QTest::newRow("Cancel") << false;
    }

    // Picks scale, rotation and transition by item data, types a padded mixed-case colour, sets a
    // 600 ms transition, turns test mode on and names a picture file that exists; then checks the
    // show values in effect and in the [Show] group.
    void showValuesTakeEffectOnOk()
    {
        QFETCH(bool, settingsOk);
        const QString idle = m_dir->filePath(QStringLiteral("idle.png"));
        // The idle picture must exist and be readable, otherwise the show dialog refuses it, as
        // badShowValueKeepsTheDialogOpen checks.
        QVERIFY(TestSupport::writeFile(idle, TestSupport::solidPicture(Qt::blue)));
        DialogDriver driver;
        driver.then<SettingsDialog>(
            [](SettingsDialog &dialog) { DialogDriver::press(&dialog, QStringLiteral("BtnShow")); });
        driver.then<ShowDialog>([&](ShowDialog &dialog) {
            // Shadows the file-level choose: show lists are picked by item data, not by visible
            // text.
            const auto choose = [&dialog](const char *name, int value) {
                auto *box = dialog.findChild<QComboBox *>(QLatin1String(name));
                box->setCurrentIndex(box->findData(value));
            };
            choose("CbScale", int(Framing::Scale::Fit));
            choose("CbRotate", 90);
            choose("CbTransition", int(Transition::Kind::Crossfade));
            dialog.findChild<QLineEdit *>(QStringLiteral("EdBackground"))->setText(QStringLiteral(" #10a0fF "));
            dialog.findChild<QSpinBox *>(QStringLiteral("SeTransitionMs"))->setValue(600);
            dialog.findChild<QCheckBox *>(QStringLiteral("CbTest"))->setChecked(true);
            dialog.findChild<QLineEdit *>(QStringLiteral("EdIdlePicture"))->setText(idle);
            DialogDriver::press(&dialog, QStringLiteral("btnOk"));
        });
        driver.then<SettingsDialog>([settingsOk](SettingsDialog &dialog) {
            DialogDriver::press(&dialog, settingsOk ? QStringLiteral("btnOk") : QStringLiteral("btnCancel"));
        });
        driver.start();
        settingsCommand(*m_main);
        QVERIFY(driver.pending().isEmpty());
        QCOMPARE(m_errors, QStringList());
        const ShowSettings &now = m_main->station().showSettings();
        if (!settingsOk) {
            QCOMPARE(stored(iniPath(), SettingsFile::kShowGroup), QString());
            // Nothing was taken, so the transition is still the one in effect before, printed as
            // "cut".
            QCOMPARE(now.transition.toString(), QStringLiteral("cut"));
            return;
        }
        // The colour is stored trimmed and in lower case, "#10a0ff"; Screen was not touched and is
        // stored empty.
        QCOMPARE(stored(iniPath(), SettingsFile::kShowGroup),
                 QStringLiteral("Background=#10a0ff;IdlePicture=%1;Rotate=90;Scale=Fit;Screen=;Test=true;"
                                "Transition=Crossfade;TransitionMs=600")
                     .arg(idle));
        QVERIFY(!stored(iniPath()).isEmpty()); // the port's values in the same write
        QCOMPARE(now.framing, (Framing{Framing::Scale::Fit, 90}));
        // The colour in memory is 0xff10a0ff: the typed red, green and blue with a full alpha byte
        // in front.
        QCOMPARE(now.background, 0xff10a0ffu);
        QCOMPARE(now.transition.toString(), QStringLiteral("crossfade 600"));
        QVERIFY(now.test);
        QCOMPARE(now.idlePicture, idle);
    }

    // Each row types one bad value into one field and expects the exact message the window
    // reports.
    void badShowValueKeepsTheDialogOpen_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("message");
        QTest::newRow("a colour by name") << "EdBackground" << "black"
                                          << "Фон: «black» — не цвет. Пишите #RRGGBB, например #000000 (чёрный).";
        QTest::newRow("a colour of seven digits") << "EdBackground" << "#1234567"
                                                  << "Фон: «#1234567» — не цвет. Пишите #RRGGBB, например #000000 "
                                                     "(чёрный).";
        QTest::newRow("a picture file that is not there")
            << "EdIdlePicture" << "/nowhere/idle.png"
            << "До первой команды: файла картинки /nowhere/idle.png нет или его не прочитать. Укажите файл картинки "
               "или команду действия.";
    }

    // The show dialog's OK is pressed once; the second ShowDialog step runs only if the dialog is
    // still there, and records whether it is visible, the field's text and which widget has the
    // focus.
    void badShowValueKeepsTheDialogOpen()
    {
        QFETCH(QString, field);
        QFETCH(QString, text);
        QFETCH(QString, message);
        bool stillOpen = false;
        QString kept;
        QString focused;
        DialogDriver driver;
        driver.then<SettingsDialog>(
            [](SettingsDialog &dialog) { DialogDriver::press(&dialog, QStringLiteral("BtnShow")); });
        driver.then<ShowDialog>([&](ShowDialog &dialog) {
            dialog.findChild<QLineEdit *>(field)->setText(text);
            DialogDriver::press(&dialog, QStringLiteral("btnOk"));
        });
        driver.then<ShowDialog>([&](ShowDialog &dialog) {
            stillOpen = dialog.isVisible();
            kept = dialog.findChild<QLineEdit *>(field)->text();
            // focusWidget may be null, in which case the empty name fails the focus check.
            focused = dialog.focusWidget() ? dialog.focusWidget()->objectName() : QString();
            DialogDriver::press(&dialog, QStringLiteral("btnCancel"));
        });
        driver.then<SettingsDialog>(
            [](SettingsDialog &dialog) { DialogDriver::press(&dialog, QStringLiteral("btnOk")); });
        driver.start();
        settingsCommand(*m_main);
        QVERIFY(driver.pending().isEmpty());
        QVERIFY(stillOpen);
        QCOMPARE(m_errors, QStringList{message});
        QCOMPARE(kept, text);
        QCOMPARE(focused, field);
        QCOMPARE(stored(iniPath(), SettingsFile::kShowGroup), QString());
    }

    void badNetworkValueKeepsTheDialogOpen_data()
    {
        // Fields typed over the defaults set below; "Field=text" with later entries replacing
        // earlier ones.
        QTest::addColumn<QString>("typed"); // "Field=text;Field=text"
        QTest::addColumn<QString>("field"); // the one with the focus afterwards
        QTest::addColumn<QString>("message");
        QTest::newRow("UDP without a port")
            << "EdUdp=127.0.0.1"
            << "EdUdp"
            << "UDP: \"127.0.0.1\" cannot be listened on: the port is missing (address:port). Leave it empty to "
               "turn UDP off.";
        QTest::newRow("TCP port beyond 65535")
            << "EdTcp=127.0.0.1:65536"
            << "EdTcp"
            << "TCP: \"127.0.0.1:65536\" cannot be listened on: the port must be a number from 1 to 65535. Leave it "
               "empty to turn TCP off.";
        QTest::newRow("OSC on a host name")
            << "EdOsc=localhost:9000"
            << "EdOsc"
            << "OSC: \"localhost:9000\" cannot be listened on: localhost is not an IPv4 address. Leave it empty to "
               "turn OSC off.";
        QTest::newRow("IPv6 without brackets")
            << "EdUdp=::1:7000"
            << "EdUdp"
            << "UDP: \"::1:7000\" cannot be listened on: an IPv6 address is written [address]:port. Leave it empty "
               "to turn UDP off.";
        // The TCP field is checked after a valid UDP field and is the one reported and focused.
        QTest::newRow("a good field before a bad one")
            << "EdUdp=127.0.0.1:7000;EdTcp=0.0.0.0:0"
            << "EdTcp"
            << "TCP: \"0.0.0.0:0\" cannot be listened on: the port must be a number from 1 to 65535. Leave it empty "
               "to turn TCP off.";
        QTest::newRow("allow entry that is no address")
            << "EdTcp=127.0.0.1:7000;EdAllow=127.0.0.1, 10.0.0.300"
            << "EdAllow"
            << "Allow: \"10.0.0.300\" is neither an address nor a network (192.168.1.0/24, 10.0.0.7, ::1, fe80::/10).";
        QTest::newRow("allow prefix longer than the address")
            << "EdAllow=10.0.0.0/33"
            << "EdAllow"
            << "Allow: \"10.0.0.0/33\" is neither an address nor a network (192.168.1.0/24, 10.0.0.7, ::1, "
               "fe80::/10).";
        // "EdAllow= " types a single blank, which leaves no allowed sender while UDP and OSC are
        // on; the message names both addresses.
        QTest::newRow("nobody allowed while listening")
            << "EdUdp=127.0.0.1:7000;EdOsc=[::1]:7001;EdAllow= "
            << "EdAllow"
            << "Allow is empty: every command sent to 127.0.0.1:7000, [::1]:7001 would be refused. Name the senders "
               "(127.0.0.1 for this computer only).";
    }

    // Starts from defaults that pass (all protocols off, loopback allowed, rate 50), lays the
    // row's fields over them, presses OK once, and expects the dialog to stay with the typed text
    // and the bad field focused.
    void badNetworkValueKeepsTheDialogOpen()
    {
        QFETCH(QString, typed);
        QFETCH(QString, field);
        QFETCH(QString, message);
        QMap<QString, QString> fields{
            {"EdUdp", ""}, {"EdTcp", ""}, {"EdOsc", ""}, {"EdAllow", "127.0.0.0/8, ::1"}, {"SeMaxPerSecond", "50"}};
        // split keeps a trailing empty part, but the rows give none; section(u'=', 1) keeps any
        // further '='.
        for (const QString &entry : typed.split(u';'))
            fields[entry.section(u'=', 0, 0)] = entry.section(u'=', 1);
        bool stillOpen = false;
        QMap<QString, QString> shown;
        QString focused;
        DialogDriver driver;
        driver.then<SettingsDialog>(
            [](SettingsDialog &dialog) { DialogDriver::press(&dialog, QStringLiteral("BtnNetwork")); });
        driver.then<NetworkDialog>([&](NetworkDialog &dialog) {
            fill(dialog, fields);
            DialogDriver::press(&dialog, QStringLiteral("btnOk"));
        });
        driver.then<NetworkDialog>([&](NetworkDialog &dialog) {
            stillOpen = dialog.isVisible();
            // The scope operator reaches the file-level typed, since the QFETCH local of the same
            // name hides it.
            shown = ::typed(dialog);
            focused = dialog.focusWidget() ? dialog.focusWidget()->objectName() : QString();
            DialogDriver::press(&dialog, QStringLiteral("btnCancel"));
        });
        driver.then<SettingsDialog>(
            [](SettingsDialog &dialog) { DialogDriver::press(&dialog, QStringLiteral("btnOk")); });
        driver.start();
        settingsCommand(*m_main);
        QVERIFY(driver.pending().isEmpty());
        QVERIFY(stillOpen);
        QCOMPARE(m_errors, QStringList{message});
        // The dialog keeps every field exactly as typed, blanks included.
        QCOMPARE(shown, fields);
        QCOMPARE(focused, field);
        QCOMPARE(stored(iniPath(), SettingsFile::kNetworkGroup), QString());
        // The port group is still written, since init left the in-memory COM1 differing from the
        // missing file.
        QVERIFY(!stored(iniPath()).isEmpty());
        QVERIFY(!m_main->station().networkInput().isListening());
    }

    // A port another program holds is named in one message; what could open listens, and the port
    // and network values are stored all the same (the port may be free at the next start).
    void portInUseIsReportedAndTheRestStored()
    {
        // A listening server holds the TCP port, so the input cannot open it.
        QTcpServer other;
        QVERIFY(other.listen(QHostAddress::LocalHost, 0));
        // The same string is typed into the dialog and looked for in the error.
        const QString taken = QStringLiteral("127.0.0.1:%1").arg(other.serverPort());
        const quint16 udpPort = freeUdpPort();
        const QString udp = QStringLiteral("127.0.0.1:%1").arg(udpPort);
        m_other->insert(TestSupport::action(1, QStringLiteral("A1")));
        QVERIFY(networkCommand(
            *m_main,
            [&](NetworkDialog &dialog) {
                fill(dialog, {{"EdUdp", udp}, {"EdTcp", taken}});
                DialogDriver::press(&dialog, QStringLiteral("btnOk"));
            },
            true));
        QCOMPARE(m_errors.size(), 1);
        // Only the start of the message is fixed; the reason after it is left free.
        QVERIFY2(
            m_errors[0].startsWith(QStringLiteral("Commands over the network: TCP %1 cannot be opened: ").arg(taken)),
            qPrintable(m_errors[0]));
        QCOMPARE(stored(iniPath()),
                 QStringLiteral("BaudRate=9600;DataBits=8;FlowControl=None;Parity=None;Port=COM1;StopBits=1"));
        QCOMPARE(stored(iniPath(), SettingsFile::kNetworkGroup),
                 QStringLiteral("Allow=127.0.0.0/8, ::1;MaxPerSecond=50;Osc=;Tcp=%1;Udp=%2").arg(taken, udp));
        QCOMPARE(m_main->station().networkInput().udpPort(), udpPort);
        // The TCP port is 0 because that socket failed to open, while UDP kept listening on its
        // port.
        QCOMPARE(m_main->station().networkInput().tcpPort(), quint16(0));
        QCOMPARE(m_main->model().rowCount(), 1); // the later steps of OK ran: the catalogue was read again
    }

    // An OK whose catalogue step fails stores nothing, but the network values are in effect; the next
    // OK stores them even when the network dialog is not opened again, and the dialog shows them.
    void networkValuesOfAFailedOkAreStoredByTheNext()
    {
        // Kept so the store can be pointed back at the real catalogue for the second OK.
        const QString database = m_main->station().store().databaseName();
        m_main->station().store().setDatabaseName(m_dir->filePath(QStringLiteral("missing/Kestrova.gdb")));
        const quint16 udpPort = freeUdpPort();
        const QString udp = QStringLiteral("127.0.0.1:%1").arg(udpPort);
        QVERIFY(networkCommand(
            *m_main,
            [&](NetworkDialog &dialog) {
                // Only the UDP address and the rate limit change; the other network fields keep
                // their values.
                fill(dialog, {{"EdUdp", udp}, {"SeMaxPerSecond", "9"}});
                DialogDriver::press(&dialog, QStringLiteral("btnOk"));
            },
            true));
        QCOMPARE(m_errors.size(), 1);
        // The catalogue step fails, so not even the port group is written.
        QCOMPARE(stored(iniPath()), QString());
        // Yet the UDP input is already listening on the new port.
        QCOMPARE(m_main->station().networkInput().udpPort(), udpPort);

        m_errors.clear();
        m_main->station().store().setDatabaseName(database);
        QMap<QString, QString> shown;
        // The second command opens the network dialog only to read its fields and cancels it; the
        // settings OK must still store the values left from the failed OK.
        QVERIFY(networkCommand(
            *m_main,
            [&](NetworkDialog &dialog) {
                shown = typed(dialog);
                DialogDriver::press(&dialog, QStringLiteral("btnCancel"));
            },
            true));
        QCOMPARE(m_errors, QStringList());
        QCOMPARE(shown.value(QStringLiteral("EdUdp")), udp);
        QCOMPARE(shown.value(QStringLiteral("SeMaxPerSecond")), QStringLiteral("9"));
        QCOMPARE(stored(iniPath(), SettingsFile::kNetworkGroup),
                 QStringLiteral("Allow=127.0.0.0/8, ::1;MaxPerSecond=9;Osc=;Tcp=;Udp=%1").arg(udp));

        // Stored once: a later OK leaves a value edited in the file meanwhile alone.
        {
            QSettings file(iniPath(), QSettings::IniFormat);
            // Changed directly in the file; the block closes the QSettings before the command runs
            // so the change is on disk first.
            file.setValue(QStringLiteral("Network/MaxPerSecond"), 11);
        }
        DialogDriver driver;
        driver.then<SettingsDialog>(
            [](SettingsDialog &dialog) { DialogDriver::press(&dialog, QStringLiteral("btnOk")); });
        driver.start();
        settingsCommand(*m_main);
        QVERIFY(driver.pending().isEmpty());
        QCOMPARE(m_errors, QStringList());
        // The third OK does not write the network values again, so the 11 edited into the file
        // survives.
        QVERIFY(stored(iniPath(), SettingsFile::kNetworkGroup).contains(QStringLiteral("MaxPerSecond=11")));
    }
};

// Creates the application object the dialogs need and runs every private slot in order, with init
// and cleanup around each test row.
QTEST_MAIN(TestSettingsDialog)
#include "tst_settingsdialog.moc"
