#include "forms/PictureWindow.h"

#include "forms/GlPictureView.h"
#include "forms/PictureView.h"
#include "forms/RasterVideo.h"
#include "core/Logging.h"

#include <QAction>
#include <QGuiApplication>
#include <QPlainTextEdit>
#include <QResizeEvent>
#include <QScreen>
#include <QWindow>

template<typename ClipView>
void PictureWindow::forwardVideoEvents(ClipView *view)
{
    // What the clips do is the session's to hear.
    connect(view, &ClipView::videoStarted, this, [this](const VideoClip &clip, bool ready, qint64 msecs) {
        if (VideoEvents *events = videoEvents())
            events->videoStarted(clip, ready, msecs);
    });
    connect(view, &ClipView::videoEnded, this, [this](const VideoClip &clip, qint64 dropped) {
        if (VideoEvents *events = videoEvents())
            events->videoEnded(clip, dropped);
    });
    connect(view, &ClipView::videoFailed, this, [this](const VideoClip &clip, const QString &why) {
        if (VideoEvents *events = videoEvents())
            events->videoFailed(clip, why);
    });
}

PictureWindow::PictureWindow(ShowSession &session, PictureWindowOptions options, QWidget *parent)
    // Above other programs' windows and notifications, where a window manager honours it.
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      m_session(&session),
      m_options(std::move(options))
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

    const QString withoutOpenGl = GlPictureView::unavailableReason();
    if (withoutOpenGl.isEmpty()) {
        GlPictureView::VideoOptions video;
        video.player.audio = m_options.audio;
        video.player.audioDevice = m_options.audioDevice;
        video.framing = session.options().framing;
        m_glView = new GlPictureView(palette().color(QPalette::Button), m_options.textureBudget,
                                     m_options.present == PictureWindowOptions::Present::VSync ? 1 : 0, video);
        forwardVideoEvents(m_glView);
        cxImage1 = QWidget::createWindowContainer(m_glView, this);
        cxImage1->setFocusPolicy(Qt::NoFocus);
    } else {
        drawWithoutOpenGl(withoutOpenGl);
    }
    cxImage1->setObjectName(QStringLiteral("cxImage1"));

    Memo1 = new QPlainTextEdit(this);
    Memo1->setObjectName(QStringLiteral("Memo1"));
    Memo1->setGeometry(8, 8, 185, 265);
    Memo1->setReadOnly(true);
    // A display that runs for days must not collect every command it ever got.
    Memo1->setMaximumBlockCount(kLogLines);
    // Above the OpenGL picture area, a window of its own, only a window of its own shows.
    if (m_glView)
        Memo1->setAttribute(Qt::WA_NativeWindow);
    setTabOrder(cxImage1, Memo1);

    AExit = new QAction(QStringLiteral("AExit"), this);
    AExit->setObjectName(QStringLiteral("AExit"));
    AExit->setShortcut(QKeySequence(Qt::Key_F2));
    AExit->setShortcutContext(Qt::WindowShortcut);
    addAction(AExit);
    connect(AExit, &QAction::triggered, this, &PictureWindow::onHideTriggered);

    session.setView(this);
}

PictureWindow::~PictureWindow()
{
    if (m_session && m_session->view() == this)
        m_session->setView(nullptr);
}

void PictureWindow::drawWithoutOpenGl(const QString &reason)
{
    qCInfo(lcShow).noquote() << "picture window draws without OpenGL, cuts only:" << reason;
    m_rasterView = new PictureView(this);
    MpvHandle::Options player;
    player.audio = m_options.audio;
    player.audioDevice = m_options.audioDevice;
    m_rasterVideo = new RasterVideo(*m_rasterView, player, m_session ? m_session->options().framing : Framing(),
                                    palette().color(QPalette::Button), this);
    forwardVideoEvents(m_rasterVideo);
    QWidget *container = std::exchange(cxImage1, m_rasterView);
    if (m_glView) {
        m_rasterView->setObjectName(QStringLiteral("cxImage1"));
        m_rasterView->setGeometry(rect());
        m_rasterView->setVisible(isVisible());
        // A picture handed over before the window came up is not lost with the OpenGL area.
        m_rasterView->setPicture(m_glView->picture());
        m_rasterView->stackUnder(Memo1);
        setTabOrder(m_rasterView, Memo1);
        m_glView = nullptr;
        delete container; // and the OpenGL window it holds
    }
}

QSize PictureWindow::pictureSize() const
{
    return cxImage1->size() * cxImage1->devicePixelRatio();
}

void PictureWindow::onFirstShown()
{
    if (m_glView && !m_glView->startGl())
        drawWithoutOpenGl(QStringLiteral("no OpenGL context can be made for the picture window"));
    Memo1->setVisible(m_session && m_session->options().showLog);
    m_shown = true;
    qCInfo(lcShow) << "picture window up:" << (m_session ? m_session->snapshot().size() : 0) << "actions,"
                   << size().width() << "x" << size().height() << "pixels, log"
                   << (Memo1->isVisibleTo(this) ? "visible" : "hidden");
    if (!isRetired())
        m_session->setTarget(pictureSize(), palette().color(QPalette::Button));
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
            if (!isRetired() && !placedByCompositor)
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
        if (!isRetired() && isVisible())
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
    if (m_shown && !isRetired())
        m_session->setTarget(pictureSize(), palette().color(QPalette::Button));
}

void PictureWindow::showPicture(const QImage &picture, const Transition &transition)
{
    if (m_glView) {
        m_glView->setPicture(picture, transition);
    } else {
        m_rasterVideo->leave();
        m_rasterView->setPicture(picture);
    }
    // On screen before this returns, not at the next turn of the event loop.
    if (m_rasterView && m_rasterView->isVisible())
        m_rasterView->repaint();
}

void PictureWindow::playVideo(const VideoClip &clip, const Transition &transition)
{
    if (m_glView)
        m_glView->playVideo(clip, transition);
    else
        m_rasterVideo->play(clip); // a cut, as every picture of this area
}

void PictureWindow::keepVideosReady(const QList<VideoClip> &clips)
{
    if (m_glView)
        m_glView->keepVideosReady(clips);
}

void PictureWindow::appendLog(const QString &line)
{
    if (!m_shown || Memo1->isVisibleTo(this))
        Memo1->appendPlainText(line);
}

void PictureWindow::hideView()
{
    if (m_glView)
        m_glView->stopVideo();
    else if (m_rasterVideo)
        m_rasterVideo->stop();
    hide();
}

void PictureWindow::showView()
{
    if (isVisible() || isRetired())
        return;
    if (m_choice)
        followScreen(m_choice);
    else
        present(m_screen);
}

void PictureWindow::onHideTriggered()
{
    qCInfo(lcShow) << "picture window hidden (F2)";
    if (m_glView)
        m_glView->stopVideo();
    else if (m_rasterVideo)
        m_rasterVideo->stop();
    hide();
}
