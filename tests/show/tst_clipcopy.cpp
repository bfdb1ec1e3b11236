// A large clip in a real catalogue file reaches the frame store a part at a time, as the catalogue was
// at Start, and under the name a whole read would give it.
#include "catalogue/CatalogueStore.h"
#include "catalogue/ShowCatalogue.h"
#include "core/LingeringWork.h"
#include "show/FrameStore.h"
#include "show/PictureCache.h"
#include "show/ShowAction.h"
#include "tests/support/CatalogueSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <functional>
#include <memory>
#include <random>

namespace {

// The show's catalogue, counting how it is asked for pictures.
class CountedSource final : public PictureSource
{
public:
    explicit CountedSource(std::shared_ptr<ShowCatalogue> catalogue) : m_catalogue(std::move(catalogue)) {}
    QByteArray body(qint32 actionId, Lane lane) override
    {
        ++wholeReads;
        return m_catalogue->body(actionId, lane);
    }
    QByteArray bodyRange(qint32 actionId, qint64 offset, qint64 length, Lane lane) override
    {
        // Between the first part and the last: whatever the row is to go through meanwhile.
        if (++partReads == 3 && midway)
            midway();
        return m_catalogue->bodyRange(actionId, offset, length, lane);
    }
    void release() override { m_catalogue->release(); }

    std::atomic<int> wholeReads{0};
    std::atomic<int> partReads{0};
    std::function<void()> midway;

private:
    std::shared_ptr<ShowCatalogue> m_catalogue;
};

// An MP4's first box, then bytes that differ all along.
QByteArray clipOf(qint64 size, quint32 seed)
{
    QByteArray clip("\0\0\0\x18" "ftypisom\0\0\0\0isomiso2", 24);
    clip.reserve(size);
    std::mt19937 random{seed};
    while (clip.size() < size)
        clip.append(char(random()));
    return clip;
}

QStringList entries(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestClipCopy : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { TestSupport::isolateEnvironment(); }
    void cleanup() { QVERIFY(LingeringWork::waitForAll(std::chrono::seconds(30))); }

    void largeClipIsCopiedInParts_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QString>("after"); // what happens after Start: "", "edited", "let go, unchanged",
                                            // "let go, edited"; "... while copied": once the first part is read
        QTest::addColumn<bool>("byScreen"); // asked for by a command before warming, else warmed
        QTest::addColumn<int>("partReads"); // -1: none is kept
        const qint64 piece = PictureCache::kClipPiece;
        // The first bytes, then each part (a whole one and the rest); the last part asks for a byte more.
        QTest::newRow("in parts") << piece + 1000 << "" << false << 3;
        QTest::newRow("in parts, for the screen") << piece + 1000 << "" << true << 3;
        QTest::newRow("edited after Start") << piece + 1000 << "edited" << false << 3;
        QTest::newRow("snapshot let go, unchanged") << piece + 1000 << "let go, unchanged" << false << 3;
        QTest::newRow("snapshot let go, edited") << piece + 1000 << "let go, edited" << false << -1;
        QTest::newRow("edited while copied") << piece + 1000 << "edited while copied" << false << 3;
        QTest::newRow("snapshot let go and edited while copied")
            << piece + 1000 << "let go, edited while copied" << false << -1;
        QTest::newRow("snapshot let go, edited, for the screen") << piece + 1000 << "let go, edited" << true << -1;
        QTest::newRow("small, read whole") << qint64(100000) << "" << false << 0;
    }
    void largeClipIsCopiedInParts()
    {
        QFETCH(qint64, size);
        QFETCH(QString, after);
        QFETCH(bool, byScreen);
        QFETCH(int, partReads);
        TestSupport::TempCatalogue catalogue;
        QVERIFY(catalogue.isValid());
        const QByteArray clip = clipOf(size, quint32(size));
        ActionRecord row = TestSupport::action(1, QStringLiteral("A1"));
        row.body = clip;
        TestSupport::insertActions(catalogue.path(), {row});
        const std::unique_ptr<CatalogueStore> store = TestSupport::connectedStore(catalogue.path());
        const std::shared_ptr<ShowCatalogue> show = store->openShowCatalogue();
        QCOMPARE(show->rows().size(), 1);
        QCOMPARE(show->rows().first().bodySize, size);
        const auto source = std::make_shared<CountedSource>(show);
        const ShowAction action = ShowAction::fromRow(show->rows().first(), source);
        const QString path = catalogue.path();
        const auto change = [after, row, size, path, source = source.get()] {
            if (after.startsWith(QLatin1String("let go")))
                source->release();
            if (after.contains(QLatin1String("edited"))) {
                ActionRecord edited = row;
                edited.body = clipOf(size, quint32(size) + 1); // of the same length
                TestSupport::connectedStore(path)->update(edited); // a connection of this thread's own
            }
        };
        if (after.endsWith(QLatin1String("while copied")))
            source->midway = change;
        else
            change();

        QTemporaryDir dir;
        const QString folder = dir.filePath(QStringLiteral("frames"));
        auto frames = std::make_shared<FrameStore>(folder, qint64(1) << 30);
        PictureCache cache(0, 1, frames);
        cache.setTarget(QSize(64, 48), Qt::black);
        PreparedPicture shown;
        if (byScreen) {
            shown = cache.get(action.IMG);
        } else {
            cache.warm({action.IMG});
            QVERIFY(cache.waitForBackground(120000));
            QCOMPARE(cache.warmingProgress().done, 1);
            QCOMPARE(cache.warmingProgress().failed, partReads < 0 ? 1 : 0);
        }

        const QString name = QString::fromLatin1(FrameStore::contentHash(clip).toHex() + ".video");
        if (partReads < 0) {
            // Nothing half-written is left.
            QCOMPARE(entries(folder).filter(QStringLiteral(".video")), QStringList());
            QCOMPARE(entries(folder).filter(QStringLiteral(".tmp-")), QStringList());
            QCOMPARE(frames->usedBytes(), qint64(0));
            if (!byScreen)
                shown = cache.get(action.IMG);
            QVERIFY2(shown.error.contains(QStringLiteral("changed or deleted")), qPrintable(shown.error));
            return;
        }
        QCOMPARE(source->partReads.load(), partReads);
        QCOMPARE(source->wholeReads.load(), partReads == 0 ? 1 : 0);
        // The clip's file and the version it stands for; nothing else.
        const QStringList files = entries(folder);
        QCOMPARE(files.filter(QStringLiteral(".video")), QStringList{name});
        QCOMPARE(files.filter(QStringLiteral(".tmp-")), QStringList());
        QVERIFY(readAll(QDir(folder).filePath(name)) == clip);
        QCOMPARE(frames->usedBytes(), size);

        // Found again by its version, without reading the catalogue.
        if (!byScreen)
            shown = cache.get(action.IMG);
        QVERIFY2(shown.isVideo(), qPrintable(shown.error));
        QCOMPARE(shown.video, QDir(folder).filePath(name));
        PictureCache next(0, 1, frames); // the next Start's
        next.setTarget(QSize(64, 48), Qt::black);
        QCOMPARE(next.get(action.IMG).video, shown.video);
        QCOMPARE(source->partReads.load() + source->wholeReads.load(), partReads == 0 ? 1 : partReads);
    }
};

QTEST_GUILESS_MAIN(TestClipCopy)
#include "tst_clipcopy.moc"
