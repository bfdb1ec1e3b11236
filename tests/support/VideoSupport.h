#pragma once

#include <QByteArray>
#include <QColor>
#include <QList>
#include <QSize>
#include <QString>

// Clips made by ffmpeg for the tests: solid colours, one after another.
namespace VideoSupport {

struct Recipe
{
    QList<QColor> colours;      // shown in turn
    double secondsEach = 1.0;   // how long each lasts
    QSize size{160, 120};
    int fps = 30;
    QString codec = QStringLiteral("libx264"); // or "libvpx-vp9"
    QString container = QStringLiteral("mp4");  // the file's extension: mp4, webm, mkv, ts, ogv
    bool audio = true;          // a sine tone beside the picture
    bool frameCounter = false;  // the frame number drawn on each frame
};

// Whether ffmpeg is there to make clips; the tests that need one skip without it.
bool canMakeClips();
// Makes the clip at `path`; empty on success, else ffmpeg's complaint.
QString make(const QString &path, const Recipe &recipe);
// The clip's bytes, made in a temporary file; empty (and a warning) when ffmpeg failed.
QByteArray bytes(const Recipe &recipe);

} // namespace VideoSupport
