// Test helper: opens a catalogue the way the program does, prints "ready" and keeps the catalogue
// open until its standard input closes, so that a test can end it when it chooses, or kill it.
#include "catalogue/CatalogueStore.h"
#include "core/DatabaseSettings.h"
#include "core/KestrovaError.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fputs("usage: catalogue_holder DATABASE\n", stderr);
        return 2;
    }
    try {
        CatalogueStore store;
        store.setDatabaseName(QString::fromLocal8Bit(argv[1]));
        store.setCredentials(DatabaseSettings::kDefaultUser, DatabaseSettings::kDefaultPassword);
        store.connect();
        store.readCatalogue();
        std::fputs("ready\n", stdout);
        std::fflush(stdout);
        char buffer[256];
        while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
        }
    } catch (const KestrovaError &error) {
        std::fprintf(stderr, "catalogue_holder: %s\n", error.what());
        return 1;
    }
    return 0;
}
