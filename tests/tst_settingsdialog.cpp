/*
 * Tests the settings dialog, the serial-port set-up dialog it opens, and the main window's
 * settings command, which applies a batch of port values, reconnects to the catalogue, reloads its
 * rows and stores the values in an INI file. For each test, init builds a fresh temporary
 * catalogue, settings folder and main window. It also opens a second store on the same catalogue,
 * which inserts rows the window has not read yet. Modal dialogs are scripted with DialogDriver:
 * handlers are queued per dialog type before the command runs, and they fire in that order as each
 * dialog opens. The command gets an apply callback that records each batch as a slash-joined
 * summary and can be made to throw, plus a port-list callback that returns the fixture's port
 * entries.
 */
#include "catalogue/CatalogueStore.h"
#include "core/DatabaseSettings.h"
#include "forms/TComSetupFrm.h"
#include "forms/TFMain.h"
#include "forms/TFrmSettings.h"
#include "core/KestrovaError.h"
#include "tests/DialogDriver.h"
#include "tests/TestSupport.h"

#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QGroupBox>
#include <QPushButton>
#include <QSettings>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Flattens a batch into seven slash-separated fields: port, rate, custom rate, data bits, stop
// bits, parity and flow control. An untouched batch on COM1 reads "COM1/9600/9600/8/1/None/None",
// where the third field is the custom rate.
QString summary(const PortSettings &settings)
{
    return QStringList{settings.port,         settings.baudRate, QString::number(settings.customBaudRate),
                       settings.dataBits,     settings.stopBits, settings.parity,
                       settings.flowControl()}
        .join(QLatin1Char('/'));
}

// "name|description" entries.
QList<SerialPortEntry> entries(const QStringList &ports)
{
    // The description is everything after the first bar, so "COM2|" gives an empty description and
    // "COM2" alone gives one too.
    QList<SerialPortEntry> list;
    for (const QString &port : ports)
        list.append({port.section(QLatin1Char('|'), 0, 0), port.section(QLatin1Char('|'), 1)});
    return list;
}

QComboBox *list(QWidget &dialog, const QString &label)
{
    // Maps the label a test uses to the combo box's object name in the set-up dialog.
    static const QMap<QString, QString> names{{"Port", "cbPort"},          {"Baud rate", "cbBaudRate"},
                                              {"Data bits", "cbDataBits"}, {"Stop bits", "cbStopBits"},
                                              {"Parity", "cbParity"},      {"Flow control", "cbFlowControl"}};
    auto *combo = dialog.findChild<QComboBox *>(names.value(label));
    // Aborts the whole test run rather than failing one test, so a renamed widget cannot pass
    // unnoticed.
    if (!combo)
        qFatal("the set-up dialog has no list %s", qPrintable(label));
    return combo;
}

// Picks "Label=entry;Label=entry" in the set-up dialog; a port is picked by its name.
void choose(TComSetupFrm &setup, const QString &choices)
{
    // Empty parts are skipped, so an empty string picks nothing and leaves every list on its
    // opening value.
    for (const QString &choice : choices.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const QString label = choice.section(QLatin1Char('='), 0, 0);
        const QString entry = choice.section(QLatin1Char('='), 1);
        QComboBox *combo = list(setup, label);
        // Port items display "name  —  description" but carry the bare name as item data, so a
        // port is found by data and every other list by its visible text.
        const int index = label == QLatin1String("Port") ? combo->findData(entry) : combo->findText(entry);
        // An entry that is not in the list stops the run instead of leaving the previous selection
        // in place.
        if (index < 0)
            qFatal("the list %s has no entry %s", qPrintable(label), qPrintable(entry));
        combo->setCurrentIndex(index);
    }
}

} // namespace

class TestSettingsDialog : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestSupport::TempCatalogue> m_catalogue;
    // Holds the settings file of the main window; a fresh folder per test means no file exists
    // until the command stores one.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<TFMain> m_main;
    // A second connection to the same catalogue. Rows inserted through it stay invisible to the
    // window's model until the window reads the catalogue again.
    std::unique_ptr<CatalogueStore> m_other;
    QStringList m_errors;
    // The ports the command's port-list callback reports as present on the machine.
    QList<SerialPortEntry> m_ports;
    // One summary for each batch handed to the apply callback, in call order.
    QStringList m_applied;
    QString m_refusal; // what the port throws when a batch is applied; empty: it takes it

    QString iniPath() const { return m_dir->filePath(QStringLiteral("Kestrova.conf")); }

    std::unique_ptr<TFMain> makeWindow(const QString &settingsPath)
    {
        // Every error the window reports is appended to m_errors, which the tests compare
        // afterwards.
        return std::make_unique<TFMain>(
            TestSupport::windowEnvironment(m_catalogue->folder(), settingsPath, TestSupport::collectInto(m_errors)));
    }

    void settingsCommand(TFMain &window)
    {
        // This call blocks in modal dialogs, so the DialogDriver script must be started before it.
        // If the apply callback throws, the window reports the message through the error
        // collector.
        window.ASettingsExecute(
            [this](const PortSettings &settings) {
                m_applied << summary(settings);
                if (!m_refusal.isEmpty())
                    throw KestrovaError(m_refusal);
            },
            [this] { return m_ports; });
    }

    // The stored port values, "Key=value" in the file's order of keys.
    QString stored(const QString &path)
    {
        // No file yields an empty string, which the tests use to mean that nothing was stored.
        if (!QFile::exists(path))
            return {};
        QSettings file(path, QSettings::IniFormat);
        file.beginGroup(SettingsFile::kPortGroup);
        QStringList values;
        for (const QString &key : file.childKeys())
            values << key + QLatin1Char('=') + file.value(key).toString();
        // Sorted by key, so the result does not depend on the order in which keys were written.
        values.sort();
        return values.join(QLatin1Char(';'));
    }

    qint64 connectionId(TFMain &window)
    {
        QSqlQuery query(window.store().database());
        // Returns -1 when the query fails or yields no row, so a disconnected store still gives a
        // comparable value.
        if (!query.exec(QStringLiteral("select current_connection from rdb$database")) || !query.next())
            return -1;
        return query.value(0).toLongLong();
    }

private Q_SLOTS:
    void initTestCase() { TestSupport::isolateEnvironment(); }

    // Each test starts with two present ports, no refusal and a window whose current port is COM1.
    void init()
    {
        m_errors.clear();
        m_applied.clear();
        m_refusal.clear();
        m_ports = entries({"COM1|Communications Port", "COM3|USB Serial"});
        m_catalogue = std::make_unique<TestSupport::TempCatalogue>();
        QVERIFY(m_catalogue->isValid());
        m_dir = std::make_unique<QTemporaryDir>();
        m_main = makeWindow(iniPath());
        m_main->portSettings().port = QStringLiteral("COM1");
        m_other = TestSupport::connectedStore(m_catalogue->path());
    }

    void cleanup()
    {
        // A test that leaves a modal dialog open fails here, before its fixtures are destroyed.
        QVERIFY(!QApplication::activeModalWidget());
        // Connections are released before the catalogue they point into is deleted.
        m_other.reset();
        m_main.reset();
        m_dir.reset();
        m_catalogue.reset();
    }

    void settingsDialogLayout()
    {
        TFrmSettings dialog(m_main->portSettings(), {}, {}, {});
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Настройки"));
        // The dialog opens at a fixed size; the button geometries below assume it.
        QCOMPARE(dialog.size(), QSize(412, 224));
        auto *settings = dialog.findChild<QPushButton *>(QStringLiteral("Btn1"));
        auto *ok = dialog.findChild<QPushButton *>(QStringLiteral("btnOk"));
        auto *cancel = dialog.findChild<QPushButton *>(QStringLiteral("btnCancel"));
        QCOMPARE(settings->text(), QStringLiteral("Настройка COM порта"));
        QCOMPARE(ok->text(), QStringLiteral("OK"));
        QCOMPARE(cancel->text(), QStringLiteral("Cancel"));
        QVERIFY(ok->isDefault());
        QCOMPARE(settings->geometry(), QRect(128, 32, 153, 25));
        QCOMPARE(ok->geometry(), QRect(329, 191, 75, 25));
        QCOMPARE(cancel->geometry(), QRect(8, 191, 75, 25));
        QCOMPARE(settings->nextInFocusChain(), ok);
        QCOMPARE(ok->nextInFocusChain(), cancel);

        // The dialog grows by 100 by 40. OK moves from 329,191 to 429,231 and Cancel keeps x 8,
        // while the set-up button does not move.
        dialog.resize(512, 264); // OK follows the bottom right corner, Cancel the bottom left
        // QTRY_COMPARE waits, since the relayout after a resize can happen on a later event.
        QTRY_COMPARE(ok->geometry(), QRect(429, 231, 75, 25));
        QCOMPARE(cancel->geometry(), QRect(8, 231, 75, 25));
        QCOMPARE(settings->geometry(), QRect(128, 32, 153, 25));
    }

    void setupDialogOpensOnTheCurrentValues_data()
    {
        QTest::addColumn<QStringList>("ports");
        QTest::addColumn<QString>("port");
        QTest::addColumn<QStringList>("shownPorts");
        // The Port field is the selected item's data, that is the bare name, and each other field
        // is the visible text.
        QTest::addColumn<QString>("selected"); // the six lists' selections, "" for none
        // Sorting ignores case, so com10 comes before COM2. An empty description shows the name
        // alone, without the dash.
        QTest::newRow("ports sorted as text ignoring case, descriptions beside the names")
            << QStringList{"ttyUSB0|FT232R USB UART", "COM2|", "com10|Modem"} << "COM2"
            << QStringList{"com10  —  Modem", "COM2", "ttyUSB0  —  FT232R USB UART"} << "COM2/9600/8/1/None/None";
        QTest::newRow("stored name matched ignoring case")
            << QStringList{"COM3|", "COM4|"} << "com4" << QStringList{"COM3", "COM4"} << "COM4/9600/8/1/None/None";
        // A stored port that is absent selects nothing, while the other five lists keep their
        // defaults.
        QTest::newRow("stored port not present: no selection")
            << QStringList{"COM1|", "COM3|"} << "COM7" << QStringList{"COM1", "COM3"} << "/9600/8/1/None/None";
        QTest::newRow("no serial device: empty list")
            << QStringList{} << "COM1" << QStringList{} << "/9600/8/1/None/None";
    }

    void setupDialogOpensOnTheCurrentValues()
    {
        QFETCH(QStringList, ports);
        QFETCH(QString, port);
        QFETCH(QStringList, shownPorts);
        QFETCH(QString, selected);
        PortSettings current;
        current.port = port;
        // The dialog takes the current values and the present ports when it is built, and selects
        // from them at once.
        TComSetupFrm setup(current, entries(ports));
        QCOMPARE(setup.windowTitle(), QStringLiteral("Setup"));
        QVERIFY(setup.findChild<QGroupBox *>()->title() == QStringLiteral(" Settings "));
        QStringList shown;
        for (int i = 0; i < list(setup, "Port")->count(); ++i)
            shown << list(setup, "Port")->itemText(i);
        QCOMPARE(shown, shownPorts);
        QStringList selections;
        for (const char *label : {"Port", "Baud rate", "Data bits", "Stop bits", "Parity", "Flow control"}) {
            QComboBox *combo = list(setup, label);
            // Every list must be fixed, so the operator can only pick offered entries.
            QVERIFY(!combo->isEditable());
            selections << (label == QLatin1String("Port") ? combo->currentData().toString() : combo->currentText());
        }
        QCOMPARE(selections.join(QLatin1Char('/')), selected);
    }

    void setupListsHoldTheirEntries()
    {
        TComSetupFrm setup(PortSettings(), {});
        // The exact entries and their order, with Custom first in the rate list and last in the
        // flow list.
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

    void setupOkGivesTheChosenBatch_data()
    {
        // The flow control is set before the dialog so the Custom row can show that the earlier
        // flag survives.
        QTest::addColumn<QString>("flow"); // the flow control before the dialog
        QTest::addColumn<QString>("choices");
        QTest::addColumn<QString>("expected");
        QTest::newRow("every list")
            << "None"
            << "Port=COM3;Baud rate=115200;Data bits=7;Stop bits=2;Parity=Even;Flow control=Hardware"
            << "COM3/115200/14400/7/2/Even/Hardware";
        // Picking the Custom rate leaves the custom rate field at 14400, as it was set before the
        // dialog.
        QTest::newRow("Custom rate keeps CustomBaudRate") << "None"
                                                          << "Baud rate=Custom"
                                                          << "COM1/Custom/14400/8/1/None/None";
        // Custom is not a flag of its own, so Hardware stays in effect.
        QTest::newRow("Custom flow changes no flag") << "Hardware"
                                                     << "Flow control=Custom"
                                                     << "COM1/9600/14400/8/1/None/Hardware";
        QTest::newRow("Software replaces Hardware") << "Hardware"
                                                    << "Flow control=Software"
                                                    << "COM1/9600/14400/8/1/None/Software";
    }

    void setupOkGivesTheChosenBatch()
    {
        QFETCH(QString, flow);
        QFETCH(QString, choices);
        QFETCH(QString, expected);
        PortSettings current;
        // A custom rate different from the default 9600 shows that the dialog carries it through
        // unchanged.
        current.customBaudRate = 14400;
        current.setFlowControl(flow);
        TComSetupFrm setup(current, m_ports);
        choose(setup, choices);
        QCOMPARE(summary(setup.settings()), expected);
        // The check runs only for the Custom rate row; the Custom flow row also contains "Custom"
        // and is excluded by "Flow".
        if (choices.contains(QStringLiteral("Custom")) && !choices.contains(QStringLiteral("Flow")))
            QCOMPARE(setup.settings().effectiveBaudRate(), 14400);
    }

    void settingsCommand_data()
    {
        QTest::addColumn<QStringList>("ports");
        // After "ok:" comes a choice string for choose, which may be empty to confirm the opening
        // values.
        QTest::addColumn<QString>("setup"); // "" not opened, "cancel", or "ok:" and the choices
        QTest::addColumn<bool>("ok");       // the settings dialog's answer
        QTest::addColumn<QStringList>("applied");
        QTest::addColumn<QString>("current"); // the program's port settings afterwards
        QTest::addColumn<QString>("stored");  // the settings file afterwards
        const QStringList two{"COM1|", "COM3|"};
        const QString untouched = "COM1/9600/9600/8/1/None/None";
        const QString storedUntouched = "BaudRate=9600;DataBits=8;FlowControl=None;Parity=None;Port=COM1;StopBits=1";
        // OK without opening the set-up dialog calls no apply, yet it still reconnects and writes
        // the current values.
        QTest::newRow("OK untouched reconnects and stores")
            << two << "" << true << QStringList{} << untouched << storedUntouched;
        // The apply runs when the set-up dialog's OK is pressed, so the new values are in effect
        // even though the settings dialog is then cancelled and nothing is written.
        QTest::newRow("Setup OK then settings Cancel: in effect, not stored")
            << two << "ok:Port=COM3;Baud rate=19200" << false << QStringList{"COM3/19200/9600/8/1/None/None"}
            << "COM3/19200/9600/8/1/None/None"
            << "";
        QTest::newRow("Setup Cancel applies nothing")
            << two << "cancel" << true << QStringList{} << untouched << storedUntouched;
        // The stored COM1 is not among the present ports, so nothing is selected and OK applies
        // and stores an empty port name.
        QTest::newRow("stored port missing: OK applies the empty name")
            << QStringList{"COM2|", "COM3|"} << "ok:" << true << QStringList{"/9600/9600/8/1/None/None"}
            << "/9600/9600/8/1/None/None"
            << "BaudRate=9600;DataBits=8;FlowControl=None;Parity=None;Port=;StopBits=1";
        QTest::newRow("no serial device: empty list, empty name")
            << QStringList{} << "ok:" << true << QStringList{"/9600/9600/8/1/None/None"} << "/9600/9600/8/1/None/None"
            << "BaudRate=9600;DataBits=8;FlowControl=None;"
               "Parity=None;Port=;StopBits=1";
        // The custom rate key is written only alongside a Custom rate; the other rows store no
        // such key.
        QTest::newRow("Custom rate stores CustomBaudRate")
            << two << "ok:Baud rate=Custom;Flow control=Hardware" << true
            << QStringList{"COM1/Custom/9600/8/1/None/Hardware"} << "COM1/Custom/9600/8/1/None/Hardware"
            << "BaudRate=Custom;CustomBaudRate=9600;DataBits=8;FlowControl=Hardware;Parity=None;Port=COM1;StopBits=1";
    }

    void settingsCommand()
    {
        QFETCH(QStringList, ports);
        QFETCH(QString, setup);
        QFETCH(bool, ok);
        QFETCH(QStringList, applied);
        QFETCH(QString, current);
        QFETCH(QString, stored);
        m_ports = entries(ports);
        // Taken before the command so that a new connection can be detected afterwards.
        const qint64 connectionBefore = connectionId(*m_main);
        // The row goes in through the second connection, so the model shows it only if the window
        // reads the catalogue again.
        m_other->insert(TestSupport::action(1, QStringLiteral("A1"))); // the grid has not seen it yet
        QCOMPARE(m_main->model().rowCount(), 0);

        DialogDriver driver;
        if (!setup.isEmpty()) {
            // Handlers are queued in the order the dialogs appear: the settings dialog opens
            // set-up, set-up answers, then the settings dialog is shown again for its final
            // answer.
            driver.then<TFrmSettings>(
                [](TFrmSettings &dialog) { DialogDriver::press(&dialog, QStringLiteral("Btn1")); });
            driver.then<TComSetupFrm>([&](TComSetupFrm &dialog) {
                if (setup == QLatin1String("cancel")) {
                    DialogDriver::press(&dialog, QStringLiteral("btnCancel"));
                } else {
                    // Drops the "ok:" prefix, leaving the choices, possibly empty.
                    choose(dialog, setup.mid(3));
                    DialogDriver::press(&dialog, QStringLiteral("btnOk"));
                }
            });
        }
        driver.then<TFrmSettings>([&](TFrmSettings &dialog) {
            DialogDriver::press(&dialog, ok ? QStringLiteral("btnOk") : QStringLiteral("btnCancel"));
        });
        driver.start();
        settingsCommand(*m_main);
        // An unconsumed handler means a scripted dialog never appeared.
        QVERIFY(driver.pending().isEmpty());
        QCOMPARE(m_errors, QStringList());
        QCOMPARE(m_applied, applied);
        QCOMPARE(summary(m_main->portSettings()), current);
        QCOMPARE(this->stored(iniPath()), stored);
        // OK reconnects and reads the catalogue again; Cancel does neither.
        QCOMPARE(connectionId(*m_main) != connectionBefore, ok);
        QCOMPARE(m_main->model().rowCount(), ok ? 1 : 0);
    }

    void refusedCombinationIsReportedAndTheDialogStays()
    {
        // The apply callback throws this message for the batch the set-up dialog confirms.
        m_refusal = QStringLiteral("SetCommState function failed (Error: 87)");
        bool stillOpen = false;
        DialogDriver driver;
        driver.then<TFrmSettings>([](TFrmSettings &dialog) { DialogDriver::press(&dialog, QStringLiteral("Btn1")); });
        driver.then<TComSetupFrm>([](TComSetupFrm &dialog) {
            choose(dialog, QStringLiteral("Data bits=5;Stop bits=2"));
            DialogDriver::press(&dialog, QStringLiteral("btnOk"));
        });
        // Runs when control is back at the settings dialog after the refused apply, so it records
        // whether that dialog stayed open.
        driver.then<TFrmSettings>([&](TFrmSettings &dialog) {
            stillOpen = dialog.isVisible();
            DialogDriver::press(&dialog, QStringLiteral("btnCancel"));
        });
        driver.start();
        settingsCommand(*m_main);
        QVERIFY(driver.pending().isEmpty());
        QVERIFY(stillOpen);
        QCOMPARE(m_errors, QStringList{m_refusal});
        // The program keeps the new values (the port still has its old ones); nothing is stored.
        QCOMPARE(summary(m_main->portSettings()), QStringLiteral("COM1/9600/9600/5/2/None/None"));
        // The settings dialog was cancelled, so no file is written.
        QCOMPARE(stored(iniPath()), QString());
    }

    void nextUseShowsTheValuesOfTheRun()
    {
        // One run opens set-up, records the rate it shows, picks the choices, confirms them, and
        // then cancels the settings dialog.
        const auto run = [&](const QString &choices, QString *shownRate) {
            DialogDriver driver;
            driver.then<TFrmSettings>(
                [](TFrmSettings &dialog) { DialogDriver::press(&dialog, QStringLiteral("Btn1")); });
            driver.then<TComSetupFrm>([&](TComSetupFrm &dialog) {
                *shownRate = list(dialog, "Baud rate")->currentText();
                choose(dialog, choices);
                DialogDriver::press(&dialog, QStringLiteral("btnOk"));
            });
            driver.then<TFrmSettings>(
                [](TFrmSettings &dialog) { DialogDriver::press(&dialog, QStringLiteral("btnCancel")); });
            driver.start();
            settingsCommand(*m_main);
            return driver.pending().isEmpty();
        };
        QString first;
        QString second;
        QVERIFY(run(QStringLiteral("Baud rate=57600"), &first));
        // Empty choices leave every list as it opens, so this run only reads what the previous run
        // left.
        QVERIFY(run(QString(), &second));
        QCOMPARE(first, QStringLiteral("9600"));
        // The second run opens on 57600, so values applied in set-up persist in the window even
        // after the settings dialog is cancelled.
        QCOMPARE(second, QStringLiteral("57600"));
    }

    void failedReconnectStopsTheLaterSteps()
    {
        m_other->insert(TestSupport::action(1, QStringLiteral("A1")));
        // Points the store at a folder that does not exist, so the reconnect after OK cannot
        // succeed.
        m_main->store().setDatabaseName(m_dir->filePath(QStringLiteral("missing/Kestrova.gdb")));
        DialogDriver driver;
        driver.then<TFrmSettings>([](TFrmSettings &dialog) { DialogDriver::press(&dialog, QStringLiteral("btnOk")); });
        driver.start();
        settingsCommand(*m_main);
        QVERIFY(driver.pending().isEmpty());
        QCOMPARE(m_errors.size(), 1);
        QVERIFY(!m_main->store().isConnected());
        // The row inserted behind the window is not loaded, so the reload after the reconnect did
        // not run.
        QCOMPARE(m_main->model().rowCount(), 0);
        QCOMPARE(stored(iniPath()), QString()); // not stored after a failed step
    }

    // A stored "Custom" rate without its CustomBaudRate stops loading at start-up; the operator
    // corrects it in the dialogs, and the next start is clean.
    void settingsThatFailedToLoadAreRepairedThroughTheDialogs()
    {
        QFile file(iniPath());
        QVERIFY(file.open(QIODevice::WriteOnly));
        // A Custom rate with no custom rate key, which the window reports as a load failure at
        // start-up.
        file.write("[ComPort1]\nPort=COM3\nBaudRate=Custom\n");
        file.close();
        m_other->insert(TestSupport::action(1, QStringLiteral("A1")));
        std::unique_ptr<TFMain> window = makeWindow(iniPath());
        // Start-up reports exactly one error and the window still opens.
        QCOMPARE(m_errors.size(), 1);
        QVERIFY2(m_errors[0].startsWith(QStringLiteral("Failed to load settings")), qPrintable(m_errors[0]));
        m_errors.clear();

        DialogDriver driver;
        driver.then<TFrmSettings>([](TFrmSettings &dialog) { DialogDriver::press(&dialog, QStringLiteral("Btn1")); });
        driver.then<TComSetupFrm>([](TComSetupFrm &dialog) {
            choose(dialog, QStringLiteral("Baud rate=19200"));
            DialogDriver::press(&dialog, QStringLiteral("btnOk"));
        });
        // The repair goes through the same path as a normal change: set-up OK applies 19200, and
        // settings OK reconnects, reloads and stores.
        driver.then<TFrmSettings>([](TFrmSettings &dialog) { DialogDriver::press(&dialog, QStringLiteral("btnOk")); });
        driver.start();
        settingsCommand(*window);
        QVERIFY(driver.pending().isEmpty());
        QCOMPARE(m_errors, QStringList());
        QCOMPARE(window->model().rowCount(), 1);
        QCOMPARE(stored(iniPath()),
                 QStringLiteral("BaudRate=19200;DataBits=8;FlowControl=None;Parity=None;Port=COM3;StopBits=1"));
        // Destroying the first window before starting the next avoids two windows using the same
        // settings file at once.
        window.reset();

        const std::unique_ptr<TFMain> next = makeWindow(iniPath());
        QCOMPARE(m_errors, QStringList());
        // The custom rate field reads 9600 after the reload, even though no custom rate key was
        // ever stored.
        QCOMPARE(summary(next->portSettings()), QStringLiteral("COM3/19200/9600/8/1/None/None"));
        QCOMPARE(next->model().rowCount(), 1);
    }

    void failedStoreIsReported()
    {
        // Creates a plain file and then uses it as the folder of the settings path, so writing the
        // settings cannot succeed.
        QFile blocker(m_dir->filePath(QStringLiteral("not-a-folder")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        std::unique_ptr<TFMain> window = makeWindow(blocker.fileName() + QStringLiteral("/Kestrova.conf"));
        m_other->insert(TestSupport::action(1, QStringLiteral("A1")));
        DialogDriver driver;
        driver.then<TFrmSettings>([](TFrmSettings &dialog) { DialogDriver::press(&dialog, QStringLiteral("btnOk")); });
        driver.start();
        settingsCommand(*window);
        QVERIFY(driver.pending().isEmpty());
        QCOMPARE(m_errors, QStringList{"Failed to store settings"});
        // The reconnect and reload ran before the failed store, so the new row is shown.
        QCOMPARE(window->model().rowCount(), 1); // the steps before storing were done
    }
};

// Creates the application object the dialogs need and runs every private slot as a test; the moc
// include supplies the Q_OBJECT code for a class declared in a source file.
QTEST_MAIN(TestSettingsDialog)
#include "tst_settingsdialog.moc"
