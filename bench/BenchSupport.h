#pragma once

#include <QByteArray>
#include <QList>
#include <QSize>
#include <QString>
#include <QTemporaryDir>

#include <functional>

// What the benchmarks share: realistic pictures, a 1920x1080 offscreen screen, and measures.
namespace BenchSupport {

// A photograph-like JPEG: a colour gradient under fine noise, some 300 to 500 KB at 1920x1080.
QByteArray photo(int seed, QSize size = QSize(1920, 1080));

// Before the application object exists: unless QT_QPA_PLATFORM is set, an offscreen 1920x1080
// screen whose configuration lives in `scratch`; a runtime folder when none is set.
void useOffscreenScreen(const QTemporaryDir &scratch);

// Where makePictures keeps picture `index` of a folder.
QString picturePath(const QString &folder, int index);
// Makes the pictures that the folder lacks with `make(index)` (the encoded picture), on every core;
// each is written under a temporary name and renamed, so that an interrupted run leaves no half
// picture behind. `what` describes them in the line said before.
bool makePictures(const QString &folder, int count, const std::function<QByteArray(int)> &make, const QString &what);

// Keeps warnings on the console and drops the per-command info lines (which are built all the same).
void quietLogging();

double cpuSeconds();
qint64 residentMiB();
// Resident memory (VmRSS) in KiB, fine enough to see a growth of a fraction of a per cent.
qint64 residentKiB();
double percentile(QList<double> values, double share);
void runEventLoopFor(int msecs);

} // namespace BenchSupport
