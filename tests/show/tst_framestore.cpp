/*
 * Tests for FrameStore, which keeps prepared frames on disk under a byte limit, keyed by a content
 * hash, a size, a background and a framing code; it also keeps clip files and remembered content
 * records. The helpers build keys and patterned frames, list a folder's entries and measure its
 * bytes, so each test can compare what the store reports with what is actually on disk. Each test
 * makes its own QTemporaryDir, so stores share state only when a test opens two stores on one
 * folder or replaces a store to stand for a restart. Several tests damage files or folders by hand
 * between calls and expect the store to discard them instead of showing them.
 */
#include "core/Framing.h"
#include "core/KestrovaError.h"
#include "show/FrameStore.h"
#include "tests/support/PictureSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Key = FrameStore::Key;
using TestSupport::patternedImage;

// Every default key and frame has this size, and FrameStore::fileSize(kSize) is the on-disk size
// that the byte limits below are built from.
const QSize kSize(64, 48);
const QRgb kBackground = qRgb(0, 0, 0);

// Equal picture numbers hash the same text, so they give equal keys; changing any one field gives
// a key that must miss, as otherKeysMiss checks.
Key keyFor(int picture, QSize size = kSize, QRgb background = kBackground, quint32 framing = 0)
{
    return {FrameStore::contentHash("picture " + QByteArray::number(picture)), size, background, framing};
}

// A frame whose every pixel differs from its neighbours, and from the frames of other seeds.
QImage frameFor(int seed, QSize size = kSize)
{
    return patternedImage(size, seed + 1);
}

// The same pixels in an image whose rows are `padding` bytes longer than they need be.
QImage withPaddedRows(const QImage &frame, int padding)
{
    // The stride grows by `padding` bytes, and the buffer is filled with 0x5a, so a save that
    // copied padding bytes into the file would write different bytes than a save of the unpadded
    // image.
    const qsizetype stride = frame.bytesPerLine() + padding;
    // The QImage wraps this buffer without copying it and owns it through the cleanup function,
    // which deletes the QByteArray when the last copy of the image goes.
    auto *buffer = new QByteArray(stride * frame.height(), '\x5a');
    for (int y = 0; y < frame.height(); ++y)
        std::memcpy(buffer->data() + y * stride, frame.constScanLine(y), frame.bytesPerLine());
    return QImage(
        reinterpret_cast<uchar *>(buffer->data()), frame.width(), frame.height(), stride, frame.format(),
        [](void *bytes) { delete static_cast<QByteArray *>(bytes); }, buffer);
}

QStringList entries(const QString &folder)
{
    // Hidden and system entries are listed too, so a leftover temporary or dot file shows in
    // comparisons; sorting by name makes two listings compare equal whatever order the directory
    // gives.
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// The path of the one entry that `entries(folder)` has beyond `before`.
QString addedSince(const QString &folder, const QStringList &before)
{
    QStringList added;
    for (const QString &entry : entries(folder)) {
        if (!before.contains(entry))
            added << entry;
    }
    // Empty when nothing or more than one entry was added, so a save that left a temporary file
    // beside its frame makes savedFile fail.
    return added.size() == 1 ? folder + '/' + added.first() : QString();
}

// Saves the frame of `seed` and gives the path of the file that the save added; empty when it failed.
QString savedFile(FrameStore &store, const QString &folder, int seed)
{
    const QStringList before = entries(folder);
    // A refused save gives an empty path, which callers check with QVERIFY.
    if (!store.save(keyFor(seed), frameFor(seed)))
        return {};
    return addedSince(folder, before);
}

qint64 bytesOnDisk(const QString &folder)
{
    qint64 total = 0;
    // Compared with usedBytes(), this shows whether the store's accounting matches the files
    // actually present.
    for (const QFileInfo &info : QDir(folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot))
        total += info.size();
    return total;
}

bool exists(const QString &path)
{
    struct stat status;
    // lstat does not follow links, so a link counts as existing even when its target is gone,
    // which lets tests prove that a planted link was removed.
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0;
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    // An unreadable file gives an empty array, so a comparison fails instead of the test stopping.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    // Truncate makes a shorter write replace the whole file; true only when every byte was
    // written.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// File times are as coarse as the kernel's clock tick: a pause makes the order of two uses show in them.
void letTheClockTick()
{
    // 30 ms is long enough for two uses to get different modification times, which the store uses
    // to order frames after a restart.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
}

// Runs `undo` when it leaves scope, including when a failed QVERIFY or QCOMPARE returns early from
// the test, so process limits and signal handlers are always restored.
template<typename Undo>
struct Finally
{
    Undo undo;
    ~Finally() { undo(); }
};

} // namespace

// QTest runs each private slot as a test, and a slot ending in _data supplies the rows its
// namesake reads with QFETCH.
class TestFrameStore : public QObject
{
    Q_OBJECT

    QString folderIn(const QTemporaryDir &dir) const { return dir.filePath("cache/kestrova/frames"); }

private Q_SLOTS:
    void savedFrameComesBack_data()
    {
        QTest::addColumn<bool>("restart");
        QTest::addColumn<int>("padding"); // bytes after each row of the saved image
        // Padding 0 and a restart cover the plain paths; a padding of 12 checks that row strides
        // are honoured when the frame is written.
        QTest::newRow("in the same run") << false << 0;
        QTest::newRow("after a restart") << true << 0;
        QTest::newRow("from an image with padded rows") << true << 12;
    }

    void savedFrameComesBack()
    {
        QFETCH(bool, restart);
        QFETCH(int, padding);
        QTemporaryDir dir;
        const QString folder = folderIn(dir);
        // Held through a unique_ptr so that a restart can replace the store with a new one on the
        // same folder.
        auto store = std::make_unique<FrameStore>(folder, qint64(1) << 20);
        // The store creates the missing parents of its folder and gives the folder itself mode
        // 0700, as the next lines check.
        QVERIFY(QFileInfo(folder).isDir());
        struct stat status;
        QCOMPARE(::stat(QFile::encodeName(folder).constData(), &status), 0);
        QCOMPARE(status.st_mode & 0777, mode_t(0700));

        const QImage frame = frameFor(1);
        const QImage saved = withPaddedRows(frame, padding);
        QVERIFY(!store->contains(keyFor(1)));
        QVERIFY(store->save(keyFor(1), saved));
        // The new store is built while the old one still exists and is destroyed only afterwards,
        // so the second store must find the frame by scanning the folder.
        if (restart)
            store = std::make_unique<FrameStore>(folder, qint64(1) << 20);

        QVERIFY(store->contains(keyFor(1)));
        const std::optional<QImage> loaded = store->load(keyFor(1));
        QVERIFY(loaded);
        // The frame comes back in RGB32 and equal to the unpadded image, so the padding bytes were
        // not written.
        QCOMPARE(loaded->format(), QImage::Format_RGB32);
        QCOMPARE(*loaded, frame);
        QCOMPARE(store->frameCount(), 1);
        // One frame accounts for exactly fileSize(kSize) bytes, both in the store's count and on
        // disk.
        QCOMPARE(store->usedBytes(), FrameStore::fileSize(kSize));
        QCOMPARE(bytesOnDisk(folder), FrameStore::fileSize(kSize));
    }

    // A save in the background pauses between slices of the frame, holding nothing the screen's loads
    // need meanwhile, and writes the same frame as a save in one go, from a padded image as well.
    void aPausedSaveWritesTheSameFrame_data()
    {
        QTest::addColumn<int>("padding");
        QTest::newRow("contiguous rows") << 0;
        QTest::newRow("padded rows") << 12;
    }

    void aPausedSaveWritesTheSameFrame()
    {
        QFETCH(int, padding);
        QTemporaryDir dir;
        const QString folder = folderIn(dir);
        FrameStore store(folder, qint64(64) << 20);
        // 1280 x 720: 3.5 MiB of pixels, four slices of 1 MiB at most.
        const QSize size(1280, 720);
        // 1280 × 720 pixels at 4 bytes each is 3,686,400 bytes, which is how the slice count is
        // reached.
        const Key key = keyFor(1, size);
        const QImage frame = frameFor(1, size);
        const QImage saved = withPaddedRows(frame, padding);
        // A second frame is saved first, so the pause callback has something to load.
        QVERIFY(store.save(keyFor(2, size), frameFor(2, size)));

        int pauses = 0;
        int loadsMeanwhile = 0;
        // The callback runs on the saving thread, so a load that needed a lock the save still held
        // would block here and the test would hang.
        QVERIFY(store.save(key, saved, [&] {
            ++pauses;
            // What the screen does while the save waits here: it must not wait for the save.
            if (store.load(keyFor(2, size)) == frameFor(2, size))
                ++loadsMeanwhile;
        }));
        QCOMPARE(pauses, 8); // four slices checksummed, four written
        // Every pause allowed a successful load of the other frame.
        QCOMPARE(loadsMeanwhile, pauses);
        QCOMPARE(store.load(key), frame);
        // The same file as a save without pauses makes.
        FrameStore other(dir.filePath("other"), qint64(64) << 20);
        QVERIFY(other.save(key, frame));
        QDir frames(folder);
        QDir otherFrames(dir.filePath("other"));
        const QStringList names = otherFrames.entryList({QStringLiteral("*.frame")}, QDir::Files);
        QCOMPARE(names.size(), 1);
        QFile written(frames.filePath(names.first()));
        QFile expected(otherFrames.filePath(names.first()));
        QVERIFY(written.open(QIODevice::ReadOnly));
        QVERIFY(expected.open(QIODevice::ReadOnly));
        // Byte-for-byte equality shows that pausing and slicing change nothing in the file.
        QVERIFY(written.readAll() == expected.readAll());
    }

    void otherKeysMiss_data()
    {
        QTest::addColumn<int>("picture");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QRgb>("background");
        QTest::addColumn<int>("framing");
        // Each row changes exactly one field of keyFor(1).
        QTest::newRow("another size") << 1 << QSize(48, 64) << kBackground << 0;
        QTest::newRow("another background") << 1 << kSize << qRgb(255, 255, 255) << 0;
        QTest::newRow("another picture") << 2 << kSize << kBackground << 0;
        // Framing codes go through an int column and are turned back into quint32 when the key is
        // built.
        QTest::newRow("fitted") << 1 << kSize << kBackground << int(Framing{Framing::Scale::Fit, 0}.code());
        QTest::newRow("turned") << 1 << kSize << kBackground << int(Framing{Framing::Scale::Stretch, 90}.code());
    }

    void otherKeysMiss()
    {
        QFETCH(int, picture);
        QFETCH(QSize, size);
        QFETCH(QRgb, background);
        QFETCH(int, framing);
        QTemporaryDir dir;
        FrameStore store(dir.path(), qint64(1) << 20);
        QVERIFY(store.save(keyFor(1), frameFor(1)));
        const Key other = keyFor(picture, size, background, quint32(framing));
        QVERIFY(!store.contains(other));
        QVERIFY(!store.load(other));
        // The miss takes nothing away from the frame that is there.
        QCOMPARE(store.load(keyFor(1)), frameFor(1));
    }

    void refusesFramesItCannotKeep_data()
    {
        QTest::addColumn<QImage>("frame");
        QTest::addColumn<qint64>("limit");
        QTest::addColumn<QString>("warning");
        // A frame that does not match its key's size or format is refused without a warning; only
        // a frame larger than the limit is warned about.
        QTest::newRow("another size") << frameFor(1, QSize(32, 48)) << (qint64(1) << 20) << "";
        QTest::newRow("another format")
            << frameFor(1).convertToFormat(QImage::Format_ARGB32) << (qint64(1) << 20) << "";
        // The limit is one byte short of one frame file, and 12351 in the warning is that limit.
        QTest::newRow("larger than the limit") << frameFor(1) << FrameStore::fileSize(kSize) - 1
                                               << "frames of 64x48 are not kept: one takes more than the 12351 bytes";
    }

    void refusesFramesItCannotKeep()
    {
        QFETCH(QImage, frame);
        QFETCH(qint64, limit);
        QFETCH(QString, warning);
        QTemporaryDir dir;
        FrameStore store(dir.path(), limit);
        if (!warning.isEmpty())
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QRegularExpression::escape(warning)));
        QVERIFY(!store.save(keyFor(1), frame));
        QVERIFY(!store.load(keyFor(1)));
        // A refused save creates nothing, not even the folder's temporary files.
        QCOMPARE(entries(dir.path()), QStringList());
        QCOMPARE(store.usedBytes(), 0);
    }

    void leastRecentlyUsedGoes_data()
    {
        // Zero keeps the first store; otherwise the store is replaced by one whose limit holds
        // that many frames.
        QTest::addColumn<int>("restartLimit"); // frames the limit holds after a restart; 0: no restart
        QTest::addColumn<bool>("saveFourth");
        QTest::newRow("in one run") << 0 << true;
        QTest::newRow("across a restart") << 3 << true;
        QTest::newRow("a lower limit at a restart") << 2 << false;
    }

    // Frames 0, 1, 2 are saved in this order, then 0 is used: 1 is the least recently used.
    void leastRecentlyUsedGoes()
    {
        QFETCH(int, restartLimit);
        QFETCH(bool, saveFourth);
        QTemporaryDir dir;
        const qint64 frameBytes = FrameStore::fileSize(kSize);
        // The limit holds exactly three frames, so a fourth save must evict one.
        auto store = std::make_unique<FrameStore>(dir.path(), 3 * frameBytes);
        for (int picture = 0; picture < 3; ++picture) {
            QVERIFY(store->save(keyFor(picture), frameFor(picture)));
            letTheClockTick();
        }
        // Loading 0 makes it the most recently used, so the order of use becomes 1, 2, 0.
        QVERIFY(store->load(keyFor(0)));
        letTheClockTick();
        if (restartLimit > 0)
            store = std::make_unique<FrameStore>(dir.path(), restartLimit * frameBytes);
        if (saveFourth)
            QVERIFY(store->save(keyFor(3), frameFor(3)));

        // The three-frame case evicts 1 when 3 is saved; the two-frame case evicted 1 at the
        // restart.
        const QList<int> kept = saveFourth ? QList<int>{0, 2, 3} : QList<int>{0, 2};
        for (int picture = 0; picture < 4; ++picture)
            QVERIFY2(store->contains(keyFor(picture)) == kept.contains(picture), qPrintable(QString::number(picture)));
        QCOMPARE(store->frameCount(), kept.size());
        QCOMPARE(store->usedBytes(), kept.size() * frameBytes);
        QCOMPARE(bytesOnDisk(dir.path()), kept.size() * frameBytes);
        // The limit also holds after a restart that lowered it.
        QVERIFY(store->usedBytes() <= store->limit());
    }

    void frameRemovedByAnotherStoreIsAMiss()
    {
        QTemporaryDir dir;
        const qint64 frameBytes = FrameStore::fileSize(kSize);
        FrameStore first(dir.path(), 2 * frameBytes);
        QVERIFY(first.save(keyFor(0), frameFor(0)));
        QVERIFY(first.save(keyFor(1), frameFor(1)));
        // The second store scans the folder when it is built and finds both frames the first one
        // saved.
        FrameStore second(dir.path(), 2 * frameBytes);
        QCOMPARE(second.frameCount(), 2);

        // The limit is two frames and 0 was used least recently, so the first store removes 0's
        // file.
        QVERIFY(first.save(keyFor(2), frameFor(2))); // evicts 0
        // The second store learns of the removal only when it fails to open the file; the miss
        // drops 0 from its count.
        QVERIFY(!second.load(keyFor(0)));
        QCOMPARE(second.frameCount(), 1);
        // A load finds a file this store did not write and adds it to its count.
        QCOMPARE(second.load(keyFor(2)), frameFor(2)); // written by the other store
        QCOMPARE(second.frameCount(), 2);
        QCOMPARE(second.usedBytes(), 2 * frameBytes);
    }

    // A clip's bytes are kept as a file of their own, found by content after a restart, and anything
    // else under its name is discarded, never handed to the player. Within one run the bytes are hashed
    // once: a file changed after it was found is caught by what its status says, so a change that sets
    // its times back is caught by the change time.
    void clipFileIsCheckedAsFramesAre_data()
    {
        QTest::addColumn<QString>("damage");
        // True: the same store that already found the clip whole sees the damage; false: the store
        // is gone and a new one looks after the damage.
        QTest::addColumn<bool>("afterLookup"); // damaged after the same store found it whole, else before a restart
        QTest::addColumn<bool>("found");
        QTest::newRow("whole, after a restart") << "" << false << true;
        QTest::newRow("cut short") << "truncated" << false << false;
        QTest::newRow("other bytes under its name") << "other" << false << false;
        QTest::newRow("a link to the whole clip") << "link" << false << false;
        QTest::newRow("others may write it") << "writable" << false << false;
        QTest::newRow("removed") << "removed" << false << false;
        QTest::newRow("whole, found again") << "" << true << true;
        QTest::newRow("cut short after a lookup") << "truncated" << true << false;
        QTest::newRow("a byte changed after a lookup, times set back") << "other, times kept" << true << false;
        QTest::newRow("a link after a lookup") << "link" << true << false;
        QTest::newRow("others may write it after a lookup") << "writable" << true << false;
        QTest::newRow("removed after a lookup") << "removed" << true << false;
    }
    void clipFileIsCheckedAsFramesAre()
    {
        QFETCH(QString, damage);
        QFETCH(bool, afterLookup);
        QFETCH(bool, found);
        QTemporaryDir dir;
        const QString folder = dir.filePath(QStringLiteral("frames"));
        const QByteArray clip = QByteArray("\0\0\0\x18" "ftypisom", 12) + QByteArray(100000, 'v');
        // The clip is looked up by this hash, not by any name given by the caller.
        const QByteArray content = FrameStore::contentHash(clip);
        QString path;
        // 1 GiB of room, so no eviction interferes.
        auto first = std::make_unique<FrameStore>(folder, qint64(1) << 30);
        {
            FrameStore &store = *first;
            path = store.saveVideo(content, clip);
            QVERIFY(!path.isEmpty());
            QCOMPARE(QFileInfo(path).dir().absolutePath(), QDir(folder).absolutePath());
            struct stat status;
            QCOMPARE(::stat(QFile::encodeName(path).constData(), &status), 0);
            // The clip file is readable and writable by its owner only, with no other mode bits
            // set.
            QCOMPARE(status.st_mode & 07777, mode_t(0600));
            // A clip counts against the limit with its own byte size.
            QCOMPARE(store.usedBytes(), qint64(clip.size()));
            QCOMPARE(store.videoFile(content), path);
        }
        if (!afterLookup)
            first.reset();
        // The change time of the damage is a tick of the file system's clock after the lookup's.
        letTheClockTick();
        const QByteArray file = QFile::encodeName(path);
        struct stat before;
        // The times before the damage, so one case can set them back.
        QCOMPARE(::stat(file.constData(), &before), 0);
        if (damage == QLatin1String("truncated")) {
            QVERIFY(::truncate(file.constData(), clip.size() / 2) == 0);
        } else if (damage.startsWith(QLatin1String("other"))) {
            QFile out(path);
            QVERIFY(out.open(QIODevice::ReadWrite));
            // One byte inside the body is overwritten, so the size stays the same and the contents
            // differ.
            out.seek(500);
            out.write("x");
            out.close();
            if (damage.endsWith(QLatin1String("times kept"))) {
                // Putting back the access and modification times leaves only the change time,
                // which utimensat itself updates, to show that the file changed.
                const timespec times[2] = {before.st_atim, before.st_mtim};
                QCOMPARE(::utimensat(AT_FDCWD, file.constData(), times, 0), 0);
                struct stat after;
                QCOMPARE(::stat(file.constData(), &after), 0);
                QCOMPARE(after.st_size, before.st_size);
                QCOMPARE(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
            }
        } else if (damage == QLatin1String("link")) {
            // The real clip moves aside and a link takes its name, so the path still reads the
            // whole clip.
            QVERIFY(QFile::rename(path, path + QStringLiteral(".real")));
            QVERIFY(QFile::link(path + QStringLiteral(".real"), path));
        } else if (damage == QLatin1String("writable")) {
            // Mode 0622 lets group and others write the file.
            QVERIFY(::chmod(file.constData(), 0622) == 0);
        } else if (damage == QLatin1String("removed")) {
            QVERIFY(QFile::remove(path));
        }
        if (!first)
            first = std::make_unique<FrameStore>(folder, qint64(1) << 30);
        FrameStore &store = *first;
        const QString again = store.videoFile(content);
        QCOMPARE(again.isEmpty(), !found);
        if (found) {
            QCOMPARE(again, path);
            // A clip that is found can also be opened, and the descriptor is closed right away.
            const int fd = FrameStore::openVideo(again);
            QVERIFY(fd >= 0);
            ::close(fd);
        } else if (!damage.isEmpty() && damage != QLatin1String("removed")) {
            // Discarded: the next warming writes it again from the catalogue.
            struct stat status;
            // lstat fails, so even a link was removed rather than followed.
            QCOMPARE(::lstat(file.constData(), &status), -1);
            // The name depends only on the content, so saving again gives the same path.
            QCOMPARE(store.saveVideo(content, clip), path);
        }
    }

    // A clip too large to hold whole is written a piece at a time: the file is its bytes under the same
    // name as a whole save gives, and a read that fails or gives other than the row's size leaves
    // neither a clip file nor a temporary one, and no room taken.
    void clipWrittenInPieces_data()
    {
        QTest::addColumn<int>("length");   // the catalogue's bytes
        QTest::addColumn<int>("size");     // what the row said
        QTest::addColumn<QString>("fault"); // "", "throws", "short piece", "already there"
        QTest::addColumn<bool>("kept");
        const int piece = 4096;
        // 3 × 4096 + 1000 = 13288 bytes, which takes four reads, the last one of 1000 bytes.
        QTest::newRow("pieces and a part") << piece * 3 + 1000 << piece * 3 + 1000 << "" << true;
        QTest::newRow("whole pieces") << piece * 2 << piece * 2 << "" << true;
        QTest::newRow("less than a piece") << 100 << 100 << "" << true;
        QTest::newRow("already there") << piece * 2 + 7 << piece * 2 + 7 << "already there" << true;
        QTest::newRow("a read fails half-way") << piece * 3 << piece * 3 << "throws" << false;
        QTest::newRow("a short piece half-way") << piece * 3 << piece * 3 << "short piece" << false;
        // The row claims one byte more than the catalogue gives, so the last read comes back
        // short.
        QTest::newRow("shorter than its row") << piece * 2 << piece * 2 + 1 << "" << false;
        // The catalogue gives one byte more than the row says, which must be refused as well.
        QTest::newRow("longer than its row") << piece * 2 + 1 << piece * 2 << "" << false;
    }
    void clipWrittenInPieces()
    {
        QFETCH(int, length);
        QFETCH(int, size);
        QFETCH(QString, fault);
        QFETCH(bool, kept);
        const qint64 piece = 4096;
        QTemporaryDir dir;
        const QString folder = dir.filePath(QStringLiteral("frames"));
        QByteArray clip = QByteArray("\x1a\x45\xdf\xa3", 4);
        // Seeded by the length, so every run builds the same clip bytes after the four fixed ones.
        std::mt19937 random{quint32(length)};
        while (clip.size() < length)
            clip.append(char(random()));
        FrameStore store(folder, qint64(1) << 30);
        QString before;
        // The same clip saved whole first; the piecewise save must give the same path.
        if (fault == QLatin1String("already there")) {
            before = store.saveVideo(FrameStore::contentHash(clip), clip);
            QVERIFY(!before.isEmpty());
        }
        int reads = 0;
        int pauses = 0;
        // Counts reads and, on the second read only, throws or returns one byte fewer than asked.
        const auto read = [&](qint64 offset, qint64 asked) {
            ++reads;
            if (reads == 2 && fault == QLatin1String("throws"))
                throw std::runtime_error("the connection is lost");
            if (reads == 2 && fault == QLatin1String("short piece"))
                --asked;
            return clip.mid(offset, asked);
        };
        // Starts as "stale" so the test sees the store set it: emptied on failure, and set to the
        // clip's hash on success.
        QByteArray content("stale");
        QString path;
        bool threw = false;
        try {
            path = store.saveVideoInPieces(size, piece, read, content, [&pauses] { ++pauses; });
        } catch (const std::runtime_error &) {
            threw = true;
        } catch (const KestrovaError &error) {
            // The caller names the action.
            QVERIFY2(error.message().contains(QStringLiteral(" of the %1 bytes").arg(size))
                         || error.message().contains(QStringLiteral("more than the %1 bytes").arg(size)),
                     qPrintable(error.message()));
            threw = true;
        }
        QCOMPARE(threw, !kept);
        QCOMPARE(!path.isEmpty(), kept);
        // The store pauses once after each read, including the read that failed.
        QCOMPARE(pauses, reads);
        QStringList left = entries(folder);
        if (!kept) {
            QCOMPARE(left, QStringList());
            QVERIFY(content.isEmpty());
            QCOMPARE(store.usedBytes(), qint64(0));
            QCOMPARE(store.frameCount(), 0);
            return;
        }
        // The number of reads is length divided by the piece size, rounded up: (13288 + 4095) /
        // 4096 = 4.
        QCOMPARE(reads, int((length + piece - 1) / piece));
        QCOMPARE(content, FrameStore::contentHash(clip));
        // The folder holds only the clip, named by the hex of its hash with a ".video" suffix.
        QCOMPARE(left, QStringList{QString::fromLatin1(content.toHex() + ".video")});
        QCOMPARE(path, QDir(folder).filePath(left.first()));
        if (!before.isEmpty())
            QCOMPARE(path, before);
        QCOMPARE(readAll(path), clip);
        QCOMPARE(store.usedBytes(), qint64(clip.size()));
        QCOMPARE(store.videoFile(content), path);
        // Any permission beyond the owner's read and write fails the comparison.
        QCOMPARE(QFileInfo(path).permissions() & ~(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser),
                 QFileDevice::Permissions());
    }

    // Clips count against the limit with the frames, and go first when least recently used.
    void clipCountsAgainstTheLimit()
    {
        QTemporaryDir dir;
        const qint64 frame = FrameStore::fileSize(kSize);
        // Four fixed bytes followed by one frame file's worth of bytes, so the clip is four bytes
        // larger than a frame.
        const QByteArray clip = QByteArray("\x1a\x45\xdf\xa3", 4) + QByteArray(int(frame), 'c');
        // The limit is 2 × frame + (frame + 4) − 1 = 3 × frame + 3: the clip and one frame fit,
        // but the clip and two frames exceed it by one byte.
        FrameStore store(dir.path(), 2 * frame + clip.size() - 1);
        const QString path = store.saveVideo(FrameStore::contentHash(clip), clip);
        QVERIFY(!path.isEmpty());
        QVERIFY(store.save(keyFor(1), frameFor(1)));
        // The second frame needs room, and the clip, saved first, is the least recently used, so
        // it is evicted.
        QVERIFY(store.save(keyFor(2), frameFor(2)));
        QVERIFY(!QFile::exists(path));
        QVERIFY(store.videoFile(FrameStore::contentHash(clip)).isEmpty());
        // The first frame stays; only the clip was evicted.
        QVERIFY(store.load(keyFor(1)).has_value());
    }

    void damagedFileIsNeverShown_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::newRow("truncated") << "truncated";
        QTest::newRow("bytes beyond the frame") << "longer";
        QTest::newRow("one pixel byte flipped") << "pixel";
        QTest::newRow("one header byte flipped") << "header";
        QTest::newRow("another picture's frame under its name") << "other";
        QTest::newRow("garbage of the same length") << "garbage";
        QTest::newRow("empty file") << "empty";
        QTest::newRow("a directory in its place") << "directory";
        QTest::newRow("a link to a whole frame") << "link";
        QTest::newRow("a pipe in its place") << "pipe";
        // Whole frames, with checksums anyone can compute: whoever may write them chooses the picture.
        QTest::newRow("a whole frame others may write") << "writable";
        QTest::newRow("a whole frame of another user's") << "foreign";
    }

    void damagedFileIsNeverShown()
    {
        QFETCH(QString, damage);
        QTemporaryDir dir;
        const QString folder = dir.filePath("frames");
        FrameStore store(folder, qint64(1) << 20);
        // The single file the save added is the frame to be damaged.
        const QString path = savedFile(store, folder, 1);
        QVERIFY(!path.isEmpty());
        const QByteArray whole = readAll(path);
        // Outside the store's folder, so a link can point there without the target being a frame.
        const QString outside = dir.filePath("outside.frame");

        if (damage == "truncated") {
            // One byte shorter than a whole frame file.
            QVERIFY(QFile::resize(path, whole.size() - 1));
        } else if (damage == "longer") {
            // Sixty-four zero bytes beyond the end.
            QVERIFY(writeFile(path, whole + QByteArray(64, '\0')));
        } else if (damage == "pixel" || damage == "header") {
            QByteArray bytes = whole;
            bytes[damage == "pixel" ? bytes.size() / 2 : 8] ^= 0x01; // the format version
            QVERIFY(writeFile(path, bytes));
        } else if (damage == "other") {
            // A whole frame, but one saved for another key, copied under the name of key 1.
            const QString other = savedFile(store, folder, 2);
            QVERIFY(!other.isEmpty());
            QVERIFY(QFile::remove(path));
            QVERIFY(QFile::copy(other, path));
        } else if (damage == "garbage") {
            QVERIFY(writeFile(path, QByteArray(whole.size(), '\x42')));
        } else if (damage == "empty") {
            QVERIFY(writeFile(path, QByteArray()));
        } else if (damage == "directory") {
            QVERIFY(QFile::remove(path));
            // A directory with the frame's name, which the store must remove before it can save
            // there again.
            QVERIFY(QDir().mkdir(path));
        } else if (damage == "link") {
            QVERIFY(QFile::rename(path, outside));
            QVERIFY(QFile::link(outside, path));
        } else if (damage == "pipe") {
            QVERIFY(QFile::remove(path));
            // A FIFO would block a reader that opened it until a writer appeared.
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        } else if (damage == "writable") {
            QCOMPARE(::chmod(QFile::encodeName(path).constData(), 0666), 0);
        } else if (damage == "foreign") {
            if (::geteuid() != 0)
                QSKIP("only root can give a file to another user");
            // Only root may run this; the owner changes and the group is left as it is.
            QCOMPARE(::chown(QFile::encodeName(path).constData(), 65534, gid_t(-1)), 0);
        }

        // Every kind of damage is reported with the same warning before the file is discarded.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("prepared frame .* is not used"));
        // Opening a pipe for reading would wait for a writer; a writer of the test's own sets the
        // load free when it waits.
        auto loading = std::async(std::launch::async, [&] { return store.load(keyFor(1)); });
        // The load runs on another thread with a ten-second wait, so a load blocked on the pipe
        // fails the test instead of hanging it.
        if (loading.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
            ::close(::open(QFile::encodeName(path).constData(), O_WRONLY | O_NONBLOCK));
            loading.wait();
            QFAIL("the load waited on a pipe");
        }
        QVERIFY(!loading.get());
        QVERIFY(!store.contains(keyFor(1)));
        // The damaged entry is removed, whatever kind it was.
        QVERIFY2(!exists(path), "the damaged file is still there");
        if (damage == "link")
            QCOMPARE(readAll(outside), whole);

        // After the removal, a fresh save and load work, and the count does not include the
        // removed file's bytes.
        QVERIFY(store.save(keyFor(1), frameFor(1)));
        QCOMPARE(store.load(keyFor(1)), frameFor(1));
        QCOMPARE(store.usedBytes(), bytesOnDisk(folder));
    }

    // A frame is shown as it is read: nothing is read from, or written to, a folder that others could
    // have put frames in, and the show goes on with its pictures prepared in memory, which is said once.
    void refusesAFolderOthersCouldWrite_data()
    {
        QTest::addColumn<QString>("setUp");
        QTest::addColumn<QString>("says");
        // Each row gives the part of the warning that names why the folder is refused.
        QTest::newRow("the folder open to others") << "open"
                                                   << "may be written by other users (mode 0777)";
        QTest::newRow("the folder above it open to all, not sticky") << "open above"
                                                                     << "lacks the sticky bit";
        QTest::newRow("another user's folder") << "foreign"
                                               << "belongs to nobody, not to you";
        QTest::newRow("a link to a folder open to others") << "link"
                                                           << "may be written by other users (mode 0777)";
    }

    void refusesAFolderOthersCouldWrite()
    {
        QFETCH(QString, setUp);
        QFETCH(QString, says);
        QTemporaryDir dir;
        const QString folder = folderIn(dir);
        // For "link", frames are written elsewhere and the store's path becomes a link to that
        // folder.
        const QString target = setUp == "link" ? dir.filePath("elsewhere") : folder;
        {
            // A whole frame, as one planted there would be.
            FrameStore store(target, qint64(1) << 20);
            // A whole frame saved while the folder was still acceptable, as a planted one would
            // be.
            QVERIFY(store.save(keyFor(1), frameFor(1)));
        }
        const QByteArray native = QFile::encodeName(target);
        if (setUp == "open" || setUp == "link") {
            // In "link", it is the link's target that becomes world-writable.
            QCOMPARE(::chmod(native.constData(), 0777), 0);
        } else if (setUp == "open above") {
            // The parent becomes world-writable without the sticky bit, so others could rename or
            // replace the store's folder.
            QCOMPARE(::chmod(QFile::encodeName(QFileInfo(folder).path()).constData(), 0777), 0);
        } else if (setUp == "foreign") {
            if (::geteuid() != 0)
                QSKIP("only root can give a folder to another user");
            QCOMPARE(::chown(native.constData(), 65534, gid_t(-1)), 0);
        }
        // mkpath creates the parents of the link's path before the link is made.
        if (setUp == "link" && QDir().mkpath(QFileInfo(folder).path()))
            QCOMPARE(::symlink(native.constData(), QFile::encodeName(folder).constData()), 0);
        const QStringList before = entries(target);

        const QRegularExpression warning("prepared frames are not kept on disk, and pictures are prepared in memory "
                                         "only: .*"
                                         + QRegularExpression::escape(says));
        QTest::ignoreMessage(QtWarningMsg, warning);
        // ignoreMessage takes the first matching warning, so a second one fails the test.
        QTest::failOnWarning(QRegularExpression("prepared frames are not kept")); // said once
        FrameStore store(folder, qint64(1) << 20);
        QVERIFY(!store.contains(keyFor(1)));
        QVERIFY(!store.load(keyFor(1)));
        // Every operation is refused: no frame or content is read, and nothing is written.
        QVERIFY(!store.save(keyFor(2), frameFor(2)));
        QVERIFY(!store.contentOf("catalogue/1/100/1"));
        store.rememberContent("catalogue/1/100/1", FrameStore::contentHash("picture 1"));
        QCOMPARE(store.frameCount(), 0);
        // The folder's entries are unchanged, so nothing was written through the refused path.
        QCOMPARE(entries(target), before);
    }

    void savingReplacesAPlantedLink()
    {
        QTemporaryDir dir;
        const QString folder = dir.filePath("frames");
        FrameStore store(folder, qint64(1) << 20);
        const QString path = savedFile(store, folder, 1);
        QVERIFY(!path.isEmpty());
        const QString victim = dir.filePath("someone-elses-file");
        QVERIFY(writeFile(victim, "precious"));
        QVERIFY(QFile::remove(path));
        // The frame's name now links to a file outside the folder.
        QVERIFY(QFile::link(victim, path));

        // The save replaces the link instead of writing through it, so the file it pointed to
        // keeps its bytes.
        QVERIFY(store.save(keyFor(1), frameFor(2)));
        QCOMPARE(readAll(victim), QByteArray("precious"));
        QVERIFY(!QFileInfo(path).isSymLink());
        QCOMPARE(store.load(keyFor(1)), frameFor(2));
    }

    void failedWriteKeepsWhatIsThere_data()
    {
        QTest::addColumn<QString>("failure");
        QTest::newRow("read-only folder") << "read-only";
        // The file-size limit of the process stands in for a full disk: a write that stops midway.
        QTest::newRow("no room for the whole file") << "room";
        // A folder where each frame goes: the rename fails, and not for want of room, so every save tries.
        QTest::newRow("a folder in each frame's place") << "folder";
    }

    void failedWriteKeepsWhatIsThere()
    {
        QFETCH(QString, failure);
        // Root ignores directory permissions, so this row could not fail.
        if (failure == "read-only" && ::geteuid() == 0)
            QSKIP("root writes into a read-only folder all the same");
        QTemporaryDir dir;
        const QString folder = dir.filePath("frames");
        FrameStore store(folder, qint64(1) << 20);
        if (failure == "folder") {
            for (int seed : {2, 3}) {
                QTemporaryDir elsewhere;
                // A throwaway store in another folder only gives the file names that frames 2 and
                // 3 will have.
                FrameStore names(elsewhere.path(), qint64(1) << 20);
                const QString name = QFileInfo(savedFile(names, elsewhere.path(), seed)).fileName();
                QVERIFY(!name.isEmpty());
                // A non-empty directory under each of those names stands where the rename would
                // put the frame.
                QVERIFY(QDir(folder).mkpath(name + "/inside"));
            }
        }
        // Saved before any failure, so the test can check that it survives the failed saves.
        QVERIFY(store.save(keyFor(1), frameFor(1)));
        const QStringList before = entries(folder);

        rlimit saved{};
        QCOMPARE(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        // SIGXFSZ would end the process when the size limit is exceeded; ignoring it makes the
        // write fail with an error instead.
        const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        const Finally restore{[&] {
            ::setrlimit(RLIMIT_FSIZE, &saved);
            std::signal(SIGXFSZ, previousHandler);
            // The folder is made writable again so QTemporaryDir can remove it.
            QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }};
        if (failure == "read-only") {
            QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner));
        } else if (failure == "room") {
            rlimit small = saved;
            // Half a frame file: the write stops midway through the frame.
            small.rlim_cur = rlim_t(FrameStore::fileSize(kSize) / 2);
            QCOMPARE(::setrlimit(RLIMIT_FSIZE, &small), 0);
        }

        const QRegularExpression warning("cannot keep prepared frames");
        QTest::ignoreMessage(QtWarningMsg, warning);
        // Two failed saves must give only one warning.
        QTest::failOnWarning(warning); // said once, not at every frame
        QVERIFY(!store.save(keyFor(2), frameFor(2)));
        QVERIFY(!store.save(keyFor(3), frameFor(3)));

        QCOMPARE(store.load(keyFor(1)), frameFor(1));
        QVERIFY(!store.load(keyFor(2)));
        // The failed saves leave no temporary file behind.
        QCOMPARE(entries(folder), before); // no temporary file left behind
        QCOMPARE(store.frameCount(), 1);
        // Frame 1 is still counted, and nothing from the failed saves is.
        QCOMPARE(store.usedBytes(), FrameStore::fileSize(kSize));

        if (failure == "room") {
            // For want of room, saves give up at once for a while rather than write again and again.
            ::setrlimit(RLIMIT_FSIZE, &saved);
            // The limit is lifted, yet the save still fails without writing, because saves stay
            // paused for a while after a lack of room.
            QVERIFY(!store.save(keyFor(2), frameFor(2)));
            QCOMPARE(entries(folder), before);
        }
    }

    void staleTemporaryFilesGo()
    {
        QTemporaryDir dir;
        const QString folder = dir.path();
        const QString name = QString(32, 'a') + ".frame";
        const QStringList files{name + ".tmp-1f2e3d", name + ".tmp-4c5b6a", "notes.txt"};
        for (const QString &file : files)
            QVERIFY(writeFile(folder + '/' + file, "partly written"));
        const QDateTime longAgo = QDateTime::currentDateTime().addSecs(-120);
        // Only the first temporary file and notes.txt are made two minutes old.
        for (const QString &file : {files[0], files[2]}) {
            QFile handle(folder + '/' + file);
            QVERIFY(handle.open(QIODevice::ReadWrite));
            QVERIFY(handle.setFileTime(longAgo, QFileDevice::FileModificationTime));
        }

        // Building the store cleans the folder.
        const FrameStore store(folder, qint64(1) << 20);
        // A writer of another process may still be at work on the recent one; the rest is not ours.
        QCOMPARE(entries(folder), QStringList({files[1], files[2]}));
        // Temporary files are not counted as frames.
        QCOMPARE(store.frameCount(), 0);
    }

    void contentsSurviveARestart()
    {
        QTemporaryDir dir;
        const QByteArray first = FrameStore::contentHash("first picture");
        const QByteArray second = FrameStore::contentHash("second picture");
        const QByteArray third = FrameStore::contentHash("third picture");
        // Content hashes are 16 bytes long.
        QCOMPARE(first.size(), 16);
        QVERIFY(first != second);
        {
            FrameStore store(dir.path(), qint64(1) << 20);
            QVERIFY(!store.contentOf("catalogue-1/row-7/version-1"));
            store.rememberContent("catalogue-1/row-7/version-1", first);
            store.rememberContent("catalogue-1/row-8/version-1", second);
            // A second remember for the same row replaces the first.
            store.rememberContent("catalogue-1/row-7/version-1", third); // replaced
        }
        FrameStore store(dir.path(), qint64(1) << 20);
        QCOMPARE(store.contentOf("catalogue-1/row-7/version-1"), third);
        QCOMPARE(store.contentOf("catalogue-1/row-8/version-1"), second);
        // Another version or another catalogue under the same row misses.
        QVERIFY(!store.contentOf("catalogue-1/row-7/version-2"));
        QVERIFY(!store.contentOf("catalogue-2/row-7/version-1"));
        // Content records are not counted as frames.
        QCOMPARE(store.frameCount(), 0);

        // A damaged record is not believed, and is made again.
        for (const QFileInfo &info : QDir(dir.path()).entryInfoList(QDir::Files)) {
            QByteArray bytes = readAll(info.filePath());
            bytes[20] ^= 0x01; // in the content hash
            QVERIFY(writeFile(info.filePath(), bytes));
        }
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("remembered content .* is not used"));
        // A record that fails its check is treated as missing.
        QVERIFY(!store.contentOf("catalogue-1/row-8/version-1"));
        store.rememberContent("catalogue-1/row-8/version-1", second);
        // A new store reads the rewritten record, so it was written again, whole.
        QCOMPARE(FrameStore(dir.path(), qint64(1) << 20).contentOf("catalogue-1/row-8/version-1"), second);
    }

    void threadsShareAStore_data()
    {
        QTest::addColumn<int>("limitFrames");
        QTest::newRow("room for most frames") << 5;
        // Saves of other threads hold the only room: a save then gives way and changes nothing.
        QTest::newRow("room for one frame") << 1;
    }

    // Threads save and load the same few frames in one store whose limit holds fewer of them.
    void threadsShareAStore()
    {
        QFETCH(int, limitFrames);
        QTemporaryDir dir;
        const qint64 frameBytes = FrameStore::fileSize(kSize);
        // Eight pictures share a limit of fewer frames, so saves keep evicting.
        FrameStore store(dir.path(), limitFrames * frameBytes);
        constexpr int kPictures = 8;
        QList<QImage> pictures;
        for (int picture = 0; picture < kPictures; ++picture)
            pictures << frameFor(picture);
        const QList<QImage> &frames = pictures; // read by every thread: no detaching
        std::atomic<int> wrong{0};
        std::atomic<int> hits{0};
        std::atomic<int> saved{0};
        std::atomic<int> overLimit{0};
        std::vector<std::thread> threads;
        for (int thread = 0; thread < 4; ++thread) {
            threads.emplace_back([&, thread] {
                // Seeded by the thread's number, so each run repeats the same sequence of steps.
                std::mt19937 random(thread);
                for (int step = 0; step < 2000; ++step) {
                    const int picture = int(random() % kPictures);
                    // Each step saves or loads one of the pictures at random.
                    if (random() % 2) {
                        // A save may give way to another thread's save of the same frame.
                        if (store.save(keyFor(picture), frames[picture]))
                            ++saved;
                    } else if (const std::optional<QImage> loaded = store.load(keyFor(picture))) {
                        ++hits;
                        // A hit must always be the frame saved for that key, never a mix of two
                        // writes.
                        if (*loaded != frames[picture])
                            ++wrong;
                    }
                    // Room is taken before a frame is written: the limit holds at every moment.
                    if (store.usedBytes() > store.limit())
                        ++overLimit;
                }
            });
        }
        for (std::thread &thread : threads)
            thread.join();
        QCOMPARE(wrong.load(), 0);
        QCOMPARE(overLimit.load(), 0);
        QVERIFY(hits > 0);
        QVERIFY(saved > 0);
        QVERIFY(store.usedBytes() <= store.limit());
        // After all threads stop, the store's count matches the bytes on disk.
        QCOMPARE(store.usedBytes(), bytesOnDisk(dir.path()));
        // Every entry left in the folder is a counted frame, so no temporary file remains.
        QCOMPARE(store.frameCount(), entries(dir.path()).size());
    }
};

QTEST_MAIN(TestFrameStore)
#include "tst_framestore.moc"
