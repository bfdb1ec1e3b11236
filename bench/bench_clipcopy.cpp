// A large clip copied from the catalogue into the frame store at Start, as warming does it: the peak
// resident memory and the time it takes, read whole (as a clip was read before it was copied in parts)
// beside the show's own path and parts of several sizes; then how long finding the copied clip again takes,
// its bytes hashed (the first lookup of a run) and not (the next ones).
// The clip: a short H.264 clip made by ffmpeg followed by pseudo-random bytes up to the size asked for.
// It cannot be played to its end, but it is a clip by its first bytes, and only the copy is measured.
// Each copy runs in a process of its own, so that its peak is its own. Nothing here passes or fails.
// usage: bench_clipcopy [MIB] [PIECE_MIB...]        (200 MiB, parts of 1, 4, 16 and 64 MiB by default)
//        KESTROVA_BENCH_SCRATCH=FOLDER holds the catalogue and the frame folders (/var/tmp by default).
#include "bench/BenchSupport.h"
#include "catalogue/CatalogueSchema.h"
#include "catalogue/CatalogueStore.h"
#include "catalogue/ShowCatalogue.h"
#include "core/DatabaseSettings.h"
#include "core/KestrovaError.h"
#include "core/LingeringWork.h"
#include "show/FrameStore.h"
#include "show/PictureCache.h"
#include "show/ShowAction.h"
#include "tests/support/CatalogueSupport.h"
#include "tests/support/VideoSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <cstring>

using namespace BenchSupport;

namespace {

qint64 statusMiB(const QByteArray &field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(field.size()).trimmed().split(' ').first().toLongLong() / 1024;
    }
    return -1;
}

QByteArray paddedClip(qint64 size)
{
    VideoSupport::Recipe recipe;
    recipe.colours = {Qt::red, Qt::green, Qt::blue};
    recipe.size = QSize(320, 240);
    QByteArray clip = VideoSupport::bytes(recipe);
    if (clip.isEmpty())
        return {};
    const qsizetype made = clip.size();
    clip.resize(size);
    quint64 state = 0x9e3779b97f4a7c15ull;
    for (qsizetype i = made; i + 8 <= clip.size(); i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        std::memcpy(clip.data() + i, &state, 8);
    }
    return clip;
}

// One copy: `mode` is "whole", "show" (the show's warming) or "parts" of `pieceMiB`.
int runCopy(const QString &mode, qint64 pieceMiB, const QString &catalogue, const QString &folder,
            const QByteArray &expected)
{
    const std::unique_ptr<CatalogueStore> store = TestSupport::connectedStore(catalogue);
    const std::shared_ptr<ShowCatalogue> show = store->openShowCatalogue();
    const ShowRow &row = show->rows().first();
    const qint64 size = row.bodySize;
    auto frames = std::make_shared<FrameStore>(folder, qint64(16) << 30);
    const qint64 peakBefore = statusMiB("VmHWM:");
    const qint64 residentBefore = statusMiB("VmRSS:");
    const double cpuBefore = cpuSeconds();
    QElapsedTimer clock;
    clock.start();
    QByteArray content;
    QString path;
    if (mode == QLatin1String("whole")) {
        // What warming did before: the whole BODY in memory, hashed, then written.
        const QByteArray bytes = show->body(row.action.id, PictureSource::Lane::Background);
        content = FrameStore::contentHash(bytes);
        path = frames->saveVideo(content, bytes);
    } else if (mode == QLatin1String("parts")) {
        path = frames->saveVideoInPieces(
            size, pieceMiB << 20,
            [&](qint64 offset, qint64 length) {
                return show->bodyRange(row.action.id, offset, length, PictureSource::Lane::Background);
            },
            content);
    } else {
        const ShowAction action = ShowAction::fromRow(row, show);
        PictureCache cache(0, 1, frames);
        cache.setTarget(QSize(1920, 1080), Qt::black);
        cache.warm({action.IMG});
        cache.waitForBackground(-1);
        path = cache.get(action.IMG).video;
        content = QByteArray::fromHex(QFileInfo(path).completeBaseName().toLatin1());
    }
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
    const double cpu = cpuSeconds() - cpuBefore;
    const qint64 peakAfter = statusMiB("VmHWM:");
    if (path.isEmpty() || content.toHex() != expected) {
        std::fprintf(stderr, "%s: the clip was not copied, or not under its name\n", qPrintable(mode));
        return 1;
    }
    const QString what = mode == QLatin1String("parts") ? QStringLiteral("parts of %1 MiB").arg(pieceMiB)
                         : mode == QLatin1String("whole") ? QStringLiteral("read whole")
                                                          : QStringLiteral("the show's warming (parts of %1 MiB)")
                                                                .arg(PictureCache::kClipPiece >> 20);
    std::printf("%-36s %6.2f s (%5.0f MiB/s), CPU %5.2f s; resident before %4lld MiB, peak %4lld MiB before, %4lld "
                "MiB after (+%lld)\n",
                qPrintable(what), seconds, double(size) / 1048576.0 / seconds, cpu, residentBefore, peakBefore,
                peakAfter, peakAfter - peakBefore);

    if (mode == QLatin1String("show")) {
        // Finding it again: the first lookup of a run hashes the file, the next ones look at its status.
        FrameStore again(folder, qint64(16) << 30);
        QList<double> ms;
        for (int i = 0; i < 5; ++i) {
            QElapsedTimer lookup;
            lookup.start();
            if (again.videoFile(content).isEmpty())
                return 1;
            ms << double(lookup.nsecsElapsed()) / 1e6;
        }
        std::printf("finding the %lld MiB clip file again: first lookup of a run %.1f ms (hashed), then %.3f / "
                    "%.3f / %.3f / %.3f ms\n",
                    size >> 20, ms[0], ms[1], ms[2], ms[3], ms[4]);
    }
    std::fflush(stdout);
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    // A child: bench_clipcopy --run MODE PIECE_MIB CATALOGUE FOLDER EXPECTED
    if (argc == 7 && qstrcmp(argv[1], "--run") == 0) {
        quietLogging();
        QCoreApplication application(argc, argv);
        int result = 1;
        try {
            result = runCopy(QString::fromLocal8Bit(argv[2]), QByteArray(argv[3]).toLongLong(),
                             QString::fromLocal8Bit(argv[4]), QString::fromLocal8Bit(argv[5]), QByteArray(argv[6]));
        } catch (const KestrovaError &error) {
            std::fprintf(stderr, "%s\n", error.what());
        }
        LingeringWork::waitForAll(std::chrono::seconds(30));
        return result;
    }

    const qint64 mib = argc > 1 ? std::max(1, QString::fromLocal8Bit(argv[1]).toInt()) : 200;
    QList<qint64> pieces;
    for (int i = 2; i < argc; ++i)
        pieces << std::max(1, QString::fromLocal8Bit(argv[i]).toInt());
    if (pieces.isEmpty())
        pieces = {1, 4, 16, 64};
    quietLogging();
    QCoreApplication application(argc, argv);
    TestSupport::isolateEnvironment(); // the children inherit it
    const QString scratchFolder = qEnvironmentVariable("KESTROVA_BENCH_SCRATCH", QStringLiteral("/var/tmp"));
    QTemporaryDir scratch(scratchFolder + QStringLiteral("/kestrova-clipcopy-XXXXXX"));
    if (!scratch.isValid())
        return 1;
    const QString catalogue = scratch.filePath(QStringLiteral("Kestrova.gdb"));
    QByteArray expected;
    {
        QByteArray clip = paddedClip(mib << 20);
        if (clip.isEmpty()) {
            std::fprintf(stderr, "ffmpeg could not make the clip\n");
            return 1;
        }
        expected = FrameStore::contentHash(clip).toHex();
        try {
            CatalogueSchema::create(catalogue, DatabaseSettings::kDefaultUser, DatabaseSettings::kDefaultPassword);
            TestSupport::connectedStore(catalogue)->insert(
                TestSupport::action(1, QStringLiteral("A1"), 0, 0, std::move(clip)));
        } catch (const KestrovaError &error) {
            std::fprintf(stderr, "%s\n", error.what());
            return 1;
        }
        LingeringWork::waitForAll(std::chrono::seconds(30));
    }
    std::printf("a %lld MiB clip (a %s H.264 clip of 3 s, then pseudo-random bytes) in %s, file %.0f MiB\n", mib,
                "320x240", qPrintable(catalogue), double(QFileInfo(catalogue).size()) / 1048576.0);
    std::fflush(stdout);

    QList<QPair<QString, qint64>> runs{{QStringLiteral("whole"), 0}, {QStringLiteral("show"), 0}};
    for (qint64 piece : pieces)
        runs.append({QStringLiteral("parts"), piece});
    int run = 0;
    for (const auto &[mode, piece] : runs) {
        const QString folder = scratch.filePath(QStringLiteral("frames-%1").arg(++run));
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--run"), mode, QString::number(piece), catalogue, folder, QString::fromLatin1(expected)});
        if (!child.waitForFinished(-1) || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0) {
            std::fprintf(stderr, "the copy %s failed\n", qPrintable(mode));
            return 1;
        }
        QDir(folder).removeRecursively();
        // A part read with SUBSTRING is a blob the engine makes in the database's pages, and keeps until
        // the transaction ends: the file grows by the clip once, and those pages are free again after.
        std::printf("%-36s catalogue file %.0f MiB\n", "", double(QFileInfo(catalogue).size()) / 1048576.0);
        std::fflush(stdout);
    }
    return 0;
}
