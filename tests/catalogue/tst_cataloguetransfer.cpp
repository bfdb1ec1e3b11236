#include "catalogue/CatalogueSchema.h"
#include "catalogue/CatalogueTransfer.h"
#include "core/DatabaseSettings.h"
#include "tests/support/CatalogueSupport.h"
#include "tests/support/PictureSupport.h"

#include <QDir>
#include <QFile>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

// Exports `store` into the new private folder `folder` and gives its actions.csv as written; empty when
// either failed.
static QString exportedTable(CatalogueStore &store, const QString &folder)
{
    if (!QDir().mkdir(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
        return {};
    CatalogueTransfer::exportCatalogue(store, folder, false);
    QFile table(folder + "/actions.csv");
    return table.open(QIODevice::ReadOnly) ? QString::fromUtf8(table.readAll()) : QString();
}

// Import driven through the library, for what the built tool cannot show: a file changed between
// its check and the insert. The progress report just before a row is sent is the moment.
class TestCatalogueTransfer : public QObject
{
    Q_OBJECT

    const QString kHeader = QStringLiteral("ID,NAME,CODE,IDX,ISTIMER,TIMERTIME,SUBIDX,PICTURE");

private Q_SLOTS:
    void initTestCase() { TestSupport::isolateEnvironment(); }

    // The bytes stored are the bytes checked: a picture swapped for a link or for other bytes
    // after its check refuses the whole import; written again with the same bytes, it goes in.
    void importStoresTheBytesItChecked_data()
    {
        QTest::addColumn<bool>("fromTable");
        QTest::addColumn<QString>("swap");
        QTest::addColumn<QString>("says"); // empty: imported
        for (const bool fromTable : {true, false}) {
            const char *const mode = fromTable ? "table" : "plain folder";
            QTest::addRow("%s, swapped for a link to a key", mode) << fromTable << "link" << "is a link";
            QTest::addRow("%s, swapped for another picture", mode) << fromTable << "other" << "changed after it was checked";
            QTest::addRow("%s, written again the same", mode) << fromTable << "same" << "";
        }
    }

    void importStoresTheBytesItChecked()
    {
        QFETCH(bool, fromTable);
        QFETCH(QString, swap);
        QFETCH(QString, says);
        const TestSupport::TempCatalogue catalogue;
        QVERIFY(catalogue.isValid());
        QTemporaryDir dir;
        const QString folder = dir.filePath(QStringLiteral("in"));
        const QByteArray red = TestSupport::solidPicture(Qt::red);
        QVERIFY(TestSupport::writeFile(folder + "/a.png", red));
        QVERIFY(TestSupport::writeFile(folder + "/b.png", TestSupport::solidPicture(Qt::blue)));
        QVERIFY(TestSupport::writeFile(dir.filePath("id_rsa"), "-----BEGIN OPENSSH PRIVATE KEY-----\n"));
        if (fromTable) {
            QVERIFY(TestSupport::writeFile(folder + "/actions.csv", (kHeader + "\r\n1,a,A,1,0,0,1,a.png\r\n"
                                                                               "2,b,B,2,0,0,1,b.png\r\n")
                                                                        .toUtf8()));
        }
        const auto store = TestSupport::connectedStore(catalogue.path());
        // The first row is sent right after the first "adding" report; its picture is read then.
        bool swapped = false;
        const auto swapFirst = [&](const QString &stage, qsizetype, qsizetype) {
            if (stage != QLatin1String("adding") || swapped)
                return;
            swapped = true;
            QFile::remove(folder + "/a.png");
            const bool made = swap == QLatin1String("link")
                                  ? QFile::link(dir.filePath("id_rsa"), folder + "/a.png")
                                  : TestSupport::writeFile(folder + "/a.png", swap == QLatin1String("same")
                                                                                  ? red
                                                                                  : TestSupport::solidPicture(Qt::green));
            if (!made)
                qFatal("cannot swap the picture");
        };
        const QString error =
            TestSupport::errorOf([&] { CatalogueTransfer::importFolder(*store, folder, {}, swapFirst); });
        QVERIFY(swapped);
        if (says.isEmpty()) {
            QCOMPARE(error, QString());
            QCOMPARE(TestSupport::storedIds(*store), (QList<qint32>{1, 2}));
            QCOMPARE(store->body(1), red);
        } else {
            QVERIFY2(error.contains(folder + "/a.png") && error.contains(says) && error.contains("nothing was added"),
                     qPrintable(error));
            QCOMPARE(TestSupport::storedIds(*store), QList<qint32>());
        }
    }

    // Each action's own transition goes out with the export and comes back with the import; a table
    // with transitions is refused by a catalogue that could not keep them, and a transition that is no
    // transition is named with its line.
    void transitionsTravelWithTheTable_data()
    {
        QTest::addColumn<bool>("targetKeepsThem");
        QTest::addColumn<QString>("edit"); // replaces "fade 300" in the exported table
        QTest::addColumn<QString>("refusal");
        QTest::newRow("a round trip") << true << "fade 300" << "";
        QTest::newRow("into a catalogue made before transitions")
            << false << "fade 300" << "TRANSITION gives a transition, and the catalogue";
        QTest::newRow("no transition") << true << "wipe 300"
                                       << "TRANSITION \"wipe 300\": a transition is cut, fade MS or crossfade MS";
    }

    void transitionsTravelWithTheTable()
    {
        QFETCH(bool, targetKeepsThem);
        QFETCH(QString, edit);
        QFETCH(QString, refusal);
        const TestSupport::TempCatalogue source;
        const TestSupport::TempCatalogue target;
        QVERIFY(source.isValid() && target.isValid());
        QVERIFY(CatalogueSchema::upgrade(source.path(), DatabaseSettings::kDefaultUser, DatabaseSettings::kDefaultPassword)
                    .transitionColumn);
        if (targetKeepsThem)
            CatalogueSchema::upgrade(target.path(), DatabaseSettings::kDefaultUser, DatabaseSettings::kDefaultPassword);
        const auto from = TestSupport::connectedStore(source.path());
        ActionRecord own = TestSupport::action(1, "A1", 0, 0, TestSupport::solidPicture(Qt::red));
        own.transition = QStringLiteral("crossfade 400");
        ActionRecord fading = TestSupport::action(2, "B2", 0, 0, TestSupport::solidPicture(Qt::blue));
        fading.transition = QStringLiteral("fade 300");
        from->insert(own);
        from->insert(fading);
        from->insert(TestSupport::action(3, "C3", 0, 0, TestSupport::solidPicture(Qt::green)));
        QTemporaryDir dir;
        const QString folder = dir.filePath(QStringLiteral("out"));
        QString written = exportedTable(*from, folder);
        QVERIFY2(written.startsWith(kHeader + ",TRANSITION,VIDEOEND\r\n"), qPrintable(written));
        QVERIFY(TestSupport::writeFile(folder + "/actions.csv", written.replace("fade 300", edit).toUtf8()));

        const auto into = TestSupport::connectedStore(target.path());
        CatalogueTransfer::ImportOptions options;
        options.keepIds = true;
        try {
            CatalogueTransfer::importFolder(*into, folder, options);
            QVERIFY2(refusal.isEmpty(), "imported");
        } catch (const CatalogueTransfer::ImportRefused &refused) {
            QVERIFY2(!refusal.isEmpty(), qPrintable(refused.message()));
            QCOMPARE(refused.problems().size(), 1);
            QVERIFY2(refused.problems().first().message.contains(refusal), qPrintable(refused.problems().first().message));
            QCOMPARE(TestSupport::storedActions(*into).size(), 0);
            return;
        }
        QCOMPARE(into->readAction(1)->transition, std::optional<QString>("crossfade 400"));
        QCOMPARE(into->readAction(2)->transition, std::optional<QString>("fade 300"));
        QCOMPARE(into->readAction(3)->transition, std::optional<QString>(""));
    }

    // What follows each action's clip goes out with the export and comes back with the import, in its own
    // spelling; a table that gives it is refused by a catalogue that could not keep it, and a text that
    // is no clip's end is named with its line.
    void videoEndsTravelWithTheTable_data()
    {
        QTest::addColumn<bool>("targetKeepsThem");
        QTest::addColumn<QString>("edit"); // replaces "Loop" in the exported table
        QTest::addColumn<QString>("stored"); // action 2's VIDEOEND after the import
        QTest::addColumn<QString>("refusal");
        QTest::addColumn<int>("line");
        QTest::newRow("a round trip") << true << "Loop" << "Loop" << "" << 0;
        QTest::newRow("written in another case") << true << " lOOP" << "Loop" << "" << 0;
        QTest::newRow("into a catalogue made before it")
            << false << "Loop" << ""
            << "VIDEOEND gives what follows a clip, and the catalogue %1 cannot keep it yet: run \"kestrova-catalogue "
               "upgrade %1\" first"
            << 2;
        QTest::newRow("no clip's end") << true << "Rewind" << ""
                                       << "VIDEOEND \"Rewind\": a clip ends with Hold, Loop or Back" << 3;
    }

    void videoEndsTravelWithTheTable()
    {
        QFETCH(bool, targetKeepsThem);
        QFETCH(QString, edit);
        QFETCH(QString, stored);
        QFETCH(QString, refusal);
        QFETCH(int, line);
        const TestSupport::TempCatalogue source;
        const TestSupport::TempCatalogue target;
        QVERIFY(source.isValid() && target.isValid());
        if (targetKeepsThem)
            CatalogueSchema::upgrade(target.path(), DatabaseSettings::kDefaultUser, DatabaseSettings::kDefaultPassword);
        const auto from = TestSupport::connectedStore(source.path());
        {
            // VIDEOEND alone, without TRANSITION
            QSqlQuery add(from->database());
            QVERIFY(add.exec(CatalogueSchema::kAddVideoEnd));
            from->disconnect();
            from->connect();
        }
        ActionRecord back = TestSupport::action(1, "A1", 0, 0, TestSupport::solidPicture(Qt::red));
        back.videoEnd = QStringLiteral("Back");
        ActionRecord loop = TestSupport::action(2, "B2", 0, 0, TestSupport::solidPicture(Qt::blue));
        loop.videoEnd = QStringLiteral("Loop");
        from->insert(back);
        from->insert(loop);
        from->insert(TestSupport::action(3, "C3", 0, 0, TestSupport::solidPicture(Qt::green)));
        QTemporaryDir dir;
        const QString folder = dir.filePath(QStringLiteral("out"));
        QString written = exportedTable(*from, folder);
        QVERIFY2(written.startsWith(kHeader + ",VIDEOEND\r\n"), qPrintable(written));
        QVERIFY2(written.contains(",Back\r\n") && written.contains(",Loop\r\n"), qPrintable(written));
        QVERIFY(TestSupport::writeFile(folder + "/actions.csv", written.replace("Loop", edit).toUtf8()));

        const auto into = TestSupport::connectedStore(target.path());
        CatalogueTransfer::ImportOptions options;
        options.keepIds = true;
        try {
            CatalogueTransfer::importFolder(*into, folder, options);
            QVERIFY2(refusal.isEmpty(), "imported");
        } catch (const CatalogueTransfer::ImportRefused &refused) {
            QVERIFY2(!refusal.isEmpty(), qPrintable(refused.message()));
            QCOMPARE(refused.problems().size(), 1);
            const CatalogueTransfer::Problem &problem = refused.problems().first();
            QVERIFY2(problem.message.contains(refusal.arg(into->databaseName())), qPrintable(problem.message));
            QCOMPARE(problem.line, qsizetype(line));
            QCOMPARE(TestSupport::storedActions(*into).size(), 0);
            return;
        }
        QCOMPARE(into->readAction(1)->videoEnd, std::optional<QString>("Back"));
        QCOMPARE(into->readAction(2)->videoEnd, std::optional<QString>(stored));
        QCOMPARE(into->readAction(3)->videoEnd, std::optional<QString>(""));
    }
};

QTEST_GUILESS_MAIN(TestCatalogueTransfer)
#include "tst_cataloguetransfer.moc"
