// The catalogue on a Firebird server: created by the tool and by the schema, every statement of the
// store, two stations sharing it, and what a station is told when the server refuses or goes away.
#include "catalogue/CatalogueSchema.h"
#include "catalogue/CatalogueStore.h"
#include "core/SettingsFile.h"
#include "catalogue/ShowCatalogue.h"
#include "core/LingeringWork.h"
#include "core/KestrovaError.h"
#include "tests/support/CatalogueSupport.h"
#include "tests/support/FirebirdServer.h"

#include <QDir>
#include <QFileInfo>
#include <QMap>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using TestSupport::action;
using TestSupport::errorOf;

class TestServerStore : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestSupport::FirebirdServer> m_server;
    int m_files = 0;

    // A path for a new catalogue file in the server's data folder.
    QString newPath() { return m_server->dataFolder() + QStringLiteral("/catalogue%1.fdb").arg(++m_files); }

    // A new catalogue on the server, created by CatalogueSchema; its connection name.
    QString newCatalogue()
    {
        const QString name = m_server->databaseName(newPath());
        CatalogueSchema::create(name, m_server->user(), m_server->password());
        return name;
    }

    std::unique_ptr<CatalogueStore> storeFor(const QString &name, const QString &password)
    {
        auto store = std::make_unique<CatalogueStore>();
        store->setDatabaseName(name);
        store->setCredentials(m_server->user(), password);
        return store;
    }

    // The tool run with the server's user and password in its settings file.
    TestSupport::Run tool(const QStringList &arguments, const QString &password)
    {
        QTemporaryDir config;
        if (!TestSupport::writeFile(config.filePath(QStringLiteral("Kestrova/Kestrova.conf")),
                                    "[Database]\nUser=SYSDBA\nPassword=" + password.toUtf8() + "\n"))
            qFatal("cannot write the tool's settings");
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
        return TestSupport::runProcess(TestSupport::binary(QStringLiteral("kestrova-catalogue")), arguments,
                                       environment);
    }

    // ID -> "CODE NAME" of every row the tool lists.
    QMap<qint32, QString> listedByTool(const QString &name)
    {
        const TestSupport::Run run = tool({QStringLiteral("list"), name}, m_server->password());
        if (run.exitCode != 0)
            return {{-1, run.err}};
        QMap<qint32, QString> rows;
        const QStringList lines = run.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts).mid(1);
        for (const QString &line : lines) {
            const QStringList fields = line.split(QLatin1Char('\t'));
            rows.insert(fields.value(0).toInt(), fields.value(1) + QLatin1Char(' ') + fields.value(2));
        }
        return rows;
    }

    static QMap<qint32, QString> rowsOf(CatalogueStore &store)
    {
        QMap<qint32, QString> rows;
        for (const CatalogueRow &row : store.readCatalogue())
            rows.insert(row.id, row.code + QLatin1Char(' ') + row.name);
        return rows;
    }

private Q_SLOTS:
    void initTestCase()
    {
        TestSupport::isolateEnvironment();
        m_server = std::make_unique<TestSupport::FirebirdServer>();
        if (!m_server->isAvailable())
            QSKIP(qPrintable(m_server->reason()));
        QVERIFY2(m_server->start(), qPrintable(m_server->errorString()));
    }

    void init()
    {
        // A test that stopped the server leaves it running again for the next.
        if (!m_server->isRunning())
            QVERIFY2(m_server->start(), qPrintable(m_server->errorString()));
    }

    void cleanupTestCase() { m_server.reset(); }

    void createdOnTheServer_data()
    {
        QTest::addColumn<bool>("byTool");
        QTest::newRow("kestrova-catalogue init") << true;
        QTest::newRow("CatalogueSchema::create") << false;
    }

    void createdOnTheServer()
    {
        QFETCH(bool, byTool);
        const QString path = newPath();
        const QString name = m_server->databaseName(path);
        QVERIFY(name.startsWith(QStringLiteral("127.0.0.1/%1:/").arg(m_server->port())));
        if (byTool) {
            const TestSupport::Run run = tool({QStringLiteral("init"), name}, m_server->password());
            QVERIFY2(run.exitCode == 0, qPrintable(run.err));
            QCOMPARE(run.out.trimmed(), QStringLiteral("created ") + name);
        } else {
            CatalogueSchema::create(name, m_server->user(), m_server->password());
        }
        // The server wrote the file where the name says, and a store finds the table in it.
        QVERIFY(QFileInfo(path).isFile());
        const auto store = storeFor(name, m_server->password());
        store->checkTable();
        QVERIFY(store->readCatalogue().isEmpty());
        // Creating it again is refused by the server: the file stays as it is.
        const QString again = errorOf([&] { CatalogueSchema::create(name, m_server->user(), m_server->password()); });
        QVERIFY2(again.startsWith(QStringLiteral("Cannot create ") + name), qPrintable(again));
    }

    void everyStatement()
    {
        const QString name = newCatalogue();
        const auto store = storeFor(name, m_server->password());
        const QByteArray picture(300 * 1024, 'p');

        QCOMPARE(store->nextNumbers().id, 1);
        store->insert(action(1, QStringLiteral("A1"), 0, 0, picture));
        store->insert(action(2, QStringLiteral("T1"), 1, 5, QByteArray("t")));
        QCOMPARE(store->insertUnlessTaken(action(2, QStringLiteral("X"))).stored, false);
        QVERIFY_THROWS_EXCEPTION(DuplicateKeyError, store->insert(action(1, QStringLiteral("X"))));
        store->insertAll(3, [](qsizetype i) { return action(qint32(10 + i), QStringLiteral("M%1").arg(i)); });
        const NextNumbers next = store->nextNumbers();
        QCOMPARE((QList<int>{next.id, next.idx, next.subIdx}), (QList<int>{13, 13, 3}));

        ActionRecord edited = action(1, QStringLiteral("A1"), 0, 0, QByteArray("new picture"));
        edited.name = QStringLiteral("Зал 1");
        store->update(edited);
        QCOMPARE(store->readAction(1).value().name, QStringLiteral("Зал 1"));
        QCOMPARE(store->body(1), QByteArray("new picture"));
        QVERIFY(!store->readAction(99));
        const QString missing = errorOf([&] { store->update(action(99, QStringLiteral("Z"))); });
        QVERIFY2(missing.startsWith(QStringLiteral("Action 99 is no longer in the catalogue")), qPrintable(missing));

        store->deleteOne(2);
        QCOMPARE(errorOf([&] { store->deleteOne(2); }), QStringLiteral("Update Failed"));
        store->deleteMany({10, 12});
        QCOMPARE(TestSupport::storedIds(*store), (QList<qint32>{1, 11}));
        QCOMPARE(TestSupport::storedActions(*store).size(), 2);

        // Show mode: rows at once, each picture when asked for, from the snapshot taken at Start.
        const QList<ShowRow> rows = store->readShowRows();
        QCOMPARE(rows.size(), 2);
        const auto first =
            std::find_if(rows.begin(), rows.end(), [](const ShowRow &row) { return row.action.id == 1; });
        QCOMPARE(first->bodySize, qint64(11));
        const std::shared_ptr<ShowCatalogue> show = store->openShowCatalogue();
        QCOMPARE(show->rows().size(), 2);
        store->update(action(1, QStringLiteral("A1"), 0, 0, QByteArray("changed after Start")));
        QCOMPARE(show->body(1), QByteArray("new picture"));
    }

    void twoStationsSeeEachOthersChanges_data()
    {
        QTest::addColumn<bool>("secondIsTool");
        QTest::newRow("two stores") << false;
        QTest::newRow("a store and the tool") << true;
    }

    void twoStationsSeeEachOthersChanges()
    {
        QFETCH(bool, secondIsTool);
        const QString name = newCatalogue();
        const auto first = storeFor(name, m_server->password());
        const auto second = storeFor(name, m_server->password());
        const auto seenBySecond = [&] { return secondIsTool ? listedByTool(name) : rowsOf(*second); };
        QCOMPARE(rowsOf(*first), (QMap<qint32, QString>{}));
        QCOMPARE(seenBySecond(), (QMap<qint32, QString>{}));

        first->insert(action(1, QStringLiteral("A1")));
        QCOMPARE(seenBySecond(), (QMap<qint32, QString>{{1, "A1 action 1"}}));

        if (secondIsTool) {
            // The tool takes pictures only: the smallest there is, a 1 x 1 PBM.
            const QString picture = m_server->dataFolder() + QStringLiteral("/picture.pbm");
            QVERIFY(TestSupport::writeFile(picture, "P1\n1 1\n0\n"));
            const TestSupport::Run run =
                tool({QStringLiteral("add"), name, QStringLiteral("B2"), QStringLiteral("Second"), picture},
                     m_server->password());
            QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        } else {
            second->insert(action(2, QStringLiteral("B2")));
            second->update(action(2, QStringLiteral("B2"), 0, 0, QByteArray("P1\n1 1\n0\n")));
        }
        QCOMPARE(rowsOf(*first).value(2).left(3), QStringLiteral("B2 "));
        QCOMPARE(first->body(2), QByteArray("P1\n1 1\n0\n"));

        ActionRecord renamed = action(1, QStringLiteral("A1"));
        renamed.name = QStringLiteral("Renamed");
        first->update(renamed);
        first->deleteOne(2);
        QCOMPARE(seenBySecond(), (QMap<qint32, QString>{{1, "A1 Renamed"}}));

        if (!secondIsTool) {
            second->deleteMany({1});
            QCOMPARE(rowsOf(*first), (QMap<qint32, QString>{}));
        }
    }

    void refusalsNameTheServer_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("expected");
        QTest::newRow("wrong password") << "password"
                                        << "user name and password are not defined";
        QTest::newRow("closed port") << "port"
                                     << "Unable to complete network request";
        QTest::newRow("server stopped mid-run") << "stopped"
                                                << "";
    }

    // Refusals name the catalogue's server and never show the password; a store whose server went
    // away opens the catalogue again at the next step once the server is back.
    void refusalsNameTheServer()
    {
        QFETCH(QString, fault);
        QFETCH(QString, expected);
        QString name = newCatalogue();
        QString password = m_server->password();
        if (fault == QLatin1String("password"))
            password = QStringLiteral("wrong-") + password;
        if (fault == QLatin1String("port"))
            name.replace(QStringLiteral("/%1:").arg(m_server->port()),
                         QStringLiteral("/%1:").arg(m_server->port() + 1));
        const auto store = storeFor(name, password);
        if (fault == QLatin1String("stopped")) {
            store->insert(action(1, QStringLiteral("A1")));
            m_server->stop();
        }

        const QString message = errorOf([&] { store->readCatalogue(); });
        QVERIFY2(message.contains(name), qPrintable(message));
        QVERIFY2(message.contains(expected), qPrintable(message));
        QVERIFY2(!message.contains(password), qPrintable(message));
        QVERIFY(!m_server->password().isEmpty() && !message.contains(m_server->password()));

        if (fault == QLatin1String("stopped")) {
            // Down still: the next step is refused as clearly, without waiting on the old connection.
            const QString again = errorOf([&] { store->insert(action(2, QStringLiteral("B2"))); });
            QVERIFY2(again.contains(name), qPrintable(again));
            QVERIFY2(m_server->start(), qPrintable(m_server->errorString()));
            QCOMPARE(TestSupport::storedIds(*store), (QList<qint32>{1}));
            store->insert(action(2, QStringLiteral("B2")));
            QCOMPARE(TestSupport::storedIds(*storeFor(name, password)), (QList<qint32>{1, 2}));
        }
    }

    void unusualPasswordsWork_data()
    {
        QTest::addColumn<QString>("password");
        QTest::newRow("quotes") << QStringLiteral("it's \"quoted\"");
        QTest::newRow("Cyrillic") << QStringLiteral("пароль-Ёж");
        QTest::newRow("Latin accents and INI syntax") << QStringLiteral("Grüße;=[x]\\#");
    }

    // A user whose password holds quotes, non-ASCII letters or the settings file's own syntax logs in
    // through the store and through the tool, whose settings file holds the password as the program
    // stores it; a wrong one is refused without showing it.
    void unusualPasswordsWork()
    {
        QFETCH(QString, password);
        const QString name = newCatalogue();
        const QString user = QStringLiteral("STATION%1").arg(m_files);
        {
            // The server's administrator, in UTF-8, adds the user.
            QSqlDatabase admin = QSqlDatabase::addDatabase(QStringLiteral("QIBASE"), QStringLiteral("admin"));
            admin.setDatabaseName(name);
            admin.setUserName(m_server->user());
            admin.setPassword(m_server->password());
            admin.setConnectOptions(QStringLiteral("ISC_DPB_LC_CTYPE=UTF8"));
            QVERIFY2(admin.open(), qPrintable(admin.lastError().text()));
            QSqlQuery query(admin);
            QString quoted = password;
            quoted.replace(QLatin1Char('\''), QStringLiteral("''"));
            QVERIFY2(query.exec(QStringLiteral("create user %1 password '%2'").arg(user, quoted)),
                     qPrintable(query.lastError().text()));
            QVERIFY2(query.exec(QStringLiteral("grant all on ACTIONS to %1").arg(user)),
                     qPrintable(query.lastError().text()));
            query = QSqlQuery();
            admin.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("admin"));

        auto store = std::make_unique<CatalogueStore>();
        store->setDatabaseName(name);
        store->setCredentials(user, password);
        store->insert(action(1, QStringLiteral("A1")));
        QCOMPARE(TestSupport::storedIds(*store), (QList<qint32>{1}));

        // The tool, with the password in a settings file written the way the program writes it.
        QTemporaryDir config;
        const QString conf = config.filePath(QStringLiteral("Kestrova/Kestrova.conf"));
        {
            SettingsFile file({conf, QString()});
            file.setValue(SettingsFile::kDatabaseGroup, SettingsFile::kDatabaseUser, user);
            file.setValue(SettingsFile::kDatabaseGroup, SettingsFile::kDatabasePassword, password);
            QVERIFY(file.commit());
        }
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
        const TestSupport::Run listed = TestSupport::runProcess(
            TestSupport::binary(QStringLiteral("kestrova-catalogue")), {QStringLiteral("list"), name}, environment);
        QVERIFY2(listed.exitCode == 0, qPrintable(listed.err));
        QVERIFY2(listed.out.contains(QStringLiteral("A1")), qPrintable(listed.out));
        QVERIFY(!listed.out.contains(password) && !listed.err.contains(password));

        const QString wrong = password + QStringLiteral("x");
        store = std::make_unique<CatalogueStore>();
        store->setDatabaseName(name);
        store->setCredentials(user, wrong);
        const QString message = errorOf([&] { store->readCatalogue(); });
        QVERIFY2(message.contains(name), qPrintable(message));
        QVERIFY2(!message.contains(password), qPrintable(message));
    }

    // A station configured with --config FILE logs in with FILE's user and password; the catalogue
    // tool reaches its catalogue with the same option.
    void toolTakesAStationsSettingsFile_data()
    {
        QTest::addColumn<QString>("option"); // "" none, "--config" FILE apart, "--config=" FILE joined
        QTest::addColumn<QString>("file");   // the file given: "station" or "missing"
        QTest::addColumn<int>("exitCode");
        QTest::newRow("no --config: the user's own file, whose password is wrong") << ""
                                                                                   << "station" << 1;
        QTest::newRow("--config FILE") << "--config"
                                       << "station" << 0;
        QTest::newRow("--config=FILE") << "--config="
                                       << "station" << 0;
        QTest::newRow("--config of a file that is not there") << "--config"
                                                              << "missing" << 1;
    }

    void toolTakesAStationsSettingsFile()
    {
        QFETCH(QString, option);
        QFETCH(QString, file);
        QFETCH(int, exitCode);
        const QString name = newCatalogue();
        storeFor(name, m_server->password())->insert(action(1, QStringLiteral("A1")));
        QTemporaryDir config;
        QVERIFY(TestSupport::writeFile(config.filePath(QStringLiteral("Kestrova/Kestrova.conf")),
                                       "[Database]\nPassword=not-the-password\n"));
        const QString station = config.filePath(file + QStringLiteral(".conf"));
        if (file == QLatin1String("station")) {
            QVERIFY(TestSupport::writeFile(station, "[Database]\nUser=SYSDBA\nPassword=" + m_server->password().toUtf8()
                                                        + "\n"));
        }
        QStringList arguments{QStringLiteral("list"), name};
        if (option == QLatin1String("--config"))
            arguments << option << station;
        else if (!option.isEmpty())
            arguments << option + station;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
        const TestSupport::Run run =
            TestSupport::runProcess(TestSupport::binary(QStringLiteral("kestrova-catalogue")), arguments, environment);
        QCOMPARE(run.exitCode, exitCode);
        if (exitCode == 0)
            QVERIFY2(run.out.section(u'\n', 1).startsWith(QStringLiteral("1\tA1\t")), qPrintable(run.out));
        else if (file == QLatin1String("missing"))
            QCOMPARE(
                run.errorLine(QStringLiteral("kestrova-catalogue: ")),
                QStringLiteral("kestrova-catalogue: the settings file %1 does not exist: name an existing file (to "
                               "begin a new one, create it empty first: touch %1)")
                    .arg(station));
    }

    // The show's catalogue reads for the screen before any read for the background that has not started:
    // a command's picture never waits behind warming. Reads queue here behind one that a stopped server
    // holds; letting go of the catalogue meanwhile waits for none of them.
    void theScreensReadGoesFirst()
    {
        const QString name = newCatalogue();
        const auto store = storeFor(name, m_server->password());
        const QByteArray large(2 << 20, 'L');
        store->insert(action(1, QStringLiteral("A1"), 0, 0, QByteArray("held by the server")));
        store->insert(action(2, QStringLiteral("B2"), 0, 0, large));
        store->insert(action(3, QStringLiteral("C3"), 0, 0, large));
        store->insert(action(4, QStringLiteral("D4"), 0, 0, QByteArray("for the screen")));
        std::shared_ptr<ShowCatalogue> show = store->openShowCatalogue();
        m_server->suspend();
        TestSupport::ResumeLater resume(*m_server, std::chrono::seconds(5));
        std::atomic<int> finished{0};
        std::atomic<int> finishedAs[5] = {};
        std::vector<std::thread> readers;
        const auto read = [&](qint32 id, PictureSource::Lane lane) {
            readers.emplace_back([&finished, &finishedAs, show, id, lane] {
                try {
                    show->body(id, lane);
                } catch (const KestrovaError &) {
                }
                finishedAs[id] = ++finished;
            });
            QTest::qWait(200); // in the queue before the next one
        };
        read(1, PictureSource::Lane::Background); // the catalogue's thread is inside this one
        read(2, PictureSource::Lane::Background);
        read(3, PictureSource::Lane::Background);
        read(4, PictureSource::Lane::Screen);
        QElapsedTimer letGo;
        letGo.start();
        show->release();
        show.reset();
        const qint64 letGoMs = letGo.elapsed();
        resume.resumeNow();
        for (std::thread &reader : readers)
            reader.join();
        QVERIFY2(letGoMs < 1000, qPrintable(QString::number(letGoMs)));
        QCOMPARE(finishedAs[1].load(), 1);
        QVERIFY2(finishedAs[4] < finishedAs[2] && finishedAs[4] < finishedAs[3],
                 qPrintable(QStringLiteral("finished as %1, %2, %3, %4")
                                .arg(finishedAs[1])
                                .arg(finishedAs[2])
                                .arg(finishedAs[3])
                                .arg(finishedAs[4])));
        QVERIFY(LingeringWork::waitForAll(std::chrono::seconds(10)));
    }

    // A server restarted during a show takes the show's snapshot with it. Pictures are read again once it is
    // back, but only those of rows still as they were at Start: an edit made meanwhile never reaches the show.
    void aShowOutlivesARestartedServer()
    {
        const QString name = newCatalogue();
        const auto store = storeFor(name, m_server->password());
        for (qint32 id = 1; id <= 3; ++id)
            store->insert(
                action(id, QStringLiteral("A%1").arg(id), 0, 0, QByteArray("picture ") + QByteArray::number(id)));
        const std::shared_ptr<ShowCatalogue> show = store->openShowCatalogue();
        QCOMPARE(show->body(1), QByteArray("picture 1"));

        m_server->stop();
        const QString down = errorOf([&] { show->body(2); });
        QVERIFY2(down.contains(name), qPrintable(down));
        QVERIFY2(m_server->start(), qPrintable(m_server->errorString()));
        // Edited (same length) while the show could not see it.
        storeFor(name, m_server->password())->update(action(3, QStringLiteral("A3"), 0, 0, QByteArray("PICTURE 3")));

        QCOMPARE(show->body(2), QByteArray("picture 2"));
        const QString changed = errorOf([&] { show->body(3); });
        QVERIFY2(changed.contains(QStringLiteral("changed or deleted")), qPrintable(changed));
        // A large clip is read a part at a time, by the same rule.
        QCOMPARE(show->bodyRange(2, 8, 10), QByteArray("2"));
        const QString changedPart = errorOf([&] { show->bodyRange(3, 0, 7); });
        QVERIFY2(changedPart.contains(QStringLiteral("changed or deleted")), qPrintable(changedPart));
        QCOMPARE(show->body(1), QByteArray("picture 1"));
    }
};

QTEST_GUILESS_MAIN(TestServerStore)
#include "tst_serverstore.moc"
