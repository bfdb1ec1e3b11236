/*
 * Gives tests a private setting to run in and small helpers to fill it. isolateEnvironment points
 * the user settings, cache and Firebird lock folder at one temporary folder that lasts the whole
 * process, and it does this once. TempCatalogue calls it before it creates an empty catalogue in a
 * folder of its own. connectedStore and insertActions open separate connections with the default
 * credentials. runTool starts a program of the build, found through binary, and collects its
 * result.
 */
#include "tests/TestSupport.h"

#include "catalogue/CatalogueSchema.h"
#include "core/DatabaseSettings.h"
#include "core/KestrovaError.h"

#include <QCoreApplication>
#include <QDir>
#include <QTest>

namespace TestSupport {

void isolateEnvironment()
{
    // Static, so the folder outlives every test and the variables set below keep naming a folder
    // that exists; the flag makes later calls do nothing.
    static QTemporaryDir home;
    static bool done = false;
    if (done)
        return;
    done = true;
    QDir().mkpath(home.filePath(QStringLiteral("config")));
    QDir().mkpath(home.filePath(QStringLiteral("lock")));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.filePath(QStringLiteral("config"))));
    qputenv("XDG_CONFIG_DIRS", QFile::encodeName(home.filePath(QStringLiteral("system-config"))));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(home.filePath(QStringLiteral("cache"))));
    // One lock folder for every catalogue this run touches, shared with the programs it starts.
    qputenv("FIREBIRD_LOCK", QFile::encodeName(home.filePath(QStringLiteral("lock"))));
}

TempCatalogue::TempCatalogue()
{
    isolateEnvironment();
    // A failed create is only warned about, not thrown, so callers must check isValid before they
    // use path.
    m_path = m_dir.filePath(QStringLiteral("Kestrova.gdb"));
    try {
        CatalogueSchema::create(m_path, DatabaseSettings::kDefaultUser, DatabaseSettings::kDefaultPassword);
        m_valid = true;
    } catch (const KestrovaError &error) {
        qWarning("cannot create a test catalogue: %s", error.what());
    }
}

std::unique_ptr<CatalogueStore> connectedStore(const QString &path)
{
    auto store = std::make_unique<CatalogueStore>();
    store->setDatabaseName(path);
    store->setCredentials(DatabaseSettings::kDefaultUser, DatabaseSettings::kDefaultPassword);
    store->connect();
    return store;
}

void insertActions(const QString &path, const QList<ActionRecord> &records)
{
    // The store is destroyed on return, so the connection lasts only for these inserts.
    const auto store = connectedStore(path);
    for (const ActionRecord &record : records)
        store->insert(record);
}

ActionRecord action(qint32 id, const QString &code, qint32 isTimer, qint32 timerTime, std::optional<QByteArray> body)
{
    ActionRecord record;
    record.id = id;
    // Name, idx and subIdx all come from the ID: action(7, "A7") is named "action 7", with idx 7
    // and subIdx 7.
    record.name = QStringLiteral("action %1").arg(id);
    record.code = code;
    record.idx = id;
    record.isTimer = isTimer;
    record.timerTime = timerTime;
    record.subIdx = id;
    record.body = std::move(body);
    return record;
}

QString binary(const QString &program)
{
    QString dir = qEnvironmentVariable("KESTROVA_BIN_DIR");
    if (dir.isEmpty())
        dir = QCoreApplication::applicationDirPath();
    return dir + QLatin1Char('/') + program;
}

Run runTool(const QString &program, const QStringList &arguments, int timeoutMs)
{
    QProcess process;
    process.start(binary(program), arguments);
    Run run;
    // On timeout the child is killed and reaped, exitCode stays -1, and err reads "timed out".
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished();
        run.err = QStringLiteral("timed out");
        return run;
    }
    // A crash also gives -1, so -1 alone does not tell a crash from a timeout.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

} // namespace TestSupport
