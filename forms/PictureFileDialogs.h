#pragma once

#include <QFileDialog>

class QLabel;

// Chooses a picture file to load: every image type the picture readers know, with a preview of
// the selected file. Qt's own dialog, since the native ones cannot show the preview.
class OpenPictureDialog final : public QFileDialog
{
    Q_OBJECT

public:
    explicit OpenPictureDialog(QWidget *parent);

    // Every image file type the picture readers know ("All pictures (...)" first).
    static QStringList pictureFilters();

private:
    void showPreview(const QString &path);

    QLabel *m_preview = nullptr;
};

// Chooses where to save the picture, offering the extension of its own format.
class SavePictureDialog final : public QFileDialog
{
    Q_OBJECT

public:
    SavePictureDialog(const QByteArray &format, QWidget *parent);
};
