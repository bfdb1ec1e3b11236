/*
 * Tests for the picture window and its show session, run through real window grabs. Each test
 * builds a Show, which is a session over rows held in memory plus the window drawing it. The
 * window is presented and made to show BASE, and the test then sends commands through
 * handleCommand. It checks the pixels grabbed from the screen, the pictureShown times measured
 * against a QElapsedTimer, the log widget Memo1 and the session's Timer1. options() shortens the
 * show's second, the unit that step delays are counted in, so sequences run in tenths of a real
 * second. quittingEndsTheSequence runs the application's own event loop and quits it, so it stays
 * last.
 */
#include "forms/PictureView.h"
#include "forms/PictureWindow.h"
#include "tests/support/ShowSupport.h"
#include "tests/support/LargeJpeg.h"
#include "tests/support/PictureBomb.h"
#include "tests/support/TestSupport.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QPlainTextEdit>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace std::chrono_literals;
using TestSupport::action;

namespace {

// The base picture's colour: a grab that is all kBase means no later picture reached the screen.
const QRgb kBase = qRgb(128, 128, 128);
const QRgb kRed = qRgb(255, 0, 0);
const QRgb kBlue = qRgb(0, 0, 255);
const QRgb kGreen = qRgb(0, 255, 0);

// The pictures these tests show: small, of one colour, so that the screen's centre tells which.
QByteArray png(QRgb colour)
{
    // Each test samples the centre and three corners and expects one colour at all four, so a
    // picture this small must fill the whole window.
    return TestSupport::solidPicture(colour, {32, 24}, "PNG");
}

// Every test catalogue holds the base picture under the code BASE, ID 100.
ActionRecord base()
{
    // window() adds this row to every catalogue and shows it before any test calls record, so ID
    // 100 never appears in a Shown.
    return action(100, "BASE", 0, 0, png(kBase));
}

// Pictures shown by a window, with the time since `clock` started.
struct Shown
{
    // Parallel lists: ids[i] was shown at at[i] milliseconds.
    QList<qint32> ids;
    QList<qint64> at;
};

// The lambda holds references to shown and clock, so both must still exist whenever pictureShown
// fires. The window is the connection's context, so the link ends when the window is destroyed.
void record(PictureWindow &window, Shown &shown, const QElapsedTimer &clock)
{
    QObject::connect(window.session(), &ShowSession::pictureShown, &window, [&shown, &clock](qint32 id) {
        shown.ids << id;
        shown.at << clock.elapsed();
    });
}

// What the screen holds at the window's centre and corners: painted pixels, not a fresh rendering.
QList<QRgb> onScreen(PictureWindow &window)
{
    // The grab reads what the window system holds for the window, so it catches a picture that was
    // painted and misses one that was only set.
    const QImage image = window.screen()->grabWindow(window.winId()).toImage();
    const QRect area = image.rect();
    QList<QRgb> pixels;
    // The top-left corner is left out; the centre plus three corners show whether one picture
    // spans the window.
    for (const QPoint point : {area.center(), area.topRight(), area.bottomLeft(), area.bottomRight()})
        pixels << image.pixel(point);
    return pixels;
}

// A step is shown on time when it comes neither early nor late by more than the tolerance.
constexpr qint64 kStepTolerance = 100;

// With a due time of 200 ms, any time from 100 to 300 ms inclusive counts as on time.
bool onTime(qint64 shownAt, qint64 due)
{
    return shownAt >= due - kStepTolerance && shownAt <= due + kStepTolerance;
}

// Builds the failure message; due.value(i, -1) prints -1 for a step beyond the expected ones, so
// an extra step is still listed.
QByteArray timing(const Shown &shown, const QList<qint64> &due)
{
    QStringList parts;
    for (int i = 0; i < shown.at.size(); ++i)
        parts << QStringLiteral("step %1 at %2 ms, due %3 ms").arg(i).arg(shown.at.at(i)).arg(due.value(i, -1));
    return parts.join(QStringLiteral("; ")).toUtf8();
}

QList<QRgb> all(QRgb colour)
{
    return {colour, colour, colour, colour};
}

QPlainTextEdit *log(PictureWindow &window)
{
    // The log is found by its object name, so renaming the widget breaks every lookup here.
    return window.findChild<QPlainTextEdit *>("Memo1");
}

QTimer *timer(PictureWindow &window)
{
    // The timer is a child of the session, not of the window.
    return window.session()->findChild<QTimer *>("Timer1");
}

QString lastLine(PictureWindow &window)
{
    // toPlainText has no trailing newline, so the last piece after splitting is the newest line.
    return log(window)->toPlainText().split('\n').last();
}

// A show over rows held in memory and the window it draws in; the window goes first.
struct Show
{
    // The window is built from the session, so session must be declared before window. Members are
    // destroyed in reverse order, which tears the window down while its session still exists.
    Show(QList<ActionRecord> rows, ShowSessionOptions options)
        : session(TestSupport::inMemory(rows), std::move(options)), window(session)
    {
    }
    ShowSession session;
    PictureWindow window;
};

} // namespace

class TestPictureWindow : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    // Lives for the whole run, since XDG_RUNTIME_DIR points at it; m_dir is renewed for each test
    // instead.
    QTemporaryDir m_runtime;

    // second sets how long one delay unit lasts. With the default of 100 ms, a step with delay 2
    // is due at 200 ms. The export file lands in the current test's fresh directory.
    ShowSessionOptions options(std::chrono::milliseconds second = 100ms)
    {
        ShowSessionOptions result;
        result.second = second;
        result.exportPath = m_dir->filePath("export/1.jpg");
        return result;
    }

    // Hands the window a command and, when it starts a sequence, waits until the sequence is over.
    static void playOut(PictureWindow &window, const QString &command)
    {
        // The spy is made before the command, so a sequenceFinished emitted while handleCommand
        // runs is still counted. A command that leaves nothing playing needs no wait.
        QSignalSpy over(window.session(), &ShowSession::sequenceFinished);
        window.session()->handleCommand(command);
        if (window.session()->isPlaying())
            QVERIFY(over.wait(60000));
    }

    // qFatal ends the whole run, since no check can work on a window that is never exposed.
    // Showing BASE last leaves every test starting from a kBase screen, and adds a BASE line to a
    // visible log.
    std::unique_ptr<Show> window(QList<ActionRecord> rows, ShowSessionOptions chosen)
    {
        rows.prepend(base());
        auto made = std::make_unique<Show>(std::move(rows), std::move(chosen));
        made->window.present();
        if (!QTest::qWaitForWindowExposed(&made->window))
            qFatal("picture window not exposed");
        made->session.handleCommand("BASE");
        return made;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The environment is isolated first, then XDG_RUNTIME_DIR is set to this object's
        // temporary directory.
        TestSupport::isolateEnvironment();
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime.path()));
    }

    void init()
    {
        // Replacing the pointer deletes the previous directory with its files, so an export left
        // by one test cannot pass the next.
        m_dir = std::make_unique<QTemporaryDir>();
        // Every warning a test does not expect is a failure.
        QTest::failOnWarning(QRegularExpression(".*"));
    }

    void windowLayout_data()
    {
        QTest::addColumn<bool>("testTicked");
        QTest::newRow("TEST ticked shows the log") << true;
        QTest::newRow("TEST clear hides the log") << false;
    }

    void windowLayout()
    {
        QFETCH(bool, testTicked);
        ShowSessionOptions chosen = options();
        chosen.showLog = testTicked;
        auto w = window({}, chosen);
        QCOMPARE(w->window.windowTitle(), "IMG");
        QVERIFY(w->window.windowFlags() & Qt::FramelessWindowHint);
        // The frameless window takes its screen's full geometry, and the view fills the window.
        QCOMPARE(w->window.geometry(), w->window.screen()->geometry());
        QCOMPARE(w->window.findChild<PictureView *>("cxImage1")->geometry(), w->window.rect());
        QCOMPARE(log(w->window)->isVisible(), testTicked);
        QCOMPARE(log(w->window)->geometry(), QRect(8, 8, 185, 265));
        // A hidden log takes no commands.
        QCOMPARE(log(w->window)->toPlainText(), testTicked ? "BASE" : "");
        QVERIFY(timer(w->window)->isActive());
        // The tick matches the 100 ms second that options() defaults to.
        QCOMPARE(timer(w->window)->interval(), 100);
    }

    // After a Start the screen is black until the first picture, and stays black through the
    // transparent parts of pictures; the log holds only the commands.
    void blackBeforeAndBehindPictures_data()
    {
        QTest::addColumn<bool>("testTicked");
        QTest::addColumn<QString>("command");
        QTest::addColumn<QRgb>("screen");
        QTest::newRow("nothing shown yet, TEST ticked") << true << "" << qRgb(0, 0, 0);
        QTest::newRow("nothing shown yet, TEST clear") << false << "" << qRgb(0, 0, 0);
        QTest::newRow("a transparent PNG") << true << "CLEAR" << qRgb(0, 0, 0);
        QTest::newRow("a half-transparent red PNG") << true << "HALF" << qRgb(128, 0, 0);
    }

    void blackBeforeAndBehindPictures()
    {
        QFETCH(bool, testTicked);
        QFETCH(QString, command);
        QFETCH(QRgb, screen);
        QImage clear(32, 24, QImage::Format_ARGB32);
        clear.fill(Qt::transparent);
        QImage halfRed(32, 24, QImage::Format_ARGB32);
        halfRed.fill(QColor(255, 0, 0, 128));
        ShowSessionOptions chosen = options();
        chosen.showLog = testTicked;
        // The Show is built directly rather than through window(), so BASE is never shown and the
        // screen starts with nothing on it.
        Show show({action(1, "CLEAR", 0, 0, TestSupport::encodePicture(clear, "PNG")),
                         action(2, "HALF", 0, 0, TestSupport::encodePicture(halfRed, "PNG"))},
                        chosen);
        PictureWindow &w = show.window;
        w.present();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        if (!command.isEmpty())
            show.session.handleCommand(command);
        for (const QRgb pixel : onScreen(w))
            QVERIFY2(qAbs(qRed(pixel) - qRed(screen)) <= 1 && qGreen(pixel) == qGreen(screen)
                         && qBlue(pixel) == qBlue(screen),
                     qPrintable(QColor(pixel).name()));
        // The log holds exactly the command that was sent; with no command it stays empty, whether
        // or not TEST is ticked.
        QCOMPARE(log(w)->toPlainText(), command);
    }

    // A picture handed to the view with transparent pixels shows the background through them, not
    // what the screen held before.
    void viewPaintsTheBackgroundBehindTransparentPixels()
    {
        // The screen first shows kBase, so a black result proves the view painted its background
        // instead of keeping the old pixels.
        auto w = window({}, options());
        QCOMPARE(onScreen(w->window), all(kBase));
        QImage clear(32, 24, QImage::Format_ARGB32);
        clear.fill(Qt::transparent);
        auto *view = w->window.findChild<PictureView *>("cxImage1");
        view->setPicture(clear);
        // repaint paints at once, so the following grab sees the new picture without waiting for
        // the event loop.
        view->repaint();
        QCOMPARE(onScreen(w->window), all(qRgb(0, 0, 0)));
    }

    void singleCommand_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QRgb>("screen");
        QTest::addColumn<QList<qint32>>("shown");
        // "a1" matches the code A1 and "b2" matches B2, so codes match regardless of case; the row
        // with " A1" shows that leading spaces are not trimmed.
        QTest::newRow("one match is painted before the call returns") << "a1" << kRed << QList<qint32>{1};
        QTest::newRow("no match changes nothing") << "X9" << kBase << QList<qint32>{};
        QTest::newRow("empty command changes nothing") << "" << kBase << QList<qint32>{};
        QTest::newRow("untrimmed code is no match") << " A1" << kBase << QList<qint32>{};
        QTest::newRow("PNG, BMP or JPEG: decoded by content") << "b2" << kBlue << QList<qint32>{2};
    }

    void singleCommand()
    {
        QFETCH(QString, command);
        QFETCH(QRgb, screen);
        QFETCH(QList<qint32>, shown);
        // B2's picture is a BMP, while A1's and BASE's are PNGs.
        const QByteArray blueBmp = TestSupport::solidPicture(kBlue, {32, 24}, "BMP");
        ShowSessionOptions chosen = options();
        chosen.showLog = true;
        auto w = window({action(1, "A1", 0, 0, png(kRed)), action(2, "B2", 0, 0, blueBmp)}, chosen);
        QElapsedTimer clock;
        Shown seen;
        record(w->window, seen, clock);
        // The current item and the log's line count are taken before the command. Every command
        // adds one line, even an empty one or one that matches nothing.
        const qint32 current = w->session.currentItem().ID;
        const int lines = log(w->window)->blockCount();

        w->session.handleCommand(command);

        QCOMPARE(onScreen(w->window), all(screen));
        QCOMPARE(seen.ids, shown);
        QCOMPARE(log(w->window)->blockCount(), lines + 1);
        QCOMPARE(lastLine(w->window), command);
        QVERIFY(timer(w->window)->isActive());
        QCOMPARE(timer(w->window)->interval(), 100);
        // A single picture is no step of a sequence.
        QCOMPARE(w->session.currentItem().ID, current);
    }

    // The log takes commands only while TEST shows it, and a long command costs it no more than a
    // line it can show.
    void logTakesCommandsOnlyWhileShown_data()
    {
        QTest::addColumn<bool>("testTicked");
        QTest::addColumn<int>("length");
        QTest::addColumn<QString>("line"); // the line the log gains; none when it gains none
        // The longest command the log keeps whole; a longer one is cut to this many characters
        // plus an ellipsis.
        const int shown = int(ShowSession::kLogCommandCharacters);
        QTest::newRow("TEST clear") << false << 2 << QString();
        QTest::newRow("TEST clear, a long command") << false << 5000 << QString();
        QTest::newRow("TEST ticked") << true << 2 << "xx";
        QTest::newRow("TEST ticked, as long as a line shows") << true << shown << QString(shown, u'x');
        QTest::newRow("TEST ticked, a long command is cut") << true << 5000 << QString(shown, u'x') + u'…';
    }

    void logTakesCommandsOnlyWhileShown()
    {
        QFETCH(bool, testTicked);
        QFETCH(int, length);
        QFETCH(QString, line);
        ShowSessionOptions chosen = options();
        chosen.showLog = testTicked;
        auto w = window({action(1, "A1", 0, 0, png(kRed))}, chosen);
        const QString before = log(w->window)->toPlainText();

        w->session.handleCommand(QString(length, u'x'));

        if (line.isEmpty()) {
            QCOMPARE(log(w->window)->toPlainText(), before);
        } else {
            // Before holds count('\n') + 1 lines and the command adds one more. For example,
            // "BASE" has no newline, so the log must have 2 blocks.
            QCOMPARE(log(w->window)->blockCount(), before.count(u'\n') + 2);
            QCOMPARE(lastLine(w->window), line);
        }
    }

    void singlePictureStaysOverIdleTicks()
    {
        // A 20 ms second lets the 200 ms wait below span about ten idle ticks.
        auto w = window({action(1, "A1", 0, 0, png(kRed)), action(9, "OLD", 0, 0, png(kGreen)),
                         action(10, "OLD", 0, 0, png(kGreen))},
                        options(20ms));
        // A sequence leaves its last step as the current item: idle ticks must not bring it back.
        playOut(w->window, "OLD");
        QCOMPARE(w->session.currentItem().ID, 10);
        w->session.handleCommand("A1");
        QTest::qWait(200);
        // The screen must still show A1's red rather than the green of item 10, which is still the
        // current item.
        QCOMPARE(onScreen(w->window), all(kRed));
    }

    void sequenceShowsEachStepWhenItsDelayRunsOut()
    {
        // "S1" and "s1" form one sequence. With a 100 ms second, delays 2 and 3 fall due at 200
        // and 200 + 300 = 500 ms.
        auto w = window({action(1, "S1", 1, 2, png(kRed)), action(2, "s1", 1, 3, png(kBlue))}, options(100ms));
        QElapsedTimer clock;
        Shown seen;
        record(w->window, seen, clock);
        QList<QRgb> before;
        // Snapshots taken at 100 ms, before the first step is due, and at 350 ms, between the two
        // steps.
        QTimer::singleShot(100, &w->window, [&] { before = onScreen(w->window); });
        QList<QRgb> between;
        QTimer::singleShot(350, &w->window, [&] { between = onScreen(w->window); });

        clock.start();
        playOut(w->window, "S1");
        const qint64 returned = clock.elapsed();

        QCOMPARE(before, all(kBase));
        QCOMPARE(between, all(kRed));
        QCOMPARE(onScreen(w->window), all(kBlue));
        QCOMPARE(seen.ids, (QList<qint32>{1, 2}));
        const QList<qint64> due{200, 500};
        QVERIFY2(onTime(seen.at.at(0), due.at(0)) && onTime(seen.at.at(1), due.at(1)), timing(seen, due).constData());
        QVERIFY2(seen.at.at(1) - seen.at.at(0) >= 300, timing(seen, due).constData());
        // playOut comes back only after the last step has been shown.
        QVERIFY(returned >= seen.at.at(1));
        QVERIFY(!timer(w->window)->isActive());
        QCOMPARE(w->session.currentItem().ID, 2);
        QVERIFY(!w->session.isPlaying());
        // Another 300 ms with no new pictureShown shows the finished sequence does not repeat.
        QTest::qWait(300);
        QCOMPARE(seen.ids.size(), 2);
        QCOMPARE(onScreen(w->window), all(kBlue));
    }

    void sequenceInRealSeconds()
    {
        // With a real 1000 ms second, delays of 1 and 1 fall due at 1000 and 2000 ms.
        auto w = window({action(1, "S1", 1, 1, png(kRed)), action(2, "S1", 1, 1, png(kBlue))}, options(1000ms));
        QElapsedTimer clock;
        Shown seen;
        record(w->window, seen, clock);
        clock.start();
        playOut(w->window, "S1");
        QCOMPARE(seen.ids, (QList<qint32>{1, 2}));
        const QList<qint64> due{1000, 2000};
        QVERIFY2(onTime(seen.at.at(0), due.at(0)) && onTime(seen.at.at(1), due.at(1)), timing(seen, due).constData());
        QVERIFY(!timer(w->window)->isActive());
    }

    void delayOfZeroOrLessShowsAtOnce_data()
    {
        QTest::addColumn<qint32>("firstDelay");
        QTest::addColumn<qint32>("secondDelay");
        // When each picture is due, at 100 ms a second.
        QTest::addColumn<qint64>("firstDue");
        QTest::addColumn<qint64>("secondDue");
        // A delay of zero or less adds no time. In "one then zero", both steps are due at 100 ms,
        // because the second adds nothing to the first.
        QTest::newRow("zero then zero") << 0 << 0 << qint64(0) << qint64(0);
        QTest::newRow("negative then two") << -1 << 2 << qint64(0) << qint64(200);
        QTest::newRow("smallest SMALLINT then zero") << -32768 << 0 << qint64(0) << qint64(0);
        QTest::newRow("one then zero") << 1 << 0 << qint64(100) << qint64(100);
    }

    void delayOfZeroOrLessShowsAtOnce()
    {
        QFETCH(qint32, firstDelay);
        QFETCH(qint32, secondDelay);
        QFETCH(qint64, firstDue);
        QFETCH(qint64, secondDue);
        auto w = window({action(1, "S1", 1, firstDelay, png(kRed)), action(2, "S1", 1, secondDelay, png(kBlue))},
                        options(100ms));
        QElapsedTimer clock;
        Shown seen;
        record(w->window, seen, clock);
        clock.start();
        playOut(w->window, "S1");
        const QList<qint64> due{firstDue, secondDue};
        QCOMPARE(seen.ids, (QList<qint32>{1, 2}));
        QVERIFY2(onTime(seen.at.at(0), firstDue) && onTime(seen.at.at(1), secondDue), timing(seen, due).constData());
        QCOMPARE(onScreen(w->window), all(kBlue));
        QVERIFY(!timer(w->window)->isActive());
    }

    void unusablePictureKeepsTheScreen_data()
    {
        // The optional tells a NULL body (no value) apart from an empty one.
        QTest::addColumn<std::optional<QByteArray>>("body");
        QTest::newRow("broken bytes") << std::optional<QByteArray>(QByteArray("not a picture"));
        QTest::newRow("empty body") << std::optional<QByteArray>(QByteArray());
        QTest::newRow("NULL body") << std::optional<QByteArray>();
        QTest::newRow("declares 60000 x 60000 pixels") << std::optional<QByteArray>(PictureBomb::png());
    }

    void unusablePictureKeepsTheScreen()
    {
        QFETCH(std::optional<QByteArray>, body);
        // The unusable row 7 sits between two good steps, and row 8 carries the same body as a
        // single picture.
        auto w = window({action(1, "S1", 1, 1, png(kRed)), action(7, "S1", 1, 1, body),
                         action(3, "S1", 1, 1, png(kBlue)), action(8, "X8", 0, 0, body)},
                        options(100ms));
        QElapsedTimer clock;
        Shown seen;
        record(w->window, seen, clock);
        QList<QRgb> duringBrokenStep;
        // At 250 ms, step 1 was due at 100 ms and row 7 at 200 ms, so the screen must still hold
        // red. Step 3 is due at 300 ms because the unusable row still used up its delay.
        QTimer::singleShot(250, &w->window, [&] { duringBrokenStep = onScreen(w->window); });
        // The expected warning is registered before the sequence starts; otherwise failOnWarning
        // from init() would fail the test.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("action 7 code \"S1\" - picture cannot be shown"));
        clock.start();
        playOut(w->window, "S1");
        QCOMPARE(seen.ids, (QList<qint32>{1, 3}));
        QCOMPARE(duringBrokenStep, all(kRed));
        QVERIFY(seen.at.at(1) >= 300); // the unusable step still took its second
        QCOMPARE(onScreen(w->window), all(kBlue));

        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("action 8 code \"X8\" - picture cannot be shown"));
        w->session.handleCommand("X8");
        QCOMPARE(onScreen(w->window), all(kBlue));
        QCOMPARE(seen.ids.size(), 2);
    }

    void f2HidesAndCommandsStillArrive()
    {
        ShowSessionOptions chosen = options(50ms);
        // A 50 ms second keeps the sequence short.
        chosen.showLog = true; // TEST ticked: hidden by F2, the log still takes what arrives
        auto w = window(
            {action(1, "A1", 0, 0, png(kRed)), action(2, "S1", 1, 1, png(kGreen)), action(3, "S1", 1, 1, png(kBlue))},
            chosen);
        // QPointer becomes null if the window is deleted, so alive shows that F2 hid the window
        // without destroying it.
        QPointer<PictureWindow> alive = &w->window;
        w->window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&w->window));
        QTest::keyClick(&w->window, Qt::Key_F2);
        QVERIFY(!w->window.isVisible());
        QVERIFY(alive);

        Shown seen;
        QElapsedTimer clock;
        record(w->window, seen, clock);
        w->session.handleCommand("A1");
        QCOMPARE(lastLine(w->window), "A1");
        // The window is hidden and a grab would show nothing, so the view's picture is read
        // directly.
        QCOMPARE(w->window.findChild<PictureView *>("cxImage1")->picture().pixel(0, 0), kRed);
        playOut(w->window, "S1");
        QCOMPARE(seen.ids, (QList<qint32>{1, 2, 3}));
        QCOMPARE(w->window.findChild<PictureView *>("cxImage1")->picture().pixel(0, 0), kBlue);
    }

    void newStartRetiresTheEarlierWindow()
    {
        auto first = window({action(1, "A1", 0, 0, png(kRed))}, options());
        // The lookup runs before retire, while the first session is still fully active.
        QCOMPARE(first->session.FindImage("A1").first().ID, 1);
        first->session.retire();
        auto second = window({action(2, "A1", 0, 0, png(kBlue))}, options());
        // Once retired, a session's window is hidden, its timer stopped and its picture cache
        // empty.
        QVERIFY(!first->window.isVisible());
        QVERIFY(!timer(first->window)->isActive());
        QCOMPARE(first->session.pictureCache().count(), 0);
        // The second session finds only its own row 2 under A1, so catalogues do not mix between
        // sessions.
        QCOMPARE(second->session.FindImage("a1").size(), 1);
        QCOMPARE(second->session.FindImage("a1").first().ID, 2);
        second->session.handleCommand("A1");
        QCOMPARE(onScreen(second->window), all(kBlue));
    }

    void stepsEndOnlyByTheirOwnWindowsTicks()
    {
        // An earlier window that nobody retired ticks every 10 ms.
        auto earlier = window({}, options(10ms));
        // A session with a 10 ms tick runs beside this one. The steps' times of at least 200 and
        // 400 ms show its ticks do not advance this sequence.
        auto w = window({action(1, "S1", 1, 2, png(kRed)), action(2, "S1", 1, 2, png(kBlue))}, options(100ms));
        QVERIFY(timer(earlier->window)->isActive());
        QElapsedTimer clock;
        Shown seen;
        Shown seenEarlier;
        record(w->window, seen, clock);
        record(earlier->window, seenEarlier, clock);
        clock.start();
        playOut(w->window, "S1");
        QCOMPARE(seen.ids, (QList<qint32>{1, 2}));
        QVERIFY2(seen.at.at(0) >= 200, qPrintable(QString::number(seen.at.at(0))));
        QVERIFY2(seen.at.at(1) >= 400, qPrintable(QString::number(seen.at.at(1))));
        // The earlier session showed BASE before record was connected, so any entry here would
        // come from its own ticks.
        QCOMPARE(seenEarlier.ids, QList<qint32>{});
    }

    void startDuringSequenceStopsItCleanly()
    {
        // Delay 5 at 100 ms puts the first step at 500 ms, well after the 150 ms timer below.
        auto first = window({action(1, "S1", 1, 5, png(kRed)), action(2, "S1", 1, 5, png(kBlue))}, options(100ms));
        Shown seen;
        QElapsedTimer clock;
        record(first->window, seen, clock);
        std::unique_ptr<Show> second;
        // The retire and the second window's creation run while the first sequence is still
        // waiting for its first step.
        QTimer::singleShot(150, &first->window, [&] {
            first->session.retire();
            second = window({action(3, "S1", 1, 1, png(kGreen))}, options(100ms));
        });
        playOut(first->window, "S1");
        QVERIFY(second);
        QCOMPARE(seen.ids, QList<qint32>{});
        QVERIFY(!first->session.isPlaying());
        QVERIFY(!timer(first->window)->isActive());
        QVERIFY(!first->window.isVisible());
        second->session.handleCommand("S1");
        // The second session's own S1 row 3 shows green right away.
        QCOMPARE(onScreen(second->window), all(kGreen));
    }

    void abortEndsTheSequence()
    {
        auto w = window(
            {action(1, "S1", 1, 5, png(kRed)), action(2, "S1", 1, 5, png(kBlue)), action(3, "A1", 0, 0, png(kGreen))},
            options(100ms));
        Shown seen;
        QElapsedTimer clock;
        record(w->window, seen, clock);
        // The abort comes at 150 ms, before the first step is due at 500 ms, so no step is shown
        // and the screen keeps kBase.
        QTimer::singleShot(150, &w->window, [&] { w->session.abort(); });
        playOut(w->window, "S1");
        QCOMPARE(seen.ids, QList<qint32>{});
        QVERIFY(!w->session.isPlaying());
        QVERIFY(!timer(w->window)->isActive());
        QCOMPARE(onScreen(w->window), all(kBase));
        // After an abort, the session still accepts single commands.
        w->session.handleCommand("A1");
        QCOMPARE(onScreen(w->window), all(kGreen));
    }

    // Every picture shown goes to the file, as the catalogue stores it: also one the screen cannot
    // show (it keeps its picture meanwhile).
    // A phone's 108-megapixel photograph is shown like any other: decoded at a fraction of its size.
    void cameraPhotographIsShown()
    {
        // The photo is 12032 × 9024 pixels, about 108 megapixels. The checks below expect red at a
        // quarter of its width and blue at three quarters.
        const QByteArray photo = LargeJpeg::make({12032, 9024}, kRed, kBlue);
        auto w = window({action(1, "PHOTO", 0, 0, photo)}, options());
        QSignalSpy shown(&w->session, &ShowSession::pictureShown);
        w->session.handleCommand("PHOTO");
        QCOMPARE(shown.size(), 1);
        const QImage screen = w->window.screen()->grabWindow(w->window.winId()).toImage();
        const QRgb left = screen.pixel(screen.width() / 4, screen.height() / 2);
        const QRgb right = screen.pixel(screen.width() * 3 / 4, screen.height() / 2);
        // The margins of 240 and 16 allow for JPEG colour error.
        QVERIFY2(qRed(left) > 240 && qGreen(left) < 16 && qBlue(left) < 16, qPrintable(QColor(left).name()));
        QVERIFY2(qRed(right) < 16 && qGreen(right) < 16 && qBlue(right) > 240, qPrintable(QColor(right).name()));
    }

    void pictureShownIsExported_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QByteArray>("exported");
        QTest::addColumn<bool>("decodable");
        // The export file gets the catalogue's bytes unchanged, whether the picture was usable or
        // not. An empty body makes the file empty.
        QTest::newRow("a picture") << "A1" << png(kRed) << true;
        QTest::newRow("bytes that are no picture") << "X" << QByteArray("broken") << false;
        QTest::newRow("an empty picture") << "E" << QByteArray() << false;
    }

    void pictureShownIsExported()
    {
        QFETCH(QString, command);
        QFETCH(QByteArray, exported);
        QFETCH(bool, decodable);
        auto w = window({action(1, "A1", 0, 0, png(kRed)), action(2, "X", 0, 0, QByteArray("broken")),
                         action(3, "E", 0, 0, QByteArray())},
                        options());
        if (!decodable)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("picture cannot be shown"));
        w->session.handleCommand(command);
        // Export runs out of step with the command, so the test waits for it to go idle before
        // reading the file.
        QVERIFY(w->session.pictureExport().waitForIdle(30000));
        QFile file(m_dir->filePath("export/1.jpg"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), exported);
    }

    // A device that sends a command every moment, without a pause: the file follows it while the burst
    // goes on, not only once it is over.
    void exportFollowsABurstThatNeverPauses()
    {
        auto w = window({action(1, "A1", 0, 0, png(kRed)), action(2, "B1", 0, 0, png(kBlue))}, options());
        QFile file(m_dir->filePath("export/1.jpg"));
        const QList<QByteArray> burst{png(kRed), png(kBlue)};
        // The file counts as up to date once it holds either burst picture; while it still holds
        // nothing, the open fails.
        const auto fileHoldsTheBurst = [&] {
            QFile current(file.fileName());
            return current.open(QIODevice::ReadOnly) && burst.contains(current.readAll());
        };
        QDeadlineTimer patience(30000);
        int commands = 0;
        // Commands alternate every 20 ms until the file catches up or 30 s pass, so the burst
        // never pauses while the check is waiting.
        while (!fileHoldsTheBurst() && !patience.hasExpired()) {
            w->session.handleCommand(commands++ % 2 ? "B1" : "A1");
            QTest::qWait(20);
        }
        QVERIFY2(fileHoldsTheBurst(), qPrintable(QStringLiteral("still stale after %1 commands").arg(commands)));
        // And it ends on the burst's last picture.
        w->session.handleCommand("B1");
        QVERIFY(w->session.pictureExport().waitForIdle(30000));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), png(kBlue));
    }

    void exportFailureNeverHoldsTheScreen()
    {
        // A plain file named blocker sits where the export path needs a directory, so the export
        // can never be written.
        QFile blocker(m_dir->filePath("blocker"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        ShowSessionOptions chosen = options();
        chosen.exportPath = m_dir->filePath("blocker/kestrova/1.jpg");
        // Registered before window() so that a write warning can be expected whenever it comes.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("cannot write .*blocker/kestrova/1.jpg"));
        auto w = window({action(1, "A1", 0, 0, png(kRed))}, chosen);
        QSignalSpy failed(&w->session.pictureExport(), &PictureExport::failed);
        w->session.handleCommand("A1");
        // The picture is on screen at once, even though the failed signal only arrives later, as
        // the QTRY below shows.
        QCOMPARE(onScreen(w->window), all(kRed));
        QVERIFY(w->session.pictureExport().waitForIdle(30000));
        QTRY_VERIFY(!failed.isEmpty());
    }

    void picturesWarmUpAheadOrAreDecodedOnDemand_data()
    {
        QTest::addColumn<qint64>("budget");
        QTest::addColumn<int>("warm");
        // The default budget warms BASE plus the three rows, 4 pictures; a budget of 0 caches
        // none.
        QTest::newRow("default budget holds every picture") << PictureCache::kDefaultBudget << 4;
        QTest::newRow("no budget decodes each on demand") << qint64(0) << 0;
    }

    void picturesWarmUpAheadOrAreDecodedOnDemand()
    {
        QFETCH(qint64, budget);
        QFETCH(int, warm);
        ShowSessionOptions chosen = options();
        chosen.pictureBudget = budget;
        auto w = window(
            {action(1, "A1", 0, 0, png(kRed)), action(2, "B1", 0, 0, png(kGreen)), action(3, "C1", 0, 0, png(kBlue))},
            chosen);
        QVERIFY(w->session.pictureCache().waitForBackground(30000));
        QCOMPARE(w->session.pictureCache().count(), warm);
        // The cache decodes for the window's size in device pixels: its logical size times the
        // device pixel ratio.
        QCOMPARE(w->session.pictureCache().targetSize(), w->window.size() * w->window.devicePixelRatio());
        w->session.handleCommand("C1");
        QCOMPARE(onScreen(w->window), all(kBlue));
    }

    // Last: a quitting program leaves the loops of this thread in a state that the other tests avoid.
    void quittingEndsTheSequence()
    {
        // Delay 50 at 100 ms puts the first step at 5 s, long after the quit at 150 ms.
        auto w = window({action(1, "S1", 1, 50, png(kRed)), action(2, "S1", 1, 50, png(kBlue))}, options(100ms));
        Shown seen;
        QElapsedTimer clock;
        record(w->window, seen, clock);
        bool returned = false;
        // The command starts inside the running event loop, and returned is set only once
        // handleCommand has come back.
        QTimer::singleShot(0, &w->window, [&] {
            w->session.handleCommand("S1");
            returned = true;
        });
        QTimer::singleShot(150, qApp, &QCoreApplication::quit);
        // Runs until the 150 ms quit fires. The checks after it show that quitting ended the
        // sequence without any step being shown and left the timer stopped.
        QCoreApplication::exec();
        QVERIFY(returned);
        QCOMPARE(seen.ids, QList<qint32>{});
        QVERIFY(!w->session.isPlaying());
        QVERIFY(!timer(w->window)->isActive());
    }
};

QTEST_MAIN(TestPictureWindow)
#include "tst_picturewindow.moc"
