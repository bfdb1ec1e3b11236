// kestrova-catalogue: creates and fills catalogue databases for the Kestrova display program.
#include "catalogue/CatalogueSchema.h"
#include "catalogue/CatalogueStore.h"
#include "core/DatabaseSettings.h"
#include "catalogue/DemoCatalogue.h"
#include "core/KestrovaError.h"
#include "core/Logging.h"
#include "core/SettingsFile.h"
#include "core/StoredValues.h"

#include <QFile>
#include <QGuiApplication>
#include <QTextStream>

#include <cstdio>

namespace {

const char *const kUsage = "usage: kestrova-catalogue COMMAND DATABASE [ARGS]\n"
                           "  init DATABASE                 create a new, empty catalogue (never overwrites a file)\n"
                           "  demo DATABASE                 add demo actions: codes A1, B2 and the timed sequence S1\n"
                           "  add DATABASE CODE NAME PICTURE [SECONDS]\n"
                           "                                add one action; with SECONDS it is a timed step\n"
                           "  list DATABASE                 print the catalogue, one action a line\n"
                           "DATABASE is a file path, or host:/path for a Firebird server. The user and password\n"
                           "come from the Database group of Kestrova.conf (defaults: SYSDBA and the built-in one).\n";

int fail(const QString &message)
{
    std::fprintf(stderr, "kestrova-catalogue: %s\n", qPrintable(message));
    return 1;
}

int run(const QStringList &args)
{
    if (args.size() < 2)
        return fail(QStringLiteral("missing arguments\n") + QString::fromLatin1(kUsage));
    const QString &command = args[0];
    const QString &database = args[1];
    const DatabaseSettings credentials = DatabaseSettings::load(SettingsFile());
    QTextStream out(stdout);

    if (command == QLatin1String("init") && args.size() == 2) {
        CatalogueSchema::create(database, credentials.user, credentials.password);
        out << "created " << database << Qt::endl;
        return 0;
    }

    if (command != QLatin1String("demo") && command != QLatin1String("add") && command != QLatin1String("list"))
        return fail(QStringLiteral("unknown command or arguments\n") + QString::fromLatin1(kUsage));

    CatalogueStore store;
    store.setDatabaseName(database);
    store.setCredentials(credentials.user, credentials.password);
    store.connect();
    store.checkTable();

    if (command == QLatin1String("demo") && args.size() == 2) {
        const int added = DemoCatalogue::addDemoActions(store);
        out << "added " << added << " demo actions to " << database << Qt::endl;
        return 0;
    }
    if (command == QLatin1String("add") && (args.size() == 5 || args.size() == 6)) {
        QFile picture(args[4]);
        if (!picture.open(QIODevice::ReadOnly))
            return fail(QStringLiteral("cannot read %1: %2").arg(args[4], picture.errorString()));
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
        for (const CatalogueRow &row : store.readCatalogue()) {
            out << row.id << '\t' << row.code << '\t' << row.name << '\t' << row.idx << '\t' << row.isTimer.value_or(0)
                << '\t' << row.timerTime.value_or(0) << '\t' << row.subIdx.value_or(0) << '\t' << row.bodySize
                << Qt::endl;
        }
        return 0;
    }
    return fail(QStringLiteral("wrong arguments for %1\n").arg(command) + QString::fromLatin1(kUsage));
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
    QStringList args = QGuiApplication::arguments().mid(1);
    if (args.value(0) == QLatin1String("-h") || args.value(0) == QLatin1String("--help")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    try {
        return run(args);
    } catch (const KestrovaError &error) {
        return fail(error.message());
    }
}
