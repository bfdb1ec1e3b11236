// Times command reception end to end in one process: from the last byte of a command written by its
// sender (on the device end of a pseudo-terminal at 115200 baud, or a datagram or a connection on
// loopback: UDP, TCP, OSC) to the new picture painted in the picture window (1920x1080, pictures
// prepared ahead), over 1,000 commands on each; and the CPU the program uses while everything is idle.
// Also how long Start takes with 500 actions, reading them from the catalogue included, until the
// picture window is up and accepting commands.
// Then throughput over UDP and TCP: commands sent from a thread of their own at rising rates for a few
// seconds each, every one showing a picture; how many were handled a second, how many were dropped and
// where, how far behind the last one was shown, and resident memory before and after each step.
// Last, attacks by an allowed local user with the default limits (loopback allowed, 50 commands a second
// from a source), each while a control desk on TCP sends a command five times a second: how soon the
// desk hears its answers, the longest the event loop stood still, and what the log took.
// usage: bench_reception [COMMANDS] [SECONDS_A_STEP] [SECONDS_AN_ATTACK]
//        bench_reception --attacks [SECONDS_AN_ATTACK]   (the attacks only)
#include "bench/BenchStation.h"
#include "bench/BenchSupport.h"
#include "bench/NetworkSender.h"
#include "catalogue/CatalogueSchema.h"
#include "catalogue/CatalogueStore.h"
#include "core/DatabaseSettings.h"
#include "core/KestrovaError.h"
#include "core/NetworkSettings.h"
#include "forms/PictureWindow.h"
#include "forms/MainWindow.h"
#include "network/NetworkInput.h"
#include "serial/ComPort.h"
#include "tests/support/PtyPair.h"
#include "tests/support/CoreSupport.h"

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <thread>
#include <tuple>

#include <fcntl.h>
#include <sys/resource.h>

using namespace BenchSupport;

namespace {

constexpr int kDistinct = 50;
constexpr int kActions = 500;

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start, Clock::time_point end)
{
    return std::chrono::duration<double, std::milli>(end - start).count();
}

double threadCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
           + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The code of the k-th command: over the first 50 actions, whose pictures the memory budget holds
// prepared, two commands in a row never showing the same picture. (Actions further on are prepared on
// disk: a command then reads its 8 MB frame and verifies it, a few ms.)
int actionOf(qint64 k)
{
    return int((k * 7) % kDistinct);
}

// Sends commands one at a time with `send` (which returns once the last byte is written) and times each
// to its picture painted.
QList<double> timeCommands(PictureWindow *window, int commands, const std::function<bool(const QByteArray &code)> &send)
{
    QList<double> latencies;
    QElapsedTimer clock;
    QEventLoop wait;
    qint32 expected = 0;
    const QMetaObject::Connection shown = QObject::connect(window->session(), &ShowSession::pictureShown, &wait, [&](qint32 id) {
        if (id == expected) {
            latencies << double(clock.nsecsElapsed()) / 1e6;
            wait.quit();
        }
    });
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &wait, &QEventLoop::quit);
    for (int i = 0; i < commands; ++i) {
        const int picture = (i * 7) % kDistinct; // never the same picture twice in a row
        expected = picture + 1;
        if (!send("C" + QByteArray::number(picture)))
            break;
        clock.start(); // from the last byte written
        guard.start(2000);
        wait.exec();
        guard.stop();
    }
    QObject::disconnect(shown);
    return latencies;
}

void printLatencies(const char *transport, const QList<double> &latencies, int commands, const QString &more = {})
{
    std::printf("  %-7s %5lld/%-5d %8.3f %8.3f %8.3f %8.3f  %s\n", transport, qsizetype(latencies.size()), commands,
                percentile(latencies, 0.5), percentile(latencies, 0.95), percentile(latencies, 0.99),
                percentile(latencies, 1.0), qPrintable(more));
    std::fflush(stdout);
}

// Whether the answers are the action IDs the commands sent by timeCommands match, in order.
QString checkAnswers(const QStringList &answers, int commands)
{
    int right = 0;
    for (int i = 0; i < std::min<int>(commands, int(answers.size())); ++i) {
        if (answers.at(i) == QString::number((i * 7) % kDistinct + 1))
            ++right;
    }
    return QStringLiteral("answers: %1 of %2 the matched action").arg(right).arg(commands);
}

struct Step
{
    int rate = 0; // commands a second; 0: as fast as the sender can
    qint64 sent = 0;
    double sendSeconds = 0;
    qint64 shown = 0;
    double lastShownSeconds = 0; // from the first command sent
    double lagMs = 0;            // from the last command sent to the last picture shown
    qint64 kernelDrops = 0;      // UDP: datagrams the socket's receive buffer had no room for
    qint64 answered = 0;         // TCP: answers naming an action
    qint64 limited = 0;          // TCP: answers "limited"
    qint64 otherAnswers = 0;
    qint64 rssBefore = 0;
    qint64 rssAfter = 0;
    double programCpu = 0; // seconds, the sender's and the answer reader's threads apart
    bool failed = false;
};

// Sends commands at `rate` a second for `seconds` from a thread of its own, lets the program catch up,
// and counts what was shown.
Step flood(PictureWindow *window, LoopbackSender::Kind kind, quint16 port, int rate, double seconds)
{
    Step step;
    step.rate = rate;
    LoopbackSender sender(kind, port);
    if (!sender.open()) {
        step.failed = true;
        return step;
    }
    QList<QByteArray> packets;
    for (int a = 0; a < kDistinct; ++a)
        packets << sender.packet("C" + QByteArray::number(a));

    QObject context;
    Clock::time_point start;
    Clock::time_point lastShown;
    qint64 shown = 0;
    QObject::connect(window->session(), &ShowSession::pictureShown, &context, [&](qint32) {
        ++shown;
        lastShown = Clock::now();
    });

    std::atomic<bool> sending{true};
    std::atomic<bool> reading{true};
    std::atomic<qint64> sent{0};
    std::atomic<bool> failed{false};
    std::atomic<double> helperCpu{0};
    Clock::time_point lastSent;
    qint64 answered = 0;
    qint64 limited = 0;
    qint64 other = 0;

    step.rssBefore = residentKiB();
    const qint64 dropsBefore = kind == LoopbackSender::Kind::Udp ? udpDrops(port) : 0;
    const double cpuBefore = cpuSeconds();
    start = Clock::now();
    lastShown = start;
    lastSent = start;
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::thread senderThread([&] {
        for (qint64 k = 0;; ++k) {
            if (rate > 0) {
                const auto due = start + std::chrono::nanoseconds(k * 1000000000LL / rate);
                if (due >= end)
                    break;
                if (due > Clock::now())
                    std::this_thread::sleep_until(due);
            } else if (Clock::now() >= end) {
                break;
            }
            if (!sender.send(packets.at(actionOf(k)))) {
                failed = true;
                break;
            }
            lastSent = Clock::now();
            sent = k + 1;
        }
        helperCpu.fetch_add(threadCpuSeconds());
        sending = false;
    });
    std::thread readerThread;
    if (kind == LoopbackSender::Kind::Tcp) {
        readerThread = std::thread([&] {
            while (reading) {
                for (const QString &answer : sender.answers(50)) {
                    if (answer == NetworkInput::kLimitedAnswer)
                        ++limited;
                    else if (answer.toInt() > 0)
                        ++answered;
                    else
                        ++other;
                }
            }
            helperCpu.fetch_add(threadCpuSeconds());
        });
    }

    // Until the sender is done and nothing was shown for half a second: the queue is empty.
    QEventLoop wait;
    QTimer poll;
    const auto giveUp = end + std::chrono::seconds(120);
    QObject::connect(&poll, &QTimer::timeout, &wait, [&] {
        const auto now = Clock::now();
        if ((!sending && now - std::max(lastShown, lastSent) >= std::chrono::milliseconds(500)) || now >= giveUp)
            wait.quit();
    });
    poll.start(20);
    wait.exec();
    senderThread.join();
    runEventLoopFor(100); // the last answers leave
    reading = false;
    if (readerThread.joinable())
        readerThread.join();

    step.programCpu = cpuSeconds() - cpuBefore - helperCpu;
    step.rssAfter = residentKiB();
    step.sent = sent;
    step.sendSeconds = msSince(start, lastSent) / 1000.0;
    step.shown = shown;
    step.lastShownSeconds = msSince(start, lastShown) / 1000.0;
    step.lagMs = shown > 0 ? msSince(lastSent, lastShown) : 0;
    step.kernelDrops = kind == LoopbackSender::Kind::Udp ? udpDrops(port) - dropsBefore : 0;
    step.answered = answered;
    step.limited = limited;
    step.otherAnswers = other;
    step.failed = failed;
    return step;
}

void printStep(const char *transport, const Step &step)
{
    if (step.failed && step.sent == 0) {
        std::printf("  %-4s %-7s the sender could not send\n", transport,
                    step.rate ? qPrintable(QString::number(step.rate)) : "max");
        return;
    }
    const qint64 dropped = step.sent - step.shown;
    // Dropped, by where: the socket's receive buffer (UDP), the rate limit (TCP answers "limited"), the
    // input queue (the rest: NetworkInput::kMaxQueued commands waiting already).
    const qint64 queue = dropped - step.kernelDrops - step.limited;
    const bool keepsUp = dropped == 0 && step.lagMs < 50;
    std::printf("  %-4s %7s %9lld %9.0f %9lld %9.0f %8lld %7lld %7lld %9.1f %9.1f %8.1f %6.1f  %s%s\n", transport,
                step.rate ? qPrintable(QString::number(step.rate)) : "max", step.sent,
                double(step.sent) / std::max(step.sendSeconds, 1e-9), step.shown,
                double(step.shown) / std::max(step.lastShownSeconds, 1e-9), step.kernelDrops, step.limited, queue,
                step.lagMs, double(step.rssBefore) / 1024.0, double(step.rssAfter) / 1024.0,
                100.0 * step.programCpu / std::max(step.lastShownSeconds, 1e-9), keepsUp ? "yes" : "no",
                step.failed ? " (the sender failed)" : "");
    if (step.answered > 0 && step.answered != step.shown)
        std::printf("       TCP answers naming an action: %lld, shown: %lld\n", step.answered, step.shown);
    if (step.otherAnswers > 0)
        std::printf("       other answers: %lld\n", step.otherAnswers);
    std::fflush(stdout);
}


// Attacks by an allowed local user, each while a control desk holds a TCP connection and asks.

std::atomic<qint64> g_logLines{0};
std::atomic<qint64> g_logBytes{0};

// Counts what the journal would take, every level, and prints nothing: a flood of warnings must not
// slow the benchmark's own console.
void countingHandler(QtMsgType, const QMessageLogContext &context, const QString &message)
{
    g_logLines.fetch_add(1);
    // "2024-01-01T12:00:00.000 kestrova.network warning: " before each message
    g_logBytes.fetch_add(qint64(message.toUtf8().size()) + qint64(context.category ? std::strlen(context.category) : 0)
                         + 35);
}

// A datagram from 127.0.0.0/8 with the source address `source` (host order), however the socket is
// bound: IP_PKTINFO picks the source of each datagram.
bool sendFrom(int fd, quint32 source, const sockaddr_in &to, const QByteArray &bytes)
{
    iovec data{const_cast<char *>(bytes.constData()), size_t(bytes.size())};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr message{};
    message.msg_name = const_cast<sockaddr_in *>(&to);
    message.msg_namelen = sizeof to;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr *header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = IPPROTO_IP;
    header->cmsg_type = IP_PKTINFO;
    header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst.s_addr = htonl(source);
    std::memcpy(CMSG_DATA(header), &info, sizeof info);
    return ::sendmsg(fd, &message, MSG_DONTWAIT) >= 0 || errno == EAGAIN || errno == ENOBUFS;
}

// The k-th address of a sender that never uses one twice in a row: 127.0.0.2 onwards.
quint32 rotatingAddress(qint64 k)
{
    return 0x7F000002u + quint32(k % 0xFFFF00);
}

struct AttackResult
{
    QList<double> answerMs; // the desk's, in order
    int actions = 0;        // answers naming an action
    int limited = 0;
    int otherAnswers = 0;
    int unanswered = 0; // no answer within 30 s
    bool deskClosed = false;
    double afterMs = -1; // the desk's command sent right after the attack stopped
    double longestStallMs = 0;
    qint64 attackSent = 0;
    qint64 logLines = 0;
    qint64 logBytes = 0;
    qint64 rssBefore = 0;
    qint64 rssAfter = 0;
};

// Runs `attack` (on a thread of its own, until the deadline it is handed; it returns what it sent)
// while a desk on TCP sends "<C..>" every `deskPeriodMs` (0: once before and no more), then the desk
// sends one command more and waits for its answer.
AttackResult underAttack(quint16 tcpPort, double seconds, int deskPeriodMs,
                         const std::function<qint64(Clock::time_point deadline)> &attack)
{
    AttackResult result;
    LoopbackSender desk(LoopbackSender::Kind::Tcp, tcpPort);
    if (!desk.open()) {
        result.deskClosed = true;
        return result;
    }
    runEventLoopFor(200); // accepted
    g_logLines = 0;
    g_logBytes = 0;
    const QtMessageHandler previous = qInstallMessageHandler(countingHandler);
    result.rssBefore = residentKiB();

    // The event loop's longest pause, as a watchdog ping on the same loop would see it.
    QElapsedTimer sinceTick;
    sinceTick.start();
    double longest = 0;
    QTimer tick;
    tick.setInterval(5);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        longest = std::max(longest, double(sinceTick.nsecsElapsed()) / 1e6);
        sinceTick.restart();
    });
    tick.start();

    std::atomic<bool> attacking{true};
    std::atomic<bool> deskDone{false};
    std::atomic<qint64> sent{0};
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::thread attacker([&] {
        sent = attack(deadline);
        attacking = false;
    });
    std::thread deskThread([&] {
        const auto ask = [&](int k) -> double {
            if (!desk.send(desk.packet("C" + QByteArray::number(k % kDistinct))))
                return -2;
            const auto asked = Clock::now();
            while (Clock::now() - asked < std::chrono::seconds(30)) {
                const QStringList answers = desk.answers(50);
                if (answers.isEmpty())
                    continue;
                const QString &answer = answers.constFirst();
                if (answer == NetworkInput::kLimitedAnswer)
                    ++result.limited;
                else if (answer.toInt() > 0)
                    ++result.actions;
                else
                    ++result.otherAnswers;
                return msSince(asked, Clock::now());
            }
            ++result.unanswered;
            // Closed by the program, or only slow?
            char byte = 0;
            const ssize_t peeked = ::recv(desk.descriptor(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            if (peeked == 0 || (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
                return -2;
            return -1;
        };
        int k = 0;
        auto next = Clock::now();
        while (attacking) {
            if (deskPeriodMs == 0 && k > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            const double ms = ask(k++);
            if (ms == -2) {
                result.deskClosed = true;
                break;
            }
            if (ms >= 0)
                result.answerMs << ms;
            next += std::chrono::milliseconds(std::max(deskPeriodMs, 1));
            std::this_thread::sleep_until(next);
        }
        if (!result.deskClosed) {
            const double ms = ask(k);
            result.deskClosed = ms == -2;
            result.afterMs = ms;
        }
        deskDone = true;
    });

    QEventLoop wait;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &wait, [&] {
        if (deskDone)
            wait.quit();
    });
    poll.start(20);
    wait.exec();
    attacker.join();
    deskThread.join();
    tick.stop();
    result.longestStallMs = longest;
    result.attackSent = sent;
    result.rssAfter = residentKiB();
    qInstallMessageHandler(previous);
    result.logLines = g_logLines;
    result.logBytes = g_logBytes;
    runEventLoopFor(200);
    return result;
}

void printAttack(const char *name, const AttackResult &result)
{
    const auto ms = [](double value) {
        return value < 0 ? QStringLiteral("none") : QString::number(value, 'f', value < 10 ? 2 : 0);
    };
    std::printf("  %-36s %9lld  %5lld %8s %8s %8s %4d %4d  %8s  %8.0f  %7lld %8.1f  %6.1f -> %6.1f%s\n", name,
                result.attackSent, qsizetype(result.answerMs.size()), qPrintable(ms(percentile(result.answerMs, 0.5))),
                qPrintable(ms(percentile(result.answerMs, 0.95))), qPrintable(ms(percentile(result.answerMs, 1.0))),
                result.limited, result.unanswered, qPrintable(ms(result.afterMs)), result.longestStallMs,
                result.logLines, double(result.logBytes) / 1024.0, double(result.rssBefore) / 1024.0,
                double(result.rssAfter) / 1024.0, result.deskClosed ? "  (the desk's connection was closed)" : "");
    std::fflush(stdout);
}

// Long codes: two datagrams a second from the desk's own address, each one packet of 65,000 characters.
qint64 longCodes(quint16 udpPort, Clock::time_point deadline)
{
    LoopbackSender sender(LoopbackSender::Kind::Udp, udpPort);
    if (!sender.open())
        return 0;
    const QByteArray packet = '<' + QByteArray(65000, 'x') + '>';
    qint64 sent = 0;
    for (auto next = Clock::now(); next < deadline; next += std::chrono::milliseconds(500)) {
        std::this_thread::sleep_until(next);
        if (sender.send(packet))
            ++sent;
    }
    return sent;
}

// Datagrams as fast as one thread sends them, each from another address of 127.0.0.0/8.
qint64 rotatingSources(quint16 udpPort, Clock::time_point deadline)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return 0;
    const sockaddr_in to = loopback(udpPort);
    const QByteArray packet("<C7>");
    qint64 sent = 0;
    while (Clock::now() < deadline) {
        for (int i = 0; i < 64; ++i) {
            if (sendFrom(fd, rotatingAddress(sent), to, packet))
                ++sent;
        }
    }
    ::close(fd);
    return sent;
}

// Connections from other addresses than the desk's, `keepOpen` held at a time, the oldest closed for
// each new one, until `total` were made.
qint64 connectionChurn(quint16 tcpPort, Clock::time_point deadline, bool rotate, int total, int keepOpen)
{
    std::deque<int> open;
    const sockaddr_in to = loopback(tcpPort);
    qint64 made = 0;
    for (; made < total && Clock::now() < deadline; ++made) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (fd < 0)
            break;
        sockaddr_in from = loopback(0);
        from.sin_addr.s_addr = htonl(rotate ? rotatingAddress(made) : 0x7F000002u);
        ::bind(fd, reinterpret_cast<const sockaddr *>(&from), sizeof from);
        ::connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to);
        open.push_back(fd);
        if (qsizetype(open.size()) > keepOpen) {
            ::close(open.front());
            open.pop_front();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    std::this_thread::sleep_until(deadline); // the last ones stay open until the desk asked again
    for (const int fd : open)
        ::close(fd);
    return made;
}

int runAttacks(MainWindow &main, quint16 udpPort, quint16 tcpPort, quint16 oscPort, double seconds)
{
    NetworkSettings settings; // the defaults: loopback allowed, 50 commands a second from one source
    settings.udp = QStringLiteral("127.0.0.1:%1").arg(udpPort);
    settings.tcp = QStringLiteral("127.0.0.1:%1").arg(tcpPort);
    settings.osc = QStringLiteral("127.0.0.1:%1").arg(oscPort);
    if (!main.station().networkInput().start(settings).isEmpty())
        return 1;
    std::printf("\nattacks by an allowed local user for %.0f s each (default limits: 127.0.0.0/8 allowed, %d commands "
                "a second from one source); meanwhile a desk on TCP from 127.0.0.1 sends a command every 200 ms and "
                "waits for its answer (30 s at most); times in ms:\n",
                seconds, NetworkSettings::kDefaultMaxPerSecond);
    std::printf("  %-36s %9s  %5s %8s %8s %8s %4s %4s  %8s  %8s  %7s %8s  %s\n", "", "attack", "asked", "p50", "p95",
                "max", "lim", "lost", "after", "stall", "log", "log KiB", "RSS MiB before -> after");

    printAttack("none (for comparison)", underAttack(tcpPort, seconds, 200, [](Clock::time_point deadline) {
                    std::this_thread::sleep_until(deadline);
                    return qint64(0);
                }));
    for (const bool test : {false, true}) {
        if (test) {
            main.CheckBox1()->setChecked(true);
            main.onStartClicked();
            if (!main.FIMG())
                return 1;
            main.FIMG()->session()->pictureCache().waitForBackground(30000);
            runEventLoopFor(200);
        }
        printAttack(test ? "65,000-character codes, TEST ticked" : "65,000-character codes, TEST clear",
                    underAttack(tcpPort, seconds, 200, [&](Clock::time_point deadline) {
                        return longCodes(udpPort, deadline);
                    }));
    }
    printAttack("every datagram from a new address", underAttack(tcpPort, seconds, 200, [&](Clock::time_point deadline) {
                    return rotatingSources(udpPort, deadline);
                }));
    settings.allow = {QStringLiteral("127.0.0.1")};
    if (!main.station().networkInput().start(settings).isEmpty())
        return 1;
    printAttack("the same, the addresses refused", underAttack(tcpPort, seconds, 200, [&](Clock::time_point deadline) {
                    return rotatingSources(udpPort, deadline);
                }));
    settings.allow = NetworkSettings::defaultAllow();
    if (!main.station().networkInput().start(settings).isEmpty())
        return 1;
    for (const bool rotate : {false, true}) {
        printAttack(rotate ? "5,000 connects, each another address" : "5,000 connects from 127.0.0.2",
                    underAttack(tcpPort, seconds, 0, [&](Clock::time_point deadline) {
                        return connectionChurn(tcpPort, deadline, rotate, 5000, 200);
                    }));
    }
    std::printf("  (attack: datagrams or connections sent; asked: the desk's commands answered during the attack; "
                "lim: answered \"limited\"; lost: not answered within 30 s; after: the desk's command sent once the "
                "attack stopped; stall: the longest the event loop stood still; log: lines and KiB the program "
                "logged)\n");
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QTemporaryDir scratch;
    useOffscreenScreen(scratch);
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(scratch.filePath(QStringLiteral("config"))));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(scratch.filePath(QStringLiteral("cache"))));
    quietLogging();
    QApplication application(argc, argv);
    QStringList arguments = application.arguments().mid(1);
    const bool attacksOnly = !arguments.isEmpty() && arguments.constFirst() == QLatin1String("--attacks");
    if (attacksOnly)
        arguments = QStringList{QStringLiteral("0"), QStringLiteral("0")} + arguments.mid(1);
    const int commands = arguments.size() > 0 ? arguments.at(0).toInt() : 1000;
    const double stepSeconds = arguments.size() > 1 ? arguments.at(1).toDouble() : 3.0;
    const double attackSeconds = arguments.size() > 2 ? arguments.at(2).toDouble() : 10.0;

    const QString database = scratch.filePath(QStringLiteral("Kestrova.gdb"));
    try {
        CatalogueSchema::create(database, DatabaseSettings::kDefaultUser, DatabaseSettings::kDefaultPassword);
        CatalogueStore store;
        store.setDatabaseName(database);
        std::printf("preparing %d actions over %d distinct 1920x1080 JPEGs...\n", kActions, kDistinct);
        QList<QByteArray> photos;
        for (int i = 0; i < kDistinct; ++i)
            photos << photo(i);
        for (int i = 0; i < kActions; ++i) {
            ActionRecord record;
            record.id = i + 1;
            record.name = QStringLiteral("Picture %1").arg(i);
            record.code = QStringLiteral("C%1").arg(i);
            record.idx = i + 1;
            record.body = photos[i % kDistinct];
            store.insert(record);
        }
    } catch (const KestrovaError &error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }

    // Ports free now on loopback; the rate limit out of the way (commands come from one address here).
    const quint16 udpPort = TestSupport::freeLoopbackPort(SOCK_DGRAM);
    const quint16 tcpPort = TestSupport::freeLoopbackPort(SOCK_STREAM);
    quint16 oscPort = TestSupport::freeLoopbackPort(SOCK_DGRAM);
    for (int i = 0; i < 10 && oscPort == udpPort; ++i)
        oscPort = TestSupport::freeLoopbackPort(SOCK_DGRAM);
    if (!udpPort || !tcpPort || !oscPort || oscPort == udpPort) {
        std::fprintf(stderr, "no free loopback ports\n");
        return 1;
    }
    const QByteArray network = "[Network]\nUdp=127.0.0.1:" + QByteArray::number(udpPort)
                               + "\nTcp=127.0.0.1:" + QByteArray::number(tcpPort)
                               + "\nOsc=127.0.0.1:" + QByteArray::number(oscPort) + "\nMaxPerSecond=1000000\n";

    PtyPair line(scratch.path(), QStringLiteral("bench"));
    if (!line.start())
        return 1;
    std::optional<TestSupport::StationSetup> station = stationEnvironment(scratch.path(), line.portPath(), network);
    if (!station)
        return 1;
    const std::unique_ptr<MainWindow> mainHolder = TestSupport::mainWindow(*station);
    MainWindow &main = *mainHolder;
    const NetworkInput &input = main.station().networkInput();
    if (input.udpPort() != udpPort || input.tcpPort() != tcpPort || input.oscPort() != oscPort) {
        std::fprintf(stderr, "the program does not listen on UDP %u, TCP %u, OSC %u\n", udpPort, tcpPort, oscPort);
        return 1;
    }
    QElapsedTimer startClock;
    startClock.start();
    main.onStartClicked();
    const double startMs = double(startClock.nsecsElapsed()) / 1e6;
    std::printf("Start with %d actions (catalogue read, port opened, window up and accepting commands): %.0f ms "
                "(target <= 1000)\n",
                kActions, startMs);
    PictureWindow *window = main.FIMG();
    if (!window || !main.station().port().isOpen())
        return 1;
    window->session()->pictureCache().waitForBackground(30000); // warm: every picture prepared for the screen
    runEventLoopFor(200);
    if (attacksOnly)
        return runAttacks(main, udpPort, tcpPort, oscPort, attackSeconds);

    std::printf("last byte of a command written to its picture painted, one at a time, in ms "
                "(serial targets: median <= 3, p99 <= 8):\n");
    std::printf("  %-7s %11s %8s %8s %8s %8s\n", "", "shown", "p50", "p95", "p99", "max");
    const QList<double> serial =
        timeCommands(window, commands, [&](const QByteArray &code) { return line.send('<' + code + '>'); });
    printLatencies("serial", serial, commands, QStringLiteral("(115200 baud)"));

    LoopbackSender udp(LoopbackSender::Kind::Udp, udpPort);
    LoopbackSender tcp(LoopbackSender::Kind::Tcp, tcpPort);
    LoopbackSender osc(LoopbackSender::Kind::Osc, oscPort);
    if (!udp.open() || !tcp.open() || !osc.open()) {
        std::fprintf(stderr, "cannot open the loopback senders\n");
        return 1;
    }
    printLatencies("udp",
                   timeCommands(window, commands, [&](const QByteArray &code) { return udp.send(udp.packet(code)); }),
                   commands);
    for (LoopbackSender *sender : {&tcp, &osc}) {
        QStringList answers;
        const QList<double> latencies = timeCommands(window, commands, [&](const QByteArray &code) {
            answers << sender->answers(); // the previous command's, once it has left
            return sender->send(sender->packet(code));
        });
        runEventLoopFor(100);
        answers << sender->answers(200);
        printLatencies(sender == &tcp ? "tcp" : "osc", latencies, commands, checkAnswers(answers, commands));
    }

    constexpr int kIdleMs = 10000;
    const double cpu = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    runEventLoopFor(kIdleMs);
    std::printf("CPU while idle (port open, UDP, TCP and OSC listening, one TCP connection open, picture on "
                "screen): %.3f %% of a core over %d s\n",
                100.0 * (cpuSeconds() - cpu) / (double(wall.nsecsElapsed()) / 1e9), kIdleMs / 1000);
    tcp.close();

    std::printf("\nthroughput: commands sent for %.0f s at each rate from a thread of the process, each showing a "
                "picture (MaxPerSecond=1000000; the input queue holds %lld)\n",
                stepSeconds, qsizetype(NetworkInput::kMaxQueued));
    std::printf("  %-4s %7s %9s %9s %9s %9s %8s %7s %7s %9s %9s %8s %6s  %s\n", "", "rate/s", "sent", "sent/s", "shown",
                "shown/s", "dr:sock", "dr:lim", "dr:que", "lag ms", "RSS MiB", "after", "CPU %", "keeps up");
    const qint64 rssFirst = residentKiB();
    for (const auto &[name, kind, port] : {std::tuple{"udp", LoopbackSender::Kind::Udp, udpPort},
                                           std::tuple{"tcp", LoopbackSender::Kind::Tcp, tcpPort}}) {
        for (const int rate : {100, 500, 1000, 2000, 10000, 0})
            printStep(name, flood(window, kind, port, rate, stepSeconds));
    }
    std::printf("resident memory before the first step and after the last: %.1f -> %.1f MiB\n",
                double(rssFirst) / 1024.0, double(residentKiB()) / 1024.0);

    // Every way in still works after the floods.
    tcp.open();
    const QList<double> after[] = {
        timeCommands(window, 1, [&](const QByteArray &code) { return line.send('<' + code + '>'); }),
        timeCommands(window, 1, [&](const QByteArray &code) { return udp.send(udp.packet(code)); }),
        timeCommands(window, 1, [&](const QByteArray &code) { return tcp.send(tcp.packet(code)); }),
        timeCommands(window, 1, [&](const QByteArray &code) { return osc.send(osc.packet(code)); })};
    std::printf("after the floods, one command each over serial, UDP, TCP, OSC shown: %s %s %s %s\n",
                after[0].size() == 1 ? "yes" : "NO", after[1].size() == 1 ? "yes" : "NO",
                after[2].size() == 1 ? "yes" : "NO", after[3].size() == 1 ? "yes" : "NO");
    return runAttacks(main, udpPort, tcpPort, oscPort, attackSeconds);
}
