#pragma once

#include <QImage>
#include <QWidget>

// The picture window's image area (cxImage1): paints one prepared picture, stretched to its size.
// A picture prepared at the area's own size is painted as a plain copy of pixels.
class PictureView final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(PictureView)

public:
    explicit PictureView(QWidget *parent = nullptr);

    void setPicture(QImage picture);
    const QImage &picture() const { return m_picture; }
    // The size in device pixels that a picture must have to be painted without scaling.
    QSize pixelSize() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QImage m_picture;
};
