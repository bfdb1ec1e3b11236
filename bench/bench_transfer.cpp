// Times catalogue import and export as kestrova-catalogue runs them: a folder of 1,000 JPEG
// photographs (about 500 KB each) imported into an empty catalogue, the catalogue exported, and
// the export imported again from its actions.csv. Prints the times; fails when one exceeds 10 s.
// usage: bench_transfer [PICTURES]   (the pictures are made once and kept in /tmp/kestrova-bench;
//        KESTROVA_BENCH_SCRATCH=FOLDER puts the catalogues and the export there)
#include "bench/BenchSupport.h"
#include "catalogue/CatalogueSchema.h"
#include "catalogue/CatalogueStore.h"
#include "catalogue/CatalogueTransfer.h"
#include "core/DatabaseSettings.h"
#include "core/KestrovaError.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QTemporaryDir>

#include <cstdio>
#include <functional>

namespace {

constexpr double kBudgetSeconds = 10.0;

// When each stage of an import or export began, from its progress reports.
struct Stages
{
    QElapsedTimer clock;
    QList<std::pair<QString, double>> started;

    CatalogueTransfer::Progress progress()
    {
        clock.start();
        started.clear();
        return [this](const QString &stage, qsizetype, qsizetype) {
            if (started.isEmpty() || started.constLast().first != stage)
                started.append({stage, clock.nsecsElapsed() / 1e9});
        };
    }

    QString text(double total) const
    {
        QStringList parts;
        for (qsizetype i = 0; i < started.size(); ++i) {
            const double end = i + 1 < started.size() ? started.at(i + 1).second : total;
            parts << QStringLiteral("%1 %2 s").arg(started.at(i).first).arg(end - started.at(i).second, 0, 'f', 2);
        }
        return parts.join(QStringLiteral(", "));
    }
};

double seconds(const std::function<void()> &work)
{
    QElapsedTimer clock;
    clock.start();
    work();
    return clock.nsecsElapsed() / 1e9;
}

void openNew(CatalogueStore &store, const QString &path)
{
    CatalogueSchema::create(path, DatabaseSettings::kDefaultUser, DatabaseSettings::kDefaultPassword);
    store.setDatabaseName(path);
    store.setCredentials(DatabaseSettings::kDefaultUser, DatabaseSettings::kDefaultPassword);
    store.connect();
    store.checkTable();
}

} // namespace

int main(int argc, char *argv[])
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_LOGGING_RULES", "kestrova.*.info=false");
    QGuiApplication app(argc, argv);
    const int count = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 1000;

    // 50 distinct photographs, each under 20 names: decoding and writing cost the same as 1,000
    // distinct ones, and the folder is made in seconds instead of minutes.
    const QString pictures = QStringLiteral("/tmp/kestrova-bench/transfer-%1").arg(count);
    if (!QFile::exists(pictures + QStringLiteral("/done"))) {
        std::printf("making %d JPEGs in %s...\n", count, qPrintable(pictures));
        QDir().mkpath(pictures);
        QList<QByteArray> photos;
        for (int i = 0; i < 50; ++i)
            photos << BenchSupport::photo(i);
        for (int i = 0; i < count; ++i) {
            QFile file(pictures + QStringLiteral("/hall-%1.jpg").arg(i, 4, 10, QLatin1Char('0')));
            if (!file.open(QIODevice::WriteOnly) || file.write(photos[i % photos.size()]) < 0)
                return 1;
        }
        QFile(pictures + QStringLiteral("/done")).open(QIODevice::WriteOnly);
    }
    qint64 bytes = 0;
    for (const QFileInfo &info : QDir(pictures).entryInfoList({QStringLiteral("*.jpg")}, QDir::Files))
        bytes += info.size();

    // The catalogues and the export; KESTROVA_BENCH_SCRATCH puts them on another disk (a tmpfs shows
    // the program's own cost apart from the disk's synchronous writes).
    const QString scratchFolder = qEnvironmentVariable("KESTROVA_BENCH_SCRATCH", QStringLiteral("/tmp/kestrova-bench"));
    QDir().mkpath(scratchFolder);
    QTemporaryDir scratch(scratchFolder + QStringLiteral("/transfer-XXXXXX"));
    try {
        Stages stages[3];
        CatalogueStore filled;
        openNew(filled, scratch.filePath(QStringLiteral("filled.gdb")));
        CatalogueTransfer::ImportResult imported;
        const double importSeconds =
            seconds([&] { imported = CatalogueTransfer::importFolder(filled, pictures, {}, stages[0].progress()); });

        const QString exported = scratch.filePath(QStringLiteral("export"));
        CatalogueTransfer::ExportResult written;
        const double exportSeconds = seconds(
            [&] { written = CatalogueTransfer::exportCatalogue(filled, exported, false, stages[1].progress()); });

        CatalogueStore again;
        openNew(again, scratch.filePath(QStringLiteral("again.gdb")));
        const double tableSeconds =
            seconds([&] { CatalogueTransfer::importFolder(again, exported, {.keepIds = true}, stages[2].progress()); });

        std::printf("%lld pictures, %.0f KB on average\n", static_cast<long long>(imported.added),
                    bytes / 1024.0 / std::max(1, count));
        std::printf("import of the folder of pictures:  %6.2f s (target < %.0f s): %s\n", importSeconds, kBudgetSeconds,
                    qPrintable(stages[0].text(importSeconds)));
        std::printf("export (%lld pictures + actions.csv): %6.2f s (target < %.0f s)\n",
                    static_cast<long long>(written.pictures), exportSeconds, kBudgetSeconds);
        std::printf("import of the export's actions.csv: %6.2f s (target < %.0f s): %s\n", tableSeconds, kBudgetSeconds,
                    qPrintable(stages[2].text(tableSeconds)));
        return importSeconds < kBudgetSeconds && exportSeconds < kBudgetSeconds && tableSeconds < kBudgetSeconds ? 0
                                                                                                                 : 1;
    } catch (const CatalogueTransfer::ImportRefused &refused) {
        for (const CatalogueTransfer::Problem &problem : refused.problems())
            std::fprintf(stderr, "%s\n", qPrintable(problem.text()));
        return 1;
    } catch (const KestrovaError &error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
