#include "forms/PictureView.h"

#include <QPaintEvent>
#include <QPainter>

PictureView::PictureView(QWidget *parent) : QWidget(parent)
{
    // Every pixel is painted each time: no background to erase first.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void PictureView::setPicture(QImage picture)
{
    m_picture = std::move(picture);
    update();
}

QSize PictureView::pixelSize() const
{
    return size() * devicePixelRatio();
}

void PictureView::paintEvent(QPaintEvent *event)
{
    QPainter painter(this);
    // The window's background shows where there is no picture yet and through a transparent one.
    if (m_picture.isNull() || m_picture.hasAlphaChannel())
        painter.fillRect(event->rect(), palette().button());
    if (m_picture.isNull())
        return;
    // At the area's pixel size this is a plain copy; otherwise a stretch, until pictures prepared
    // for a new size arrive.
    painter.drawImage(QRectF(rect()), m_picture, QRectF(m_picture.rect()));
}
