// kestrova-catalogue: creates and fills catalogue databases for the Kestrova display program.
#include "catalogue/CatalogueSchema.h"
#include "catalogue/CatalogueStore.h"
#include "catalogue/CatalogueTransfer.h"
#include "catalogue/DemoCatalogue.h"
#include "core/CsvTable.h"
#include "core/DatabaseSettings.h"
#include "core/KestrovaError.h"
#include "core/Logging.h"
#include "core/SafeFile.h"
#include "core/SettingsFile.h"
#include "core/StoredValues.h"
#include "core/Version.h"

#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHash>
#include <QSet>
#include <QTextStream>

#include <cstdio>

#include <unistd.h>

namespace {

// Printed in full by usageError after its one-line message and by main for --help or -h, so both
// paths show the same usage text.
const char *const kUsage =
    "usage: kestrova-catalogue COMMAND ARGS [OPTIONS]\n"
    "  init DATABASE                 create a new, empty catalogue (never overwrites a file)\n"
    "  upgrade DATABASE              give a catalogue made by an earlier version what this one has:\n"
    "                                stations told of its changes (a trigger), a transition per action\n"
    "                                (the column TRANSITION) and what follows each action's clip (the\n"
    "                                column VIDEOEND); changes no row; safe to run again\n"
    "  demo DATABASE                 add demo actions: codes A1, B2 and the timed sequence S1\n"
    "  add DATABASE CODE NAME PICTURE [SECONDS]\n"
    "                                add one action; with SECONDS (0 to 32767) it is a timed step. It is\n"
    "                                checked as the editor and import check it: CODE and NAME at most 20\n"
    "                                characters the catalogue stores, CODE one that can arrive on the line,\n"
    "                                PICTURE a picture this program shows (\"\" for an action without one)\n"
    "  list DATABASE [--csv]         print the catalogue: a header line, then one action a line,\n"
    "                                tab-separated (a tab, line break or backslash in a text is written\n"
    "                                \\t, \\n, \\r or \\\\, another control character \\xHH); --csv: the columns\n"
    "                                of actions.csv as export writes them, PICTURE the name export gives\n"
    "  export DATABASE FOLDER [--force]\n"
    "                                write FOLDER/actions.csv (ID,NAME,CODE,IDX,ISTIMER,TIMERTIME,SUBIDX,\n"
    "                                PICTURE; UTF-8; a text beginning with = + - @ is written after an\n"
    "                                apostrophe, as spreadsheets expect) and each picture as it is stored,\n"
    "                                e.g. 0001-A1.jpg; --force replaces an earlier export's actions.csv.\n"
    "                                FOLDER must be one that only you can write (or sticky and yours)\n"
    "  import FOLDER DATABASE [--keep-ids] [--skip-bad] [--dry-run]\n"
    "                                add the actions of FOLDER/actions.csv, as export writes it (PICTURE a\n"
    "                                file in FOLDER or empty); every line is checked first and nothing is\n"
    "                                added if one is wrong. New IDs as Add takes them; --keep-ids keeps the\n"
    "                                table's. Without actions.csv: one action per picture file of FOLDER\n"
    "                                (.jpg, .png, .bmp, .gif, .webp, .tif, ...) in byte order of the names\n"
    "                                (capitals first), NAME the file's name without extension, CODE its\n"
    "                                first 20 characters that can arrive on the serial line (Latin letters,\n"
    "                                digits, signs but < and >), IDX counting on from the catalogue's, no\n"
    "                                timer; two files whose codes are the same (p04.jpg, p04.png), or a code\n"
    "                                the catalogue has, are refused. Every file not taken is named, and\n"
    "                                why. Links are never followed.\n"
    "                                --skip-bad adds what is right and names what it skips; --dry-run\n"
    "                                checks and prints what would be added, changing nothing\n"
    "  --help, --version\n"
    "DATABASE is a file path, or host:/path for a Firebird server. The user and password\n"
    "come from the Database group of Kestrova.conf (defaults: SYSDBA and the built-in one),\n"
    "or of FILE with --config FILE, as kestrova --config reads it.\n";

// Firebird's own words for a file that another program holds exclusively.
const QLatin1String kExclusiveLock("incompatible with current");

// Messages are one line: a script or an operator reads the first line only.
QString oneLine(const QString &message, const QString &database)
{
    // Firebird's lock text is swapped for a sentence that names the database and says what to do.
    // Any other driver message goes through simplified(), which turns line breaks and runs of
    // spaces into single spaces, so a multi-line error still fits on the one line a script reads.
    if (message.contains(kExclusiveLock)) {
        return QStringLiteral("the catalogue %1 is locked by another program that opened it exclusively (isql or "
                              "another Firebird tool); close that program and try again")
            .arg(database);
    }
    return message.simplified();
}

// Returns 1 so that callers can write return fail(...) and hand the exit status straight back
// through run to main.
int fail(const QString &message)
{
    std::fprintf(stderr, "kestrova-catalogue: %s\n", qPrintable(message));
    return 1;
}

// Returns the same status as fail. A wrong argument and a failed operation therefore both exit
// with 1; only the appended usage text tells them apart.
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
    // Decided once, at construction. isatty returns 1 only for a terminal, so a redirected
    // standard error never gets carriage-return redraws.
    ProgressBar() : m_enabled(::isatty(STDERR_FILENO) == 1) {}
    // Also runs during stack unwinding. If a transfer throws after drawing, the bar's line still
    // ends before the outer catch prints the error.
    ~ProgressBar() { finish(); }
    Q_DISABLE_COPY_MOVE(ProgressBar)

    CatalogueTransfer::Progress callback()
    {
        // When disabled, the returned callback is default-constructed, so no lambda holding this
        // is handed out.
        if (!m_enabled)
            return {};
        // The lambda keeps a raw this. The bar must outlive the transfer call that uses it, which
        // holds in run because both bars are locals wrapped around that one call.
        return [this](const QString &stage, qsizetype done, qsizetype total) { show(stage, done, total); };
    }

    // Resetting m_drawn makes a second call harmless. run calls finish explicitly and the
    // destructor calls it again, and only one newline is written.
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
        // This is the number of '#' out of 30. For example, done 120 of total 400 gives 120*30/400
        // = 9. A total of zero draws a full bar instead of dividing by zero.
        const qsizetype filled = total > 0 ? done * kWidth / total : kWidth;
        // A new stage first ends the previous stage's line. Within a stage, a redraw is skipped
        // unless the bar grew, the count reached total, or done is a multiple of 50. So done 51
        // with an unchanged bar is skipped, while 50 is drawn.
        if (stage != m_stage)
            finish();
        else if (filled == m_filled && done != total && done % 50 != 0)
            return;
        m_stage = stage;
        m_filled = filled;
        const QByteArray bar = QByteArray(filled, '#') + QByteArray(kWidth - filled, '.');
        // \r returns to the start of the line so each draw overwrites the last one. %-9s pads the
        // stage name so the counts and bars of different stages start in the same column.
        std::fprintf(stderr, "\r%-9s %lld/%lld [%s]", qPrintable(stage), static_cast<long long>(done),
                     static_cast<long long>(total), bar.constData());
        // No line break was written, so the flush makes the partial line appear now rather than
        // later.
        std::fflush(stderr);
        m_drawn = true;
    }

    bool m_enabled;
    bool m_drawn = false;
    QString m_stage;
    // Starts at -1 so that the first call can never match an earlier width and be skipped.
    qsizetype m_filled = -1;
};

// The name and credentials must be set before connect, and checkTable needs the open connection,
// so this order is fixed. init and upgrade never come here; they hand the name and credentials to
// CatalogueSchema instead.
void openStore(CatalogueStore &store, const QString &database, const DatabaseSettings &credentials)
{
    store.setDatabaseName(database);
    store.setCredentials(credentials.user, credentials.password);
    store.connect();
    store.checkTable();
}

// A text as one cell of the tab-separated list: a name with a line break or a tab must not
// break the line into two rows or shift the columns.
QString listed(const QString &text)
{
    // Each character is escaped on its own, and a backslash becomes two. That keeps the escapes
    // unambiguous: "a<TAB>b\" is listed as a\tb\\, byte 0x01 as \x01 and DEL as \x7f. Printable
    // and non-ASCII characters pass through unchanged.
    QString cell;
    for (const QChar c : text) {
        switch (c.unicode()) {
        case u'\\':
            cell += QLatin1String("\\\\");
            break;
        case u'\t':
            cell += QLatin1String("\\t");
            break;
        case u'\n':
            cell += QLatin1String("\\n");
            break;
        case u'\r':
            cell += QLatin1String("\\r");
            break;
        default:
            if (c.unicode() < 0x20 || c.unicode() == 0x7F)
                cell += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
            else
                cell += c;
        }
    }
    return cell;
}

void printProblems(const QList<CatalogueTransfer::Problem> &problems, const QString &prefix = QString())
{
    for (const CatalogueTransfer::Problem &problem : problems) {
        // The message is changed on a copy, so the caller's list keeps its original text when the
        // same problems are printed again.
        CatalogueTransfer::Problem shown = problem;
        shown.message = prefix + problem.message;
        std::fprintf(stderr, "%s\n", qPrintable(shown.text()));
    }
}

int run(const QStringList &arguments)
{
    QStringList args;
    QSet<QString> options;
    QString config;
    // --config is taken out wherever it appears. Every other argument starting with -- becomes an
    // option, and everything else is positional, in order.
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString &argument = arguments[i];
        if (argument == QLatin1String("--config") || argument.startsWith(QLatin1String("--config="))) {
            // "--config" has 8 characters, so its value is the next argument. "--config=x" is
            // longer and its value is everything after the '='. "--config=" alone yields an empty
            // value, which is refused below.
            config = argument.size() > 8 ? argument.mid(9) : arguments.value(++i);
            if (config.isEmpty())
                return usageError(QStringLiteral("--config needs a settings file"));
            // Made absolute and checked before any command runs, so a bad settings file stops the
            // tool even for commands that never connect.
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
    // These keys are also the full list of commands. Each set holds the only options its command
    // accepts.
    static const QHash<QString, QSet<QString>> kOptions = {
        {QStringLiteral("init"), {}},
        {QStringLiteral("upgrade"), {}},
        {QStringLiteral("demo"), {}},
        {QStringLiteral("add"), {}},
        {QStringLiteral("list"), {QStringLiteral("--csv")}},
        {QStringLiteral("export"), {QStringLiteral("--force")}},
        {QStringLiteral("import"),
         {QStringLiteral("--keep-ids"), QStringLiteral("--skip-bad"), QStringLiteral("--dry-run")}},
    };
    if (!kOptions.contains(command))
        return usageError(QStringLiteral("unknown command or arguments"));
    // Options are checked before the argument count, so "init db --csv" names the bad option
    // instead of a count error.
    for (const QString &option : std::as_const(options)) {
        if (!kOptions.value(command).contains(option))
            return usageError(QStringLiteral("%1 takes no option %2").arg(command, option));
    }
    if (args.size() < 2)
        return usageError(QStringLiteral("missing arguments"));
    // import names the folder first: the way the data flows, as export does.
    const QString database = command == QLatin1String("import") ? args.value(2) : args[1];
    // Loaded for every command, including those that later end in a usage error.
    const DatabaseSettings credentials = DatabaseSettings::load(SettingsFile(SettingsFile::locationFor(config)));
    QTextStream out(stdout);

    try {
        // Each branch checks its own argument count in its condition. A known command with the
        // wrong count skips every branch and reaches the usage error at the end.
        if (command == QLatin1String("init") && args.size() == 2) {
            CatalogueSchema::create(database, credentials.user, credentials.password);
            out << "created " << database << Qt::endl;
            return 0;
        }
        if (command == QLatin1String("upgrade") && args.size() == 2) {
            const CatalogueSchema::Upgrade added =
                CatalogueSchema::upgrade(database, credentials.user, credentials.password);
            // Each piece the upgrade added gets its own line. Only when none was added does the
            // tool say the catalogue was already up to date.
            if (added.changeTrigger)
                out << database << ": stations are now told of its changes (trigger ACTIONS_CHANGED added)" << Qt::endl;
            if (added.transitionColumn)
                out << database << ": actions can now have their own transition (column TRANSITION added)" << Qt::endl;
            if (added.videoEndColumn)
                out << database << ": clips can now end their own way (column VIDEOEND added)" << Qt::endl;
            if (!added.changeTrigger && !added.transitionColumn && !added.videoEndColumn)
                out << database << ": up to date already; nothing changed" << Qt::endl;
            return 0;
        }
        // Built once for the remaining commands. It stays unconnected until openStore.
        CatalogueStore store;

        if (command == QLatin1String("demo") && args.size() == 2) {
            openStore(store, database, credentials);
            const int added = DemoCatalogue::addDemoActions(store);
            out << "added " << added << " demo actions to " << database << Qt::endl;
            return 0;
        }
        // add takes DATABASE CODE NAME PICTURE, five arguments with the command, or six with
        // SECONDS.
        if (command == QLatin1String("add") && (args.size() == 5 || args.size() == 6)) {
            // The operator named the file: a link to a picture is fine, a FIFO or a device is not.
            // An empty PICTURE adds an action without one.
            SafeFile::Read picture;
            // The read is capped at kPictureFileLimit. Links are followed here because the
            // operator named this file directly.
            if (!args[4].isEmpty())
                picture = SafeFile::read(args[4], StoredValues::kPictureFileLimit, SafeFile::Links::Follow);
            if (!picture.ok())
                return fail(QStringLiteral("PICTURE %1 %2; nothing was added").arg(args[4], picture.error));
            ActionRecord record;
            record.code = args[2];
            record.name = args[3];
            if (args.size() == 6) {
                bool ok = false;
                // toInt fails on text like "5s" or an empty string. Negative numbers and values
                // past kSmallIntMax are refused as well. Any accepted value makes the action a
                // timed step.
                record.timerTime = args[5].toInt(&ok);
                if (!ok || record.timerTime < 0 || !StoredValues::fitsSmallInt(record.timerTime)) {
                    return fail(QStringLiteral("SECONDS must be a whole number from 0 to %1, not \"%2\"; nothing was "
                                               "added")
                                    .arg(StoredValues::kSmallIntMax)
                                    .arg(args[5]));
                }
                record.isTimer = 1;
            }
            // Row and picture problems are collected together and reported in one line before any
            // connection is made. A note only warns and does not stop the add.
            QStringList problems = CatalogueTransfer::rowProblems(record);
            QString note;
            if (!args[4].isEmpty()) {
                if (const QString bad = CatalogueTransfer::pictureProblem(picture.bytes, &note); !bad.isEmpty())
                    problems << QStringLiteral("PICTURE %1 %2").arg(args[4], bad);
                record.body = picture.bytes;
            }
            if (!problems.isEmpty())
                return fail(QStringLiteral("nothing was added: %1").arg(problems.join(QStringLiteral("; "))));
            if (!note.isEmpty())
                std::fprintf(stderr, "%s: %s\n", qPrintable(args[4]), qPrintable(note));
            // The database is opened only after every check has passed. The next numbers are read
            // right before the insert that uses them.
            openStore(store, database, credentials);
            const NextNumbers next = store.nextNumbers();
            record.id = next.id;
            record.idx = next.idx;
            record.subIdx = next.subIdx;
            store.insert(record);
            out << "added action " << record.id << Qt::endl;
            return 0;
        }
        if (command == QLatin1String("list") && args.size() == 2) {
            openStore(store, database, credentials);
            const QList<CatalogueRow> rows = store.readCatalogue();
            if (options.contains(QStringLiteral("--csv"))) {
                // As export writes actions.csv. Bytes straight to stdout: the table is UTF-8 whatever
                // the terminal's locale.
                QByteArray table = CsvTable::formatRecord(CatalogueTransfer::tableHeader(store));
                for (const CatalogueRow &row : rows) {
                    // Only rows with a stored picture get a file name. Just the first
                    // kPictureHeadBytes of each picture are read for it, not the whole body.
                    const QString picture =
                        row.bodySize > 0 ? CatalogueTransfer::pictureFileName(
                            row.id, row.code, store.bodyHead(row.id, CatalogueTransfer::kPictureHeadBytes))
                                         : QString();
                    table += CsvTable::formatRecord(CatalogueTransfer::tableRecord(row, picture));
                }
                // Raw bytes are written with fwrite, bypassing QTextStream's encoding, so the
                // table stays UTF-8.
                std::fwrite(table.constData(), 1, size_t(table.size()), stdout);
                return 0;
            }
            out << "ID\tCODE\tNAME\tIDX\tISTIMER\tTIMERTIME\tSUBIDX\tBYTES" << Qt::endl;
            for (const CatalogueRow &row : rows) {
                out << QStringList{QString::number(row.id),
                                   listed(row.code),
                                   listed(row.name),
                                   QString::number(row.idx),
                                   QString::number(row.isTimer.value_or(0)),
                                   QString::number(row.timerTime.value_or(0)),
                                   QString::number(row.subIdx.value_or(0)),
                                   QString::number(row.bodySize)}
                           .join(QLatin1Char('\t'))
                    << Qt::endl;
            }
            return 0;
        }
        if (command == QLatin1String("export") && args.size() == 3) {
            openStore(store, database, credentials);
            // Finished before the summary so the summary starts on a fresh line instead of after
            // the bar.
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
            CatalogueTransfer::ImportOptions importOptions;
            importOptions.keepIds = options.contains(QStringLiteral("--keep-ids"));
            importOptions.skipBad = options.contains(QStringLiteral("--skip-bad"));
            importOptions.dryRun = options.contains(QStringLiteral("--dry-run"));
            ProgressBar bar;
            // This inner try catches only ImportRefused. Any other error reaches the outer catch,
            // and the bar's destructor ends its line on the way there.
            try {
                const auto result = CatalogueTransfer::importFolder(store, args[1], importOptions, bar.callback());
                bar.finish();
                // Files not taken are printed as they are; skipped problems are prefixed "skipped:
                // " so the two kinds can be told apart.
                printProblems(result.notTaken);
                printProblems(result.skipped, QStringLiteral("skipped: "));
                if (importOptions.dryRun) {
                    // A dry run lists each action with the ID importFolder gave it. Names pass
                    // through listed so that a line break in a name cannot split the listing.
                    for (const CatalogueTransfer::ImportedAction &action : result.actions) {
                        out << action.source << ": action " << action.record.id << ", code " << action.record.code
                            << ", name " << listed(action.record.name) << Qt::endl;
                    }
                    // The summary is built up in pieces and ended once by Qt::endl. For example:
                    // "imported 3 actions from pics (IDs 12 to 14); 1 problem(s) skipped".
                    out << "would import " << result.added << " actions from " << args[1];
                } else {
                    out << "imported " << result.added << " actions from " << args[1];
                }
                if (result.added > 0)
                    out << " (IDs " << result.firstId << " to " << result.lastId << ")";
                if (!result.skipped.isEmpty())
                    out << "; " << result.skipped.size() << " problem(s) skipped";
                if (importOptions.dryRun)
                    out << "; nothing was changed";
                out << Qt::endl;
                return 0;
            } catch (const CatalogueTransfer::ImportRefused &refused) {
                bar.finish();
                // Both the files not taken and the reasons for the refusal are printed before the
                // one-line failure, which exits with 1.
                printProblems(refused.notTaken());
                printProblems(refused.problems());
                return fail(refused.message() + QStringLiteral(" (--skip-bad adds the rest)"));
            }
        }
    } catch (const KestrovaError &error) {
        return fail(oneLine(error.message(), database));
    }
    // Reached for a known command with the wrong number of arguments, for example "list db extra".
    return usageError(QStringLiteral("wrong arguments for %1").arg(command));
}

} // namespace

int main(int argc, char *argv[])
{
    Logging::install();
    // Drawing the demo pictures needs fonts, not a screen.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Info messages of the kestrova categories stay hidden unless the user has set their own
    // rules.
    if (!qEnvironmentVariableIsSet("QT_LOGGING_RULES"))
        qputenv("QT_LOGGING_RULES", "kestrova.*.info=false");
    QGuiApplication app(argc, argv);
    // Qt derives its default settings and standard-path locations from these names, so they are
    // set to Kestrova rather than left to the executable's name.
    QGuiApplication::setOrganizationName(QStringLiteral("Kestrova"));
    QGuiApplication::setApplicationName(QStringLiteral("Kestrova"));
    // Drops the program name, leaving only the arguments that run parses.
    const QStringList args = QGuiApplication::arguments().mid(1);
    // --help and --version are looked for anywhere on the line before run. "list db --help"
    // therefore prints the usage instead of an unknown-option error.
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
