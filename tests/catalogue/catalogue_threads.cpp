// Test helper: opens one catalogue from several threads at once, in a process whose engine nothing
// has prepared yet, as the window, the show, the watcher and the pool threads of an unattended
// start do; each thread also prepares the engine again and again meanwhile. Prints one line per
// thread that read every row and how often the engine's variables were written, and exits 0 when
// every thread read the rows and each variable was written once: every thread (the client library
// among them) reads the environment unguarded, so a second write races with those reads.
#include "catalogue/CatalogueStore.h"
#include "catalogue/FirebirdEnvironment.h"
#include "core/DatabaseSettings.h"
#include "core/KestrovaError.h"

#include <QCoreApplication>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <latch>
#include <thread>
#include <vector>

#include <dlfcn.h>

namespace {
std::atomic<int> g_rootWrites{0};
std::atomic<int> g_lockWrites{0};
} // namespace

// Every write of the environment passes here (qputenv calls setenv) before it goes to the C library.
extern "C" int setenv(const char *name, const char *value, int overwrite)
{
    using Setenv = int (*)(const char *, const char *, int);
    static const auto next = reinterpret_cast<Setenv>(::dlsym(RTLD_NEXT, "setenv"));
    if (std::strcmp(name, "FIREBIRD") == 0)
        ++g_rootWrites;
    else if (std::strcmp(name, "FIREBIRD_LOCK") == 0)
        ++g_lockWrites;
    return next(name, value, overwrite);
}

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc != 5) {
        std::fputs("usage: catalogue_threads DATABASE ROWS THREADS ROUNDS\n", stderr);
        return 2;
    }
    const QString database = QString::fromLocal8Bit(argv[1]);
    const qsizetype rows = QByteArray(argv[2]).toLongLong();
    const int threads = QByteArray(argv[3]).toInt();
    const int rounds = QByteArray(argv[4]).toInt();
    std::latch start(threads);
    std::atomic<int> done{0};
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
        running.emplace_back([&, t] {
            start.arrive_and_wait();
            try {
                CatalogueStore store;
                store.setDatabaseName(database);
                store.setCredentials(DatabaseSettings::kDefaultUser, DatabaseSettings::kDefaultPassword);
                for (int round = 0; round < rounds; ++round)
                    FirebirdEnvironment::prepare(database);
                store.connect();
                const qsizetype read = store.readCatalogue().size();
                for (int round = 0; round < rounds; ++round)
                    FirebirdEnvironment::prepare(database);
                store.disconnect();
                if (read == rows) {
                    std::printf("thread %d read %lld rows\n", t, static_cast<long long>(read));
                    ++done;
                }
            } catch (const KestrovaError &error) {
                std::fprintf(stderr, "catalogue_threads: thread %d: %s\n", t, error.what());
            }
        });
    }
    for (std::thread &thread : running)
        thread.join();
    std::printf("FIREBIRD written %d times, FIREBIRD_LOCK written %d times\n", g_rootWrites.load(),
                g_lockWrites.load());
    std::fflush(stdout);
    return done == threads && g_rootWrites == 1 && g_lockWrites == 1 ? 0 : 1;
}
