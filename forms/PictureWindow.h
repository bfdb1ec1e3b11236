#pragma once

#include "show/ScreenChoice.h"
#include "show/ShowSession.h"
#include "show/ShowView.h"

#include <QColor>
#include <QPointer>
#include <QWidget>

class GlPictureView;
class PictureView;
class RasterVideo;
class QAction;
class QPlainTextEdit;
class QScreen;

struct PictureWindowOptions
{
    enum class Present {
        VSync, // swapped at the display's refresh: never torn
        Immediate, // swapped at once: the least latency, and a cut may tear
    };

    // Behind transparent pictures and where there is none yet: a covered screen that lights up grey
    // before the first command looks broken to visitors. Invalid: the window's own colour.
    QColor background = QColor(Qt::black);
    Present present = Present::VSync;
    // Bytes of pictures kept on the GPU: the one on screen, the one a transition leaves, recent ones.
    qint64 textureBudget = qint64(256) << 20;
    // Clips play with sound through this device (as mpv names them; empty: its default), or muted.
    bool audio = true;
    QString audioDevice;
};

// The picture window of show mode: covers the screen with what its show session hands it, and shows the
// session's command log Memo1 when TEST was ticked at Start.
class PictureWindow final : public QWidget, public ShowView
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(PictureWindow)

public:
    static constexpr int kLogLines = 1000;

    // Draws for `session`, which must outlive the window or be retired before it goes.
    explicit PictureWindow(ShowSession &session, PictureWindowOptions options = {}, QWidget *parent = nullptr);
    ~PictureWindow() override;

    ShowSession *session() const { return m_session.data(); }
    const PictureWindowOptions &options() const { return m_options; }

    // Covers the screen (the primary one unless told), also without a window manager, and comes to the front.
    void present(QScreen *screen = nullptr);
    // Covers the screen `choice` names and moves with it: to a stand-in while it is absent, back when it
    // returns, to its new size when its resolution changes. The pictures are prepared again for the new size.
    void followScreen(ScreenChoice *choice);

    // The OpenGL picture area; none when the window draws without OpenGL.
    GlPictureView *glView() const { return m_glView; }
    // The clips of the area drawn without OpenGL; null with OpenGL.
    RasterVideo *rasterVideo() const { return m_rasterVideo; }

    // ShowView
    void showPicture(const QImage &picture, const Transition &transition) override;
    void playVideo(const VideoClip &clip, const Transition &transition) override;
    void keepVideosReady(const QList<VideoClip> &clips) override;
    void appendLog(const QString &line) override;
    void hideView() override;
    void showView() override;

public Q_SLOTS:
    void onHideTriggered();

protected:
    void showEvent(QShowEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void onFirstShown();
    void drawWithoutOpenGl(const QString &reason);
    QSize pictureSize() const;
    bool isRetired() const { return !m_session || m_session->isRetired(); }
    // Hands the clip events of the area drawing them (OpenGL or raster) to the session.
    template<typename ClipView>
    void forwardVideoEvents(ClipView *view);

    QPointer<ShowSession> m_session;
    const PictureWindowOptions m_options;
    // cxImage1 is one of these: on the GPU when OpenGL works, else painted by the processor.
    QWidget *cxImage1 = nullptr;
    GlPictureView *m_glView = nullptr;
    PictureView *m_rasterView = nullptr;
    RasterVideo *m_rasterVideo = nullptr;
    QPlainTextEdit *Memo1 = nullptr;
    QAction *AExit = nullptr;
    QPointer<QScreen> m_screen;
    QPointer<ScreenChoice> m_choice;
    bool m_shown = false;
};
