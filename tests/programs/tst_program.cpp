#include "tests/support/CatalogueSupport.h"
#include "tests/support/PictureSupport.h"
#include "tests/support/PtyPair.h"
#include "tests/support/NotifySocket.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <QRegularExpression>

#include <csignal>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
template<typename Undo>
struct Finally
{
    Undo undo;
    ~Finally() { undo(); }
};

// The built program, started from `folder` (beside its catalogue), its output read as it comes.
class Station
{
public:
    // `unset` names variables of the test's own environment the program does not get.
    explicit Station(const QString &program, const QStringList &arguments,
                     const QProcessEnvironment &extra = QProcessEnvironment(), const QStringList &unset = {})
    {
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        for (const QString &name : unset)
            environment.remove(name);
        environment.insert(extra);
        m_process.setProcessEnvironment(environment);
        m_process.start(program, arguments);
    }

    ~Station()
    {
        // Asked to end first: a script that started the program ends it in turn.
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(10000)) {
                m_process.kill();
                m_process.waitForFinished();
            }
        }
    }

    // Reads the output until it holds `text`; false when it did not within the time.
    bool waitFor(const QByteArray &text, int timeoutMs = 20000)
    {
        QElapsedTimer clock;
        clock.start();
        while (!m_log.contains(text) && clock.elapsed() < timeoutMs) {
            if (m_process.state() == QProcess::NotRunning)
                break;
            m_process.waitForReadyRead(100);
            m_log += m_process.readAll();
        }
        m_log += m_process.readAll();
        return m_log.contains(text);
    }

    QProcess &process() { return m_process; }
    const QByteArray &log() const { return m_log; }

private:
    QProcess m_process;
    QByteArray m_log;
};
// A station's folder: the built program beside a catalogue of A1 (red) and B2 (blue), a line
// (started by the test when the device is to be there) and a settings file that names it.
class StationFolder
{
public:
    [[nodiscard]] bool prepare(const QByteArray &moreSettings = QByteArray())
    {
        if (!m_catalogue.isValid())
            return false;
        TestSupport::insertActions(
            m_catalogue.path(),
            {TestSupport::action(1, QStringLiteral("A1"), 0, 0, TestSupport::solidPicture(Qt::red, {32, 32}, "JPG")),
             TestSupport::action(2, QStringLiteral("B2"), 0, 0, TestSupport::solidPicture(Qt::blue, {32, 32}, "JPG"))});
        m_line = std::make_unique<PtyPair>(m_catalogue.folder(), QStringLiteral("line"));
        return QFile::copy(TestSupport::binary(QStringLiteral("kestrova")), program())
               && TestSupport::writeFile(path(QStringLiteral("station.conf")),
                                         "[ComPort1]\nPort=" + m_line->portPath().toUtf8() + "\n" + moreSettings);
    }

    QString path(const QString &name) const { return m_catalogue.folder() + QLatin1Char('/') + name; }
    QString program() const { return path(QStringLiteral("kestrova")); }
    PtyPair &line() { return *m_line; }
    // An unattended start with the folder's settings.
    QStringList startArguments() const
    {
        return {QStringLiteral("--start"), QStringLiteral("--config"), path(QStringLiteral("station.conf"))};
    }

private:
    TestSupport::TempCatalogue m_catalogue;
    std::unique_ptr<PtyPair> m_line;
};
} // namespace

// The files a station of its own settings file keeps, as its log names them: the record of the
// action shown last, then the exported picture.
QStringList filesOf(const Station &station)
{
    static const QRegularExpression named(
        QStringLiteral("files of this station: the action shown last is kept in (\\S+) and the picture on screen "
                       "written to (\\S+)"));
    const QRegularExpressionMatch match = named.match(QString::fromLocal8Bit(station.log()));
    return match.hasMatch() ? QStringList{match.captured(1), match.captured(2)} : QStringList();
}

// Reads what a program that ends by itself wrote, until it ends; its exit status, or -1.
int finish(Station &station)
{
    const bool ended = station.process().waitForFinished(20000);
    station.waitFor(QByteArray("\n\n\n")); // the rest of its output
    return ended && station.process().exitStatus() == QProcess::NormalExit ? station.process().exitCode() : -1;
}

// The built program, run as an operator runs it.
class TestProgram : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { TestSupport::isolateEnvironment(); }

    // Two stations on one computer by mistake (an autostart and a manual start): the second says
    // which process has the settings and ends. A second settings file is a second station, with
    // files of its own; --second-instance runs one beside all the same.
    void oneProgramPerSettingsFile()
    {
        StationFolder folder;
        QVERIFY(folder.prepare());
        QVERIFY(folder.line().start());
        Station first(folder.program(), folder.startArguments());
        QVERIFY2(first.waitFor("the show runs"), first.log().constData());
        const QString settings = QFileInfo(folder.path(QStringLiteral("station.conf"))).canonicalFilePath();

        Station second(folder.program(), folder.startArguments());
        QCOMPARE(finish(second), 1);
        const QByteArray refusal = QStringLiteral("Kestrova runs already with the settings file %1, as process %2")
                                       .arg(settings)
                                       .arg(first.process().processId())
                                       .toLocal8Bit();
        QVERIFY2(second.log().contains(refusal), second.log().constData());
        QVERIFY2(second.log().contains("--second-instance"), second.log().constData());
        QVERIFY2(!second.log().contains("picture window up"), second.log().constData());

        // Through a link the file is the same one.
        QVERIFY(QFile::link(folder.path(QStringLiteral("station.conf")), folder.path(QStringLiteral("link.conf"))));
        Station linked(folder.program(), {QStringLiteral("--start"), QStringLiteral("--config"),
                                          folder.path(QStringLiteral("link.conf"))});
        QCOMPARE(finish(linked), 1);
        QVERIFY2(linked.log().contains(refusal), linked.log().constData());

        // A station with its own settings runs beside it (waiting for a port of its own), with its
        // own record of the action shown last and its own exported picture.
        QVERIFY(TestSupport::writeFile(folder.path(QStringLiteral("hall-2.conf")),
                                       "[ComPort1]\nPort=" + folder.path(QStringLiteral("line-2")).toUtf8() + "\n"));
        Station other(folder.program(), {QStringLiteral("--start"), QStringLiteral("--config"),
                                         folder.path(QStringLiteral("hall-2.conf"))});
        QVERIFY2(other.waitFor("waiting, trying again"), other.log().constData());
        QCOMPARE(other.process().state(), QProcess::Running);
        QCOMPARE(filesOf(first).size(), 2);
        QCOMPARE(filesOf(other).size(), 2);
        for (int file = 0; file < 2; ++file)
            QVERIFY2(filesOf(first)[file] != filesOf(other)[file], qPrintable(filesOf(other)[file]));
        QVERIFY(folder.line().send("<A1>"));
        QVERIFY2(first.waitFor("action 1 code \"A1\" shown"), first.log().constData());
        QTRY_VERIFY(QFile::exists(filesOf(first)[0]) && QFile::exists(filesOf(first)[1]));
        QVERIFY(!QFile::exists(filesOf(other)[0]) && !QFile::exists(filesOf(other)[1]));

        Station beside(folder.program(), folder.startArguments() << QStringLiteral("--second-instance"));
        QVERIFY2(beside.waitFor("this one runs beside it, as --second-instance asks"), beside.log().constData());
        QVERIFY2(beside.waitFor("picture window up"), beside.log().constData());
        QCOMPARE(first.process().state(), QProcess::Running);
    }

    // A settings file named on the command line that is none: refused at once, not a station
    // started on every default that only says the default catalogue is missing.
    void refusesASettingsFileThatIsNone_data()
    {
        QTest::addColumn<QString>("config"); // %1 the station's folder
        QTest::addColumn<QString>("message");
        QTest::newRow("missing") << "%1/hall-2.conf"
                                 << "the settings file %1/hall-2.conf does not exist: name an existing file (to begin "
                                    "a new one, create it empty first: touch %1/hall-2.conf)";
        QTest::newRow("a folder") << "%1"
                                  << "%1 is a folder, not a settings file: name a file, e.g. %1/Kestrova.conf";
        QTest::newRow("/dev/zero") << "/dev/zero"
                                   << "/dev/zero is not a regular file (it is a character device): name a settings "
                                      "file";
    }

    void refusesASettingsFileThatIsNone()
    {
        QFETCH(QString, config);
        QFETCH(QString, message);
        StationFolder folder;
        QVERIFY(folder.prepare());
        const QString here = QFileInfo(folder.path(QStringLiteral("station.conf"))).absolutePath();
        Station station(folder.program(), {QStringLiteral("--start"), QStringLiteral("--config"),
                                           config.replace(QStringLiteral("%1"), here)});
        QCOMPARE(finish(station), 2);
        QVERIFY2(station.log().contains(message.replace(QStringLiteral("%1"), here).toLocal8Bit()),
                 station.log().constData());
        QVERIFY2(!station.log().contains("picture window up"), station.log().constData());
    }

    // Typos in the settings are named once each, with the file and the line.
    void warnsOfSettingsItDoesNotKnow()
    {
        StationFolder folder;
        QVERIFY(folder.prepare("[Show]\nAutoStrat=true\n[Databse]\nName=elsewhere.gdb\n[ComPort1]\nBaudRate=9601\n"));
        QVERIFY(folder.line().start());
        Station station(folder.program(), folder.startArguments());
        QVERIFY2(station.waitFor("the show runs"), station.log().constData());
        const QByteArray file = "the settings file " + folder.path(QStringLiteral("station.conf")).toLocal8Bit();
        const QByteArrayList warnings{
            file + ", line 4: unknown key AutoStrat in [Show]: it is ignored (did you mean AutoStart?)",
            file + ", line 5: unknown group [Databse]: its keys are ignored (did you mean [Database]?)",
            file + ", line 8: BaudRate=9601 in [ComPort1] is not one of "};
        for (const QByteArray &warning : warnings)
            QVERIFY2(station.log().count(warning) == 1, station.log().constData());
    }

    void endsCleanlyOnTerminationSignals_data()
    {
        QTest::addColumn<int>("signal");
        // Without a signalfd (some sandboxes, an exhausted descriptor table) the program must still end.
        QTest::addColumn<bool>("withoutSignalfd");
        QTest::newRow("SIGTERM (system shutdown)") << int(SIGTERM) << false;
        QTest::newRow("SIGINT (Ctrl+C)") << int(SIGINT) << false;
        QTest::newRow("SIGHUP (session closed)") << int(SIGHUP) << false;
        QTest::newRow("SIGTERM, no signalfd") << int(SIGTERM) << true;
        QTest::newRow("SIGINT, no signalfd") << int(SIGINT) << true;
    }

    void endsCleanlyOnTerminationSignals()
    {
        QFETCH(int, signal);
        QFETCH(bool, withoutSignalfd);
        TestSupport::TempCatalogue catalogue;
        QVERIFY(catalogue.isValid());
        TestSupport::insertActions(catalogue.path(),
                                   {TestSupport::action(1, QStringLiteral("A1"), 0, 0,
                                                        TestSupport::solidPicture(Qt::red, QSize(32, 32), "JPG"))});
        // The program opens the catalogue beside its executable.
        const QString program = catalogue.folder() + QStringLiteral("/kestrova");
        QVERIFY(QFile::copy(TestSupport::binary(QStringLiteral("kestrova")), program));

        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("kestrova.*=true"));
        if (withoutSignalfd) {
            environment.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(KESTROVA_NO_SIGNALFD));
            // A sanitized program wants its runtime first; the preloaded library needs none.
            const QString asan = environment.value(QStringLiteral("ASAN_OPTIONS"));
            environment.insert(QStringLiteral("ASAN_OPTIONS"),
                               asan + (asan.isEmpty() ? "" : ":") + QStringLiteral("verify_asan_link_order=0"));
        }
        process.setProcessEnvironment(environment);
        process.start(program, {});
        QVERIFY(process.waitForStarted());
        QByteArray log;
        QElapsedTimer clock;
        clock.start();
        while (!log.contains("catalogue read: 1 rows") && clock.elapsed() < 20000) {
            process.waitForReadyRead(200);
            log += process.readAll();
        }
        QVERIFY2(log.contains("catalogue read: 1 rows"), log.constData());

        ::kill(pid_t(process.processId()), signal);
        const bool ended = process.waitForFinished(15000);
        log += process.readAll();
        if (!ended) {
            process.kill();
            process.waitForFinished();
        }
        QVERIFY2(ended, log.constData());
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
        QVERIFY(log.contains("received; ending"));
        QCOMPARE(log.contains("a thread waits for them instead"), withoutSignalfd);

        // The catalogue was closed properly: another process gets in at once.
        const TestSupport::Run run = TestSupport::runTool(QStringLiteral("kestrova-catalogue"),
                                                          {QStringLiteral("list"), catalogue.path()}, 15000);
        QCOMPARE(run.exitCode, 0);
        QVERIFY(run.out.section(QLatin1Char('\n'), 1).startsWith(QStringLiteral("1\tA1\t"))); // after the header
    }

    // A server host that does not answer (a listener that takes connections and never replies) holds
    // neither the program nor its end: a termination signal ends it cleanly within seconds, with the
    // catalogue watcher's connection still being made.
    void endsPromptlyWhenTheServerDoesNotAnswer_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("at the window") << QStringList();
        QTest::newRow("unattended") << QStringList{QStringLiteral("--start")};
    }

    void endsPromptlyWhenTheServerDoesNotAnswer()
    {
        QFETCH(QStringList, arguments);
        // Connections wait in the listener's backlog: taken by the system, never by anyone who answers.
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        QVERIFY(listener >= 0);
        const Finally closeListener{[listener] { ::close(listener); }};
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        QCOMPARE(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        QCOMPARE(::listen(listener, 64), 0);
        QCOMPARE(::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length), 0);

        QTemporaryDir folder;
        const QString program = folder.filePath(QStringLiteral("kestrova"));
        QVERIFY(QFile::copy(TestSupport::binary(QStringLiteral("kestrova")), program));
        const QString settings = folder.filePath(QStringLiteral("station.conf"));
        QVERIFY(TestSupport::writeFile(settings, "[Database]\nName=127.0.0.1/"
                                                     + QByteArray::number(ntohs(address.sin_port))
                                                     + ":/srv/kestrova/Kestrova.fdb\n"));
        QProcessEnvironment environment;
        environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("kestrova.*=true"));
        Station station(program, arguments + QStringList{QStringLiteral("--config"), settings}, environment,
                        {QStringLiteral("FIREBIRD"), QStringLiteral("FIREBIRD_LOCK")});
        // The window's own attempt has given up; the watcher's has just begun.
        QVERIFY2(station.waitFor("(no answer within 5 seconds)", 30000), station.log().constData());

        QElapsedTimer ending;
        ending.start();
        ::kill(pid_t(station.process().processId()), SIGTERM);
        const bool ended = station.process().waitForFinished(60000);
        const qint64 took = ending.elapsed();
        station.waitFor("never");
        QVERIFY2(ended, station.log().constData());
        QCOMPARE(station.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(station.process().exitCode(), 0);
        QVERIFY2(station.log().contains("Kestrova ending"), station.log().constData());
        // Well within a service manager's patience (systemd's is 90 s), where it once took minutes and
        // crashed: the window's own attempts and the watcher's give up after the client's connect timeout.
        qInfo("ended %lld ms after the signal", static_cast<long long>(took));
        QVERIFY2(took < 20000, qPrintable(QStringLiteral("took %1 ms").arg(took)));
    }

    // A file named as the catalogue that is not one is said to be so, with what to do, and no lock
    // folder is made beside it.
    void namesAFileThatIsNotACatalogue()
    {
        QTemporaryDir folder;
        const QString program = folder.filePath(QStringLiteral("kestrova"));
        QVERIFY(QFile::copy(TestSupport::binary(QStringLiteral("kestrova")), program));
        const QString notes = folder.filePath(QStringLiteral("notes.txt"));
        QVERIFY(TestSupport::writeFile(notes, "Exhibits of hall 2\n"));
        const QString settings = folder.filePath(QStringLiteral("station.conf"));
        QVERIFY(TestSupport::writeFile(settings, "[Database]\nName=" + QFile::encodeName(notes) + "\n"));
        QProcessEnvironment environment;
        environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("kestrova.*=true"));
        Station station(program, {QStringLiteral("--start"), QStringLiteral("--config"), settings}, environment,
                        {QStringLiteral("FIREBIRD"), QStringLiteral("FIREBIRD_LOCK")});
        QVERIFY2(
            station.waitFor(QByteArray(QFile::encodeName(notes) + " is not a Kestrova catalogue: it is a text file.")),
            station.log().constData());
        QVERIFY2(station.log().contains("kestrova-catalogue init"), station.log().constData());
        QVERIFY(!QFileInfo::exists(notes + QStringLiteral(".lock")));
        QCOMPARE(TestSupport::readFile(notes), QByteArray("Exhibits of hall 2\n"));
    }

    // Where the engine's files cannot be kept (a full disk, a file in the folder's place), the cause is
    // named and they go elsewhere: the engine still lets the program and the catalogue tool open the
    // catalogue at once, instead of locking the tool out.
    void sharesTheCatalogueWhenTheCacheCannotBeWritten_data()
    {
        QTest::addColumn<QString>("cache");
        QTest::addColumn<QByteArray>("cause");
        QTest::newRow("a full disk") << "full" << QByteArray("No space left on device");
        QTest::newRow("a file where the cache folder goes") << "file" << QByteArray("is not a folder");
    }

    void sharesTheCatalogueWhenTheCacheCannotBeWritten()
    {
        QFETCH(QString, cache);
        QFETCH(QByteArray, cause);
        QTemporaryDir place;
        const QString cacheHome = place.filePath(QStringLiteral("cache"));
        bool mounted = false;
        const Finally unmount{[&] {
            if (mounted)
                QProcess::execute(QStringLiteral("umount"), {cacheHome});
        }};
        if (cache == QLatin1String("full")) {
            QVERIFY(QDir().mkpath(cacheHome));
            // A small disk of its own, filled up: root mounts it, as in CI.
            if (::geteuid() != 0
                || QProcess::execute(QStringLiteral("mount"),
                                     {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                      QStringLiteral("size=256k"), QStringLiteral("tmpfs"), cacheHome})
                       != 0)
                QSKIP("Needs root (as in CI) to mount a small file system and fill it.");
            mounted = true;
            QFile filler(cacheHome + QStringLiteral("/filler"));
            QVERIFY(filler.open(QIODevice::WriteOnly));
            const QByteArray block(4096, 'x');
            while (filler.write(block) == block.size() && filler.flush()) {
            }
            filler.close();
        } else {
            QVERIFY(TestSupport::writeFile(cacheHome, "not a folder\n"));
        }

        TestSupport::TempCatalogue catalogue;
        QVERIFY(catalogue.isValid());
        TestSupport::insertActions(
            catalogue.path(),
            {TestSupport::action(1, QStringLiteral("A1"), 0, 0, TestSupport::solidPicture(Qt::red, {32, 32}, "JPG"))});
        const QString program = catalogue.folder() + QStringLiteral("/kestrova");
        QVERIFY(QFile::copy(TestSupport::binary(QStringLiteral("kestrova")), program));
        QProcessEnvironment environment;
        environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("kestrova.*=true"));
        environment.insert(QStringLiteral("XDG_CACHE_HOME"), cacheHome);
        const QStringList fresh{QStringLiteral("FIREBIRD"), QStringLiteral("FIREBIRD_LOCK"),
                                QStringLiteral("XDG_RUNTIME_DIR")};
        Station station(program, {}, environment, fresh);
        QVERIFY2(station.waitFor("catalogue read: 1 rows"), station.log().constData());
        // The catalogue tool, while the program holds the catalogue.
        QProcessEnvironment toolEnvironment = QProcessEnvironment::systemEnvironment();
        for (const QString &name : fresh)
            toolEnvironment.remove(name);
        toolEnvironment.insert(environment);
        const TestSupport::Run run =
            TestSupport::runProcess(TestSupport::binary(QStringLiteral("kestrova-catalogue")),
                                    {QStringLiteral("list"), catalogue.path()}, toolEnvironment);
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        QVERIFY(run.out.section(QLatin1Char('\n'), 1).startsWith(QStringLiteral("1\tA1\t")));
        // And the cause is named.
        QVERIFY2(
            station.log().contains(QByteArray("the engine's files are not kept in " + QFile::encodeName(cacheHome))),
            station.log().constData());
        QVERIFY2(station.log().contains(cause), station.log().constData());
    }

    // A station's installer checks the program before any display is set up.
    void answersHelpAndVersionWithoutADisplay_data()
    {
        QTest::addColumn<QString>("option");
        QTest::addColumn<QString>("pattern");
        QTest::newRow("--help")
            << "--help"
            << R"(^Usage: kestrova \[options\]\n(.|\n)*--start(.|\n)*--screen <NAME>(.|\n)*--config <FILE>)";
        QTest::newRow("--version") << "--version"
                                   << R"(^Kestrova \d+\.\d+\.\d+\n$)";
        // Qt's own help, which the parser offers, needs the display: the program's help is given instead.
        QTest::newRow("--help-all")
            << "--help-all"
            << R"(^Usage: kestrova \[options\]\n(.|\n)*--start(.|\n)*--screen <NAME>(.|\n)*--config <FILE>)";
    }

    void answersHelpAndVersionWithoutADisplay()
    {
        QFETCH(QString, option);
        QFETCH(QString, pattern);
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            environment.remove(QString::fromLatin1(name));
        process.setProcessEnvironment(environment);
        process.start(TestSupport::binary(QStringLiteral("kestrova")), {option});
        QVERIFY(process.waitForFinished(15000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
        const QString out = QString::fromLocal8Bit(process.readAllStandardOutput());
        QVERIFY2(QRegularExpression(pattern).match(out).hasMatch(), qPrintable(out));
    }

    // Killed in the middle of the show (a crash, a power cut), a station started with --start
    // comes back with the picture it showed, before any command, and goes on taking commands.
    void resumesThePictureShownLastAfterBeingKilled()
    {
        StationFolder folder;
        QVERIFY(folder.prepare());
        QVERIFY(folder.line().start());
        QProcessEnvironment state;
        state.insert(QStringLiteral("XDG_STATE_HOME"), folder.path(QStringLiteral("state")));
        {
            Station station(folder.program(), folder.startArguments(), state);
            QVERIFY2(station.waitFor("the show runs"), station.log().constData());
            // A station of its own settings file keeps its record in a folder of its own, which the log names.
            const QString record = filesOf(station).value(0);
            QVERIFY2(record.startsWith(folder.path(QStringLiteral("state/kestrova/station-"))), qPrintable(record));
            QVERIFY(folder.line().send("<B2>"));
            QVERIFY2(station.waitFor("action 2 code \"B2\" shown"), station.log().constData());
            QTRY_VERIFY(TestSupport::readFile(record).startsWith("ID=2\n"));
            ::kill(pid_t(station.process().processId()), SIGKILL);
            QVERIFY(station.process().waitForFinished(10000));
            // The play of B2 is recorded too, in the station's own folder, and the kill took none of it.
            static const QRegularExpression plays(QStringLiteral("the plays of this station are recorded in (\\S+)"));
            const QString playFolder = plays.match(QString::fromLocal8Bit(station.log())).captured(1);
            QVERIFY2(playFolder.startsWith(folder.path(QStringLiteral("state/kestrova/station-"))),
                     station.log().constData());
            const QByteArray played = TestSupport::readFile(playFolder + QStringLiteral("/plays.jsonl"));
            QVERIFY2(played.endsWith('\n') && played.contains(R"("code":"B2")") && played.contains(R"("media":"picture")"),
                     played.constData());
        }
        Station station(folder.program(), folder.startArguments(), state);
        QVERIFY2(station.waitFor("the show runs"), station.log().constData());
        QVERIFY2(station.log().contains("showing action 2 (B2), shown last"), station.log().constData());
        QVERIFY(folder.line().send("<A1>"));
        QVERIFY2(station.waitFor("action 1 code \"A1\" shown"), station.log().constData());
    }

    // Run by systemd as a Type=notify service: it says what it waits for, is ready only once the
    // show runs, and pings the watchdog while it runs.
    void reportsToSystemdWhenTheShowRuns()
    {
        StationFolder folder;
        QVERIFY(folder.prepare()); // the line not started: the adapter is late
        TestSupport::NotifySocket socket(folder.path(QStringLiteral("notify")));
        QVERIFY(socket.isListening());
        QProcessEnvironment service;
        service.insert(QStringLiteral("NOTIFY_SOCKET"), folder.path(QStringLiteral("notify")));
        service.insert(QStringLiteral("WATCHDOG_USEC"), QStringLiteral("1000000"));
        Station station(folder.program(), folder.startArguments(), service);
        QVERIFY2(station.waitFor("waiting, trying again"), station.log().constData());
        const auto texts = [&socket] {
            QByteArrayList result;
            for (const TestSupport::Datagram &datagram : socket.drain())
                result << datagram.text;
            return result;
        };
        // The adapter not plugged in yet: the port is named, and what to do.
        QTRY_VERIFY(texts().contains("STATUS=waiting: Unable to open com port (Error: 2): "
                                     + QFile::encodeName(folder.line().portPath())
                                     + " does not exist: no device is plugged in under that name; plug the device in, "
                                       "or choose the port in Настройки → \"Настройка COM порта\""));
        QVERIFY(!texts().join('\n').contains("READY=1"));
        QVERIFY(folder.line().start());
        QVERIFY2(station.waitFor("the show runs"), station.log().constData());
        QTRY_VERIFY(texts().join('\n').contains("READY=1"));
        const qsizetype pingsBefore = texts().count("WATCHDOG=1");
        QTest::qWait(1600); // a ping every half second
        QVERIFY(texts().count("WATCHDOG=1") >= pingsBefore + 2);
        ::kill(pid_t(station.process().processId()), SIGTERM);
        QVERIFY(station.process().waitForFinished(10000));
        QVERIFY(texts().contains("STOPPING=1"));
    }

    // The picture window covers the screen the settings or the command line name; a name no
    // screen has leaves it on the primary one.
    void coversTheScreenItIsTold_data()
    {
        QTest::addColumn<QByteArray>("setting");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("size");
        QTest::newRow("primary") << QByteArray() << QStringList() << QByteArray("1024 x 768");
        QTest::newRow("by name in the settings") << QByteArray("DP-2") << QStringList() << QByteArray("800 x 600");
        QTest::newRow("by index in the settings") << QByteArray("2") << QStringList() << QByteArray("640 x 480");
        QTest::newRow("the command line wins")
            << QByteArray("DP-2") << QStringList{"--screen", "HDMI-1"} << QByteArray("640 x 480");
        QTest::newRow("no such screen") << QByteArray("VGA-9") << QStringList() << QByteArray("1024 x 768");
    }

    void coversTheScreenItIsTold()
    {
        QFETCH(QByteArray, setting);
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, size);
        StationFolder folder;
        QVERIFY(folder.prepare("[Show]\nScreen=" + setting + "\n"));
        QVERIFY(folder.line().start());
        const QString screens = folder.path(QStringLiteral("screens.json"));
        QVERIFY(TestSupport::writeFile(screens, R"({"screens": [
            {"name": "1", "x": 0, "y": 0, "width": 1024, "height": 768},
            {"name": "DP-2", "x": 1024, "y": 0, "width": 800, "height": 600},
            {"name": "HDMI-1", "x": 1824, "y": 0, "width": 640, "height": 480}]})"));
        QProcessEnvironment environment;
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen:configfile=") + screens);
        Station station(folder.program(), arguments + folder.startArguments(), environment);
        QVERIFY2(station.waitFor("the show runs"), station.log().constData());
        QVERIFY2(station.log().contains(QByteArray("picture window up: 2 actions, " + size + " pixels")),
                 station.log().constData());
        QCOMPARE(station.log().contains("names no screen there is"), setting == "VGA-9");
    }

    // A first run with no device: ./kestrova.sh run gives the program a virtual line and prints the
    // command that plays the device; a configured port is used as it is.
    void runsWithAVirtualLineWhenNoPortIsConfigured_data()
    {
        QTest::addColumn<bool>("portConfigured");
        QTest::newRow("no port configured") << false;
        QTest::newRow("a port configured") << true;
    }

    void runsWithAVirtualLineWhenNoPortIsConfigured()
    {
        QFETCH(bool, portConfigured);
        QTemporaryDir build;
        QVERIFY(QDir().mkpath(build.filePath(QStringLiteral("bin"))));
        for (const char *name : {"kestrova", "kestrova-catalogue", "kestrova-send"}) {
            const QString program = QString::fromLatin1(name);
            QVERIFY(QFile::copy(TestSupport::binary(program), build.filePath(QStringLiteral("bin/") + program)));
        }
        QTemporaryDir config;
        PtyPair line(config.path(), QStringLiteral("line"));
        if (portConfigured) {
            QVERIFY(line.start());
            QVERIFY(QDir().mkpath(config.filePath(QStringLiteral("Kestrova"))));
            QVERIFY(TestSupport::writeFile(config.filePath(QStringLiteral("Kestrova/Kestrova.conf")),
                                           "[ComPort1]\nPort=" + line.portPath().toUtf8() + "\n"));
        }
        QProcessEnvironment environment;
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
        environment.insert(QStringLiteral("XDG_CONFIG_DIRS"), config.filePath(QStringLiteral("none")));
        Station station(QStringLiteral(KESTROVA_SOURCE_DIR "/tools/try-without-a-device.sh"),
                        {build.path(), QStringLiteral("--start")}, environment);
        QVERIFY2(station.waitFor("the show runs", 60000), station.log().constData());
        QString device = line.devicePath();
        const QRegularExpression printed(QStringLiteral("kestrova-send --interactive (\\S+)"));
        const QRegularExpressionMatch match = printed.match(QString::fromLocal8Bit(station.log()));
        QCOMPARE(match.hasMatch(), !portConfigured);
        QCOMPARE(QFileInfo::exists(build.filePath(QStringLiteral("demo"))), !portConfigured);
        if (!portConfigured)
            device = match.captured(1);

        // As the user does: the printed command, a code typed.
        QProcess send;
        send.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
        send.start(build.filePath(QStringLiteral("bin/kestrova-send")), {QStringLiteral("--interactive"), device});
        QVERIFY(send.waitForStarted());
        send.write("A1\n");
        send.closeWriteChannel();
        QVERIFY(send.waitForFinished(15000));
        QCOMPARE(send.exitCode(), 0);
        QVERIFY2(station.waitFor("action 1 code \"A1\" shown"), station.log().constData());
        if (!portConfigured) {
            // The user's own settings were left alone.
            QVERIFY(!QFile::exists(config.filePath(QStringLiteral("Kestrova/Kestrova.conf"))));
        }
    }
};

QTEST_GUILESS_MAIN(TestProgram)
#include "tst_program.moc"
