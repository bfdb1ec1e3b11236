// How soon another station's edit shows on a main window's grid, on the embedded engine and through
// the tests' Firebird server on loopback, with 1,000 actions in the catalogue:
//  - single edits: from the other connection's commit returning to the grid holding the change,
//    over 40 inserts and 40 updates a second apart;
//  - a storm: another thread adding 10,000 actions one transaction each as fast as it can; how many
//    times the grid read the catalogue meanwhile, and how long after the last commit it held them all.
// Nothing here passes or fails. usage: bench_liveupdate
#include "bench/BenchSupport.h"
#include "catalogue/CatalogueSchema.h"
#include "catalogue/CatalogueStore.h"
#include "catalogue/CatalogueWatcher.h"
#include "core/DatabaseSettings.h"
#include "forms/MainWindow.h"
#include "tests/support/TestSupport.h"
#include "tests/support/FirebirdServer.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <atomic>
#include <cstdio>
#include <thread>

namespace {

// Edits alternate insert and update, so the 80 edits add 40 rows. The grid ends with 1,000 + 40 +
// 10,000 = 11,040 rows.
constexpr int kRows = 1000;
constexpr int kEdits = 40;
constexpr int kStorm = 10000;

// Code "C<id>" comes from the tests' action; only the name is replaced.
ActionRecord row(qint32 id, const QString &name)
{
    ActionRecord record = TestSupport::action(id, QStringLiteral("C%1").arg(id));
    record.name = name;
    return record;
}

std::unique_ptr<CatalogueStore> connected(const ShowCatalogue::Login &login)
{
    return TestSupport::connectedStore(login.databaseName, login.user, login.password);
}

// Polls with at most 1 ms of event processing per pass, so the grid can take notifications. A
// condition already true returns at once.
bool waitFor(const std::function<bool()> &done, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    return true;
}

void measure(const char *engine, const ShowCatalogue::Login &login, const QString &folder)
{
    // The writer lives in a block, so its connection closes before the window opens.
    CatalogueSchema::create(login.databaseName, login.user, login.password);
    {
        const auto writer = connected(login);
        writer->insertAll(kRows, [](qsizetype i) { return row(qint32(i + 1), QStringLiteral("row %1").arg(i + 1)); });
    }
    // Config that points the window at this database with this login.
    const QString conf = folder + QStringLiteral("/live.conf");
    if (!TestSupport::writeFile(conf, "[Database]\nName=" + login.databaseName.toUtf8() + "\nUser="
                                          + login.user.toUtf8() + "\nPassword=" + login.password.toUtf8() + "\n"))
        return;
    QStringList errors;
    const std::unique_ptr<MainWindow> mainHolder = TestSupport::mainWindow(TestSupport::windowEnvironment(folder, conf, TestSupport::collectInto(errors)));
    MainWindow &main = *mainHolder;
    main.show();
    if (!waitFor([&] { return main.station().catalogueWatcher().state() == CatalogueWatcher::State::Following; }, 10000)) {
        std::printf("%s: live updates never started\n", engine);
        return;
    }
    const auto other = connected(login);
    QList<double> latencies;
    qint32 next = kRows + 1;
    // Even steps insert new ids from 1,001 upward. Odd steps update id 1 + i (i = 1 updates id 2,
    // i = 79 updates id 80), all among the original rows.
    for (int i = 0; i < 2 * kEdits; ++i) {
        const bool insert = i % 2 == 0;
        const qint32 id = insert ? next++ : qint32(1 + i);
        const QString name = QStringLiteral("edit %1").arg(i);
        if (insert)
            other->insert(row(id, name));
        else
            other->update(row(id, name));
        // Starts after the commit returns, so the figure is commit to grid.
        QElapsedTimer clock;
        clock.start();
        // Each edit's name is unique, so a match means this edit reached the grid, not an earlier
        // one.
        const bool seen = waitFor(
            [&] {
                const int r = main.model().rowOfId(id);
                return r >= 0 && main.model().rowAt(r).name == name;
            },
            5000);
        // An edit never seen counts as the full 5,000 ms.
        latencies << (seen ? double(clock.nsecsElapsed()) / 1e6 : 5000.0);
        // Waits to the next whole second of this clock (230 ms elapsed waits 770), so edits land
        // about a second apart.
        BenchSupport::runEventLoopFor(1000 - int(clock.elapsed() % 1000));
    }
    std::printf("%-9s single edits (%d): commit to grid p50 %.0f ms, p95 %.0f ms, max %.0f ms\n", engine, 2 * kEdits,
                BenchSupport::percentile(latencies, 0.5), BenchSupport::percentile(latencies, 0.95),
                BenchSupport::percentile(latencies, 1.0));

    // Each model reset counts as one read of the catalogue.
    QSignalSpy reads(&main.model(), &QAbstractItemModel::modelReset);
    std::atomic<bool> finished = false;
    QElapsedTimer storm;
    storm.start();
    qint64 lastCommit = 0;
    const qint32 first = next;
    std::thread script([&] {
        const auto writer = connected(login);
        for (int i = 0; i < kStorm; ++i)
            writer->insert(row(first + i, QStringLiteral("storm %1").arg(i)));
        // Read only after join, so no atomic is needed for it.
        lastCommit = storm.elapsed();
        finished = true;
    });
    const qint32 total = kRows + kEdits + kStorm;
    // Waits up to ten minutes for the writer and for the grid to hold every row.
    waitFor([&] { return finished && main.model().rowCount() == total; }, 600000);
    const qint64 complete = storm.elapsed();
    script.join();
    std::printf("%-9s storm of %d one-row commits in %.1f s: the grid read the catalogue %lld times (%.1f a second), "
                "complete %lld ms after the last commit\n",
                engine, kStorm, double(lastCommit) / 1000.0, qlonglong(reads.size()),
                double(reads.size()) / (double(complete) / 1000.0), qlonglong(complete - lastCommit));
    if (!errors.isEmpty())
        std::printf("errors: %s\n", qPrintable(errors.join(QStringLiteral("; "))));
}

} // namespace

int main(int argc, char *argv[])
{
    QTemporaryDir scratch;
    BenchSupport::useOffscreenScreen(scratch);
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(scratch.filePath(QStringLiteral("config"))));
    BenchSupport::quietLogging();
    QApplication application(argc, argv);

    measure("embedded",
            {scratch.filePath(QStringLiteral("live.gdb")), DatabaseSettings::kDefaultUser,
             DatabaseSettings::kDefaultPassword},
            scratch.path());

    TestSupport::FirebirdServer server;
    // Without a usable server, the embedded figures stand alone and the run still exits 0.
    if (!server.isAvailable() || !server.start()) {
        std::printf("no server: %s\n", qPrintable(server.isAvailable() ? server.errorString() : server.reason()));
        return 0;
    }
    // A folder of its own keeps this run's config apart from the embedded one.
    QTemporaryDir second;
    measure("server",
            {server.databaseName(server.dataFolder() + QStringLiteral("/live.gdb")), server.user(), server.password()},
            second.path());
    return 0;
}
