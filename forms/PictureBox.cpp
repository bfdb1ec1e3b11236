/*
 * Shows a picture or a placeholder text inside a sunken frame. The picture is scaled to fit, keeps
 * its proportions and is centred; the text is only drawn when there is no picture. A dotted
 * rectangle marks focus. Each resize calls onResized. Drags and drops are taken only when
 * onFileDropped is set and droppedFile finds exactly one local file.
 */
#include "forms/PictureBox.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>

#include <QPainter>
#include <QPalette>

PictureBox::PictureBox(QWidget *parent) : QFrame(parent)
{
    setFrameShape(QFrame::StyledPanel);
    setFrameShadow(QFrame::Sunken);
    setFocusPolicy(Qt::StrongFocus);
    setBackgroundRole(QPalette::Base);
    setAutoFillBackground(true);
}

void PictureBox::showImage(const QImage &image, const QString &placeholder)
{
    // A null image with a non-empty placeholder shows the text; when both are empty only the
    // background shows.
    m_image = image;
    m_placeholder = placeholder;
    setToolTip(placeholder); // the whole text, should the box be too small for it
    update();
}

QSize PictureBox::pixelSize() const
{
    // The contents area leaves out the frame. For example, 300x200 at a device pixel ratio of 1.5
    // gives 450x300.
    return contentsRect().size() * devicePixelRatioF();
}

void PictureBox::paintEvent(QPaintEvent *event)
{
    QFrame::paintEvent(event);
    QPainter painter(this);
    const QRect area = contentsRect();
    if (!m_image.isNull()) {
        // For example, a 400x200 image in a 300x300 area becomes 300x150, centred so that 75
        // pixels are left above and below.
        QRect target(QPoint(), m_image.size().scaled(area.size(), Qt::KeepAspectRatio));
        target.moveCenter(area.center());
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(target, m_image);
    } else if (!m_placeholder.isEmpty()) {
        painter.drawText(area.adjusted(8, 8, -8, -8), Qt::AlignCenter | Qt::TextWordWrap, m_placeholder);
    }
    if (hasFocus()) {
        painter.setPen(QPen(palette().highlight(), 1, Qt::DotLine));
        painter.drawRect(area.adjusted(1, 1, -2, -2));
    }
}

void PictureBox::resizeEvent(QResizeEvent *event)
{
    QFrame::resizeEvent(event);
    if (onResized)
        onResized();
}

// Empty means there is nothing to take: no data, no URLs, more than one URL, or a URL that is not
// a local file.
QString PictureBox::droppedFile(const QMimeData *data)
{
    if (!data || !data->hasUrls())
        return {};
    const QList<QUrl> urls = data->urls();
    if (urls.size() != 1 || !urls.first().isLocalFile())
        return {};
    return urls.first().toLocalFile();
}

void PictureBox::dragEnterEvent(QDragEnterEvent *event)
{
    // Enter and move both check the drag, so the cursor shows whether a drop is allowed for as
    // long as the drag lasts.
    if (onFileDropped && !droppedFile(event->mimeData()).isEmpty())
        event->acceptProposedAction();
}

void PictureBox::dragMoveEvent(QDragMoveEvent *event)
{
    if (onFileDropped && !droppedFile(event->mimeData()).isEmpty())
        event->acceptProposedAction();
}

void PictureBox::dropEvent(QDropEvent *event)
{
    // The data is checked again here because the drop itself carries its own data.
    const QString path = droppedFile(event->mimeData());
    if (!onFileDropped || path.isEmpty())
        return;
    event->acceptProposedAction();
    onFileDropped(path);
}
