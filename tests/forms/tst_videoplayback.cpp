// Clips in the picture window under a real X server: a command starts its clip (opened ahead or not),
// every frame until its first one is the picture before (never black), the clip plays on, and its end,
// a picture commanded during it, a sequence, F2 and a clip that cannot be played do what a station's
// visitors expect. Clips are made by ffmpeg; frames are read back from the window's framebuffer.
#include "forms/GlPictureView.h"
#include "forms/PictureWindow.h"
#include "forms/RasterVideo.h"
#include "show/FrameStore.h"
#include "tests/support/ShowSupport.h"
#include "tests/support/TestSupport.h"
#include "tests/support/VideoSupport.h"
#include "video/VideoPlayer.h"

#include <QDir>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <sys/stat.h>

#include <chrono>

using namespace std::chrono_literals;
using TestSupport::action;
using Clock = std::chrono::steady_clock;

namespace {

const QRgb kBlue = qRgb(0, 0, 255);
const QRgb kYellow = qRgb(255, 255, 0);
const QRgb kRed = qRgb(255, 0, 0);
const QRgb kGreen = qRgb(0, 255, 0);
const QRgb kBlack = qRgb(0, 0, 0);
// A clip's colours pass through YUV and back.
constexpr int kVideoSlack = 40;

bool near(QRgb a, QRgb b, int slack = kVideoSlack)
{
    return std::abs(qRed(a) - qRed(b)) <= slack && std::abs(qGreen(a) - qGreen(b)) <= slack
        && std::abs(qBlue(a) - qBlue(b)) <= slack;
}

QString name(QRgb colour)
{
    return QStringLiteral("#%1").arg(colour & 0xffffff, 6, 16, QLatin1Char('0'));
}

// Every frame the picture area presents: when, and the colour at its centre.
struct Frames
{
    QList<Clock::time_point> at;
    QList<QRgb> centre;

    void watch(GlPictureView &view)
    {
        const QSize size = view.pixelSize();
        view.setFrameProbe({QPoint(size.width() / 2, size.height() / 2)}, [this](const GlPictureView::ProbedFrame &frame) {
            at << Clock::now();
            centre << frame.pixels.first();
        });
    }
    qsizetype count() const { return centre.size(); }
    // The first frame from `from` on that shows `colour`; -1 when none does.
    qsizetype find(QRgb colour, qsizetype from = 0) const
    {
        for (qsizetype i = from; i < centre.size(); ++i)
            if (near(centre.at(i), colour))
                return i;
        return -1;
    }
    // Waits until a frame from `from` on shows `colour`.
    qsizetype waitFor(QRgb colour, qsizetype from = 0, int msecs = 10000) const
    {
        qsizetype found = -1;
        if (!QTest::qWaitFor([&] { return (found = find(colour, from)) >= 0; }, msecs))
            return -1;
        return found;
    }
    QRgb last() const { return centre.isEmpty() ? kBlack : centre.last(); }
    QString describe(qsizetype from = 0, qsizetype to = -1) const
    {
        QStringList colours;
        for (qsizetype i = from; i < (to < 0 ? centre.size() : to); ++i)
            colours << name(centre.at(i));
        return colours.join(QLatin1Char(' '));
    }
};

} // namespace

class TestVideoPlayback : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QByteArray m_redGreen;   // 1 s red, 1 s green, with sound
    QByteArray m_short;      // 0.4 s red, 0.4 s green
    QByteArray m_blueGreenWebm; // VP9 in WebM: 1 s blue... (unused colours kept apart from the pictures)
    QByteArray m_truncated;

    QList<ActionRecord> catalogue() const
    {
        const auto picture = [](QRgb colour) { return TestSupport::solidPicture(colour, {32, 24}, "PNG"); };
        return {action(1, "PIC", 0, 0, picture(kBlue)),
                action(2, "VID", 0, 0, m_redGreen),
                action(3, "SHORT", 0, 0, m_short),
                action(4, "YELLOW", 0, 0, picture(kYellow)),
                action(5, "SEQ", 0, 0, picture(kBlue)),
                action(6, "SEQ", 1, 1, m_redGreen),
                action(7, "SEQ", 1, 1, picture(kYellow)),
                action(8, "BROKEN", 0, 0, m_truncated),
                action(9, "WEBM", 0, 0, m_blueGreenWebm)};
    }

    struct Show
    {
        Show(const QList<ActionRecord> &rows, ShowSessionOptions options, PictureWindowOptions windowOptions)
            : session(TestSupport::inMemory(rows), std::move(options)),
              window(session, windowOptions)
        {
        }
        ShowSession session;
        PictureWindow window;
        Frames frames;

        GlPictureView &view() { return *window.glView(); }
    };

    // `shortEnd`: the SHORT action's own VIDEOEND, as a catalogue with the column keeps it.
    std::unique_ptr<Show> show(ShowSessionOptions options = {}, PictureWindowOptions windowOptions = {},
                               const std::optional<QString> &shortEnd = std::nullopt)
    {
        options.frames = std::make_shared<FrameStore>(m_dir.filePath(QStringLiteral("frames")), qint64(1) << 30);
        options.exportPath.clear();
        if (options.second == 1000ms)
            options.second = 400ms;
        windowOptions.background = QColor(Qt::black);
        QList<ActionRecord> rows = catalogue();
        for (ActionRecord &row : rows) {
            if (row.code == QLatin1String("SHORT"))
                row.videoEnd = shortEnd;
        }
        auto made = std::make_unique<Show>(rows, std::move(options), windowOptions);
        made->window.present();
        if (!QTest::qWaitForWindowExposed(&made->window) || !made->window.glView())
            qFatal("picture window not exposed, or without OpenGL");
        QSignalSpy swapped(&made->view(), &GlPictureView::framePresented);
        made->view().requestUpdate();
        if (!swapped.wait(10000))
            qFatal("the picture area presents no frame");
        // Every picture and clip prepared: the clips' files are in the frame store's folder.
        if (!made->session.pictureCache().waitForBackground(30000))
            qFatal("pictures not prepared");
        made->frames.watch(made->view());
        return made;
    }

    // Shows the blue picture, so that what comes before a clip's first frame is known.
    static void startFromBlue(Show &show)
    {
        show.session.handleCommand(QStringLiteral("PIC"));
        // A transition, when the show has one, runs its course first.
        QTRY_VERIFY(near(show.frames.last(), kBlue, 2));
        QTest::qWait(50);
        QVERIFY(near(show.frames.last(), kBlue, 2));
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (!VideoSupport::canMakeClips())
            QSKIP("ffmpeg is not installed: no clips to play");
        if (!GlPictureView::unavailableReason().isEmpty())
            QSKIP(qPrintable(GlPictureView::unavailableReason()));
        VideoSupport::Recipe recipe;
        recipe.colours = {QColor(Qt::red), QColor(Qt::green)};
        m_redGreen = VideoSupport::bytes(recipe);
        recipe.secondsEach = 0.4;
        recipe.audio = false;
        m_short = VideoSupport::bytes(recipe);
        VideoSupport::Recipe webm;
        webm.colours = {QColor(Qt::red), QColor(Qt::green)};
        webm.codec = QStringLiteral("libvpx-vp9");
        webm.container = QStringLiteral("webm");
        m_blueGreenWebm = VideoSupport::bytes(webm);
        QVERIFY(!m_redGreen.isEmpty() && !m_short.isEmpty() && !m_blueGreenWebm.isEmpty());
        // Cut where a clip's index is not written yet: the container starts as a clip's does.
        m_truncated = m_redGreen.first(m_redGreen.size() / 3);
    }

    void commandStartsTheClip_data()
    {
        QTest::addColumn<int>("readyVideos");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("transition");
        QTest::addColumn<bool>("ready");
        QTest::newRow("kept ready, H.264") << 4 << "VID" << "cut" << true;
        QTest::newRow("cold, H.264") << 0 << "VID" << "cut" << false;
        QTest::newRow("cold, VP9 in WebM") << 0 << "WEBM" << "cut" << false;
        QTest::newRow("kept ready, VP9 in WebM") << 4 << "WEBM" << "cut" << true;
        QTest::newRow("kept ready, crossfade") << 4 << "VID" << "crossfade 300" << true;
        QTest::newRow("cold, crossfade") << 0 << "VID" << "crossfade 300" << false;
    }
    void commandStartsTheClip()
    {
        QFETCH(int, readyVideos);
        QFETCH(QString, code);
        QFETCH(QString, transition);
        QFETCH(bool, ready);
        ShowSessionOptions options;
        options.readyVideos = readyVideos;
        options.transition = *Transition::parse(transition);
        auto show = this->show(options);
        startFromBlue(*show);
        if (ready)
            QTRY_VERIFY_WITH_TIMEOUT(show->view().readyVideoCount() == 3, 10000); // all but the cut one
        QSignalSpy started(&show->session, &ShowSession::clipStarted);
        const qsizetype before = show->frames.count();
        const ArrImage matched = show->session.handleCommand(code);
        QCOMPARE(matched.size(), 1);
        QVERIFY(started.wait(10000) || started.size() == 1);
        QCOMPARE(started.first().at(1).toBool(), ready);
        const qsizetype red = show->frames.waitFor(kRed, before);
        QVERIFY2(red >= 0, qPrintable(show->frames.describe(before)));
        if (transition == QLatin1String("cut")) {
            // Until the clip's first frame, the picture before it; never black.
            for (qsizetype i = before; i < red; ++i)
                QVERIFY2(near(show->frames.centre.at(i), kBlue, 2), qPrintable(show->frames.describe(before, red + 1)));
        } else {
            // The picture before fades into the clip's first frame: blends of blue and red only, and some.
            qsizetype blends = 0;
            for (qsizetype i = before; i < red; ++i) {
                const QRgb c = show->frames.centre.at(i);
                QVERIFY2(qGreen(c) < kVideoSlack && std::abs(qRed(c) + qBlue(c) - 255) < kVideoSlack,
                         qPrintable(show->frames.describe(before, red + 1)));
                blends += near(c, kBlue, 2) ? 0 : 1;
            }
            QVERIFY2(blends >= 3, qPrintable(show->frames.describe(before, red + 1)));
        }
        // It plays on: its second colour about a second after its first.
        const qsizetype green = show->frames.waitFor(kGreen, red);
        QVERIFY2(green > red, qPrintable(show->frames.describe(red)));
        const auto between = show->frames.at.at(green) - show->frames.at.at(red);
        QVERIFY2(between > 600ms && between < 2500ms,
                 qPrintable(QStringLiteral("%1 ms").arg(std::chrono::duration_cast<std::chrono::milliseconds>(between).count())));
    }

    void endOfTheClip_data()
    {
        QTest::addColumn<int>("end");
        QTest::addColumn<std::optional<QString>>("own"); // the action's VIDEOEND
        QTest::addColumn<QList<QRgb>>("after"); // what the centre shows after the clip's last frame, in order
        QTest::addColumn<bool>("endTold");
        const std::optional<QString> none;
        QTest::newRow("Hold: the last frame stays") << int(VideoEnd::Hold) << none << QList<QRgb>{kGreen} << true;
        QTest::newRow("Loop: the clip again") << int(VideoEnd::Loop) << none << QList<QRgb>{kRed, kGreen, kRed} << false;
        QTest::newRow("Back: the picture before") << int(VideoEnd::Back) << none << QList<QRgb>{kBlue} << true;
        QTest::newRow("Hold, the action's own Back: the picture before")
            << int(VideoEnd::Hold) << std::optional<QString>(QStringLiteral("Back")) << QList<QRgb>{kBlue} << true;
        QTest::newRow("Back, the action's own Hold: the last frame stays")
            << int(VideoEnd::Back) << std::optional<QString>(QStringLiteral("Hold")) << QList<QRgb>{kGreen} << true;
        QTest::newRow("Back, the action's empty VIDEOEND: the picture before")
            << int(VideoEnd::Back) << std::optional<QString>(QString()) << QList<QRgb>{kBlue} << true;
    }
    void endOfTheClip()
    {
        QFETCH(int, end);
        QFETCH(std::optional<QString>, own);
        QFETCH(QList<QRgb>, after);
        QFETCH(bool, endTold);
        ShowSessionOptions options;
        options.videoEnd = VideoEnd(end);
        auto show = this->show(options, {}, own);
        startFromBlue(*show);
        QSignalSpy ended(&show->session, &ShowSession::clipEnded);
        show->session.handleCommand(QStringLiteral("SHORT"));
        qsizetype at = show->frames.waitFor(kGreen);
        QVERIFY2(at >= 0, qPrintable(show->frames.describe()));
        for (const QRgb colour : after) {
            at = show->frames.waitFor(colour, at + 1, 5000);
            QVERIFY2(at >= 0, qPrintable(name(colour) + QStringLiteral(" not seen: ") + show->frames.describe()));
        }
        if (endTold) {
            QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 1, 5000);
            QTest::qWait(300);
            QVERIFY2(near(show->frames.last(), after.last()), qPrintable(show->frames.describe(at)));
        } else {
            QCOMPARE(ended.size(), 0);
        }
    }

    void pictureDuringTheClip_data()
    {
        QTest::addColumn<QString>("transition");
        QTest::newRow("cut") << "cut";
        QTest::newRow("crossfade") << "crossfade 300";
    }
    void pictureDuringTheClip()
    {
        QFETCH(QString, transition);
        ShowSessionOptions options;
        options.transition = *Transition::parse(transition);
        auto show = this->show(options);
        startFromBlue(*show);
        show->session.handleCommand(QStringLiteral("VID"));
        const qsizetype red = show->frames.waitFor(kRed);
        QVERIFY(red >= 0);
        const qsizetype before = show->frames.count();
        show->session.handleCommand(QStringLiteral("YELLOW"));
        const qsizetype yellow = show->frames.waitFor(kYellow, before);
        QVERIFY2(yellow >= 0, qPrintable(show->frames.describe(before)));
        // Between the two, red fading to yellow at most: no black, no frame of another clip's colour.
        for (qsizetype i = before; i <= yellow; ++i) {
            const QRgb c = show->frames.centre.at(i);
            QVERIFY2(qRed(c) > 200 && qBlue(c) < kVideoSlack, qPrintable(show->frames.describe(before, yellow + 1)));
        }
        if (transition == QLatin1String("cut"))
            QCOMPARE(yellow, before);
        else
            QVERIFY2(yellow - before >= 3, qPrintable(show->frames.describe(before, yellow + 1)));
        // The clip is gone: nothing of it comes back.
        QTest::qWait(1500);
        QVERIFY2(show->frames.find(kGreen, yellow) < 0, qPrintable(show->frames.describe(yellow)));
        QVERIFY(near(show->frames.last(), kYellow, 2));
    }

    void sequenceMixesPicturesAndClips()
    {
        auto show = this->show();
        QSignalSpy finished(&show->session, &ShowSession::sequenceFinished);
        show->session.handleCommand(QStringLiteral("SEQ"));
        // Blue at once, the clip a step later, yellow a step after that, whatever the clip's length.
        const qsizetype blue = show->frames.waitFor(kBlue);
        const qsizetype red = show->frames.waitFor(kRed, blue);
        const qsizetype yellow = show->frames.waitFor(kYellow, red);
        QVERIFY2(blue >= 0 && red > blue && yellow > red, qPrintable(show->frames.describe()));
        QVERIFY(finished.size() == 1 || finished.wait(5000));
        QVERIFY2(show->frames.find(kGreen, red) < 0 || show->frames.find(kGreen, red) < yellow,
                 qPrintable(show->frames.describe()));
        QTest::qWait(1500);
        QVERIFY(near(show->frames.last(), kYellow, 2));
    }

    void hidingStopsTheClipAndItsSound()
    {
        auto show = this->show();
        show->session.handleCommand(QStringLiteral("VID"));
        QVERIFY(show->frames.waitFor(kRed) >= 0);
        VideoPlayer *player = show->view().videoPlayer();
        QVERIFY(player);
        QVERIFY(!MpvHandle::flag(player->handle(), "pause"));
        show->window.onHideTriggered();
        QVERIFY(!show->window.isVisible());
        QTRY_VERIFY(MpvHandle::flag(player->handle(), "pause"));
    }

    void clipThatCannotPlayKeepsThePicture()
    {
        auto show = this->show();
        startFromBlue(*show);
        QSignalSpy failed(&show->session, &ShowSession::clipFailed);
        const qsizetype before = show->frames.count();
        QCOMPARE(show->session.handleCommand(QStringLiteral("BROKEN")).size(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 1, 10000);
        QCOMPARE(failed.first().at(0).toInt(), 8);
        for (qsizetype i = before; i < show->frames.count(); ++i)
            QVERIFY2(near(show->frames.centre.at(i), kBlue, 2), qPrintable(show->frames.describe(before)));
        // The next command plays as ever.
        show->session.handleCommand(QStringLiteral("VID"));
        QVERIFY(show->frames.waitFor(kRed, before) >= 0);
    }

    void clipWhoseFileWentIsWrittenAgain()
    {
        // The frame store evicts for room while a show runs for weeks: a clip's file may go.
        ShowSessionOptions options;
        options.readyVideos = 0;
        auto show = this->show(options);
        startFromBlue(*show);
        QDir folder(m_dir.filePath(QStringLiteral("frames")));
        const QStringList clips = folder.entryList({QStringLiteral("*.video")}, QDir::Files);
        QVERIFY(!clips.isEmpty());
        for (const QString &clip : clips)
            QVERIFY(folder.remove(clip));
        QSignalSpy failed(&show->session, &ShowSession::clipFailed);
        const qsizetype before = show->frames.count();
        show->session.handleCommand(QStringLiteral("VID"));
        const qsizetype red = show->frames.waitFor(kRed, before);
        QVERIFY2(red >= 0, qPrintable(show->frames.describe(before)));
        QCOMPARE(failed.size(), 0);
        QCOMPARE(folder.entryList({QStringLiteral("*.video")}, QDir::Files).size(), 1);
    }

    // Without OpenGL (KESTROVA_RASTER=1, or no driver) clips are drawn by the processor. What the X
    // server shows is read back, as a camera in front of the display would see it.
    void clipsPlayWithoutOpenGl()
    {
        qputenv("KESTROVA_RASTER", "1");
        ShowSessionOptions options;
        options.frames = std::make_shared<FrameStore>(m_dir.filePath(QStringLiteral("raster")), qint64(1) << 30);
        options.exportPath.clear();
        PictureWindowOptions windowOptions;
        windowOptions.background = QColor(Qt::black);
        Show show(catalogue(), options, windowOptions);
        qunsetenv("KESTROVA_RASTER");
        show.window.present();
        QVERIFY(QTest::qWaitForWindowExposed(&show.window));
        QVERIFY(!show.window.glView() && show.window.rasterVideo());
        QVERIFY(show.session.pictureCache().waitForBackground(30000));
        QList<QRgb> seen;
        QTimer sampler;
        QObject::connect(&sampler, &QTimer::timeout, &sampler, [&] {
            QScreen *screen = show.window.screen();
            const QPoint centre = show.window.geometry().center();
            const QImage pixel = screen->grabWindow(0, centre.x(), centre.y(), 1, 1).toImage();
            if (!pixel.isNull())
                seen << pixel.pixel(0, 0);
        });
        sampler.start(2);
        const auto waitFor = [&](QRgb colour, qsizetype from) {
            qsizetype found = -1;
            const bool came = QTest::qWaitFor([&] {
                for (qsizetype i = from; i < seen.size() && found < 0; ++i)
                    found = near(seen.at(i), colour) ? i : -1;
                return found >= 0;
            }, 10000);
            return came ? found : -1;
        };
        const auto describe = [&](qsizetype from, qsizetype to) {
            QStringList colours;
            for (qsizetype i = from; i < std::min(to, seen.size()); ++i)
                colours << name(seen.at(i));
            return colours.join(QLatin1Char(' '));
        };
        show.session.handleCommand(QStringLiteral("PIC"));
        const qsizetype blue = waitFor(kBlue, 0);
        QVERIFY2(blue >= 0, qPrintable(describe(0, seen.size())));
        QSignalSpy started(&show.session, &ShowSession::clipStarted);
        const qsizetype before = seen.size();
        show.session.handleCommand(QStringLiteral("VID"));
        const qsizetype red = waitFor(kRed, before);
        QVERIFY2(red >= 0, qPrintable(describe(before, seen.size())));
        // Until the clip's first frame, the picture before it; never black.
        for (qsizetype i = before; i < red; ++i)
            QVERIFY2(near(seen.at(i), kBlue, 2), qPrintable(describe(before, red + 1)));
        QCOMPARE(started.size(), 1);
        QCOMPARE(started.first().at(1).toBool(), false);
        // It plays on, and a picture commanded meanwhile replaces it for good.
        const qsizetype green = waitFor(kGreen, red);
        QVERIFY2(green > red, qPrintable(describe(red, seen.size())));
        show.session.handleCommand(QStringLiteral("YELLOW"));
        const qsizetype yellow = waitFor(kYellow, green);
        QVERIFY2(yellow > green, qPrintable(describe(green, seen.size())));
        QTest::qWait(1500);
        for (qsizetype i = yellow; i < seen.size(); ++i)
            QVERIFY2(near(seen.at(i), kYellow, 2), qPrintable(describe(yellow, seen.size())));
        // F2 during a clip: paused, its sound stopped.
        show.session.handleCommand(QStringLiteral("VID"));
        QVERIFY(waitFor(kRed, seen.size()) >= 0);
        VideoPlayer *player = show.window.rasterVideo()->player();
        QVERIFY(player && !MpvHandle::flag(player->handle(), "pause"));
        show.window.onHideTriggered();
        QTRY_VERIFY(MpvHandle::flag(player->handle(), "pause"));
    }

    void soundOnOrMuted_data()
    {
        QTest::addColumn<bool>("audio");
        QTest::newRow("Audio=true") << true;
        QTest::newRow("Audio=false") << false;
    }
    void soundOnOrMuted()
    {
        QFETCH(bool, audio);
        PictureWindowOptions windowOptions;
        windowOptions.audio = audio;
        auto show = this->show({}, windowOptions);
        show->session.handleCommand(QStringLiteral("VID"));
        QVERIFY(show->frames.waitFor(kRed) >= 0);
        QVERIFY(show->view().videoPlayer());
        QCOMPARE(show->view().videoPlayer()->isMuted(), !audio);
    }

    void clipFilesAreTheUsersOwn()
    {
        auto show = this->show();
        const QString folder = m_dir.filePath(QStringLiteral("frames"));
        const QStringList clips = QDir(folder).entryList({QStringLiteral("*.video")}, QDir::Files);
        QCOMPARE(clips.size(), 4); // the same clip in two actions is kept once; the cut one too
        struct stat status;
        QCOMPARE(::stat(QFile::encodeName(folder).constData(), &status), 0);
        QCOMPARE(status.st_mode & 07777, mode_t(0700));
        for (const QString &clip : clips) {
            QCOMPARE(::stat(QFile::encodeName(QDir(folder).filePath(clip)).constData(), &status), 0);
            QCOMPARE(status.st_mode & 07777, mode_t(0600));
        }
    }
};

QTEST_MAIN(TestVideoPlayback)
#include "tst_videoplayback.moc"
