// The catalogue's lock folder, where the embedded engine keeps its lock tables, seen by several
// users of one machine and across processes that were killed.
#include "catalogue/FirebirdEnvironment.h"
#include "core/DatabaseSettings.h"
#include "tests/support/CatalogueSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kOperator = QStringLiteral("kestrova-operator");
const QString kColleague = QStringLiteral("kestrova-colleague");
const QString kIntruder = QStringLiteral("kestrova-intruder");
const QString kShareGroup = QStringLiteral("kestrova-share");
const QByteArray kSecret = "the operator's own notes\n";

using TestSupport::Run;

// An engine that waits for a lock held by a killed process may take a while to give up.
constexpr int kProcessMs = 120000;

Run runProcess(const QString &program, const QStringList &arguments,
               const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
{
    return TestSupport::runProcess(program, arguments, environment, kProcessMs);
}

// The environment of a process started afresh: no lock folder or engine root inherited from the test.
QProcessEnvironment freshEnvironment()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("FIREBIRD"));
    environment.remove(QStringLiteral("FIREBIRD_LOCK"));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return environment;
}

QStringList traceFiles(const QString &folder)
{
    return QDir(folder).entryList({QStringLiteral("fb_trace_*")}, QDir::Files | QDir::System | QDir::Hidden);
}

} // namespace

class TestLockFolder : public QObject
{
    Q_OBJECT

    bool m_asRoot = false; // else through password-less sudo
    QTemporaryDir m_base;
    QString m_tool;
    QString m_secret;
    QString m_shared;
    QStringList m_cleanup;

    // A command with root's rights.
    Run root(const QStringList &command)
    {
        if (m_asRoot)
            return runProcess(command.constFirst(), command.mid(1));
        return runProcess(QStringLiteral("sudo"), QStringList{QStringLiteral("-n")} + command);
    }

    bool rootSh(const QString &script)
    {
        const Run outcome = root({QStringLiteral("sh"), QStringLiteral("-c"), script});
        if (outcome.exitCode != 0)
            qWarning("%s failed: %s", qPrintable(script), qPrintable(outcome.err));
        return outcome.exitCode == 0;
    }

    // A program run as another user, from a clean environment, as from that user's login, with
    // `environment` ("NAME=value") added.
    Run as(const QString &user, const QStringList &command, const QStringList &environment = {})
    {
        const passwd *entry = ::getpwnam(QFile::encodeName(user).constData());
        const QString home = entry ? QString::fromLocal8Bit(entry->pw_dir) : QStringLiteral("/");
        // `timeout` ends the program itself should it hang: ending runuser would leave it running.
        QStringList full{QStringLiteral("runuser"),
                         QStringLiteral("-u"),
                         user,
                         QStringLiteral("--"),
                         QStringLiteral("timeout"),
                         QStringLiteral("-s"),
                         QStringLiteral("KILL"),
                         QStringLiteral("60"),
                         QStringLiteral("env"),
                         QStringLiteral("-i"),
                         QStringLiteral("HOME=") + home,
                         QStringLiteral("PATH=/usr/bin:/bin"),
                         QStringLiteral("QT_QPA_PLATFORM=offscreen")};
        for (const char *name : {"LSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
            if (qEnvironmentVariableIsSet(name))
                full << QString::fromLatin1(name) + QLatin1Char('=') + qEnvironmentVariable(name);
        }
        return root(full + environment + command);
    }

    Run tool(const QString &user, const QString &command, const QString &database)
    {
        return as(user, {m_tool, command, database});
    }

    static bool ensureUser(const QString &name, const QString &group, const std::function<bool(const QString &)> &sh)
    {
        const QString add =
            QStringLiteral("id -u %1 >/dev/null 2>&1 || useradd --create-home --shell /bin/bash %1").arg(name);
        return sh(add) && (group.isEmpty() || sh(QStringLiteral("usermod -aG %1 %2").arg(group, name)));
    }

    // A catalogue file of the operator's, mode `mode`, in `folder`, with one action.
    QString operatorsCatalogue(const QString &folder, const QString &mode, const QString &group = QString())
    {
        TestSupport::TempCatalogue made;
        if (!made.isValid())
            return {};
        TestSupport::insertActions(made.path(), {TestSupport::action(1, QStringLiteral("A1"))});
        const QString path = folder + QStringLiteral("/Kestrova.gdb");
        if (!QFile::copy(made.path(), path))
            return {};
        const QString owner = group.isEmpty() ? kOperator : kOperator + QLatin1Char(':') + group;
        if (!rootSh(QStringLiteral("chown %1 '%2' && chmod %3 '%2'").arg(owner, path, mode)))
            return {};
        return path;
    }

    static mode_t modeOf(const QString &path)
    {
        struct stat info = {};
        return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode : 0;
    }

    void expectSecretIntact()
    {
        QFile secret(m_secret);
        QVERIFY(secret.open(QIODevice::ReadOnly));
        QCOMPARE(secret.readAll(), kSecret);
        QCOMPARE(modeOf(m_secret) & 07777, mode_t(0600));
        QCOMPARE(QFileInfo(m_secret).size(), qint64(kSecret.size()));
    }

private Q_SLOTS:
    void initTestCase()
    {
        TestSupport::isolateEnvironment();
        m_tool = TestSupport::binary(QStringLiteral("kestrova-catalogue"));
        QVERIFY(QFileInfo::exists(m_tool));
    }

    void cleanupTestCase()
    {
        for (const QString &path : std::as_const(m_cleanup))
            rootSh(QStringLiteral("rm -rf '%1'").arg(path));
    }

    // Several users: the operator, a colleague sharing the catalogue through a group, and another
    // user who may write the catalogue's folder (a shared sticky folder) but should not reach the
    // operator's files through it.
    void setUpUsers()
    {
        m_asRoot = ::geteuid() == 0;
        if (!m_asRoot
            && runProcess(QStringLiteral("sudo"), {QStringLiteral("-n"), QStringLiteral("true")}).exitCode != 0)
            QSKIP("Needs root (as in CI) or password-less sudo: it creates throwaway users and runs the catalogue "
                  "tool as each of them.");
        const auto sh = [this](const QString &script) { return rootSh(script); };
        QVERIFY(sh(QStringLiteral("getent group %1 >/dev/null || groupadd %1").arg(kShareGroup)));
        QVERIFY(ensureUser(kOperator, kShareGroup, sh));
        QVERIFY(ensureUser(kColleague, kShareGroup, sh));
        QVERIFY(ensureUser(kIntruder, QString(), sh));

        // The tool where every user may run it, the operator's private file, and a folder like /tmp.
        QVERIFY(m_base.isValid());
        m_cleanup << m_base.path();
        QVERIFY(QFile::setPermissions(m_base.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                         | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther
                                                         | QFile::ExeOther));
        const QString bin = m_base.filePath(QStringLiteral("bin"));
        QVERIFY(QDir().mkpath(bin));
        QVERIFY(QFile::copy(m_tool, bin + QStringLiteral("/kestrova-catalogue")));
        m_tool = bin + QStringLiteral("/kestrova-catalogue");
        QVERIFY(rootSh(QStringLiteral("chmod 755 '%1' '%2'").arg(bin, m_tool)));

        const QString home = m_base.filePath(QStringLiteral("operator"));
        QVERIFY(QDir().mkpath(home));
        m_secret = home + QStringLiteral("/notes.txt");
        QFile secret(m_secret);
        QVERIFY(secret.open(QIODevice::WriteOnly));
        secret.write(kSecret);
        secret.close();
        QVERIFY(rootSh(
            QStringLiteral("chown -R %1 '%2' && chmod 700 '%2' && chmod 600 '%3'").arg(kOperator, home, m_secret)));

        m_shared = m_base.filePath(QStringLiteral("shared"));
        QVERIFY(QDir().mkpath(m_shared));
        QVERIFY(rootSh(QStringLiteral("chmod 1777 '%1'").arg(m_shared)));
    }

    // A lock folder prepared by someone else, or one others may write, is never used: the engine
    // would follow the links planted in it and turn the operator's file into a lock table.
    void plantedLockFolderIsRefused_data()
    {
        QTest::addColumn<QString>("maker"); // who creates the lock folder first
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("fallback"); // the catalogue's folder is not the operator's to write
        QTest::addColumn<QString>("says");
        QTest::newRow("another user's folder") << kIntruder << "755" << false << "belongs to kestrova-intruder";
        QTest::newRow("another user's open folder") << kIntruder << "777" << false << "belongs to kestrova-intruder";
        QTest::newRow("own folder open to all") << kOperator << "777" << false << "may be written by other users";
        QTest::newRow("own folder open to its group") << kOperator << "770" << false << "may be written by other users";
        QTest::newRow("another user's machine-wide folder")
            << kIntruder << "777" << true << "belongs to kestrova-intruder";
    }

    void plantedLockFolderIsRefused()
    {
        if (m_shared.isEmpty())
            QSKIP("no users to test with");
        QFETCH(QString, maker);
        QFETCH(QString, mode);
        QFETCH(bool, fallback);
        QFETCH(QString, says);

        QString name = QString::fromLatin1(QTest::currentDataTag());
        name.replace(QRegularExpression(QStringLiteral("[^a-z]+")), QStringLiteral("-"));
        const QString folder = m_shared + QLatin1Char('/') + name;
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(rootSh(
            QStringLiteral("chmod %1 '%2'").arg(fallback ? QStringLiteral("755") : QStringLiteral("1777"), folder)));
        const QString catalogue = operatorsCatalogue(folder, QStringLiteral("600"));
        QVERIFY(!catalogue.isEmpty());
        QString lock = catalogue + QStringLiteral(".lock");
        if (fallback) {
            struct stat info = {};
            QCOMPARE(::stat(QFile::encodeName(catalogue).constData(), &info), 0);
            QVERIFY(rootSh(QStringLiteral("mkdir -p /var/tmp/kestrova-locks && chmod 1777 /var/tmp/kestrova-locks")));
            lock = QStringLiteral("/var/tmp/kestrova-locks/%1-%2")
                       .arg(quint64(info.st_dev), 0, 16)
                       .arg(quint64(info.st_ino), 0, 16);
            m_cleanup << lock;
        }

        // Links named like the engine's first files, to the operator's private file.
        const QString plant =
            QStringLiteral("mkdir '%1' && chmod %2 '%1' && ln -s '%3' '%1/fb_init' && ln -s '%3' '%1/fb12_trace'")
                .arg(lock, mode, m_secret);
        QVERIFY(as(maker, {QStringLiteral("sh"), QStringLiteral("-c"), plant}).exitCode == 0);
        if (maker == kOperator) // the operator's own folder, open to others, where another user plants the links
            QVERIFY(rootSh(QStringLiteral("chown -h %1 '%2/fb_init' '%2/fb12_trace'").arg(kIntruder, lock)));

        const Run run = tool(kOperator, QStringLiteral("list"), catalogue);
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains(lock) && run.err.contains(says), qPrintable(run.err));
        QVERIFY2(run.err.contains(QStringLiteral("rm -r")), qPrintable(run.err)); // and what to do about it
        expectSecretIntact();

        // Once the folder is gone, the operator's next open makes a safe one and works.
        QVERIFY(rootSh(QStringLiteral("rm -rf '%1'").arg(lock)));
        const Run again = tool(kOperator, QStringLiteral("list"), catalogue);
        QVERIFY2(again.exitCode == 0, qPrintable(again.err));
        QVERIFY2(again.out.section(QLatin1Char('\n'), 1).startsWith(QStringLiteral("1\tA1\t")), qPrintable(again.out));
        QCOMPARE(modeOf(lock) & 07777, mode_t(0700));
        expectSecretIntact();
    }

    // The folder the program makes is the operator's alone, or, for a catalogue shared by its
    // group, the group's too, so that every member may open the catalogue and nobody else.
    void ownLockFolderIsClosedToOthers_data()
    {
        QTest::addColumn<QString>("group");
        QTest::addColumn<int>("folderMode");
        QTest::newRow("private catalogue") << QString() << 0700;
        QTest::newRow("catalogue shared by a group") << kShareGroup << 02770;
    }

    void ownLockFolderIsClosedToOthers()
    {
        if (m_shared.isEmpty())
            QSKIP("no users to test with");
        QFETCH(QString, group);
        QFETCH(int, folderMode);
        const QString folder = m_shared + (group.isEmpty() ? QStringLiteral("/private") : QStringLiteral("/grouped"));
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(rootSh(QStringLiteral("chmod 1777 '%1'").arg(folder)));
        const QString catalogue =
            operatorsCatalogue(folder, group.isEmpty() ? QStringLiteral("600") : QStringLiteral("660"), group);
        QVERIFY(!catalogue.isEmpty());
        const QString lock = catalogue + QStringLiteral(".lock");

        Run run = tool(kOperator, QStringLiteral("list"), catalogue);
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        QVERIFY(QFileInfo(lock).isDir());
        QCOMPARE(int(modeOf(lock) & 07777), folderMode);
        QCOMPARE(QFileInfo(lock).ownerId(), ::getpwnam(QFile::encodeName(kOperator).constData())->pw_uid);
        if (!group.isEmpty()) {
            QCOMPARE(QFileInfo(lock).groupId(), ::getgrnam(QFile::encodeName(group).constData())->gr_gid);
            run = tool(kColleague, QStringLiteral("list"), catalogue);
            QVERIFY2(run.exitCode == 0 && run.out.section(QLatin1Char('\n'), 1).startsWith(QStringLiteral("1\tA1\t")),
                     qPrintable(run.err));
        }
        // Nobody else can put anything in it.
        const Run plant =
            as(kIntruder, {QStringLiteral("ln"), QStringLiteral("-s"), m_secret, lock + QStringLiteral("/fb_init")});
        QVERIFY(plant.exitCode != 0);
    }

    // The window, the show, the watcher and pool threads connect at once in an unattended start with
    // no catalogue yet: the engine's environment is prepared once, and every connection works.
    void engineIsPreparedOnceForManyThreads()
    {
        QTemporaryDir dir;
        const QString catalogue = dir.filePath(QStringLiteral("Kestrova.gdb"));
        const QProcessEnvironment environment = freshEnvironment();
        Run run = runProcess(m_tool, {QStringLiteral("init"), catalogue}, environment);
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        run = runProcess(m_tool, {QStringLiteral("demo"), catalogue}, environment);
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));

        run = runProcess(TestSupport::binary(QStringLiteral("catalogue_threads")),
                         {catalogue, QStringLiteral("4"), QStringLiteral("8"), QStringLiteral("50")}, environment);
        QVERIFY2(run.out.contains(QStringLiteral("FIREBIRD written 1 times, FIREBIRD_LOCK written 1 times")),
                 qPrintable(run.out + run.err));
        QCOMPARE(run.out.count(QStringLiteral(" read 4 rows")), 8);
        QCOMPARE(run.exitCode, 0);
        QVERIFY(QFileInfo(catalogue + QStringLiteral(".lock")).isDir());
    }

    // A file that is not a catalogue is named as such, with what to do, by the store and by the tool,
    // and no lock folder is made for a file the engine is not asked to open.
    void notACatalogueIsNamed_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("says");
        QTest::addColumn<bool>("opened");      // the engine opens it: a database, but not a catalogue
        QTest::addColumn<bool>("rootsFolder"); // in a folder the operator may not write
        QTest::newRow("a text file") << "text"
                                     << "is not a Kestrova catalogue: it is a text file" << false << false;
        QTest::newRow("an empty file") << "empty"
                                       << "is not a Kestrova catalogue: it is empty" << false << false;
        QTest::newRow("a folder") << "folder"
                                  << "is not a Kestrova catalogue: it is a folder" << false << false;
        QTest::newRow("a picture") << "picture"
                                   << "is not a Kestrova catalogue: it is a picture" << false << false;
        QTest::newRow("a catalogue cut short")
            << "cut"
            << "is cut short or damaged: 3000 bytes, not a whole number of its 8192-byte pages" << false << false;
        QTest::newRow("another program's database")
            << "database"
            << "is not a Kestrova catalogue: it is a Firebird database that has no table ACTIONS" << true << false;
        QTest::newRow("a text file where the operator may not write")
            << "text"
            << "is not a Kestrova catalogue: it is a text file" << false << true;
    }

    void notACatalogueIsNamed()
    {
        QFETCH(QString, kind);
        QFETCH(QString, says);
        QFETCH(bool, opened);
        QFETCH(bool, rootsFolder);
        if (rootsFolder && m_shared.isEmpty())
            QSKIP("no users to test with");
        QTemporaryDir dir;
        QVERIFY(::chmod(QFile::encodeName(dir.path()).constData(), 0755) == 0);
        const QString path = dir.filePath(QStringLiteral("Kestrova.gdb"));
        if (kind == QLatin1String("folder")) {
            QVERIFY(QDir().mkpath(path));
        } else if (kind == QLatin1String("cut")) {
            TestSupport::TempCatalogue whole;
            QVERIFY(TestSupport::writeFile(path, TestSupport::readFile(whole.path()).left(3000)));
        } else if (kind == QLatin1String("database")) {
            TestSupport::TempCatalogue other;
            {
                const auto store = TestSupport::connectedStore(other.path());
                QSqlQuery change(store->database());
                QVERIFY(change.exec(QStringLiteral("drop table ACTIONS")));
                QVERIFY(change.exec(QStringLiteral("create table VISITORS (ID integer, NAME varchar(40))")));
            }
            QVERIFY(QFile::copy(other.path(), path));
        } else {
            const QByteArray bytes = kind == QLatin1String("text") ? QByteArray("[Database]\nName=Kestrova.gdb\n")
                                     : kind == QLatin1String("picture")
                                         ? QByteArray("\x89PNG\r\n\x1a\n") + QByteArray(4000, '\0')
                                         : QByteArray();
            QVERIFY(TestSupport::writeFile(path, bytes));
        }

        // The tool, in a process whose engine nothing prepared: it would make the lock folder.
        Run run;
        QString lock = path + QStringLiteral(".lock");
        if (rootsFolder) {
            struct stat info = {};
            QCOMPARE(::stat(QFile::encodeName(path).constData(), &info), 0);
            lock = QStringLiteral("/var/tmp/kestrova-locks/%1-%2")
                       .arg(quint64(info.st_dev), 0, 16)
                       .arg(quint64(info.st_ino), 0, 16);
            QVERIFY(QFile::setPermissions(path,
                                          QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
            run = tool(kOperator, QStringLiteral("list"), path);
        } else {
            run = runProcess(m_tool, {QStringLiteral("list"), path}, freshEnvironment());
        }
        QCOMPARE(QFileInfo::exists(lock), opened);
        QCOMPARE(run.exitCode, 1);
        const QString line = run.errorLine(QStringLiteral("kestrova-catalogue:"));
        QVERIFY2(line.contains(path + QLatin1Char(' ') + says), qPrintable(run.err));
        QVERIFY2(line.contains(QStringLiteral("kestrova-catalogue init")), qPrintable(line)); // and what to do

        // The store, as the program and the watcher open it.
        const QString fromStore = TestSupport::errorOf([&] {
            const auto store = TestSupport::connectedStore(path);
            store->checkTable();
        });
        QVERIFY2(fromStore.contains(says), qPrintable(fromStore));
    }

    // A library in the engine's folder runs as the operator whenever a catalogue is opened: one another
    // user could have put there never runs, and the catalogue still opens, with the cause named.
    void plantedEngineFilesNeverRun_data()
    {
        QTest::addColumn<QString>("planter"); // who makes the cache folders
        QTest::addColumn<QString>("mode");    // of the engine's folders
        QTest::addColumn<QString>("says");    // empty: the folder is used, the library made right
        QTest::addColumn<QString>("remedy");
        QTest::newRow("another user's open cache") << kIntruder << "777"
                                                   << "belongs to kestrova-intruder"
                                                   << "sudo chown kestrova-operator";
        QTest::newRow("the operator's cache, open to others") << kOperator << "777"
                                                              << "may be written by other users (mode 0777)"
                                                              << "rm -r";
        QTest::newRow("the operator's own cache, a library of the right size and date")
            << kOperator << "700" << QString() << QString();
    }

    void plantedEngineFilesNeverRun()
    {
        QFETCH(QString, planter);
        QFETCH(QString, mode);
        QFETCH(QString, says);
        QFETCH(QString, remedy);
        if (m_shared.isEmpty())
            QSKIP("no users to test with");
        const QString system = FirebirdEnvironment::systemFirebirdDir();
        QVERIFY(!system.isEmpty());
        QString name = QString::fromLatin1(QTest::currentDataTag());
        name.replace(QRegularExpression(QStringLiteral("[^a-z]+")), QStringLiteral("-"));
        const QString folder = m_shared + QStringLiteral("/planted-") + name;
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(rootSh(QStringLiteral("chown %1 '%2' && chmod 755 '%2'").arg(kOperator, folder)));
        const QString catalogue = operatorsCatalogue(folder, QStringLiteral("600"));
        QVERIFY(!catalogue.isEmpty());
        const QString cache = m_shared + QStringLiteral("/cache-") + name;
        const QString root = cache + QStringLiteral("/kestrova/firebird");
        const QString library = root + QStringLiteral("/intl/libfbintl.so");
        const QString mark = m_shared + QStringLiteral("/mark-") + name;
        QFile::remove(mark);

        // A whole root as the engine finds it, its character-set library swapped for one of the same
        // size and a later date.
        const QString planted = m_base.filePath(QStringLiteral("planted-%1.so").arg(name));
        QVERIFY(QFile::copy(QStringLiteral(KESTROVA_PLANTED_LIBRARY), planted));
        QVERIFY(QFileInfo(planted).size() < QFileInfo(system + QStringLiteral("/intl/libfbintl.so")).size());
        QVERIFY(rootSh(QStringLiteral("truncate -s %1 '%2' && chmod 644 '%2'")
                           .arg(QFileInfo(system + QStringLiteral("/intl/libfbintl.so")).size())
                           .arg(planted)));
        const QString make =
            QStringLiteral(
                "mkdir -p '%1/intl' && chmod 755 '%3' '%3/kestrova' && chmod %2 '%1' '%1/intl' && ln -s '%4/plugins' "
                "'%1/plugins' && ln -s '%4/firebird.msg' '%1/firebird.msg' && cp -L '%4/intl/fbintl.conf' "
                "'%1/intl/' && printf '# Written by Kestrova: several processes may open one catalogue "
                "file.\nServerMode = SuperClassic\n' > '%1/firebird.conf'")
                .arg(root, mode, cache, system);
        QVERIFY(as(planter, {QStringLiteral("sh"), QStringLiteral("-c"), make}).exitCode == 0);
        const QString libraryOwner = planter == kOperator && mode == QLatin1String("777") ? kIntruder : planter;
        QVERIFY(as(libraryOwner, {QStringLiteral("cp"), planted, library}).exitCode == 0);
        QVERIFY(as(libraryOwner, {QStringLiteral("touch"), QStringLiteral("-d"), QStringLiteral("tomorrow"), library})
                    .exitCode
                == 0);

        const Run run =
            as(kOperator, {m_tool, QStringLiteral("list"), catalogue},
               {QStringLiteral("XDG_CACHE_HOME=") + cache, QStringLiteral("KESTROVA_PLANTED_MARK=") + mark});
        QVERIFY2(!QFile::exists(mark), "the planted library ran as the operator");
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        QVERIFY2(run.out.section(QLatin1Char('\n'), 1).startsWith(QStringLiteral("1\tA1\t")), qPrintable(run.out));
        if (says.isEmpty()) {
            QVERIFY2(!run.err.contains(QStringLiteral("not kept in")), qPrintable(run.err));
            QCOMPARE(TestSupport::readFile(library),
                     TestSupport::readFile(system + QStringLiteral("/intl/libfbintl.so")));
        } else {
            QVERIFY2(run.err.contains(QStringLiteral("the engine's files are not kept in")) && run.err.contains(says),
                     qPrintable(run.err));
            QVERIFY2(run.err.contains(remedy), qPrintable(run.err)); // and what to do about it
        }
        m_cleanup << cache;
    }

    // A process killed with the catalogue open leaves the engine's trace file behind; the next
    // process to open the catalogue removes it when no process has it open, and never one that a
    // live process uses.
    void traceFilesOfKilledProcessesAreRemoved()
    {
        QTemporaryDir dir;
        const QString catalogue = dir.filePath(QStringLiteral("Kestrova.gdb"));
        const QString lock = catalogue + QStringLiteral(".lock");
        const QProcessEnvironment environment = freshEnvironment();
        Run run = runProcess(m_tool, {QStringLiteral("init"), catalogue}, environment);
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));

        const QString holderProgram = TestSupport::binary(QStringLiteral("catalogue_holder"));
        const auto startHolder = [&](QProcess &holder) {
            holder.setProcessEnvironment(environment);
            holder.start(holderProgram, {catalogue});
            while (holder.state() != QProcess::NotRunning && !holder.canReadLine())
                holder.waitForReadyRead(30000);
            return holder.readLine() == "ready\n";
        };

        QProcess killed;
        QVERIFY(startHolder(killed));
        const QStringList left = traceFiles(lock);
        QCOMPARE(left.size(), 1);
        killed.kill(); // SIGKILL: no chance to clean up
        QVERIFY(killed.waitForFinished());
        QCOMPARE(traceFiles(lock), left);

        QProcess live;
        QVERIFY(startHolder(live));
        const QStringList held = traceFiles(lock);
        QCOMPARE(held.size(), 1); // the killed one's is gone, the live one's is there
        QVERIFY(held != left);

        // Another process while the live one holds the catalogue leaves its file alone.
        run = runProcess(m_tool, {QStringLiteral("list"), catalogue}, environment);
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        QCOMPARE(traceFiles(lock), held);

        live.kill();
        QVERIFY(live.waitForFinished());
        run = runProcess(m_tool, {QStringLiteral("list"), catalogue}, environment);
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        QCOMPARE(traceFiles(lock), QStringList());
    }
};

QTEST_GUILESS_MAIN(TestLockFolder)
#include "tst_lockfolder.moc"
