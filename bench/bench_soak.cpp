// A long run of command reception in one process, the way a museum station lives for days: the
// main window, Start, and a device on the other end of a pseudo-terminal that sends commands as
// fast as 115200 baud carries them (11,520 bytes a second, 10 bits a byte), with noise between the
// packets (bytes outside "<...>", a stray "<" or ">", line ends), packets cut across writes, and
// codes that play timed sequences (one second of a step lasts 1 ms here, so they are real but
// quick). Reports what was sent and handled, resident memory after warm-up and at the end, the CPU
// spent, the latency from the last byte written to the picture painted over the last thousand
// commands, and the CPU used while the line is idle afterwards.
// usage: bench_soak [COMMANDS]   (1,000,000 by default)
#include "bench/BenchStation.h"
#include "bench/BenchSupport.h"
#include "catalogue/CatalogueSchema.h"
#include "catalogue/CatalogueStore.h"
#include "core/DatabaseSettings.h"
#include "core/KestrovaError.h"
#include "forms/PictureWindow.h"
#include "forms/MainWindow.h"
#include "serial/ComPort.h"
#include "tests/support/PtyPair.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTimer>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

using namespace BenchSupport;

namespace {

constexpr int kDistinct = 24; // distinct photographs
constexpr int kSingles = 28;  // codes S0..S27, one action each (IDs 1..28)
constexpr int kSequences = 4; // codes Q0..Q3, three timed steps each (IDs 29..40)
constexpr int kSteps = 3;
constexpr int kStepSeconds = 2;       // a step's delay, in the shortened seconds
constexpr int kWarmUpCommands = 5000; // more than the log Memo1 keeps, so it is full before measuring
constexpr int kTail = 1000;           // commands whose latency is reported
constexpr double kBytesPerSecond = 115200.0 / 10.0;
constexpr int kProgressStep = 100000;

// The machine's load average over the last minute, for reading the timings.
QByteArray loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    return file.open(QIODevice::ReadOnly) ? file.readAll().split(' ').value(0) : QByteArray("?");
}

std::int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// What the log says about the command path; the lines themselves are dropped.
struct LogCounts
{
    std::atomic<qint64> received{0};  // "command received: ..."
    std::atomic<qint64> noMatch{0};   // "command ... - no match"
    std::atomic<qint64> sequences{0}; // "command ... - sequence of N actions"
    std::atomic<qint64> heldDrops{0}; // "kept the first N of M bytes ..."
    std::atomic<qint64> reads{0};     // "read N bytes", with QT_LOGGING_RULES=kestrova.serial.debug=true
    std::atomic<qint64> warnings{0};
};
LogCounts g_log;

void countingHandler(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtInfoMsg || type == QtDebugMsg) {
        if (message.startsWith(QLatin1String("command received:")))
            ++g_log.received;
        else if (message.startsWith(QLatin1String("command ")) && message.endsWith(QLatin1String("- no match")))
            ++g_log.noMatch;
        else if (message.startsWith(QLatin1String("command ")) && message.contains(QLatin1String("- sequence of")))
            ++g_log.sequences;
        else if (message.startsWith(QLatin1String("kept the first")))
            ++g_log.heldDrops;
        else if (message.startsWith(QLatin1String("read ")) && message.endsWith(QLatin1String(" bytes")))
            ++g_log.reads;
        return;
    }
    // Every warning counts; the first few are shown, a flood is not.
    if (++g_log.warnings <= 20)
        std::fprintf(stderr, "%s\n", qPrintable(message));
}

// The device: writes its own stream of commands on the device end of the pair, paced as the line
// rate allows, on a thread of its own. Nothing it does allocates once it runs.
class Device
{
public:
    struct Sent
    {
        qint32 id = 0;               // the action a single code shows; 0 for a sequence or a spoilt packet
        std::int64_t lastByteNs = 0; // just before the write that carried the packet's ">"
    };

    explicit Device(QString path) : m_path(std::move(path)) {}
    ~Device()
    {
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Q_DISABLE_COPY_MOVE(Device)

    bool open()
    {
        m_fd = ::open(QFile::encodeName(m_path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        return m_fd >= 0;
    }

    // Sends `commands` packets; the last kTail of them are recorded in tail(). The figures below
    // count from here.
    void start(qint64 commands)
    {
        if (m_thread.joinable())
            m_thread.join();
        m_commands = commands;
        m_done = false;
        m_sent = 0;
        m_bytes = m_spoilt = m_sequencesSent = m_writes = 0;
        m_cpuSeconds = 0;
        m_tail = {};
        m_thread = std::thread([this] { run(); });
    }
    bool isDone() const { return m_done.load(std::memory_order_acquire); }
    void join()
    {
        if (m_thread.joinable())
            m_thread.join();
    }

    qint64 sent() const { return m_sent.load(std::memory_order_relaxed); }
    qint64 bytes() const { return m_bytes; }
    qint64 spoilt() const { return m_spoilt; }
    qint64 sequencesSent() const { return m_sequencesSent; }
    qint64 writes() const { return m_writes; }
    double cpuSeconds() const { return m_cpuSeconds; }
    bool failed() const { return m_failed; }
    const std::array<Sent, kTail> &tail() const { return m_tail; }
    qint64 tailCount() const { return std::min<qint64>(m_commands, kTail); }

private:
    quint32 random()
    {
        m_state ^= m_state << 13;
        m_state ^= m_state >> 17;
        m_state ^= m_state << 5;
        return m_state;
    }

    // One packet with the noise before it into `unit`; returns its length and where its ">" is.
    int makeUnit(qint64 index, char *unit, int *stop, qint32 *id, bool *sequence)
    {
        int size = 0;
        bool spoilt = false;
        const quint32 noise = random() % 64;
        if (noise < 4) { // garbage outside any packet
            const int count = 1 + int(random() % 4);
            for (int i = 0; i < count; ++i) {
                char c = char(random() % 256);
                if (c == '<' || c == '>')
                    c = '#';
                unit[size++] = c;
            }
        } else if (noise < 6) {
            unit[size++] = '\r';
            unit[size++] = '\n';
        } else if (noise == 6) {
            unit[size++] = '>'; // a stray stop marker: outside a packet it is noise
        } else if (noise == 7) {
            // A stray start marker opens a packet that swallows the real one: that command is lost.
            unit[size++] = '<';
            unit[size++] = '~';
            spoilt = true;
        }
        *sequence = random() % 50 == 0;
        unit[size++] = '<';
        if (random() % 32 == 0)
            unit[size++] = ' '; // blanks around the code are trimmed
        if (*sequence) {
            unit[size++] = 'Q';
            unit[size++] = char('0' + random() % kSequences);
            *id = 0;
        } else {
            // Each code comes back only every kSingles commands, and never twice in a row.
            const int single = int((index * 11) % kSingles);
            unit[size++] = 'S';
            if (single >= 10)
                unit[size++] = char('0' + single / 10);
            unit[size++] = char('0' + single % 10);
            *id = spoilt ? 0 : single + 1;
        }
        *stop = size;
        unit[size++] = '>';
        if (spoilt)
            ++m_spoilt;
        return size;
    }

    // Waits until the line would have carried `bytes` bytes since the start, then writes; returns
    // the moment just before the write, or -1 when it failed.
    std::int64_t write(const char *data, int size)
    {
        m_bytes += size;
        const std::int64_t due = m_startNs + std::int64_t(double(m_bytes) * 1e9 / kBytesPerSecond);
        const timespec until{time_t(due / 1000000000), long(due % 1000000000)};
        while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
        }
        const std::int64_t writtenNs = nowNs();
        int done = 0;
        while (done < size) {
            const ssize_t written = ::write(m_fd, data + done, size_t(size - done));
            if (written > 0) {
                done += int(written);
            } else if (written < 0 && errno == EAGAIN) {
                pollfd line{m_fd, POLLOUT, 0};
                ::poll(&line, 1, 1000);
            } else if (!(written < 0 && errno == EINTR)) {
                return -1;
            }
        }
        ++m_writes;
        return writtenNs;
    }

    void run()
    {
        rusage before{};
        getrusage(RUSAGE_THREAD, &before);
        m_startNs = nowNs();
        std::array<char, 64> unit{};
        for (qint64 i = 0; i < m_commands && !m_failed; ++i) {
            int stop = 0;
            qint32 id = 0;
            bool sequence = false;
            const int size = makeUnit(i, unit.data(), &stop, &id, &sequence);
            m_sequencesSent += sequence ? 1 : 0;
            // Most units go in one write; some are cut in two or three anywhere, the packet too.
            int cuts[4] = {0, size, size, size};
            const quint32 split = random() % 8;
            if (split < 2 && size > 1) {
                cuts[1] = 1 + int(random() % quint32(size - 1));
            } else if (split == 2 && size > 2) {
                cuts[1] = 1 + int(random() % quint32(size - 2));
                cuts[2] = cuts[1] + 1 + int(random() % quint32(size - cuts[1] - 1));
            }
            std::int64_t lastByteNs = 0;
            for (int part = 0; part < 3 && !m_failed; ++part) {
                if (cuts[part + 1] <= cuts[part])
                    continue;
                const std::int64_t writtenNs = write(unit.data() + cuts[part], cuts[part + 1] - cuts[part]);
                m_failed = writtenNs < 0;
                if (stop >= cuts[part] && stop < cuts[part + 1])
                    lastByteNs = writtenNs;
            }
            const qint64 fromTail = m_commands - i;
            if (fromTail <= kTail)
                m_tail[std::size_t(kTail - fromTail)] = Sent{id, lastByteNs};
            m_sent.store(i + 1, std::memory_order_relaxed);
        }
        rusage after{};
        getrusage(RUSAGE_THREAD, &after);
        m_cpuSeconds =
            double(after.ru_utime.tv_sec - before.ru_utime.tv_sec + after.ru_stime.tv_sec - before.ru_stime.tv_sec)
            + double(after.ru_utime.tv_usec - before.ru_utime.tv_usec + after.ru_stime.tv_usec
                     - before.ru_stime.tv_usec)
                  / 1e6;
        m_done.store(true, std::memory_order_release);
    }

    const QString m_path;
    int m_fd = -1;
    std::thread m_thread;
    qint64 m_commands = 0;
    std::atomic<bool> m_done{false};
    std::atomic<qint64> m_sent{0};
    // Written by the device thread, read once it is joined.
    quint32 m_state = 2463534242u;
    std::int64_t m_startNs = 0;
    qint64 m_bytes = 0; // on the line since the start
    qint64 m_spoilt = 0;
    qint64 m_sequencesSent = 0;
    qint64 m_writes = 0;
    double m_cpuSeconds = 0;
    bool m_failed = false;
    std::array<Sent, kTail> m_tail{};
};

// The pictures painted lately, kept in a fixed ring so that recording them does not grow memory.
struct Shown
{
    qint32 id = 0;
    std::int64_t ns = 0;
};

} // namespace

int main(int argc, char *argv[])
{
    QTemporaryDir scratch;
    useOffscreenScreen(scratch);
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(scratch.filePath(QStringLiteral("config"))));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(scratch.filePath(QStringLiteral("cache"))));
    qInstallMessageHandler(countingHandler);
    QApplication application(argc, argv);
    const qint64 commands = argc > 1 ? QString::fromLocal8Bit(argv[1]).toLongLong() : 1000000;
    if (commands <= 0) {
        std::fprintf(stderr, "usage: bench_soak [COMMANDS]\n");
        return 2;
    }

    const QString database = scratch.filePath(QStringLiteral("Kestrova.gdb"));
    try {
        CatalogueSchema::create(database, DatabaseSettings::kDefaultUser, DatabaseSettings::kDefaultPassword);
        CatalogueStore store;
        store.setDatabaseName(database);
        std::printf("preparing %d actions (%d single codes, %d sequences of %d steps) over %d distinct 1920x1080 "
                    "JPEGs...\n",
                    kSingles + kSequences * kSteps, kSingles, kSequences, kSteps, kDistinct);
        QList<QByteArray> photos;
        for (int i = 0; i < kDistinct; ++i)
            photos << photo(i);
        qint32 id = 0;
        for (int i = 0; i < kSingles; ++i) {
            ActionRecord record;
            record.id = ++id;
            record.name = QStringLiteral("Picture %1").arg(i);
            record.code = QStringLiteral("S%1").arg(i);
            record.idx = id;
            record.body = photos[(id - 1) % kDistinct];
            store.insert(record);
        }
        for (int s = 0; s < kSequences; ++s) {
            for (int step = 0; step < kSteps; ++step) {
                ActionRecord record;
                record.id = ++id;
                record.name = QStringLiteral("Sequence %1 step %2").arg(s).arg(step + 1);
                record.code = QStringLiteral("Q%1").arg(s);
                record.idx = id;
                record.subIdx = step + 1;
                record.isTimer = 1;
                record.timerTime = kStepSeconds;
                record.body = photos[(id - 1) % kDistinct];
                store.insert(record);
            }
        }
    } catch (const KestrovaError &error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }

    PtyPair line(scratch.path(), QStringLiteral("soak"));
    if (!line.start())
        return 1;
    std::optional<TestSupport::StationSetup> station = stationEnvironment(scratch.path(), line.portPath());
    if (!station)
        return 1;
    TestSupport::StationSetup &environment = *station;
    environment.second = std::chrono::milliseconds(1);
    const std::unique_ptr<MainWindow> mainHolder = TestSupport::mainWindow(environment);
    MainWindow &main = *mainHolder;
    main.onStartClicked();
    PictureWindow *window = main.FIMG();
    if (!window || !main.station().port().isOpen()) {
        std::fprintf(stderr, "Start did not open the port and put up the picture window\n");
        return 1;
    }
    window->session()->pictureCache().waitForBackground(30000);
    runEventLoopFor(200);

    std::atomic<qint64> shownCount{0};
    std::atomic<qint64> sequencesFinished{0};
    std::vector<Shown> shownRing(8192);
    qint64 shownNext = 0;
    QObject::connect(window->session(), &ShowSession::pictureShown, window, [&](qint32 actionId) {
        shownRing[std::size_t(shownNext % qint64(shownRing.size()))] = Shown{actionId, nowNs()};
        ++shownNext;
        ++shownCount;
    });
    QObject::connect(window->session(), &ShowSession::sequenceFinished, window, [&] { ++sequencesFinished; });

    Device device(line.devicePath());
    if (!device.open()) {
        std::fprintf(stderr, "cannot open %s\n", qPrintable(line.devicePath()));
        return 1;
    }
    struct Totals
    {
        qint64 sent, received, shown, sequences, sequencesFinished, noMatch, heldDrops, reads;
    };
    const auto totals = [&] {
        return Totals{device.sent(),          g_log.received.load(),    shownCount.load(),
                      g_log.sequences.load(), sequencesFinished.load(), g_log.noMatch.load(),
                      g_log.heldDrops.load(), g_log.reads.load()};
    };
    // Runs the event loop until the device has sent everything, with a line every kProgressStep commands.
    const auto runDevice = [&](qint64 count, bool progress, const Totals &base, double cpuBase) {
        QEventLoop loop;
        QTimer poll;
        qint64 reported = 0;
        QElapsedTimer wall;
        wall.start();
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            const qint64 sent = device.sent();
            if (progress && sent / kProgressStep > reported) {
                reported = sent / kProgressStep;
                const Totals now = totals();
                std::printf("  %7lld sent, %7lld received, %7lld pictures shown, %lld sequences; RSS %.1f MiB; "
                            "process CPU %.1f s in %.0f s\n",
                            now.sent, now.received - base.received, now.shown - base.shown,
                            now.sequences - base.sequences, double(residentKiB()) / 1024.0, cpuSeconds() - cpuBase,
                            double(wall.elapsed()) / 1000.0);
                std::fflush(stdout);
            }
            if (device.isDone())
                loop.quit();
        });
        poll.start(100);
        device.start(count);
        loop.exec();
        device.join();
        runEventLoopFor(500); // what is still on its way is handled
        return !device.failed();
    };

    // Warm-up: every code and both paths (single pictures, sequences) run, the log is full.
    std::printf("warming up with %d commands...\n", kWarmUpCommands);
    std::fflush(stdout);
    if (!runDevice(kWarmUpCommands, false, totals(), 0)) {
        std::fprintf(stderr, "writing to the device end failed during warm-up\n");
        return 1;
    }
    const Totals base = totals();
    const qint64 rssStartKiB = residentKiB();
    const double cpuStart = cpuSeconds();
    QElapsedTimer soakClock;
    soakClock.start();

    std::printf("soak: %lld commands at 115200 baud (%.0f bytes/s), RSS after Start and warm-up %.1f MiB, load "
                "average %s\n",
                commands, kBytesPerSecond, double(rssStartKiB) / 1024.0, loadAverage().constData());
    std::fflush(stdout);
    const bool wrote = runDevice(commands, true, base, cpuStart);
    const double soakSeconds = double(soakClock.elapsed()) / 1000.0;
    const double cpuEnd = cpuSeconds();
    const qint64 rssEndKiB = residentKiB();
    const Totals end = totals();
    const double deviceCpu = device.cpuSeconds();
    const double programCpu = cpuEnd - cpuStart - deviceCpu;

    // Latency: each painted picture of the last kTail commands is matched with the latest packet
    // for that action written before it was painted (a code comes back only every kSingles packets).
    QList<double> latencies;
    const auto &tail = device.tail();
    const std::int64_t tailStartNs = tail[std::size_t(kTail - device.tailCount())].lastByteNs;
    std::vector<bool> matched(std::size_t(kTail), false);
    const qint64 ringFirst = std::max<qint64>(0, shownNext - qint64(shownRing.size()));
    for (qint64 s = ringFirst; s < shownNext; ++s) {
        const Shown &shown = shownRing[std::size_t(s % qint64(shownRing.size()))];
        if (shown.ns < tailStartNs || shown.id <= 0 || shown.id > kSingles)
            continue;
        for (int k = kTail - 1; k >= kTail - int(device.tailCount()); --k) {
            if (tail[std::size_t(k)].id == shown.id && tail[std::size_t(k)].lastByteNs <= shown.ns) {
                if (!matched[std::size_t(k)]) {
                    matched[std::size_t(k)] = true;
                    latencies << double(shown.ns - tail[std::size_t(k)].lastByteNs) / 1e6;
                }
                break;
            }
        }
    }

    // Idle: the line quiet, the last picture on screen.
    constexpr int kIdleMs = 10000;
    const double idleCpuStart = cpuSeconds();
    QElapsedTimer idleClock;
    idleClock.start();
    runEventLoopFor(kIdleMs);
    const double idlePercent = 100.0 * (cpuSeconds() - idleCpuStart) / (double(idleClock.nsecsElapsed()) / 1e9);

    // Still alive: one more command is shown.
    bool alive = false;
    {
        QEventLoop wait;
        QObject::connect(window->session(), &ShowSession::pictureShown, &wait, [&](qint32 actionId) {
            if (actionId == 1) {
                alive = true;
                wait.quit();
            }
        });
        QTimer::singleShot(2000, &wait, &QEventLoop::quit);
        line.send("<S0>");
        wait.exec();
    }

    const qint64 sent = end.sent;
    const qint64 received = end.received - base.received;
    const qint64 shown = end.shown - base.shown;
    const qint64 sequencesStarted = end.sequences - base.sequences;
    const double growth = 100.0 * double(rssEndKiB - rssStartKiB) / double(rssStartKiB);
    std::printf("\nsoak over: %lld commands in %.0f s (%lld bytes, %lld writes; %lld warm-up commands before), load "
                "average %s\n",
                sent, soakSeconds, device.bytes(), device.writes(), qint64(kWarmUpCommands), loadAverage().constData());
    std::printf("commands sent: %lld (%lld sequence codes; %lld after a stray \"<\", which swallows them)\n", sent,
                device.sequencesSent(), device.spoilt());
    std::printf("commands received by the handler: %lld (%.1f %%); the others came in the same read as an earlier "
                "command, or while a sequence played, and only the first command of a read is taken\n",
                received, 100.0 * double(received) / double(sent));
    if (end.reads > base.reads)
        std::printf("  reads delivered to the framer: %lld\n", end.reads - base.reads);
    if (end.heldDrops > base.heldDrops)
        std::printf("  sequences during which more than %lld bytes arrived: %lld\n", ComPort::kReadBufferSize,
                    end.heldDrops - base.heldDrops);
    std::printf("  of them: %lld no match, %lld sequences started (%lld finished); pictures shown: %lld\n",
                end.noMatch - base.noMatch, sequencesStarted, end.sequencesFinished - base.sequencesFinished, shown);
    std::printf("warnings logged: %lld\n", g_log.warnings.load());
    std::printf("no crash: %s; port open, window up and a command after the soak shown: %s\n",
                wrote ? "yes" : "no (writing to the device end failed)",
                alive && main.station().port().isOpen() && window->isVisible() ? "yes" : "NO");
    std::printf("RSS after Start and warm-up %.1f MiB, at the end %.1f MiB: growth %+.2f %% (target < 2 %%)\n",
                double(rssStartKiB) / 1024.0, double(rssEndKiB) / 1024.0, growth);
    std::printf("CPU: %.1f s for the program over %.0f s (%.1f %% of a core), %.1f s for the device thread\n",
                programCpu, soakSeconds, 100.0 * programCpu / soakSeconds, deviceCpu);
    std::printf("last byte written to picture painted, %lld shown of the last %lld commands: median %.3f ms, p99 "
                "%.3f ms, max %.3f ms\n",
                qsizetype(latencies.size()), device.tailCount(), percentile(latencies, 0.5),
                percentile(latencies, 0.99), percentile(latencies, 1.0));
    std::printf("CPU while the line is idle after the soak: %.3f %% of a core over %d s (target < 0.1 %%)\n",
                idlePercent, kIdleMs / 1000);
    return wrote && alive ? 0 : 1;
}
