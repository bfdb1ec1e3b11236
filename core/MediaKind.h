#pragma once

#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <optional>

// What a BODY holds, told by its first bytes and never by a name: a video in one of the containers the
// player takes, or anything else (a picture, or bytes the picture decoder will refuse).
namespace MediaKind {

// How many of the first bytes videoContainer() looks at; fewer may be handed, with less certainty.
inline constexpr qsizetype kHeadBytes = 1024;

struct VideoContainer
{
    QString name;      // "MP4", "QuickTime", "Matroska", "WebM", "MPEG-TS", "Ogg", "AVI"
    QString extension; // what an exported file is called: "mp4", "mov", "mkv", "webm", "ts", "ogv", "avi"
};

// The video container `head` starts, or none: pictures (HEIF and AVIF share MP4's boxes) and anything
// else give none.
std::optional<VideoContainer> videoContainer(QByteArrayView head);
// The file name extensions clips come with (lower case, without the dot): a file so named is meant as a
// clip, and what it holds decides.
const QStringList &clipExtensions();
inline bool isVideo(QByteArrayView head)
{
    return videoContainer(head).has_value();
}

} // namespace MediaKind
