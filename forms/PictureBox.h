#pragma once

#include <QFrame>
#include <QImage>
#include <QString>

class QMimeData;

#include <functional>

// The editor's picture box: the picture scaled to fit, proportions kept, enlarged or reduced; or,
// in its place, a text that says why there is nothing to see.
class PictureBox final : public QFrame
{
public:
    explicit PictureBox(QWidget *parent);

    void showImage(const QImage &image, const QString &placeholder);
    // The room for the picture in device pixels: the size a preview is decoded at.
    QSize pixelSize() const;

    // Called after each resize, so that the owner can decode the picture again for the new size.
    std::function<void()> onResized;
    // Called with the file dropped on the box; the box takes drops only when this is set. A drop
    // of several files, or of anything but a local file, is not taken.
    std::function<void(const QString &path)> onFileDropped;
    // The one local file a drag or the clipboard carries, or nothing.
    static QString droppedFile(const QMimeData *data);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    QImage m_image;
    QString m_placeholder;
};
