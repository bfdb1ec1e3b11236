#include "catalogue/CatalogueStore.h"
#include "catalogue/ShowCatalogue.h"
#include "core/LingeringWork.h"
#include "core/KestrovaError.h"
#include "tests/support/CatalogueSupport.h"

#include <QFileInfo>
#include <QTest>

#include <random>
#include <thread>

using TestSupport::action;
using TestSupport::errorOf;

namespace {
ActionRecord withBody(qint32 id, const QString &code, const QByteArray &body)
{
    ActionRecord record = action(id, code);
    record.body = body;
    return record;
}

QByteArray versionOf(const ShowCatalogue &catalogue, qint32 id)
{
    for (const ShowRow &row : catalogue.rows()) {
        if (row.action.id == id)
            return row.bodyVersion;
    }
    return {};
}
} // namespace

// Show mode reads pictures long after Start; what it reads must be the catalogue as it was at Start.
class TestShowCatalogue : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestSupport::TempCatalogue> m_catalogue;
    std::unique_ptr<CatalogueStore> m_store;

private Q_SLOTS:
    void initTestCase() { TestSupport::isolateEnvironment(); }

    void init()
    {
        m_catalogue = std::make_unique<TestSupport::TempCatalogue>();
        QVERIFY(m_catalogue->isValid());
        TestSupport::insertActions(m_catalogue->path(),
                                   {withBody(1, "A1", "first picture"), withBody(2, "B2", "second picture"),
                                    withBody(3, "C3", "third picture")});
        m_store = TestSupport::connectedStore(m_catalogue->path());
    }

    void cleanup()
    {
        m_store.reset();
        // A catalogue let go closes its connection on its own thread; the file goes once it has.
        QVERIFY(LingeringWork::waitForAll(std::chrono::seconds(10)));
        m_catalogue.reset();
    }

    void rowsArriveWithoutPicturesInReadOrder()
    {
        const std::shared_ptr<ShowCatalogue> catalogue = m_store->openShowCatalogue();
        QList<qint32> ids;
        for (const ShowRow &row : catalogue->rows()) {
            ids << row.action.id;
            QVERIFY(!row.action.body);
            QVERIFY(!row.bodyVersion.isEmpty());
        }
        QCOMPARE(ids, (QList<qint32>{1, 2, 3}));
        QCOMPARE(catalogue->rows().at(1).action.code, QStringLiteral("B2"));
        QCOMPARE(catalogue->rows().at(1).bodySize, qint64(QByteArray("second picture").size()));
        QCOMPARE(catalogue->body(2), QByteArray("second picture"));
    }

    // Every change made after the show started, committed by another connection, stays out of it.
    void picturesAreReadAsTheyWereAtStart()
    {
        const std::shared_ptr<ShowCatalogue> catalogue = m_store->openShowCatalogue();
        m_store->update(withBody(1, "A1", "edited picture"));
        m_store->deleteOne(2);
        m_store->insert(withBody(4, "D4", "added picture"));

        QCOMPARE(catalogue->body(1), QByteArray("first picture"));
        QCOMPARE(catalogue->body(2), QByteArray("second picture"));
        QCOMPARE(catalogue->body(4), QByteArray());
        QCOMPARE(catalogue->rows().size(), 3);

        // The next show sees the catalogue as it is then.
        const std::shared_ptr<ShowCatalogue> next = m_store->openShowCatalogue();
        QCOMPARE(next->body(1), QByteArray("edited picture"));
        QCOMPARE(next->rows().size(), 3); // 1, 3 and 4
    }

    // The version names the bytes: the same while a row is left alone, another once its picture changes,
    // and never the same for two rows.
    void versionChangesWithThePicture()
    {
        const std::shared_ptr<ShowCatalogue> before = m_store->openShowCatalogue();
        // Of the same length: only the bytes differ.
        m_store->update(withBody(1, "A1", "FIRST PICTURE"));
        const std::shared_ptr<ShowCatalogue> after = m_store->openShowCatalogue();
        QCOMPARE(versionOf(*after, 3), versionOf(*before, 3));
        QVERIFY(versionOf(*after, 1) != versionOf(*before, 1));
        QVERIFY(versionOf(*before, 1) != versionOf(*before, 2));
        QVERIFY(versionOf(*before, 2) != versionOf(*before, 3));

        // Another catalogue with the same rows written alike has versions of its own.
        TestSupport::TempCatalogue other;
        QVERIFY(other.isValid());
        TestSupport::insertActions(other.path(),
                                   {withBody(1, "A1", "first picture"), withBody(2, "B2", "second picture"),
                                    withBody(3, "C3", "third picture")});
        const std::unique_ptr<CatalogueStore> otherStore = TestSupport::connectedStore(other.path());
        QVERIFY(versionOf(*otherStore->openShowCatalogue(), 3) != versionOf(*before, 3));
    }

    // A large clip is read a part at a time: every part is of the picture as it was at Start, and once the
    // snapshot is let go, parts are read only from a row still as it was then.
    void partsAreReadAsTheyWereAtStart_data()
    {
        QTest::addColumn<bool>("letGo"); // the snapshot let go (as after a lost connection) before reading
        QTest::addColumn<qint32>("id");
        QTest::addColumn<qint64>("offset");
        QTest::addColumn<qint64>("length");
        QTest::addColumn<QByteArray>("expected"); // null: refused
        QTest::newRow("the start") << false << 1 << qint64(0) << qint64(5) << QByteArray("first");
        QTest::newRow("the middle") << false << 1 << qint64(6) << qint64(3) << QByteArray("pic");
        QTest::newRow("beyond the end") << false << 1 << qint64(10) << qint64(100) << QByteArray("ure");
        QTest::newRow("past the end") << false << 1 << qint64(13) << qint64(10) << QByteArray("");
        QTest::newRow("a row deleted since") << false << 2 << qint64(7) << qint64(7) << QByteArray("picture");
        QTest::newRow("a row added since") << false << 4 << qint64(0) << qint64(5) << QByteArray("");
        QTest::newRow("let go, unchanged") << true << 3 << qint64(6) << qint64(8) << QByteArray("picture");
        QTest::newRow("let go, changed since") << true << 1 << qint64(0) << qint64(5) << QByteArray();
        QTest::newRow("let go, deleted since") << true << 2 << qint64(0) << qint64(5) << QByteArray();
    }
    void partsAreReadAsTheyWereAtStart()
    {
        QFETCH(bool, letGo);
        QFETCH(qint32, id);
        QFETCH(qint64, offset);
        QFETCH(qint64, length);
        QFETCH(QByteArray, expected);
        const std::shared_ptr<ShowCatalogue> catalogue = m_store->openShowCatalogue();
        if (letGo)
            catalogue->release();
        m_store->update(withBody(1, "A1", "FIRST PICTURE"));
        m_store->deleteOne(2);
        m_store->insert(withBody(4, "D4", "added picture"));
        if (expected.isNull()) {
            const QString error = errorOf([&] { catalogue->bodyRange(id, offset, length); });
            QVERIFY2(error.contains(QStringLiteral("changed or deleted")), qPrintable(error));
        } else {
            QCOMPARE(catalogue->bodyRange(id, offset, length, PictureSource::Lane::Background), expected);
        }
    }

    // The parts of a large clip are blobs the engine makes for each read; those read in the show's
    // snapshot would stay in the catalogue file until the show ends. The file keeps no more than a part.
    void partsTakeNoLastingRoomInTheFile()
    {
        QByteArray clip;
        std::mt19937 random{7};
        for (int i = 0; i < 8 << 20; i += 4) {
            const quint32 word = random();
            clip.append(reinterpret_cast<const char *>(&word), 4);
        }
        m_store->insert(withBody(5, "E5", clip));
        const std::shared_ptr<ShowCatalogue> catalogue = m_store->openShowCatalogue();
        const qint64 before = QFileInfo(m_catalogue->path()).size();
        const qint64 part = 1 << 20;
        QByteArray read;
        for (qint64 offset = 0; offset < clip.size(); offset += part)
            read += catalogue->bodyRange(5, offset, part, PictureSource::Lane::Background);
        QVERIFY(read == clip);
        const qint64 grown = QFileInfo(m_catalogue->path()).size() - before;
        QVERIFY2(grown < clip.size() / 2, qPrintable(QStringLiteral("the file grew by %1 bytes").arg(grown)));
    }

    void picturesAreReadFromAnyThread()
    {
        const std::shared_ptr<ShowCatalogue> catalogue = m_store->openShowCatalogue();
        QByteArray fromWorkers[2];
        std::thread first([&] { fromWorkers[0] = catalogue->body(3); });
        std::thread second([&] { fromWorkers[1] = catalogue->body(1); });
        first.join();
        second.join();
        QCOMPARE(fromWorkers[0], QByteArray("third picture"));
        QCOMPARE(fromWorkers[1], QByteArray("first picture"));
    }

    void aCatalogueThatIsGoneIsRefused()
    {
        CatalogueStore store;
        store.setDatabaseName(m_catalogue->folder() + QStringLiteral("/missing.gdb"));
        const QString error = errorOf([&] { store.openShowCatalogue(); });
        QVERIFY2(error.contains(QStringLiteral("does not exist")), qPrintable(error));
    }
};

QTEST_GUILESS_MAIN(TestShowCatalogue)
#include "tst_showcatalogue.moc"
