#include "app/QuitOnSignal.h"
#include "app/ServiceNotifier.h"
#include "core/InstanceLock.h"
#include "core/LingeringWork.h"
#include "core/Logging.h"
#include "core/SettingsFile.h"
#include "core/StationFiles.h"
#include "core/Version.h"
#include "forms/MainWindow.h"
#include "station/Station.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDeadlineTimer>
#include <QFileInfo>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

namespace {
struct Options
{
    bool start = false;
    std::optional<QString> screen;
    QString config;
    bool secondInstance = false;
};

class CommandLine
{
public:
    // The parser's own help option also offers --help-all, which lists Qt's options and so needs a
    // display: without one the program ended, and with one it went on to start. --help-all is taken
    // here as --help, and not offered.
    CommandLine() : m_version(m_parser.addVersionOption())
    {
        m_parser.setApplicationDescription(
            QStringLiteral("Shows full-screen pictures chosen by commands that a device sends over a serial line."));
        m_helpAll.setFlags(QCommandLineOption::HiddenFromHelp);
        m_parser.addOptions({m_help, m_helpAll, m_start, m_screen, m_config, m_secondInstance});
    }

    // --help and --version, answered before the application object exists: they must work with no
    // display. Qt's own options (-platform ...) are not known yet and pass here.
    bool answersAtOnce(const QStringList &arguments)
    {
        m_parser.parse(arguments);
        if (m_parser.isSet(m_help) || m_parser.isSet(m_helpAll)) {
            std::printf("%s", qPrintable(helpText()));
            return true;
        }
        if (m_parser.isSet(m_version)) {
            std::printf("%s %s\n", qPrintable(QCoreApplication::applicationName()),
                        qPrintable(QCoreApplication::applicationVersion()));
            return true;
        }
        return false;
    }

    // The arguments the application object left, Qt's own taken out.
    std::optional<Options> read(const QStringList &arguments)
    {
        QString error;
        if (!m_parser.parse(arguments))
            error = m_parser.errorText();
        else if (!m_parser.positionalArguments().isEmpty())
            error = QStringLiteral("Unknown argument: ") + m_parser.positionalArguments().first();
        if (!error.isEmpty()) {
            std::fprintf(stderr, "%s\n\n%s", qPrintable(error), qPrintable(helpText()));
            return std::nullopt;
        }
        Options options;
        options.start = m_parser.isSet(m_start);
        if (m_parser.isSet(m_screen))
            options.screen = m_parser.value(m_screen);
        if (m_parser.isSet(m_config))
            options.config = QFileInfo(m_parser.value(m_config)).absoluteFilePath();
        options.secondInstance = m_parser.isSet(m_secondInstance);
        return options;
    }

private:
    // Without the application object the parser cannot tell the program's name.
    QString helpText() const
    {
        QString text = m_parser.helpText();
        text.replace(QStringLiteral("<executable_name>"), QStringLiteral("kestrova"));
        return text;
    }

    QCommandLineParser m_parser;
    const QCommandLineOption m_help{{QStringLiteral("h"), QStringLiteral("help")},
                                    QStringLiteral("Displays help on commandline options.")};
    QCommandLineOption m_helpAll{QStringLiteral("help-all"), QStringLiteral("The same as --help.")};
    const QCommandLineOption m_version;
    const QCommandLineOption m_start{
        QStringLiteral("start"), QStringLiteral("Enter show mode at once, as if Start were pressed, and keep trying "
                                                "until the catalogue and the port are there.")};
    const QCommandLineOption m_screen{QStringLiteral("screen"),
                                      QStringLiteral("The screen to cover: its name (HDMI-1) or its number from 0."),
                                      QStringLiteral("NAME")};
    const QCommandLineOption m_config{QStringLiteral("config"),
                                      QStringLiteral("The settings file to use instead of the user's."),
                                      QStringLiteral("FILE")};
    const QCommandLineOption m_secondInstance{
        QStringLiteral("second-instance"),
        QStringLiteral("Run even when Kestrova runs already with the same settings file (both then share the record "
                       "of the action shown last and the exported picture).")};
};

// Ends with the exit status the program returns, or nothing when it may go on: one program per
// settings file unless --second-instance asks otherwise, since two would cover one screen and fight
// over one port.
std::optional<int> keepToOneInstance(InstanceLock &lock, const StationFiles &station, bool secondInstance)
{
    switch (lock.take()) {
    case InstanceLock::State::Taken:
        return std::nullopt;
    case InstanceLock::State::Failed:
        qCWarning(lcApp).noquote()
            << "cannot make sure that no other Kestrova runs with these settings:" << lock.problem();
        return std::nullopt;
    case InstanceLock::State::HeldElsewhere:
        break;
    }
    const QString holder =
        lock.holder() > 0 ? QStringLiteral("process %1").arg(lock.holder()) : QStringLiteral("another process");
    if (secondInstance) {
        qCWarning(lcApp).noquote() << QStringLiteral("Kestrova runs already with the settings file %1 (%2); this one "
                                                     "runs beside it, as --second-instance asks")
                                          .arg(SettingsFile::printable(station.settingsFile()), holder);
        return std::nullopt;
    }
    qCCritical(lcApp).noquote()
        << QStringLiteral("Kestrova runs already with the settings file %1, as %2 (it holds %3): this one ends. "
                          "Two stations on one computer need a settings file each (--config FILE); "
                          "--second-instance runs another one with these settings all the same.")
               .arg(SettingsFile::printable(station.settingsFile()), holder, lock.path());
    return 1;
}
} // namespace

int main(int argc, char *argv[])
{
    QuitOnSignal::blockTerminationSignals(); // before any thread starts, so every thread inherits it
    QCoreApplication::setOrganizationName(QStringLiteral("Kestrova"));
    QCoreApplication::setApplicationName(QStringLiteral("Kestrova"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KESTROVA_VERSION));
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    CommandLine commandLine;
    if (commandLine.answersAtOnce(arguments))
        return 0;

    Logging::install();
    QApplication app(argc, argv);
    const std::optional<Options> options = commandLine.read(QApplication::arguments());
    if (!options)
        return 2;
    qCInfo(lcApp) << "Kestrova" << KESTROVA_VERSION << "starting";
    if (!options->config.isEmpty()) {
        // Read as a file that holds no values, a wrong name would start a station on every default.
        if (const QString reason = SettingsFile::unusableReason(options->config); !reason.isEmpty()) {
            qCCritical(lcApp).noquote() << reason;
            return 2;
        }
    }
    const StationFiles files(options->config);
    InstanceLock instanceLock(files.lockFile());
    if (const std::optional<int> status = keepToOneInstance(instanceLock, files, options->secondInstance))
        return *status;

    StationEnvironment environment;
    environment.executableDir = QApplication::applicationDirPath();
    environment.startShow = options->start;
    environment.screen = options->screen;
    environment.settingsLocation = SettingsFile::locationFor(options->config);
    if (!options->config.isEmpty())
        qCInfo(lcApp).noquote() << "settings from" << SettingsFile::printable(options->config);
    if (!files.isDefault()) {
        environment.lastShownFile = files.lastShownFile();
        environment.exportFile = files.exportFile();
        environment.playLogFolder = files.playLogFolder();
        qCInfo(lcApp).noquote()
            << "files of this station: the action shown last is kept in"
            << SettingsFile::printable(environment.lastShownFile) << "and the picture on screen written to"
            << SettingsFile::printable(environment.exportFile);
        qCInfo(lcApp).noquote() << "the plays of this station are recorded in"
                                << SettingsFile::printable(environment.playLogFolder);
    }
    for (const QString &warning : SettingsFile(environment.settingsLocation).unknownEntries())
        qCWarning(lcSettings).noquote() << warning;
    QuitOnSignal quitOnSignal;
    // Run as a systemd service, the program is ready once the show runs; the watchdog's pings
    // come from this thread's event loop, so a hung loop gets the program restarted.
    ServiceNotifier service;
    auto station = std::make_unique<Station>(std::move(environment));
    QObject::connect(station.get(), &Station::running, &service, &ServiceNotifier::ready);
    QObject::connect(station.get(), &Station::waiting, &service,
                     [&service](const QString &cause) { service.status(QStringLiteral("waiting: ") + cause); });
    auto FMain = std::make_unique<MainWindow>(*station);
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &service, &ServiceNotifier::stopping);
    FMain->show();
    const int code = QApplication::exec();
    qCInfo(lcApp) << "Kestrova ending";
    // The windows go first; then the station, and with it the show, its catalogue connections and every
    // file they write.
    FMain.reset();
    station.reset();
    // A catalogue watcher, a show's catalogue or a picture worker still inside the database client (a
    // server that does not answer) would be pulled from under it as Qt unloads the driver: the program
    // then ends here, with nothing of its own left to write (the instance lock goes with the process;
    // its file is taken over next time).
    if (!LingeringWork::waitForAll(std::chrono::seconds(2))) {
        qCWarning(lcApp) << "a catalogue connection still waits for its server; ending without unloading the "
                            "database driver";
        std::fflush(nullptr);
        std::_Exit(code);
    }
    return code;
}
