#include "forms/GlPictureView.h"

#include "core/Logging.h"
#include "video/VideoPlayer.h"

#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFramebufferObject>
#include <QOpenGLShaderProgram>
#include <QPainter>
#include <QWindow>

namespace {

// Positions of a quad covering the area, drawn as a strip.
constexpr GLfloat kQuad[] = {-1.0f, -1.0f, 1.0f, -1.0f, -1.0f, 1.0f, 1.0f, 1.0f};
constexpr GLuint kPosition = 0;

// Pictures arrive with their first row on top; a kept frame has its first row at the bottom, as GL draws.
const char *const kVertexShader = R"(
attribute vec2 position;
uniform float fromUpsideDown;
varying vec2 fromPoint;
varying vec2 toPoint;
void main()
{
    vec2 across = position * 0.5 + 0.5;
    toPoint = vec2(across.x, 1.0 - across.y);
    fromPoint = fromUpsideDown > 0.5 ? across : toPoint;
    gl_Position = vec4(position, 0.0, 1.0);
}
)";

const char *const kFragmentShader = R"(
#ifdef GL_ES
precision mediump float;
#endif
uniform sampler2D from;
uniform sampler2D to;
uniform vec3 weights;
uniform vec3 background;
varying vec2 fromPoint;
varying vec2 toPoint;
void main()
{
    vec3 colour = texture2D(from, fromPoint).rgb * weights.x + texture2D(to, toPoint).rgb * weights.y
        + background * weights.z;
    gl_FragColor = vec4(colour, 1.0);
}
)";

// Prepared pictures are opaque RGB32 already; anything else is brought to that, over the background.
QImage opaque(const QImage &picture, const QColor &background)
{
    if (picture.format() == QImage::Format_RGB32)
        return picture;
    if (!picture.hasAlphaChannel())
        return picture.convertToFormat(QImage::Format_RGB32);
    QImage flat(picture.size(), QImage::Format_RGB32);
    flat.fill(background);
    QPainter painter(&flat);
    painter.drawImage(0, 0, picture);
    return flat;
}

// A frame of the new picture alone: a plain copy, which software renderers draw on a fast path.
const char *const kCopyVertexShader = R"(
attribute vec2 position;
varying vec2 toPoint;
void main()
{
    vec2 across = position * 0.5 + 0.5;
    toPoint = vec2(across.x, 1.0 - across.y);
    gl_Position = vec4(position, 0.0, 1.0);
}
)";

const char *const kCopyFragmentShader = R"(
#ifdef GL_ES
precision mediump float;
#endif
uniform sampler2D to;
varying vec2 toPoint;
void main()
{
    gl_FragColor = texture2D(to, toPoint);
}
)";

} // namespace

GlPictureView::GlPictureView(const QColor &background, qint64 textureBudget, int swapInterval, VideoOptions video)
    : m_background(background.isValid() ? background : QColor(Qt::black)),
      m_textureBudget(textureBudget),
      m_videoOptions(std::move(video))
{
    setSurfaceType(QSurface::OpenGLSurface);
    QSurfaceFormat format = QSurfaceFormat::defaultFormat();
    format.setSwapInterval(swapInterval);
    setFormat(format);
    // The picture window keeps the keyboard (F2) and hides the pointer over this part of it too.
    setFlag(Qt::WindowDoesNotAcceptFocus);
    setCursor(Qt::BlankCursor);
}

GlPictureView::~GlPictureView()
{
    releaseGl();
}

QString GlPictureView::unavailableReason()
{
    if (qEnvironmentVariable("KESTROVA_RASTER") == QLatin1String("1"))
        return QStringLiteral("KESTROVA_RASTER=1 is set");
    const QString platform = QGuiApplication::platformName();
    // These platforms keep windows in memory: what OpenGL draws never reaches what they show.
    if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal"))
        return QStringLiteral("the platform \"%1\" shows no OpenGL windows").arg(platform);
    // The driver does not change while the program runs: asked once.
    static const QString driver = [] {
        QOpenGLContext context;
        if (!context.create())
            return QStringLiteral("no OpenGL context can be created");
        QOffscreenSurface surface;
        surface.setFormat(context.format());
        surface.create();
        if (!surface.isValid() || !context.makeCurrent(&surface))
            return QStringLiteral("the OpenGL context cannot be made current");
        context.doneCurrent();
        return QString();
    }();
    return driver;
}

QSize GlPictureView::pixelSize() const
{
    return size() * devicePixelRatio();
}

void GlPictureView::setFrameProbe(QList<QPoint> points, FrameProbe probe)
{
    m_probePoints = std::move(points);
    m_probe = std::move(probe);
}

bool GlPictureView::startGl()
{
    if (std::exchange(m_glTried, true))
        return m_glReady;
    if (!handle())
        create();
    m_context = std::make_unique<QOpenGLContext>();
    m_context->setFormat(requestedFormat());
    if (!m_context->create() || !m_context->makeCurrent(this)) {
        m_context.reset();
        return false;
    }
    initializeOpenGLFunctions();
    const auto build = [](const char *vertex, const char *fragment) {
        auto program = std::make_unique<QOpenGLShaderProgram>();
        program->addShaderFromSourceCode(QOpenGLShader::Vertex, vertex);
        program->addShaderFromSourceCode(QOpenGLShader::Fragment, fragment);
        program->bindAttributeLocation("position", kPosition);
        if (!program->link()) {
            qCWarning(lcShow).noquote() << "the picture window's shaders do not link:" << program->log();
            program.reset();
        }
        return program;
    };
    m_program = build(kVertexShader, kFragmentShader);
    m_copyProgram = build(kCopyVertexShader, kCopyFragmentShader);
    if (!m_program || !m_copyProgram) {
        m_program.reset();
        m_copyProgram.reset();
        m_context->doneCurrent();
        m_context.reset();
        return false;
    }
    glGenBuffers(1, &m_quad);
    glBindBuffer(GL_ARRAY_BUFFER, m_quad);
    glBufferData(GL_ARRAY_BUFFER, sizeof kQuad, kQuad, GL_STATIC_DRAW);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    m_glReady = true;
    const auto text = [this](GLenum name) {
        return QString::fromLatin1(reinterpret_cast<const char *>(glGetString(name)));
    };
    qCInfo(lcShow).noquote() << "picture window draws with OpenGL:" << text(GL_RENDERER) << "-" << text(GL_VERSION)
                             << "- swap interval" << format().swapInterval();
    return true;
}

bool GlPictureView::event(QEvent *event)
{
    if (event->type() == QEvent::UpdateRequest) {
        present();
        return true;
    }
    return QWindow::event(event);
}

void GlPictureView::exposeEvent(QExposeEvent *)
{
    present();
}

void GlPictureView::present()
{
    if (!isExposed() || !m_glReady)
        return;
    m_context->makeCurrent(this);
    const QSize size = pixelSize();
    glBindFramebuffer(GL_FRAMEBUFFER, m_context->defaultFramebufferObject());
    glViewport(0, 0, size.width(), size.height());
    paintFrame(m_now());
    m_context->swapBuffers(this);
    Q_EMIT framePresented();
    // A transition moves on once its last frame is on screen, and stops by itself at its end.
    if (m_from)
        requestUpdate();
}

void GlPictureView::releaseGl()
{
    if (!m_glReady)
        return;
    m_context->makeCurrent(this);
    releaseVideos();
    for (const Texture &texture : std::as_const(m_textures))
        glDeleteTextures(1, &texture.id);
    m_textures.clear();
    m_textureBytes = 0;
    glDeleteBuffers(1, &m_quad);
    m_quad = 0;
    m_program.reset();
    m_copyProgram.reset();
    m_kept[0].reset();
    m_kept[1].reset();
    m_to.reset();
    m_from.reset();
    m_glReady = false;
    m_context->doneCurrent();
    m_context.reset();
}

void GlPictureView::setPicture(const QImage &picture, const Transition &transition)
{
    if (picture.isNull()) {
        // The show is over: nothing of its pictures is kept.
        m_picture = QImage();
        m_from.reset();
        m_to.reset();
        if (m_glReady) {
            m_context->makeCurrent(this);
            for (const std::unique_ptr<Deck> &deck : m_players) {
                deck->wanted = false;
                deck->player->unload();
            }
            m_onScreen = nullptr;
            m_waiting = nullptr;
            for (const Texture &texture : std::as_const(m_textures))
                glDeleteTextures(1, &texture.id);
            m_textures.clear();
            m_textureBytes = 0;
        }
        present();
        return;
    }
    m_picture = picture;
    if (!m_glReady) {
        // Uploaded at the first frame; nothing was on screen to blend from.
        m_to.reset();
        return;
    }
    m_context->makeCurrent(this);
    if (m_waiting) {
        // A clip still opening never comes on screen.
        m_waiting->player->unload();
        m_waiting = nullptr;
    }
    std::optional<Source> from;
    if (!transition.isCut()) {
        const Clock::time_point now = m_now();
        // From what is on screen: the blend of a running transition, a clip as it is now, the picture, or
        // the background.
        catchUpVideoFrame();
        if (m_from || m_onScreen)
            from = keepFrameOnScreen(now);
        else
            from = m_to.value_or(Source{});
    }
    // A clip on screen gives way: its frame is kept above when a transition needs it.
    leaveVideo();
    // Uploaded before the frame that shows it: until then the old picture stays on screen.
    m_to = textureFor(picture);
    m_from = from;
    if (from)
        m_blend = TransitionBlend(transition, m_now());
    evictBeyondBudget();
    // On screen before this returns.
    present();
}

GlPictureView::Source GlPictureView::textureFor(const QImage &picture)
{
    const qint64 key = picture.cacheKey();
    auto found = m_textures.find(key);
    if (found == m_textures.end()) {
        Texture texture;
        texture.id = upload(picture);
        texture.size = picture.size();
        texture.bytes = qint64(picture.width()) * picture.height() * 4;
        m_textureBytes += texture.bytes;
        found = m_textures.insert(key, texture);
    }
    found->lastUse = ++m_useCounter;
    return Source{key, found->id, false};
}

GLuint GlPictureView::upload(const QImage &picture)
{
    QImage image = opaque(picture, m_background);
    GLuint id = 0;
    glGenTextures(1, &id);
    glBindTexture(GL_TEXTURE_2D, id);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    if (!m_context->isOpenGLES())
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0); // the video player's uploads may leave another
    if (m_context->isOpenGLES()) {
        // OpenGL ES takes no BGRA without an extension.
        image.convertTo(QImage::Format_RGBX8888);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, image.width(), image.height(), 0, GL_RGBA, GL_UNSIGNED_BYTE,
                     image.constBits());
    } else {
        // RGB32 is BGRA in memory: copied as it is.
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, image.width(), image.height(), 0, GL_BGRA, GL_UNSIGNED_BYTE,
                     image.constBits());
    }
    glBindTexture(GL_TEXTURE_2D, 0);
    return id;
}

void GlPictureView::evictBeyondBudget()
{
    const qint64 keepTo = m_to ? m_to->key : 0;
    const qint64 keepFrom = m_from ? m_from->key : 0;
    while (m_textureBytes > m_textureBudget) {
        auto oldest = m_textures.end();
        for (auto it = m_textures.begin(); it != m_textures.end(); ++it) {
            if (it.key() == keepTo || it.key() == keepFrom)
                continue;
            if (oldest == m_textures.end() || it->lastUse < oldest->lastUse)
                oldest = it;
        }
        if (oldest == m_textures.end())
            return; // what is on screen stays, whatever it costs
        glDeleteTextures(1, &oldest->id);
        m_textureBytes -= oldest->bytes;
        m_textures.erase(oldest);
    }
}

GlPictureView::Source GlPictureView::keepFrameOnScreen(Clock::time_point now)
{
    // Never the framebuffer the running transition reads from.
    std::unique_ptr<QOpenGLFramebufferObject> &kept = m_kept[m_keptNext];
    m_keptNext = 1 - m_keptNext;
    const QSize size = pixelSize();
    if (!kept || kept->size() != size)
        kept = std::make_unique<QOpenGLFramebufferObject>(size);
    kept->bind();
    glViewport(0, 0, size.width(), size.height());
    draw(now);
    glBindFramebuffer(GL_FRAMEBUFFER, m_context->defaultFramebufferObject());
    return Source{0, kept->texture(), true};
}

void GlPictureView::paintFrame(Clock::time_point now)
{
    if (!m_to && !m_picture.isNull()) {
        m_to = textureFor(m_picture);
        evictBeyondBudget();
    }
    if (!drawVideoAlone())
        draw(now);
    if (m_from && m_blend.isOver(now)) {
        // The picture left behind now counts against the budget like any other.
        m_from.reset();
        evictBeyondBudget();
    }
    if (m_probe)
        probe(now);
}

void GlPictureView::draw(Clock::time_point now)
{
    if (!m_glReady || !m_to) {
        glClearColor(float(m_background.redF()), float(m_background.greenF()), float(m_background.blueF()), 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        return;
    }
    // Every pixel is drawn from the pictures: nothing to clear first.
    BlendWeights weights = m_from ? m_blend.weightsAt(now) : BlendWeights{};
    GLuint fromTexture = m_to->texture;
    bool fromUpsideDown = false;
    if (m_from && m_from->texture) {
        fromTexture = m_from->texture;
        fromUpsideDown = m_from->upsideDown;
    } else {
        // Nothing was on screen before: the transition starts from the background.
        weights.background += weights.from;
        weights.from = 0.0;
    }
    const bool toAlone = weights.to >= 1.0;
    // A picture prepared at the area's size is read pixel for pixel, and a kept frame has that size;
    // another picture is stretched.
    const auto filterOf = [this](const Source &source) {
        const bool exact = source.key == 0 || m_textures.value(source.key).size == pixelSize();
        return exact ? GL_NEAREST : GL_LINEAR;
    };
    // Whatever the video player's drawing left set.
    glDisable(GL_BLEND);
    glDisable(GL_SCISSOR_TEST);
    glDisable(GL_DEPTH_TEST);
    QOpenGLShaderProgram &program = toAlone ? *m_copyProgram : *m_program;
    program.bind();
    if (!toAlone) {
        glActiveTexture(GL_TEXTURE1);
        glBindTexture(GL_TEXTURE_2D, fromTexture);
        const GLint fromFilter = m_from && m_from->texture ? filterOf(*m_from) : filterOf(*m_to);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, fromFilter);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, fromFilter);
        program.setUniformValue("from", 1);
        program.setUniformValue("fromUpsideDown", fromUpsideDown ? 1.0f : 0.0f);
        program.setUniformValue("weights", float(weights.from), float(weights.to), float(weights.background));
        program.setUniformValue("background", float(m_background.redF()), float(m_background.greenF()),
                                float(m_background.blueF()));
    }
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, m_to->texture);
    const GLint toFilter = filterOf(*m_to);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, toFilter);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, toFilter);
    program.setUniformValue("to", 0);
    glBindBuffer(GL_ARRAY_BUFFER, m_quad);
    glEnableVertexAttribArray(kPosition);
    glVertexAttribPointer(kPosition, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    glDisableVertexAttribArray(kPosition);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, 0);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, 0);
    program.release();
}

void GlPictureView::probe(Clock::time_point now)
{
    ProbedFrame frame;
    frame.at = now;
    const int height = pixelSize().height();
    for (const QPoint point : std::as_const(m_probePoints)) {
        uchar rgba[4] = {0, 0, 0, 0};
        glReadPixels(point.x(), height - 1 - point.y(), 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
        frame.pixels << qRgb(rgba[0], rgba[1], rgba[2]);
    }
    m_probe(frame);
}
