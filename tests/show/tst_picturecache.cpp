#include "core/KestrovaError.h"
#include "show/PictureCache.h"
#include "core/PictureDecoder.h"
#include "core/LingeringWork.h"
#include "show/PictureExport.h"
#include "show/PicturePreparer.h"
#include "tests/support/LargeJpeg.h"
#include "tests/support/PictureBomb.h"
#include "tests/support/PictureSupport.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QScopeGuard>
#include <QTest>

#include <fstream>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace {

using TestSupport::encodePicture;
using TestSupport::solidPicture;

PictureRef shared(const QByteArray &bytes)
{
    return StoredPicture::held(bytes);
}

// Largest difference of one channel between two colours.
using Samples = QList<std::pair<QPoint, QRgb>>;

int distance(QRgb a, QRgb b)
{
    return std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b))});
}

// A line of /proc/self/status, in MiB ("VmRSS:" now, "VmHWM:" at the peak).
qint64 statusMiB(const std::string &field)
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0)
            return std::stoll(line.substr(field.size())) / 1024;
    return -1;
}

// Starts a new peak of resident memory from what is resident now, and returns that.
qint64 startPeak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
    return statusMiB("VmRSS:");
}

// Pictures read from a catalogue whose reads for the screen wait until the test lets them go; reads for
// the background are counted.
class GatedCatalogue final : public PictureSource
{
public:
    explicit GatedCatalogue(QByteArray picture) : m_picture(std::move(picture)) {}

    QByteArray body(qint32, Lane lane) override
    {
        std::unique_lock lock(m_mutex);
        if (lane == Lane::Background) {
            ++m_backgroundReads;
        } else {
            ++m_screenReads;
            m_changed.notify_all();
            m_changed.wait(lock, [this] { return m_screenGoes; });
        }
        return m_picture;
    }
    void waitForScreenRead()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_screenReads > 0; });
    }
    void letScreenGo()
    {
        {
            std::lock_guard lock(m_mutex);
            m_screenGoes = true;
        }
        m_changed.notify_all();
    }
    int backgroundReads()
    {
        std::lock_guard lock(m_mutex);
        return m_backgroundReads;
    }

private:
    const QByteArray m_picture;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_screenReads = 0;
    int m_backgroundReads = 0;
    bool m_screenGoes = false;
};

// The screen asks the cache for a picture on a thread of its own, and is on its turn once its read waits
// at the catalogue; finish() lets the read go and gives what the screen got.
class ScreenRequest
{
public:
    ScreenRequest(PictureCache &cache, GatedCatalogue &catalogue, PictureRef picture)
        : m_catalogue(catalogue),
          m_thread([this, &cache, picture = std::move(picture)] { m_shown = cache.get(picture); })
    {
        m_catalogue.waitForScreenRead();
    }
    ~ScreenRequest() { finish(); }
    PreparedPicture finish()
    {
        m_catalogue.letScreenGo();
        if (m_thread.joinable())
            m_thread.join();
        return m_shown;
    }
    Q_DISABLE_COPY_MOVE(ScreenRequest)

private:
    GatedCatalogue &m_catalogue;
    PreparedPicture m_shown;
    std::thread m_thread;
};

// A catalogue whose every read waits until the test lets it go.
class HeldCatalogue final : public PictureSource
{
public:
    explicit HeldCatalogue(QByteArray picture) : m_picture(std::move(picture)) {}

    QByteArray body(qint32, Lane) override
    {
        std::unique_lock lock(m_mutex);
        m_reading = true;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_goes; });
        return m_picture;
    }
    void waitForRead()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_reading; });
    }
    void letGo()
    {
        {
            std::lock_guard lock(m_mutex);
            m_goes = true;
        }
        m_changed.notify_all();
    }

private:
    const QByteArray m_picture;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_reading = false;
    bool m_goes = false;
};

PictureRef fromCatalogue(const std::shared_ptr<PictureSource> &catalogue, qint32 id, qint64 size)
{
    auto picture = std::make_shared<StoredPicture>();
    picture->actionId = id;
    picture->size = size;
    picture->source = catalogue;
    return picture;
}

const QSize kTarget(80, 60);
const qint64 kPictureCost = qint64(kTarget.width()) * kTarget.height() * 4;

} // namespace

class TestPictureCache : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

private Q_SLOTS:
    void preparedByContent_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QColor>("colour");
        QTest::addColumn<int>("tolerance");
        const QColor teal(0, 128, 128);
        QTest::newRow("PNG") << solidPicture(teal, {64, 48}, "PNG") << teal << 0;
        QTest::newRow("BMP") << solidPicture(teal, {64, 48}, "BMP") << teal << 0;
        QTest::newRow("JPEG") << solidPicture(teal, {64, 48}, "JPG") << teal << 3;
        QTest::newRow("JPEG larger than the screen") << solidPicture(teal, QSize(1600, 1200), "JPG") << teal << 3;
        QImage grey(16, 16, QImage::Format_Grayscale8);
        grey.fill(QColor(90, 90, 90));
        QTest::newRow("grey-scale PNG") << encodePicture(grey, "PNG") << QColor(90, 90, 90) << 0;
        QImage clear(16, 16, QImage::Format_ARGB32);
        clear.fill(Qt::transparent);
        QTest::newRow("transparent PNG lies on the background")
            << encodePicture(clear, "PNG") << QColor(Qt::yellow) << 0;
    }

    void preparedByContent()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QColor, colour);
        QFETCH(int, tolerance);
        const QImage image = PicturePreparer::prepare(bytes, kTarget, Qt::yellow);
        QCOMPARE(image.size(), kTarget);
        QCOMPARE(image.format(), QImage::Format_RGB32);
        for (const QPoint point : {QPoint(0, 0), QPoint(79, 59), QPoint(40, 30)})
            QVERIFY2(distance(image.pixel(point), colour.rgb()) <= tolerance,
                     qPrintable(QColor(image.pixel(point)).name()));
    }

    void stretchedWithoutKeepingTheAspect()
    {
        // Left half red, right half blue, twice as wide as high; shown on a tall target.
        QImage halves(100, 50, QImage::Format_RGB32);
        halves.fill(Qt::red);
        for (int y = 0; y < 50; ++y)
            for (int x = 50; x < 100; ++x)
                halves.setPixel(x, y, qRgb(0, 0, 255));
        const QImage image = PicturePreparer::prepare(encodePicture(halves, "PNG"), QSize(40, 90), Qt::black);
        QCOMPARE(image.size(), QSize(40, 90));
        QCOMPARE(image.pixel(0, 0), qRgb(255, 0, 0));
        QCOMPARE(image.pixel(0, 89), qRgb(255, 0, 0));
        QCOMPARE(image.pixel(39, 0), qRgb(0, 0, 255));
        QCOMPARE(image.pixel(39, 89), qRgb(0, 0, 255));
    }

    // A portrait picture, top half red, bottom half blue, with a green mark in its top left corner, on a
    // landscape screen: each framing puts the mark, the halves and the bars where a visitor would see them.
    void framedAsTheLayoutSays_data()
    {
        QTest::addColumn<int>("scale");
        QTest::addColumn<int>("rotation");
        QTest::addColumn<Samples>("samples");
        const QRgb red = qRgb(255, 0, 0);
        const QRgb blue = qRgb(0, 0, 255);
        const QRgb green = qRgb(0, 255, 0);
        const QRgb bar = qRgb(255, 0, 255);
        const int stretch = int(Framing::Scale::Stretch);
        const int fit = int(Framing::Scale::Fit);
        const int fill = int(Framing::Scale::Fill);
        // 40x80 on 160x90: fitted 45x90 at x 57..101; filled 160x320, rows 115..204 of it shown.
        QTest::newRow("stretch") << stretch << 0
                                 << Samples{{{1, 1}, green}, {{80, 30}, red}, {{80, 70}, blue}, {{158, 88}, blue}};
        QTest::newRow("fit: bars beside, proportions kept")
            << fit << 0
            << Samples{{{1, 1}, bar},    {{54, 45}, bar},   {{59, 2}, green}, {{79, 30}, red},
                       {{79, 70}, blue}, {{104, 45}, bar}, {{158, 88}, bar}};
        QTest::newRow("fill: no bars, the overflow cut off evenly")
            << fill << 0 << Samples{{{1, 1}, red}, {{80, 40}, red}, {{80, 50}, blue}, {{158, 88}, blue}};
        QTest::newRow("turned 90: the top left corner goes to the top right")
            << stretch << 90 << Samples{{{158, 1}, green}, {{120, 45}, red}, {{40, 45}, blue}};
        QTest::newRow("fitted, turned 180: upside down between bars")
            << fit << 180 << Samples{{{1, 1}, bar}, {{99, 87}, green}, {{79, 70}, red}, {{79, 20}, blue}, {{158, 88}, bar}};
        QTest::newRow("fitted, turned 270: the corner at the bottom left, a bar below")
            << fit << 270
            << Samples{{{1, 82}, green}, {{40, 45}, red}, {{120, 45}, blue}, {{80, 88}, bar}, {{80, 2}, bar}};
    }

    void framedAsTheLayoutSays()
    {
        QFETCH(int, scale);
        QFETCH(int, rotation);
        QFETCH(Samples, samples);
        QImage picture(40, 80, QImage::Format_RGB32);
        picture.fill(Qt::blue);
        for (int y = 0; y < 40; ++y)
            for (int x = 0; x < 40; ++x)
                picture.setPixel(x, y, x < 8 && y < 8 ? qRgb(0, 255, 0) : qRgb(255, 0, 0));
        const PicturePreparer::Layout layout{QColor(Qt::magenta), {Framing::Scale(scale), rotation}};
        const QImage image = PicturePreparer::prepare(encodePicture(picture, "PNG"), QSize(160, 90), layout);
        QCOMPARE(image.size(), QSize(160, 90));
        QCOMPARE(image.format(), QImage::Format_RGB32);
        for (const auto &[point, colour] : samples)
            QVERIFY2(distance(image.pixel(point), colour) <= 60,
                     qPrintable(QStringLiteral("(%1, %2) is %3, not %4")
                                    .arg(point.x())
                                    .arg(point.y())
                                    .arg(QColor(image.pixel(point)).name(), QColor(colour).name())));
    }

    void unusableBytesAreRefused_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("reason");
        QTest::newRow("empty") << QByteArray() << "no picture data";
        QTest::newRow("not a picture") << QByteArray("this is text, not a picture") << "cannot be decoded";
        QTest::newRow("JPEG header only") << solidPicture(Qt::red, {64, 48}, "JPG").left(20) << "cannot be decoded";
    }

    void unusableBytesAreRefused()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, reason);
        try {
            PicturePreparer::prepare(bytes, kTarget, Qt::black);
            QFAIL("no error");
        } catch (const KestrovaError &error) {
            QVERIFY2(error.message().contains(reason), qPrintable(error.message()));
        }
    }

    void warmingStopsAtTheBudget_data()
    {
        QTest::addColumn<int>("broken"); // the picture that cannot be decoded, or -1
        QTest::addColumn<QList<int>>("kept");
        QTest::newRow("the first three fit") << -1 << QList<int>{0, 1, 2};
        QTest::newRow("a broken picture leaves its room to the next") << 1 << QList<int>{0, 2, 3};
    }

    void warmingStopsAtTheBudget()
    {
        QFETCH(int, broken);
        QFETCH(QList<int>, kept);
        // Several workers race to finish first; the pictures kept are still the first that fit, in
        // order. Rounds make a wrong order all but certain to show.
        for (int round = 0; round < 20; ++round) {
            PictureCache cache(3 * kPictureCost, 4);
            cache.setTarget(kTarget, Qt::black);
            QList<PictureRef> pictures;
            for (int i = 0; i < 6; ++i)
                pictures << shared(i == broken ? QByteArray("broken") : solidPicture(QColor(i * 40, round * 10, 0)));
            cache.warm(pictures);
            QVERIFY(cache.waitForBackground(30000));
            QCOMPARE(cache.usedBytes(), 3 * kPictureCost);
            for (int i = 0; i < pictures.size(); ++i) {
                const std::optional<PreparedPicture> found = cache.find(pictures.at(i));
                QVERIFY2((found && found->isValid()) == kept.contains(i),
                         qPrintable(QStringLiteral("round %1, picture %2").arg(round).arg(i)));
            }
        }
    }

    void absurdSizeIsRefusedBeforeDecoding_data()
    {
        QTest::addColumn<QString>("way");
        QTest::newRow("show mode, prepared ahead") << "cache";
        QTest::newRow("show mode, decoded at once") << "prepare";
        QTest::newRow("full size") << "full";
        QTest::newRow("thumbnail") << "fit";
    }

    // A few megabytes that unpack to 3.6 gigapixels: decoding them takes tens of seconds, so only a
    // refusal from the header lets this test end at once.
    void absurdSizeIsRefusedBeforeDecoding()
    {
        QFETCH(QString, way);
        static const QByteArray bomb = PictureBomb::png();
        QString error;
        if (way == "cache") {
            PictureCache cache;
            cache.setTarget(kTarget, Qt::black);
            const PictureRef bytes = shared(bomb);
            cache.warm({bytes});
            QVERIFY(cache.waitForBackground(60000));
            const std::optional<PreparedPicture> found = cache.find(bytes);
            QVERIFY(found && !found->isValid());
            error = found->error;
        } else if (way == "prepare") {
            try {
                PicturePreparer::prepare(bomb, kTarget, Qt::black);
                QFAIL("no error");
            } catch (const KestrovaError &refused) {
                error = refused.message();
            }
        } else {
            const PictureDecoder::Result result =
                PictureDecoder::decode(bomb, way == "full" ? QSize() : QSize(190, 380), PictureDecoder::Scale::Fit);
            QVERIFY(!result.isValid());
            QCOMPARE(result.declaredSize, QSize(60000, 60000));
            error = result.error;
        }
        QVERIFY2(error.contains("declares 60000 x 60000 pixels"), qPrintable(error));
    }

    // Phone cameras make 108- and 200-megapixel JPEGs. Shown on a screen, libjpeg decodes them at an
    // eighth, a quarter or half of their size: that is what is weighed, pixels and memory, while a PNG
    // is decoded in full and stays refused from its header.
    void cameraPicturesAreWeighedAsDecoded_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QSize>("target");   // invalid: at the picture's own size
        QTest::addColumn<QSize>("decoded");  // invalid: refused before any pixel
        QTest::addColumn<qint64>("peakMiB"); // the most the decode may add to what is resident
        const QSize photo108(12032, 9024);
        const QSize photo200(16384, 12288);
        const QSize screen(1920, 1080);
        const auto jpeg = [](QSize size, LargeJpeg::Scans scans = LargeJpeg::Scans::Baseline) {
            return LargeJpeg::make(size, qRgb(255, 0, 0), qRgb(0, 0, 255), scans);
        };
        QTest::newRow("108 MP on a 1920 x 1080 screen: a quarter")
            << jpeg(photo108) << screen << QSize(3008, 2256) << qint64(64);
        QTest::newRow("200 MP on a 1920 x 1080 screen: an eighth")
            << jpeg(photo200) << screen << QSize(2048, 1536) << qint64(64);
        QTest::newRow("200 MP on a 3840 x 2160 screen: a quarter")
            << jpeg(photo200) << QSize(3840, 2160) << QSize(4096, 3072) << qint64(128);
        QTest::newRow("200 MP as a thumbnail") << jpeg(photo200) << QSize(240, 240) << QSize(2048, 1536) << qint64(64);
        // libjpeg holds a progressive picture's coefficients at full size: 310 MiB for 108 MP.
        QTest::newRow("108 MP progressive on a 1920 x 1080 screen")
            << jpeg(photo108, LargeJpeg::Scans::Progressive) << screen << QSize(3008, 2256) << qint64(400);
        QTest::newRow("200 MP progressive: 588 MiB, refused")
            << jpeg(photo200, LargeJpeg::Scans::Progressive) << screen << QSize() << qint64(16);
        QTest::newRow("200 MP at its own size, refused") << jpeg(photo200) << QSize() << QSize() << qint64(16);
        QTest::newRow("108 MP PNG on a 1920 x 1080 screen, refused")
            << PictureBomb::png(quint32(photo108.width()), quint32(photo108.height())) << screen << QSize()
            << qint64(16);
    }

    void cameraPicturesAreWeighedAsDecoded()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QSize, target);
        QFETCH(QSize, decoded);
        QFETCH(qint64, peakMiB);
        const qint64 before = startPeak();
        const PictureDecoder::Result result = PictureDecoder::decode(bytes, target, PictureDecoder::Scale::Stretch);
        const qint64 added = statusMiB("VmHWM:") - before;
        QVERIFY(before > 0);
        QVERIFY2(added <= peakMiB, qPrintable(QStringLiteral("%1 MiB more at the peak").arg(added)));
        QCOMPARE(result.decodedSize, decoded);
        QCOMPARE(result.isValid(), decoded.isValid());
        QCOMPARE(result.tooLarge, !decoded.isValid());
        if (!result.isValid()) {
            QVERIFY2(result.error.contains("it is not decoded"), qPrintable(result.error));
            return;
        }
        QCOMPARE(result.image.size(), target.isValid() ? target : result.declaredSize);
        const QImage &image = result.image;
        QVERIFY2(distance(image.pixel(image.width() / 4, image.height() / 2), qRgb(255, 0, 0)) <= 8,
                 qPrintable(QColor(image.pixel(image.width() / 4, image.height() / 2)).name()));
        QVERIFY2(distance(image.pixel(image.width() * 3 / 4, image.height() / 2), qRgb(0, 0, 255)) <= 8,
                 qPrintable(QColor(image.pixel(image.width() * 3 / 4, image.height() / 2)).name()));
    }

    void pixelLimit_data()
    {
        QTest::addColumn<QSize>("declared");
        QTest::addColumn<bool>("refused");
        QTest::newRow("a 12000 x 8000 photograph") << QSize(12000, 8000) << false;
        QTest::newRow("100 megapixels exactly") << QSize(10000, 10000) << false;
        QTest::newRow("one row more") << QSize(10000, 10001) << true;
        QTest::newRow("a long thin strip") << QSize(1'000'000, 10) << false;
        QTest::newRow("60000 x 60000") << QSize(60000, 60000) << true;
    }

    void pixelLimit()
    {
        QFETCH(QSize, declared);
        QFETCH(bool, refused);
        QCOMPARE(!PictureDecoder::refusal(declared).isEmpty(), refused);
    }

    // The crafted bomb is a true PNG: small, it decodes to what it declares.
    void bombIsAValidPicture()
    {
        const PictureDecoder::Result result = PictureDecoder::decode(PictureBomb::png(300, 200));
        QVERIFY2(result.isValid(), qPrintable(result.error));
        QCOMPARE(result.image.size(), QSize(300, 200));
        QCOMPARE(result.image.pixel(299, 199), qRgb(0, 0, 0));
    }

    // A picture the screen waits for goes first: warming handed work meanwhile starts none of it until
    // the screen has its picture.
    void warmingWaitsWhileTheScreenWaits()
    {
        const QByteArray red = solidPicture(Qt::red);
        const auto catalogue = std::make_shared<GatedCatalogue>(red);
        PictureCache cache(10 * kPictureCost, 2);
        cache.setTarget(kTarget, Qt::black);
        ScreenRequest screen(cache, *catalogue, fromCatalogue(catalogue, 1, red.size()));
        cache.warm({fromCatalogue(catalogue, 2, red.size()), fromCatalogue(catalogue, 3, red.size()),
                    fromCatalogue(catalogue, 4, red.size())});
        QTest::qWait(300); // time enough for warming to start, were it allowed to
        QCOMPARE(catalogue->backgroundReads(), 0);
        const PreparedPicture shown = screen.finish();
        QVERIFY2(shown.isValid(), qPrintable(shown.error));
        QVERIFY(cache.waitForBackground(30000));
        QCOMPARE(catalogue->backgroundReads(), 3);
        QCOMPARE(cache.count(), 4);
    }

    // Warming that is already decoding a picture when the screen asks for one stops within that picture,
    // not at its end, and goes on from there once the screen has its picture.
    void warmingPausesWithinAPictureWhileTheScreenWaits()
    {
        // Some 48 megapixels at full size: a decode of a good part of a second, with dozens of slices.
        const QSize size(8000, 6000);
        const QByteArray large = LargeJpeg::make(size, qRgb(255, 0, 0), qRgb(0, 0, 255));
        const auto catalogue = std::make_shared<GatedCatalogue>(large);
        PictureCache cache(qint64(2) * size.width() * size.height() * 4, 1);
        cache.setTarget(size, Qt::black);
        const PictureRef warmedPicture = fromCatalogue(catalogue, 2, large.size());
        cache.warm({warmedPicture});
        QTRY_COMPARE_WITH_TIMEOUT(catalogue->backgroundReads(), 1, 10000);
        // The warming worker has the bytes and decodes them now.
        ScreenRequest screen(cache, *catalogue, fromCatalogue(catalogue, 1, large.size()));
        // As long again as a whole decode would take on a slow machine: warming does not finish meanwhile.
        QTest::qWait(3000);
        QCOMPARE(cache.warmingProgress().done, 0);
        const PreparedPicture shown = screen.finish();
        QVERIFY2(shown.isValid(), qPrintable(shown.error));
        QVERIFY(cache.waitForBackground(60000));
        QCOMPARE(cache.warmingProgress().done, 1);
        QCOMPARE(cache.count(), 2);
        const std::optional<PreparedPicture> warmed = cache.find(warmedPicture);
        QVERIFY(warmed);
        QCOMPARE(warmed->image.size(), size);
        QVERIFY(distance(warmed->image.pixel(0, 0), qRgb(255, 0, 0)) < 8);
        QVERIFY(distance(warmed->image.pixel(size.width() - 1, 0), qRgb(0, 0, 255)) < 8);
    }

    // A decode that waits at its pause holds nothing another decode needs: not even Qt's plugin
    // loader, which finds a picture's format under a lock of its own. At each of its first pauses,
    // another thread decodes a picture and must finish while the first still waits there.
    void aPausedDecodeHoldsUpNoOther_data()
    {
        // Noise, so that each is far longer than what finding its format reads.
        QImage noise(320, 240, QImage::Format_RGB32);
        QRandomGenerator random(7);
        for (int y = 0; y < noise.height(); ++y)
            random.fillRange(reinterpret_cast<quint32 *>(noise.scanLine(y)), noise.width());
        QByteArray garbage(256 * 1024, Qt::Uninitialized);
        random.fillRange(reinterpret_cast<quint32 *>(garbage.data()), garbage.size() / 4);
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("picture");
        QTest::newRow("PNG") << encodePicture(noise, "PNG") << true;
        QTest::newRow("JPEG") << encodePicture(noise, "JPEG") << true;
        // No format is found: the reader looks for one again when asked to read, under the loader's lock.
        QTest::newRow("bytes that are no picture") << garbage << false;
    }

    void aPausedDecodeHoldsUpNoOther()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, picture);
        QImage noise(64, 48, QImage::Format_RGB32);
        noise.fill(Qt::darkCyan);
        const QByteArray png = encodePicture(noise, "PNG");
        const QByteArray jpeg = encodePicture(noise, "JPEG");
        int pauses = 0;
        int heldUp = 0;
        std::vector<std::thread> others;
        const auto joined = qScopeGuard([&] {
            for (std::thread &other : others)
                other.join();
        });
        const std::function<void()> pause = [&] {
            if (++pauses > 8)
                return;
            auto done = std::make_shared<std::promise<void>>();
            std::future<void> finished = done->get_future();
            others.emplace_back([&jpeg, &png, done] {
                PictureDecoder::decode(jpeg);
                PictureDecoder::decode(png);
                done->set_value();
            });
            if (finished.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
                ++heldUp;
        };
        const PictureDecoder::Result result = PictureDecoder::decode(bytes, QSize(), PictureDecoder::Scale::Fit, pause);
        QCOMPARE(heldUp, 0);
        QCOMPARE(result.isValid(), picture);
        if (picture) {
            QCOMPARE(result.image.size(), QSize(320, 240));
            QVERIFY(pauses >= 8);
        }
    }

    // A newer moment of the catalogue takes over what was prepared for pictures it holds unchanged; the
    // rest goes, and with it the pictures of the moment let go.
    void retainKeepsWhatIsUnchanged()
    {
        PictureCache cache(10 * kPictureCost, 2);
        cache.setTarget(kTarget, Qt::black);
        const auto versioned = [](const QByteArray &bytes, const QByteArray &version) {
            auto picture = std::make_shared<StoredPicture>();
            picture->bytes = bytes;
            picture->size = bytes.size();
            picture->version = version;
            return PictureRef(std::move(picture));
        };
        const QByteArray red = solidPicture(Qt::red);
        const QByteArray blue = solidPicture(Qt::blue);
        QList<PictureRef> before{versioned(red, "c/1/10"), versioned(blue, "c/2/10"), versioned(red, "c/3/10")};
        cache.warm(before);
        QVERIFY(cache.waitForBackground(30000));
        QCOMPARE(cache.count(), 3);
        // Row 1 unchanged, row 2 edited, row 3 deleted.
        const QList<PictureRef> after{versioned(red, "c/1/10"), versioned(red, "c/2/11")};
        std::weak_ptr<const StoredPicture> letGo = before.at(2);
        before.clear();
        cache.retain(after);
        QCOMPARE(cache.count(), 1);
        QCOMPARE(cache.usedBytes(), kPictureCost);
        const std::optional<PreparedPicture> kept = cache.find(after.at(0));
        QVERIFY(kept && kept->isValid());
        QCOMPARE(kept->image.pixel(1, 1), qRgb(255, 0, 0));
        QVERIFY(!cache.find(after.at(1)));
        QVERIFY(letGo.expired());
    }

    void leastRecentlyUsedGoesFirst()
    {
        PictureCache cache(2 * kPictureCost);
        cache.setTarget(kTarget, Qt::black);
        const PictureRef first = shared(solidPicture(Qt::red));
        const PictureRef second = shared(solidPicture(Qt::green));
        const PictureRef third = shared(solidPicture(Qt::blue));
        QVERIFY(cache.get(first).isValid());
        QVERIFY(cache.get(second).isValid());
        QVERIFY(cache.find(first).has_value()); // first is now the most recent
        const PreparedPicture blue = cache.get(third);
        QCOMPARE(blue.image.pixel(0, 0), qRgb(0, 0, 255));
        QVERIFY(cache.find(first).has_value());
        QVERIFY(!cache.find(second).has_value());
        QVERIFY(cache.find(third).has_value());
        QCOMPARE(cache.usedBytes(), 2 * kPictureCost);
    }

    void nothingKeptWithoutBudget()
    {
        PictureCache cache(0);
        cache.setTarget(kTarget, Qt::black);
        const PictureRef picture = shared(solidPicture(Qt::red));
        QCOMPARE(cache.get(picture).image.pixel(1, 1), qRgb(255, 0, 0));
        QCOMPARE(cache.count(), 0);
    }

    void failureIsRememberedWithItsReason()
    {
        PictureCache cache;
        cache.setTarget(kTarget, Qt::black);
        const PictureRef broken = shared(QByteArray("garbage"));
        cache.prefetch(broken);
        QVERIFY(cache.waitForBackground(30000));
        const std::optional<PreparedPicture> found = cache.find(broken);
        QVERIFY(found.has_value());
        QVERIFY(!found->isValid());
        QVERIFY2(found->error.contains("cannot be decoded"), qPrintable(found->error));
        QCOMPARE(cache.usedBytes(), 0);
    }

    void newTargetSizeStartsAfresh()
    {
        PictureCache cache;
        cache.setTarget(kTarget, Qt::black);
        const PictureRef picture = shared(solidPicture(Qt::red));
        cache.get(picture);
        QVERIFY(!cache.setTarget(kTarget, Qt::black));
        QCOMPARE(cache.count(), 1);
        QVERIFY(cache.setTarget(QSize(20, 10), Qt::black));
        QCOMPARE(cache.count(), 0);
        QCOMPARE(cache.get(picture).image.size(), QSize(20, 10));
    }

    void exportHoldsTheLatestPicture()
    {
        const QString path = m_dir.filePath("runtime/kestrova/1.jpg");
        PictureExport exporter(path);
        QSignalSpy written(&exporter, &PictureExport::written);
        const QByteArray red = solidPicture(Qt::red);
        const QByteArray blue = solidPicture(Qt::blue, {64, 48}, "BMP");
        const QByteArray green = solidPicture(Qt::green);
        exporter.publish(shared(red));
        // Two in a row: the first may be skipped for the second, which is written in any case.
        exporter.publish(shared(blue));
        exporter.publish(shared(green));
        QVERIFY(exporter.waitForIdle(30000));
        QVERIFY(written.size() >= 1 && written.size() <= 3);
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), green);
        // No temporary file is left beside it.
        QCOMPARE(QDir(m_dir.filePath("runtime/kestrova")).entryList(QDir::Files), QStringList{"1.jpg"});
    }

    // The file is written after the screen has its picture; its read from the catalogue waits behind
    // every read the screen waits for.
    void exportReadsBehindTheScreen()
    {
        const QByteArray red = solidPicture(Qt::red);
        const auto catalogue = std::make_shared<GatedCatalogue>(red);
        const auto letGo = qScopeGuard([&] { catalogue->letScreenGo(); });
        const QString path = m_dir.filePath("runtime/kestrova/1.jpg");
        PictureExport exporter(path);
        exporter.publish(fromCatalogue(catalogue, 1, red.size()));
        QVERIFY(exporter.waitForIdle(30000));
        QCOMPARE(catalogue->backgroundReads(), 1);
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), red);
    }

    // A window let go (a new Start) does not wait for its export's read, and what that read brings later
    // is not written over the newer window's picture.
    void exportOfAWindowLetGoStaysBehindTheNewerOne()
    {
        const QByteArray red = solidPicture(Qt::red);
        const QByteArray green = solidPicture(Qt::green);
        const auto slow = std::make_shared<HeldCatalogue>(red);
        const auto letGo = qScopeGuard([&] { slow->letGo(); });
        const QString path = m_dir.filePath("runtime/kestrova/1.jpg");
        {
            PictureExport earlier(path);
            earlier.publish(fromCatalogue(slow, 1, red.size()));
            slow->waitForRead();
        } // gone while its read waits
        PictureExport newer(path);
        newer.publish(shared(green));
        QVERIFY(newer.waitForIdle(30000));
        slow->letGo();
        QVERIFY(LingeringWork::waitForAll(std::chrono::seconds(30)));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), green);
    }

    void exportFailureIsReported()
    {
        QFile blocker(m_dir.filePath("not-a-folder"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        PictureExport exporter(m_dir.filePath("not-a-folder/kestrova/1.jpg"));
        QSignalSpy failed(&exporter, &PictureExport::failed);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("cannot write .*not-a-folder/kestrova/1.jpg"));
        exporter.publish(shared(solidPicture(Qt::red)));
        exporter.publish(shared(solidPicture(Qt::green))); // a second failure logs nothing more
        QVERIFY(exporter.waitForIdle(30000));
        QTRY_VERIFY(!failed.isEmpty());
    }

    void exportGoesToTheRuntimeFolder()
    {
        const QString runtime = m_dir.filePath("xdg-runtime");
        QVERIFY(QDir().mkpath(runtime));
        QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
        QCOMPARE(PictureExport::defaultPath(), runtime + "/kestrova/1.jpg");
    }
};

QTEST_MAIN(TestPictureCache)
#include "tst_picturecache.moc"
