#include "forms/PictureWindow.h"

#include "forms/PictureView.h"
#include "core/Logging.h"
#include "show/UIMG.h"

#include <QAction>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QPlainTextEdit>
#include <QResizeEvent>
#include <QScreen>
#include <QThreadPool>
#include <QTimer>
#include <QWindow>

#include <malloc.h>

PictureWindow::PictureWindow(QList<ActionRecord> rows, PictureWindowOptions options, QWidget *parent)
    // Above other programs' windows and notifications, where a window manager honours it.
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      m_rows(std::move(rows)),
      m_options(std::move(options)),
      m_cache(m_options.pictureBudget, 0, m_options.frames),
      m_export(m_options.exportPath)
{
    setObjectName(QStringLiteral("FIMG"));
    setWindowTitle(QStringLiteral("IMG"));
    setFont(QFont(QStringLiteral("Tahoma"), 8));
    setBackgroundRole(QPalette::Button);
    if (m_options.background.isValid()) {
        QPalette colours = palette();
        colours.setColor(QPalette::Button, m_options.background);
        setPalette(colours);
    }
    // Visitors see pictures, not a mouse pointer.
    setCursor(Qt::BlankCursor);
    // Closing the main window ends the program even while this window is up.
    setAttribute(Qt::WA_QuitOnClose, false);

    cxImage1 = new PictureView(this);
    cxImage1->setObjectName(QStringLiteral("cxImage1"));

    Memo1 = new QPlainTextEdit(this);
    Memo1->setObjectName(QStringLiteral("Memo1"));
    Memo1->setGeometry(8, 8, 185, 265);
    Memo1->setReadOnly(true);
    // A display that runs for days must not collect every command it ever got.
    Memo1->setMaximumBlockCount(kLogLines);
    setTabOrder(cxImage1, Memo1);

    m_player = new SequencePlayer(m_options.second, this);
    Timer1 = &m_player->timer();
    Timer1->setObjectName(QStringLiteral("Timer1"));
    connect(m_player, &SequencePlayer::stepStarted, this,
            [this](qsizetype, qsizetype, const ShowAction &step, const ShowAction &next) { prepareStep(step, next); });
    connect(m_player, &SequencePlayer::stepDue, this, &PictureWindow::showStep);
    connect(m_player, &SequencePlayer::finished, this, &PictureWindow::sequenceFinished);

    AExit = new QAction(QStringLiteral("AExit"), this);
    AExit->setObjectName(QStringLiteral("AExit"));
    AExit->setShortcut(QKeySequence(Qt::Key_F2));
    AExit->setShortcutContext(Qt::WindowShortcut);
    addAction(AExit);
    connect(AExit, &QAction::triggered, this, &PictureWindow::onHideTriggered);

    m_nextTimer = new QTimer(this);
    m_nextTimer->setInterval(100);
    connect(m_nextTimer, &QTimer::timeout, this, &PictureWindow::takeNextCatalogue);
    connect(m_player, &SequencePlayer::finished, this, &PictureWindow::takeNextCatalogue, Qt::QueuedConnection);

    m_preparingTimer = new QTimer(this);
    m_preparingTimer->setInterval(1000);
    connect(m_preparingTimer, &QTimer::timeout, this, &PictureWindow::reportPreparing);

    // A quitting program shows no more steps.
    if (QCoreApplication *application = QCoreApplication::instance())
        connect(application, &QCoreApplication::aboutToQuit, this, &PictureWindow::abort);

    clearSnapshot();
}

PictureWindow::PictureWindow(ShowCatalogueRows rows, PictureWindowOptions options, QWidget *parent)
    : PictureWindow(QList<ActionRecord>(), std::move(options), parent)
{
    m_showRows = std::move(rows);
}

PictureWindow::~PictureWindow()
{
    // Whoever waits for the sequence's end hears of it.
    m_player->abort();
}

void PictureWindow::clearSnapshot()
{
    UIMG::snapshot().clear();
}

void PictureWindow::onFirstShown()
{
    Memo1->setVisible(m_options.showLog);
    UIMG::snapshot().fill(m_rows);
    UIMG::snapshot().fill(m_showRows.rows, m_showRows.source);
    m_source = m_showRows.source;
    m_rows = {};
    m_showRows = {};
    Timer1->start();
    m_shown = true;
    qCInfo(lcShow) << "picture window up:" << UIMG::snapshot().size() << "actions," << size().width() << "x"
                   << size().height() << "pixels, log" << (m_options.showLog ? "visible" : "hidden");
    retarget();
}

namespace {

// A Wayland client cannot place its window: the compositor puts a full-screen window on the output of the
// screen the window belongs to, at that output's size.
bool compositorPlacesWindows()
{
    return QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

} // namespace

void PictureWindow::present(QScreen *screen)
{
    QScreen *chosen = screen ? screen : QGuiApplication::primaryScreen();
    const bool placedByCompositor = compositorPlacesWindows();
    if (chosen && chosen != m_screen) {
        if (m_screen)
            disconnect(m_screen, nullptr, this, nullptr);
        m_screen = chosen;
        connect(chosen, &QScreen::geometryChanged, this, [this, placedByCompositor](const QRect &geometry) {
            if (!m_retired && !placedByCompositor)
                setGeometry(geometry);
        });
    }
    bool wasVisible = isVisible();
    if (placedByCompositor) {
        // The screen is told before the window is mapped: the compositor reads it from the full-screen request.
        winId();
        QWindow *window = windowHandle();
        if (chosen && window && window->screen() != chosen) {
            // A mapped full-screen surface stays on its output; mapped again, it goes to the new one.
            if (wasVisible)
                hide();
            wasVisible = false;
            window->setScreen(chosen);
        }
    } else if (chosen) {
        // Without a window manager a full-screen request alone leaves the window at its default size.
        setGeometry(chosen->geometry());
    }
    showFullScreen();
    // A window shown just now is in front already.
    if (wasVisible)
        raise();
    activateWindow();
}

void PictureWindow::followScreen(ScreenChoice *choice)
{
    if (m_choice)
        disconnect(m_choice, nullptr, this, nullptr);
    m_choice = choice;
    connect(choice, &ScreenChoice::screenChanged, this, [this](QScreen *screen) {
        // A window that F2 hid or a new Start retired stays down; the resize that follows a move prepares
        // the pictures again for the new size.
        if (!m_retired && isVisible())
            present(screen);
    });
    present(choice->screen());
}

void PictureWindow::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (!m_shown)
        onFirstShown();
}

void PictureWindow::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    cxImage1->setGeometry(rect());
    if (m_shown && !m_retired)
        retarget();
}

void PictureWindow::retarget()
{
    if (!m_cache.setTarget(cxImage1->pixelSize(), palette().color(QPalette::Button)))
        return;
    QList<PictureRef> pictures = UIMG::snapshot().pictures();
    if (m_next)
        pictures += m_next->snapshot.pictures();
    m_cache.warm(pictures);
    m_preparingClock.start();
    m_preparingLogged = 0;
    m_preparingTimer->start();
}

void PictureWindow::reportPreparing()
{
    const PictureCache::Progress progress = m_cache.warmingProgress();
    const QSize size = m_cache.targetSize();
    const qint64 elapsed = m_preparingClock.elapsed();
    if (progress.done >= progress.total) {
        m_preparingTimer->stop();
        qCInfo(lcShow).noquote()
            << QStringLiteral("pictures prepared for %1 x %2: %3 in %4 s%5")
                   .arg(size.width())
                   .arg(size.height())
                   .arg(progress.total)
                   .arg(double(elapsed) / 1000.0, 0, 'f', 1)
                   .arg(progress.failed ? QStringLiteral(", %1 cannot be shown").arg(progress.failed) : QString());
    } else if (elapsed - m_preparingLogged >= 10000) {
        m_preparingLogged = elapsed;
        qCInfo(lcShow).noquote() << QStringLiteral("preparing pictures for %1 x %2: %3 of %4")
                                        .arg(size.width())
                                        .arg(size.height())
                                        .arg(progress.done)
                                        .arg(progress.total);
    }
    Q_EMIT preparing(progress.done, progress.total);
}

ArrImage PictureWindow::FindImage(const QString &code) const
{
    return UIMG::FindImage(code);
}

ArrImage PictureWindow::handleCommand(const QString &command)
{
    // Only while TEST shows the log: a hidden one would cost the same and help nobody.
    if (m_options.showLog) {
        Memo1->appendPlainText(command.size() > kLogCommandCharacters
                                   ? command.first(kLogCommandCharacters) + QStringLiteral("…")
                                   : command);
    }
    if (command.isEmpty()) {
        qCInfo(lcShow) << "command" << command << "- empty, nothing to show";
        return {};
    }
    if (m_player->isPlaying()) {
        // Command reception never hands over a command while a sequence plays; someone else did.
        qCWarning(lcShow) << "command" << command << "- ignored: a sequence is playing";
        return {};
    }
    const ArrImage matches = FindImage(command);
    if (matches.isEmpty()) {
        qCInfo(lcShow) << "command" << command << "- no match";
    } else if (matches.size() == 1) {
        qCInfo(lcShow) << "command" << command << "- action" << matches.first().ID;
        showPicture(matches.first());
    } else {
        qCInfo(lcShow) << "command" << command << "- sequence of" << matches.size() << "actions";
        m_player->play(matches);
    }
    return matches;
}

void PictureWindow::followCatalogue(ShowCatalogueRows rows)
{
    if (!m_shown) { // not filled yet: these are the rows to fill it with
        m_showRows = std::move(rows);
        return;
    }
    if (m_next && m_next->source && m_next->source != rows.source)
        m_next->source->release(); // never taken
    m_next.emplace();
    m_next->snapshot.fill(rows.rows, rows.source);
    m_next->source = rows.source;
    // What was prepared for rows still waiting, never taken, goes; pictures unchanged since are found
    // prepared by their version; changed and new ones are prepared now.
    const QList<PictureRef> next = m_next->snapshot.pictures();
    m_cache.retain(UIMG::snapshot().pictures() + next);
    m_cache.warm(next);
    m_nextClock.start();
    m_nextTimer->start();
    qCInfo(lcShow) << "the catalogue changed:" << m_next->snapshot.size()
                   << "actions are taken for the show once their pictures are prepared";
}

void PictureWindow::takeNextCatalogue()
{
    if (!m_next || m_retired)
        return;
    const PictureCache::Progress progress = m_cache.warmingProgress();
    if (progress.done < progress.total || m_player->isPlaying())
        return; // the next tick, or the end of the sequence, tries again
    m_nextTimer->stop();
    NextCatalogue next = std::move(*m_next);
    m_next.reset();
    const qsizetype actions = next.snapshot.size();
    UIMG::snapshot() = std::move(next.snapshot);
    const std::shared_ptr<PictureSource> previous = std::exchange(m_source, std::move(next.source));
    if (previous && previous != m_source)
        previous->release();
    // What was prepared for the rows replaced goes now; an unchanged picture keeps what was prepared.
    m_cache.retain(UIMG::snapshot().pictures());
    // Memory given back to the system, off this thread: a storm of changes must not leave the heap at
    // its peak.
    QThreadPool::globalInstance()->start([] { ::malloc_trim(0); });
    qCInfo(lcShow).noquote() << QStringLiteral("the show follows the catalogue: %1 actions, pictures prepared in %2 s")
                                    .arg(actions)
                                    .arg(double(m_nextClock.elapsed()) / 1000.0, 0, 'f', 1);
    log(QStringLiteral("catalogue: %1 actions").arg(actions));
    Q_EMIT catalogueFollowed(actions);
}

void PictureWindow::log(const QString &line)
{
    if (Memo1->isVisibleTo(this))
        Memo1->appendPlainText(line);
}

bool PictureWindow::showPicture(const ShowAction &item)
{
    const std::optional<PreparedPicture> warm = m_cache.find(item.IMG);
    const PreparedPicture picture = warm ? *warm : m_cache.get(item.IMG);
    if (picture.isValid())
        paint(picture.image);
    // Also a picture that cannot be shown: the file holds what the action stores. Handed over once the
    // screen is done with the catalogue, so that the file's read never goes before the screen's.
    m_export.publish(item.IMG);
    if (!picture.isValid()) {
        qCWarning(lcShow) << "action" << item.ID << "code" << item.Code << "- picture cannot be shown:" << picture.error
                          << "- the screen keeps its picture";
        return false;
    }
    qCInfo(lcShow) << "action" << item.ID << "code" << item.Code << "shown"
                   << (warm                     ? "(prepared ahead)"
                       : picture.fromFrameStore ? "(prepared earlier, from disk)"
                                                : "(decoded now)");
    Q_EMIT pictureShown(item.ID);
    Q_EMIT actionShown(item.ID, item.Code);
    return true;
}

bool PictureWindow::showAtRest(const RestPicture &rest)
{
    if (!rest.picture)
        return false;
    const PreparedPicture picture = m_cache.get(rest.picture);
    if (!picture.isValid()) {
        qCWarning(lcShow).noquote() << rest.what << "cannot be shown:" << picture.error;
        return false;
    }
    paint(picture.image);
    if (rest.actionId > 0)
        m_export.publish(rest.picture);
    qCInfo(lcShow).noquote() << "showing" << rest.what;
    return true;
}

void PictureWindow::paint(const QImage &image)
{
    cxImage1->setPicture(image);
    // On screen before this returns, not at the next turn of the event loop.
    if (cxImage1->isVisible())
        cxImage1->repaint();
}

void PictureWindow::prepareStep(const ShowAction &step, const ShowAction &next)
{
    // This step's picture and the next one get ready while the delay runs.
    m_cache.prefetch(step.IMG);
    if (next.hasPicture())
        m_cache.prefetch(next.IMG);
}

void PictureWindow::showStep(const ShowAction &step)
{
    showPicture(step);
}

void PictureWindow::onHideTriggered()
{
    qCInfo(lcShow) << "picture window hidden (F2)";
    hide();
}

void PictureWindow::abort()
{
    m_player->abort();
}

void PictureWindow::retire()
{
    if (m_retired)
        return;
    abort();
    m_retired = true;
    Timer1->stop();
    hide();
    m_preparingTimer->stop();
    m_nextTimer->stop();
    m_cache.clear();
    // The catalogue's snapshot ends now, not when the last holder of one of its pictures lets go: the
    // step a sequence of this window left as the current item goes with the window.
    if (m_source)
        m_source->release();
    if (m_next && m_next->source && m_next->source != m_source)
        m_next->source->release();
    m_next.reset();
    const PictureRef &current = UIMG::currentItem().IMG;
    if (current && m_source && current->source == m_source)
        UIMG::currentItem() = ShowAction();
    cxImage1->setPicture(QImage());
    qCInfo(lcShow) << "picture window retired";
}
