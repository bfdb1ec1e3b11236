#include "catalogue/CatalogueSchema.h"
#include "catalogue/CatalogueStore.h"
#include "catalogue/CatalogueWatcher.h"
#include "core/DatabaseSettings.h"
#include "core/KestrovaError.h"
#include "core/LingeringWork.h"
#include "tests/support/CatalogueSupport.h"
#include "tests/support/FirebirdServer.h"

#include <QSignalSpy>
#include <QSqlDriver>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

using TestSupport::action;

// A catalogue tells whoever listens that its actions changed: another station's grid can follow.
class TestCatalogueEvents : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestSupport::FirebirdServer> m_server;
    std::unique_ptr<QTemporaryDir> m_dir;
    int m_files = 0;

    struct Catalogue
    {
        QString name;
        QString user;
        QString password;
    };

    // A new catalogue, on the embedded engine or on the test's server.
    std::optional<Catalogue> newCatalogue(bool onServer)
    {
        const QString path =
            (onServer ? m_server->dataFolder() : m_dir->path()) + QStringLiteral("/events%1.gdb").arg(++m_files);
        Catalogue catalogue = onServer
                                  ? Catalogue{m_server->databaseName(path), m_server->user(), m_server->password()}
                                  : Catalogue{path, DatabaseSettings::kDefaultUser, DatabaseSettings::kDefaultPassword};
        CatalogueSchema::create(catalogue.name, catalogue.user, catalogue.password);
        return catalogue;
    }

    static std::unique_ptr<CatalogueStore> connected(const Catalogue &catalogue)
    {
        return TestSupport::connectedStore(catalogue.name, catalogue.user, catalogue.password);
    }

private Q_SLOTS:
    void initTestCase()
    {
        TestSupport::isolateEnvironment();
        m_dir = std::make_unique<QTemporaryDir>();
        m_server = std::make_unique<TestSupport::FirebirdServer>();
        if (m_server->isAvailable())
            QVERIFY2(m_server->start(), qPrintable(m_server->errorString()));
    }

    void cleanupTestCase() { m_server.reset(); }

    void aCommittedChangeIsTold_data()
    {
        QTest::addColumn<bool>("onServer");
        QTest::addColumn<QString>("change");
        for (const bool onServer : {false, true}) {
            const char *engine = onServer ? "server" : "embedded";
            for (const char *change : {"insert", "update", "delete", "insert by another process"})
                QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(QLatin1String(engine), QLatin1String(change))))
                    << onServer << QString::fromLatin1(change);
        }
    }

    void aCommittedChangeIsTold()
    {
        QFETCH(bool, onServer);
        QFETCH(QString, change);
        if (onServer && !m_server->isAvailable())
            QSKIP(qPrintable(m_server->reason()));
        const std::optional<Catalogue> catalogue = newCatalogue(onServer);
        const auto writer = connected(*catalogue);
        writer->insert(action(1, QStringLiteral("A1")));

        const auto listener = connected(*catalogue);
        QSqlDriver *driver = listener->database().driver();
        QSignalSpy told(driver, &QSqlDriver::notification);
        QVERIFY(driver->subscribeToNotification(CatalogueSchema::kChangedEvent));
        // The engine's first telling only gives the driver the count to compare with, and a change
        // committed before it reaches the driver is counted into it, untold. So another row is changed
        // until one change is told; from then on every change must be.
        writer->insert(action(99, QStringLiteral("Z9")));
        for (int tries = 0; told.isEmpty() && tries < 20; ++tries) {
            writer->update(action(99, QStringLiteral("Z%1").arg(tries)));
            told.wait(500);
        }
        QVERIFY2(!told.isEmpty(), "no change to the catalogue was told at all");
        told.clear();

        if (change == QLatin1String("insert by another process")) {
            // The catalogue tool as another station: its own process, with the server's password.
            QTemporaryDir config;
            QVERIFY(TestSupport::writeFile(config.filePath(QStringLiteral("Kestrova/Kestrova.conf")),
                                           "[Database]\nUser=" + catalogue->user.toUtf8()
                                               + "\nPassword=" + catalogue->password.toUtf8() + "\n"));
            // The tool takes pictures only: the smallest there is, a 1 x 1 PBM.
            const QString picture = config.filePath(QStringLiteral("picture.pbm"));
            QVERIFY(TestSupport::writeFile(picture, "P1\n1 1\n0\n"));
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
            const TestSupport::Run run = TestSupport::runProcess(
                TestSupport::binary(QStringLiteral("kestrova-catalogue")),
                {QStringLiteral("add"), catalogue->name, QStringLiteral("D4"), QStringLiteral("other"), picture},
                environment);
            QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        } else if (change == QLatin1String("insert")) {
            writer->insert(action(2, QStringLiteral("B2")));
        }
        if (change == QLatin1String("update"))
            writer->update(action(1, QStringLiteral("C3")));
        else if (change == QLatin1String("delete"))
            writer->deleteOne(1);
        QTRY_VERIFY_WITH_TIMEOUT(!told.isEmpty(), 5000);
        QCOMPARE(told.first().value(0).toString(), CatalogueSchema::kChangedEvent);
        driver->unsubscribeFromNotification(CatalogueSchema::kChangedEvent);
    }

    // A server that stops is noticed at the next check, and once it is back the watcher follows again
    // and tells a change, since edits made meanwhile were not told.
    void theWatcherNoticesALostServerAndFollowsAgain()
    {
        if (!m_server->isAvailable())
            QSKIP(qPrintable(m_server->reason()));
        const std::optional<Catalogue> catalogue = newCatalogue(true);
        CatalogueWatcher watcher;
        watcher.setCheckInterval(std::chrono::milliseconds(100));
        QSignalSpy changed(&watcher, &CatalogueWatcher::changed);
        watcher.watch({catalogue->name, catalogue->user, catalogue->password});
        QTRY_COMPARE_WITH_TIMEOUT(watcher.state(), CatalogueWatcher::State::Following, 30000);
        changed.clear();

        QSignalSpy states(&watcher, &CatalogueWatcher::stateChanged);
        m_server->stop();
        QTRY_COMPARE_WITH_TIMEOUT(watcher.state(), CatalogueWatcher::State::Unreachable, 30000);
        const QString message = states.constLast().value(1).toString();
        QVERIFY2(message.contains(catalogue->name), qPrintable(message));
        QVERIFY2(m_server->start(), qPrintable(m_server->errorString()));
        QTRY_COMPARE_WITH_TIMEOUT(watcher.state(), CatalogueWatcher::State::Following, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(!changed.isEmpty(), 30000);
        watcher.stop();
        QCOMPARE(watcher.state(), CatalogueWatcher::State::Stopped);
    }

    // A server that does not answer holds the watcher's thread, never its stop: the stop returns, and the
    // thread is held as lingering work until the server answers and it has closed its connection.
    void aStopLeavesAThreadTheServerHolds()
    {
        if (!m_server->isAvailable())
            QSKIP(qPrintable(m_server->reason()));
        QVERIFY(LingeringWork::waitForAll(std::chrono::seconds(30)));
        const std::optional<Catalogue> catalogue = newCatalogue(true);
        auto watcher = std::make_unique<CatalogueWatcher>();
        watcher->watch({catalogue->name, catalogue->user, catalogue->password});
        QTRY_COMPARE_WITH_TIMEOUT(watcher->state(), CatalogueWatcher::State::Following, 30000);
        m_server->suspend();
        TestSupport::ResumeLater resume(*m_server, std::chrono::seconds(60));
        watcher->stop();
        watcher.reset();
        QVERIFY(!LingeringWork::waitForAll(std::chrono::milliseconds(0)));
        resume.resumeNow();
        QVERIFY(LingeringWork::waitForAll(std::chrono::seconds(30)));
    }

    // A catalogue made by an earlier version gets what it lacks, the trigger and the columns TRANSITION and
    // VIDEOEND, and keeps every row; a second run changes nothing.
    void upgradeAddsWhatIsMissingOnce_data()
    {
        QTest::addColumn<bool>("dropTrigger");
        QTest::addColumn<bool>("dropTransition");
        QTest::addColumn<bool>("dropVideoEnd");
        QTest::newRow("made before all three") << true << true << true;
        QTest::newRow("made before the trigger, upgraded since") << true << false << false;
        QTest::newRow("made as init makes it") << false << true << true;
        QTest::newRow("upgraded before clips") << false << false << true;
        QTest::newRow("up to date") << false << false << false;
    }

    void upgradeAddsWhatIsMissingOnce()
    {
        QFETCH(bool, dropTrigger);
        QFETCH(bool, dropTransition);
        QFETCH(bool, dropVideoEnd);
        const std::optional<Catalogue> catalogue = newCatalogue(false);
        {
            const auto store = connected(*catalogue);
            store->insert(action(1, QStringLiteral("A1"), 0, 0, QByteArray("picture")));
            QSqlQuery drop(store->database());
            if (dropTrigger)
                QVERIFY(drop.exec(QStringLiteral("drop trigger ACTIONS_CHANGED")));
            // init makes no TRANSITION; upgrade adds it
            if (!dropTransition)
                QVERIFY(drop.exec(CatalogueSchema::kAddTransition));
            if (!dropVideoEnd)
                QVERIFY(drop.exec(CatalogueSchema::kAddVideoEnd));
        }
        const CatalogueSchema::Upgrade added =
            CatalogueSchema::upgrade(catalogue->name, catalogue->user, catalogue->password);
        QCOMPARE(added.changeTrigger, dropTrigger);
        QCOMPARE(added.transitionColumn, dropTransition);
        QCOMPARE(added.videoEndColumn, dropVideoEnd);
        const CatalogueSchema::Upgrade again =
            CatalogueSchema::upgrade(catalogue->name, catalogue->user, catalogue->password);
        QVERIFY(!again.changeTrigger && !again.transitionColumn && !again.videoEndColumn);
        const auto store = connected(*catalogue);
        QCOMPARE(TestSupport::storedActions(*store).size(), 1);
        QCOMPARE(store->body(1), QByteArray("picture"));
        QVERIFY(store->hasTransitionColumn());
        QCOMPARE(store->readAction(1)->transition, std::optional<QString>(QString()));
        QVERIFY(store->hasVideoEndColumn());
        QCOMPARE(store->readAction(1)->videoEnd, std::optional<QString>(QString()));
        QSqlQuery triggers(store->database());
        QVERIFY(triggers.exec(
            QStringLiteral("select count(*) from RDB$TRIGGERS where RDB$TRIGGER_NAME = 'ACTIONS_CHANGED'")));
        QVERIFY(triggers.next());
        QCOMPARE(triggers.value(0).toInt(), 1);
    }
};

QTEST_GUILESS_MAIN(TestCatalogueEvents)
#include "tst_catalogueevents.moc"
