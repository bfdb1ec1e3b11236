// kestrova-catalogue: creates and fills catalogue databases for the Kestrova display program.
#include "catalogue/CatalogueSchema.h"
#include "catalogue/CatalogueStore.h"
#include "catalogue/CatalogueTransfer.h"
#include "core/CsvTable.h"
#include "core/DatabaseSettings.h"
#include "catalogue/DemoCatalogue.h"
#include "core/KestrovaError.h"
#include "core/Logging.h"
#include "core/SettingsFile.h"
#include "core/StoredValues.h"

#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHash>
#include <QSet>
#include <QTextStream>

#include <cstdio>

#include <unistd.h>

namespace {

const char *const kUsage =
    "usage: kestrova-catalogue COMMAND ARGS [OPTIONS]\n"
    "  init DATABASE                 create a new, empty catalogue (never overwrites a file)\n"
    "  upgrade DATABASE              let a catalogue made by an earlier version tell stations of its\n"
    "                                changes (adds a trigger, changes no row; safe to run again)\n"
    "  demo DATABASE                 add demo actions: codes A1, B2 and the timed sequence S1\n"
    "  add DATABASE CODE NAME PICTURE [SECONDS]\n"
    "                                add one action; with SECONDS it is a timed step\n"
    "  list DATABASE [--csv]         print the catalogue: a header line, then one action a line,\n"
    "                                tab-separated (--csv: comma-separated, quoted where needed, UTF-8)\n"
    "  export DATABASE FOLDER [--force]\n"
    "                                write FOLDER/actions.csv (ID,NAME,CODE,IDX,ISTIMER,TIMERTIME,SUBIDX,\n"
    "                                PICTURE; UTF-8) and each picture as it is stored, e.g. 0001-A1.jpg;\n"
    "                                --force replaces an earlier export's actions.csv\n"
    "  import FOLDER DATABASE [--keep-ids]\n"
    "                                add the actions of FOLDER/actions.csv, as export writes it (PICTURE a\n"
    "                                file in FOLDER or empty); every line is checked first and nothing is\n"
    "                                added if one is wrong. New IDs as Add takes them; --keep-ids keeps the\n"
    "                                table's. Without actions.csv: one action per picture file of FOLDER\n"
    "                                (.jpg, .png, .bmp, .gif, ...) in byte order of the names (capitals\n"
    "                                first), NAME the file's name without extension, CODE its first 20\n"
    "                                characters that can arrive on the serial line (Latin letters, digits,\n"
    "                                signs but < and >), IDX counting on from the catalogue's, no timer\n"
    "  --help, --version\n"
    "DATABASE is a file path, or host:/path for a Firebird server. The user and password\n"
    "come from the Database group of Kestrova.conf (defaults: SYSDBA and the built-in one),\n"
    "or of FILE with --config FILE, as kestrova --config reads it.\n";

// Firebird's own words for a file that another program holds exclusively.
const QLatin1String kExclusiveLock("incompatible with current");

// Messages are one line: a script or an operator reads the first line only.
QString oneLine(const QString &message, const QString &database)
{
    if (message.contains(kExclusiveLock)) {
        return QStringLiteral("the catalogue %1 is locked by another program that opened it exclusively (isql or "
                              "another Firebird tool); close that program and try again")
            .arg(database);
    }
    return message.simplified();
}

int fail(const QString &message)
{
    std::fprintf(stderr, "kestrova-catalogue: %s\n", qPrintable(message));
    return 1;
}

int usageError(const QString &message)
{
    std::fprintf(stderr, "kestrova-catalogue: %s\n%s", qPrintable(message), kUsage);
    return 1;
}

// A count and a bar on a terminal, redrawn in place; nothing when standard error is a file or a
// pipe, whose reader wants messages, not a thousand redraws.
class ProgressBar
{
public:
    ProgressBar() : m_enabled(::isatty(STDERR_FILENO) == 1) {}
    ~ProgressBar() { finish(); }
    Q_DISABLE_COPY_MOVE(ProgressBar)

    CatalogueTransfer::Progress callback()
    {
        if (!m_enabled)
            return {};
        return [this](const QString &stage, qsizetype done, qsizetype total) { show(stage, done, total); };
    }

    void finish()
    {
        if (m_drawn) {
            std::fputs("\n", stderr);
            m_drawn = false;
        }
    }

private:
    void show(const QString &stage, qsizetype done, qsizetype total)
    {
        constexpr qsizetype kWidth = 30;
        const qsizetype filled = total > 0 ? done * kWidth / total : kWidth;
        if (stage != m_stage)
            finish();
        else if (filled == m_filled && done != total && done % 50 != 0)
            return;
        m_stage = stage;
        m_filled = filled;
        const QByteArray bar = QByteArray(filled, '#') + QByteArray(kWidth - filled, '.');
        std::fprintf(stderr, "\r%-9s %lld/%lld [%s]", qPrintable(stage), static_cast<long long>(done),
                     static_cast<long long>(total), bar.constData());
        std::fflush(stderr);
        m_drawn = true;
    }

    bool m_enabled;
    bool m_drawn = false;
    QString m_stage;
    qsizetype m_filled = -1;
};

void openStore(CatalogueStore &store, const QString &database, const DatabaseSettings &credentials)
{
    store.setDatabaseName(database);
    store.setCredentials(credentials.user, credentials.password);
    store.connect();
    store.checkTable();
}

int run(const QStringList &arguments)
{
    QStringList args;
    QSet<QString> options;
    QString config;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString &argument = arguments[i];
        if (argument == QLatin1String("--config") || argument.startsWith(QLatin1String("--config="))) {
            config = argument.size() > 8 ? argument.mid(9) : arguments.value(++i);
            if (config.isEmpty())
                return usageError(QStringLiteral("--config needs a settings file"));
            config = QFileInfo(config).absoluteFilePath();
            if (const QString reason = SettingsFile::unusableReason(config); !reason.isEmpty())
                return fail(reason);
            continue;
        }
        if (argument.startsWith(QLatin1String("--")))
            options.insert(argument);
        else
            args.append(argument);
    }
    if (args.isEmpty())
        return usageError(QStringLiteral("missing arguments"));
    const QString &command = args[0];
    static const QHash<QString, QSet<QString>> kOptions = {
        {QStringLiteral("init"), {}},
        {QStringLiteral("upgrade"), {}},
        {QStringLiteral("demo"), {}},
        {QStringLiteral("add"), {}},
        {QStringLiteral("list"), {QStringLiteral("--csv")}},
        {QStringLiteral("export"), {QStringLiteral("--force")}},
        {QStringLiteral("import"), {QStringLiteral("--keep-ids")}},
    };
    if (!kOptions.contains(command))
        return usageError(QStringLiteral("unknown command or arguments"));
    for (const QString &option : std::as_const(options)) {
        if (!kOptions.value(command).contains(option))
            return usageError(QStringLiteral("%1 takes no option %2").arg(command, option));
    }
    if (args.size() < 2)
        return usageError(QStringLiteral("missing arguments"));
    // import names the folder first: the way the data flows, as export does.
    const QString database = command == QLatin1String("import") ? args.value(2) : args[1];
    const DatabaseSettings credentials = DatabaseSettings::load(SettingsFile(SettingsFile::locationFor(config)));
    QTextStream out(stdout);

    try {
        if (command == QLatin1String("init") && args.size() == 2) {
            CatalogueSchema::create(database, credentials.user, credentials.password);
            out << "created " << database << Qt::endl;
            return 0;
        }
        if (command == QLatin1String("upgrade") && args.size() == 2) {
            const bool added = CatalogueSchema::upgrade(database, credentials.user, credentials.password);
            out << database
                << (added ? ": stations are now told of its changes (trigger ACTIONS_CHANGED added)"
                          : ": stations are told of its changes already; nothing changed")
                << Qt::endl;
            return 0;
        }
        CatalogueStore store;

        if (command == QLatin1String("demo") && args.size() == 2) {
            openStore(store, database, credentials);
            const int added = DemoCatalogue::addDemoActions(store);
            out << "added " << added << " demo actions to " << database << Qt::endl;
            return 0;
        }
        if (command == QLatin1String("add") && (args.size() == 5 || args.size() == 6)) {
            QFile picture(args[4]);
            if (!picture.open(QIODevice::ReadOnly))
                return fail(QStringLiteral("cannot read %1: %2").arg(args[4], picture.errorString()));
            openStore(store, database, credentials);
            const NextNumbers next = store.nextNumbers();
            ActionRecord record;
            record.id = next.id;
            record.code = args[2];
            record.name = args[3];
            record.idx = next.idx;
            record.subIdx = next.subIdx;
            record.body = picture.readAll();
            if (args.size() == 6) {
                bool ok = false;
                record.timerTime = args[5].toInt(&ok);
                if (!ok || !StoredValues::fitsSmallInt(record.timerTime)) {
                    return fail(QStringLiteral("SECONDS must be a whole number from %1 to %2")
                                    .arg(StoredValues::kSmallIntMin)
                                    .arg(StoredValues::kSmallIntMax));
                }
                record.isTimer = 1;
            }
            store.insert(record);
            out << "added action " << record.id << Qt::endl;
            return 0;
        }
        if (command == QLatin1String("list") && args.size() == 2) {
            openStore(store, database, credentials);
            const QList<CatalogueRow> rows = store.readCatalogue();
            const QStringList header = {QStringLiteral("ID"),      QStringLiteral("CODE"),
                                        QStringLiteral("NAME"),    QStringLiteral("IDX"),
                                        QStringLiteral("ISTIMER"), QStringLiteral("TIMERTIME"),
                                        QStringLiteral("SUBIDX"),  QStringLiteral("BYTES")};
            const auto fields = [](const CatalogueRow &row) {
                return QStringList{QString::number(row.id),
                                   row.code,
                                   row.name,
                                   QString::number(row.idx),
                                   QString::number(row.isTimer.value_or(0)),
                                   QString::number(row.timerTime.value_or(0)),
                                   QString::number(row.subIdx.value_or(0)),
                                   QString::number(row.bodySize)};
            };
            if (options.contains(QStringLiteral("--csv"))) {
                // Bytes straight to stdout: the table is UTF-8 whatever the terminal's locale.
                QByteArray table = CsvTable::formatRecord(header);
                for (const CatalogueRow &row : rows)
                    table += CsvTable::formatRecord(fields(row));
                std::fwrite(table.constData(), 1, size_t(table.size()), stdout);
                return 0;
            }
            out << header.join(QLatin1Char('\t')) << Qt::endl;
            for (const CatalogueRow &row : rows)
                out << fields(row).join(QLatin1Char('\t')) << Qt::endl;
            return 0;
        }
        if (command == QLatin1String("export") && args.size() == 3) {
            openStore(store, database, credentials);
            ProgressBar bar;
            const auto result = CatalogueTransfer::exportCatalogue(
                store, args[2], options.contains(QStringLiteral("--force")), bar.callback());
            bar.finish();
            out << "exported " << result.actions << " actions and " << result.pictures << " pictures to " << args[2]
                << Qt::endl;
            return 0;
        }
        if (command == QLatin1String("import") && args.size() == 3) {
            openStore(store, database, credentials);
            ProgressBar bar;
            try {
                const auto result = CatalogueTransfer::importFolder(
                    store, args[1], options.contains(QStringLiteral("--keep-ids")), bar.callback());
                bar.finish();
                out << "imported " << result.added << " actions from " << args[1];
                if (result.added > 0)
                    out << " (IDs " << result.firstId << " to " << result.lastId << ")";
                out << Qt::endl;
                return 0;
            } catch (const CatalogueTransfer::ImportRefused &refused) {
                bar.finish();
                for (const CatalogueTransfer::Problem &problem : refused.problems())
                    std::fprintf(stderr, "%s\n", qPrintable(problem.text()));
                return fail(refused.message());
            }
        }
    } catch (const KestrovaError &error) {
        return fail(oneLine(error.message(), database));
    }
    return usageError(QStringLiteral("wrong arguments for %1").arg(command));
}

} // namespace

int main(int argc, char *argv[])
{
    Logging::install();
    // Drawing the demo pictures needs fonts, not a screen.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (!qEnvironmentVariableIsSet("QT_LOGGING_RULES"))
        qputenv("QT_LOGGING_RULES", "kestrova.*.info=false");
    QGuiApplication app(argc, argv);
    QGuiApplication::setOrganizationName(QStringLiteral("Kestrova"));
    QGuiApplication::setApplicationName(QStringLiteral("Kestrova"));
    const QStringList args = QGuiApplication::arguments().mid(1);
    if (args.contains(QLatin1String("-h")) || args.contains(QLatin1String("--help"))) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (args.contains(QLatin1String("--version"))) {
        std::printf("kestrova-catalogue %s\n", KESTROVA_VERSION);
        return 0;
    }
    return run(args);
}
