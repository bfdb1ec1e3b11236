#include "catalogue/CatalogueTransfer.h"
#include "tests/support/CatalogueSupport.h"
#include "tests/support/PictureSupport.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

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
};

QTEST_GUILESS_MAIN(TestCatalogueTransfer)
#include "tst_cataloguetransfer.moc"
