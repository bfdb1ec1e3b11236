#include "core/KestrovaError.h"
#include "show/FrameStore.h"
#include "show/PictureCache.h"
#include "tests/support/PictureSupport.h"

#include <QDirIterator>
#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QScopeGuard>
#include <QTest>

#include <atomic>

#include <unistd.h>

using TestSupport::solidPicture;

namespace {

const QSize kScreen(80, 60);
const QColor kBackground(Qt::black);

// A catalogue as show mode reads it, counting the pictures it is asked for.
class CountingCatalogue final : public PictureSource
{
public:
    QHash<qint32, QByteArray> bodies;
    std::atomic<int> reads{0};
    std::atomic<bool> gone{false};

    QByteArray body(qint32 actionId, Lane = Lane::Screen) override
    {
        ++reads;
        if (gone)
            throw KestrovaError(QStringLiteral("the catalogue cannot be read"));
        return bodies.value(actionId);
    }
};

PictureRef fromCatalogue(const std::shared_ptr<CountingCatalogue> &catalogue, qint32 id, const QByteArray &version)
{
    auto picture = std::make_shared<StoredPicture>();
    picture->actionId = id;
    picture->version = version;
    picture->size = catalogue->bodies.value(id).size();
    picture->source = catalogue;
    return picture;
}

// A picture shown at once, and its frame written to disk afterwards by the cache's background work.
PreparedPicture shownAndKept(PictureCache &cache, const PictureRef &picture)
{
    PreparedPicture shown = cache.get(picture);
    if (!cache.waitForBackground(30000))
        qFatal("the frame was not written");
    return shown;
}

QRgb centre(const QImage &image)
{
    return image.pixel(image.width() / 2, image.height() / 2);
}

} // namespace

// The two levels of prepared pictures: memory, and the frames on disk that outlive the program.
class TestFrameCache : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_folder;
    std::shared_ptr<CountingCatalogue> m_catalogue;

    // A store on the folder as a program started now makes it.
    std::shared_ptr<FrameStore> frames() const
    {
        return std::make_shared<FrameStore>(m_folder->path(), qint64(64) << 20);
    }

    // A cache that keeps nothing in memory, so that every lookup goes to the disk.
    std::unique_ptr<PictureCache> diskOnlyCache(const std::shared_ptr<FrameStore> &store) const
    {
        auto cache = std::make_unique<PictureCache>(0, 1, store);
        cache->setTarget(kScreen, kBackground);
        return cache;
    }

private Q_SLOTS:
    void init()
    {
        m_folder = std::make_unique<QTemporaryDir>();
        QVERIFY(m_folder->isValid());
        m_catalogue = std::make_shared<CountingCatalogue>();
        m_catalogue->bodies.insert(1, solidPicture(Qt::red, {64, 48}, "PNG"));
        m_catalogue->bodies.insert(2, solidPicture(Qt::blue, {64, 48}, "PNG"));
    }

    // After a restart a picture prepared before is shown without reading the catalogue or decoding.
    void aPicturePreparedOnceIsNotReadAgainAfterARestart()
    {
        {
            const auto cache = diskOnlyCache(frames());
            const PreparedPicture first = shownAndKept(*cache, fromCatalogue(m_catalogue, 1, "catalogue/1/100/1"));
            QVERIFY2(first.isValid(), qPrintable(first.error));
            QVERIFY(!first.fromFrameStore);
            QCOMPARE(m_catalogue->reads.load(), 1);
        }
        const auto cache = diskOnlyCache(frames());
        const PreparedPicture again = cache->get(fromCatalogue(m_catalogue, 1, "catalogue/1/100/1"));
        QVERIFY(again.fromFrameStore);
        QCOMPARE(m_catalogue->reads.load(), 1);
        QCOMPARE(again.image.size(), kScreen);
        QCOMPARE(again.image.format(), QImage::Format_RGB32);
        QCOMPARE(centre(again.image), QColor(Qt::red).rgb());
    }

    // What a version stands for decides; the action's ID does not.
    void aPictureIsFoundByItsContent_data()
    {
        QTest::addColumn<qint32>("action");      // whose bytes the second lookup gets
        QTest::addColumn<QByteArray>("version"); // and under which version
        QTest::addColumn<bool>("fromDisk");
        QTest::addColumn<int>("reads"); // of the catalogue, both lookups together
        QTest::addColumn<QColor>("colour");
        // An edit gives the row a new version: the new picture is read and prepared.
        QTest::newRow("changed picture, same action")
            << 2 << QByteArray("catalogue/1/101/1") << false << 2 << QColor(Qt::blue);
        // A restored catalogue renumbers every version: the bytes are read, but not decoded again.
        QTest::newRow("same bytes, new version") << 1 << QByteArray("restored/1/7/1") << true << 2 << QColor(Qt::red);
        QTest::newRow("same version") << 1 << QByteArray("catalogue/1/100/1") << true << 1 << QColor(Qt::red);
    }

    void aPictureIsFoundByItsContent()
    {
        QFETCH(qint32, action);
        QFETCH(QByteArray, version);
        QFETCH(bool, fromDisk);
        QFETCH(int, reads);
        QFETCH(QColor, colour);
        const auto store = frames();
        shownAndKept(*diskOnlyCache(store), fromCatalogue(m_catalogue, 1, "catalogue/1/100/1"));
        // The row keeps ID 1 whatever bytes it holds now.
        m_catalogue->bodies.insert(1, m_catalogue->bodies.value(action));
        const PreparedPicture second = diskOnlyCache(store)->get(fromCatalogue(m_catalogue, 1, version));
        QVERIFY2(second.isValid(), qPrintable(second.error));
        QCOMPARE(second.fromFrameStore, fromDisk);
        QCOMPARE(m_catalogue->reads.load(), reads);
        QCOMPARE(centre(second.image), colour.rgb());
    }

    void anotherScreenSizeIsPreparedAfresh()
    {
        const auto store = frames();
        const auto cache = diskOnlyCache(store);
        const PictureRef picture = fromCatalogue(m_catalogue, 1, "catalogue/1/100/1");
        QVERIFY(!shownAndKept(*cache, picture).fromFrameStore);
        QVERIFY(cache->setTarget(QSize(100, 50), kBackground));
        const PreparedPicture wider = shownAndKept(*cache, picture);
        QVERIFY(!wider.fromFrameStore);
        QCOMPARE(wider.image.size(), QSize(100, 50));
        // Both sizes stay on disk: a monitor that goes back to its old mode finds its pictures.
        QVERIFY(cache->setTarget(kScreen, kBackground));
        QVERIFY(cache->get(picture).fromFrameStore);
        QCOMPARE(store->frameCount(), 2);
    }

    // Memory holds what its budget allows; every other picture is prepared onto disk, and warming says
    // how far it is, failures included.
    void warmingPreparesEveryPictureOntoDisk()
    {
        QList<PictureRef> pictures;
        const QList<QColor> colours = {Qt::red, Qt::green, Qt::blue, Qt::cyan, Qt::magenta, Qt::yellow};
        for (int i = 0; i < colours.size(); ++i) {
            m_catalogue->bodies.insert(10 + i, solidPicture(colours.at(i), {64, 48}, "PNG"));
            pictures << fromCatalogue(m_catalogue, 10 + i, "catalogue/" + QByteArray::number(10 + i) + "/5/1");
        }
        m_catalogue->bodies.insert(99, "not a picture");
        pictures << fromCatalogue(m_catalogue, 99, "catalogue/99/5/1");

        const auto store = frames();
        PictureCache cache(2 * PictureCache::costAt(kScreen), 2, store);
        cache.setTarget(kScreen, kBackground);
        cache.warm(pictures);
        QVERIFY(cache.waitForBackground(30000));
        const PictureCache::Progress progress = cache.warmingProgress();
        QCOMPARE(progress.total, pictures.size());
        QCOMPARE(progress.done, pictures.size());
        QCOMPARE(progress.failed, 1);
        QCOMPARE(cache.count(), 2);
        QCOMPARE(store->frameCount(), colours.size());

        // The last of them comes from disk, at once, with its own pixels.
        const PreparedPicture last = cache.get(pictures.at(colours.size() - 1));
        QVERIFY(last.fromFrameStore);
        QCOMPARE(centre(last.image), QColor(Qt::yellow).rgb());
    }

    // A picture that cannot be prepared is logged once for each version of its row, however often the
    // show takes the catalogue again (each take is a new set of pictures); a row changed is logged again.
    void aProblemIsLoggedOncePerVersion()
    {
        static QStringList logged;
        logged.clear();
        static QtMessageHandler previous = nullptr;
        previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &context, const QString &text) {
            if (text.contains(QLatin1String("picture cannot be prepared")))
                logged << text;
            previous(type, context, text);
        });
        const auto restore = qScopeGuard([] { qInstallMessageHandler(previous); });
        m_catalogue->bodies.insert(3, QByteArray());
        m_catalogue->bodies.insert(4, "not a picture");
        const auto store = frames();
        const auto cache = diskOnlyCache(store);
        const auto take = [&](const QByteArray &versionOf4) {
            const QList<PictureRef> pictures{fromCatalogue(m_catalogue, 3, "catalogue/3/100/0"),
                                             fromCatalogue(m_catalogue, 4, versionOf4),
                                             fromCatalogue(m_catalogue, 1, "catalogue/1/100/1")};
            cache->retain(pictures);
            cache->warm(pictures);
            return cache->waitForBackground(30000);
        };
        for (int i = 0; i < 3; ++i)
            QVERIFY(take("catalogue/4/100/13"));
        QCOMPARE(logged.size(), 2);
        QVERIFY2(logged.at(0).contains(QLatin1String("action 3")) || logged.at(1).contains(QLatin1String("action 3")),
                 qPrintable(logged.join(u'\n')));
        QVERIFY(take("catalogue/4/101/13")); // row 4 edited, still not a picture
        QCOMPARE(logged.size(), 3);
        QVERIFY2(logged.last().contains(QLatin1String("action 4")), qPrintable(logged.last()));
        QCOMPARE(cache->warmingProgress().failed, 2 * 4);
    }

    // A frame file damaged on disk is prepared again from the picture, never shown as it is.
    void aDamagedFrameIsPreparedAgain()
    {
        const PictureRef picture = fromCatalogue(m_catalogue, 1, "catalogue/1/100/1");
        shownAndKept(*diskOnlyCache(frames()), picture);
        QDirIterator files(m_folder->path(), {QStringLiteral("*.frame")}, QDir::Files, QDirIterator::Subdirectories);
        QVERIFY(files.hasNext());
        QFile frame(files.next());
        QVERIFY(frame.open(QIODevice::ReadWrite));
        QVERIFY(frame.seek(frame.size() / 2));
        QVERIFY(frame.write(QByteArray(64, '\x7f')) == 64);
        frame.close();

        const PreparedPicture again = diskOnlyCache(frames())->get(picture);
        QVERIFY2(again.isValid(), qPrintable(again.error));
        QVERIFY(!again.fromFrameStore);
        QCOMPARE(m_catalogue->reads.load(), 2);
        for (int y = 0; y < again.image.height(); y += 7) {
            for (int x = 0; x < again.image.width(); x += 7)
                QCOMPARE(again.image.pixel(x, y), QColor(Qt::red).rgb());
        }
    }

    // A frame is shown as it is read, and its checksum anyone can compute: one that another user could
    // have put where the show looks is never shown, and the picture is prepared from the catalogue.
    void aFrameOthersCouldPlantIsNeverShown_data()
    {
        QTest::addColumn<QString>("planted");
        QTest::addColumn<QString>("warning");
        QTest::newRow("in a folder open to others") << "folder"
                                                    << "prepared frames are not kept on disk";
        QTest::newRow("another user's file in the user's folder") << "file"
                                                                  << "prepared frame .* is not used";
    }

    void aFrameOthersCouldPlantIsNeverShown()
    {
        QFETCH(QString, planted);
        QFETCH(QString, warning);
        // The frame the red picture has on this screen, holding blue pixels, its checksum made right.
        QImage blue(kScreen, QImage::Format_RGB32);
        blue.fill(Qt::blue);
        QVERIFY(
            frames()->save({FrameStore::contentHash(m_catalogue->bodies.value(1)), kScreen, kBackground.rgba()}, blue));
        if (planted == "folder") {
            QVERIFY(QFile::setPermissions(m_folder->path(), QFile::Permissions(0x7777)));
        } else {
            if (::geteuid() != 0)
                QSKIP("only root can give a file to another user");
            QDirIterator files(m_folder->path(), {QStringLiteral("*.frame")}, QDir::Files);
            QVERIFY(files.hasNext());
            QCOMPARE(::chown(QFile::encodeName(files.next()).constData(), 65534, gid_t(-1)), 0);
        }

        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(warning));
        const PreparedPicture shown = diskOnlyCache(frames())->get(fromCatalogue(m_catalogue, 1, "catalogue/1/100/1"));
        QVERIFY2(shown.isValid(), qPrintable(shown.error));
        QVERIFY(!shown.fromFrameStore);
        QCOMPARE(centre(shown.image), QColor(Qt::red).rgb());
    }

    // A catalogue that cannot be read any more (a server gone) gives a reason, not a crash, and what is on
    // disk is still shown.
    void aCatalogueThatCannotBeReadGivesAReason()
    {
        const auto store = frames();
        shownAndKept(*diskOnlyCache(store), fromCatalogue(m_catalogue, 1, "catalogue/1/100/1"));
        m_catalogue->gone = true;
        const PreparedPicture missing = diskOnlyCache(store)->get(fromCatalogue(m_catalogue, 2, "catalogue/2/100/1"));
        QVERIFY(!missing.isValid());
        QCOMPARE(missing.error, QStringLiteral("the catalogue cannot be read"));
        QVERIFY(diskOnlyCache(store)->get(fromCatalogue(m_catalogue, 1, "catalogue/1/100/1")).fromFrameStore);
    }
};

QTEST_GUILESS_MAIN(TestFrameCache)
#include "tst_framecache.moc"
