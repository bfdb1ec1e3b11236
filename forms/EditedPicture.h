#pragma once

#include "core/PictureDecoder.h"

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>

// The picture of the action being edited, kept as its own encoded bytes: they are stored byte for
// byte as they came from the file, the row or the clipboard, whatever the preview shows. Reads and
// writes picture files; every failure throws KestrovaError and leaves the picture as it was.
class EditedPicture final
{
public:
    const QByteArray &bytes() const { return m_bytes; }
    // The Qt image format ("jpeg", "png", ...), "video" for a clip; empty when not recognised.
    const QByteArray &format() const { return m_format; }
    bool isEmpty() const { return m_bytes.isEmpty(); }
    bool isVideo() const;
    // What a file of these bytes is called: "jpg", "png", "mp4", ...
    QString fileExtension() const;

    // Takes encoded bytes; an empty format is recognised from the content.
    void set(QByteArray bytes, QByteArray format = {});
    void clear();
    // Encodes a picture that has no file of its own (a pasted one) as PNG, which keeps every pixel.
    void setImage(const QImage &image);

    // Decodes at no more than `box` (proportions kept), never in full when the picture is larger.
    PictureDecoder::Result preview(QSize box) const;
    // Decodes in full; the result's error says why there is no image.
    PictureDecoder::Result full() const;

    // Loads a picture file: the type comes from the extension alone and the content must be of
    // that type; a clip (.mp4, .webm, ...) must be one the player plays. Returns the preview decoded at
    // no more than `box` (a clip's first frame, its length marked on it).
    QImage load(const QString &path, QSize box);
    // Writes the picture to a file: its own bytes when the extension names its own format,
    // otherwise converted to the extension's format. A clip is written as it is, under a clip's name.
    void save(const QString &path) const;

    // What the operator reads in place of a picture that cannot be shown.
    static QString unshownText(const PictureDecoder::Result &result, qsizetype bytes);

private:
    QByteArray m_bytes;
    QByteArray m_format;
};
