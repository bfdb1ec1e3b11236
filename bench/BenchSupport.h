#pragma once

#include <QByteArray>
#include <QList>
#include <QSize>
#include <QTemporaryDir>

// What the benchmarks share: realistic pictures, a 1920x1080 offscreen screen, and measures.
namespace BenchSupport {

// A photograph-like JPEG: a colour gradient under fine noise, some 300 to 500 KB at 1920x1080.
QByteArray photo(int seed, QSize size = QSize(1920, 1080));

// Before the application object exists: unless QT_QPA_PLATFORM is set, an offscreen 1920x1080
// screen whose configuration lives in `scratch`; a runtime folder when none is set.
void useOffscreenScreen(const QTemporaryDir &scratch);

// Keeps warnings on the console and drops the per-command info lines (which are built all the same).
void quietLogging();

double cpuSeconds();
qint64 residentMiB();
// Resident memory (VmRSS) in KiB, fine enough to see a growth of a fraction of a per cent.
qint64 residentKiB();
double percentile(QList<double> values, double share);
void runEventLoopFor(int msecs);

} // namespace BenchSupport
