/*
 * Tells a video container from a file's first bytes by fixed signatures, never by name.
 * videoContainer() cuts the head to kHeadBytes and tries ISO base media boxes (turning picture
 * brands away), then Matroska or WebM, Ogg, AVI and MPEG transport streams. The first match names
 * the container and its extension.
 */
#include "core/MediaKind.h"

namespace MediaKind {

namespace {

// False when head is too short to hold what at offset, so a short head never matches a signature
// it only begins.
bool at(QByteArrayView head, qsizetype offset, QByteArrayView what)
{
    return head.size() >= offset + what.size() && head.sliced(offset, what.size()) == what;
}

// Brands of the ISO base media format that stand for still pictures (HEIF, AVIF), never for a clip.
bool isPictureBrand(QByteArrayView brand)
{
    static constexpr const char *kPictureBrands[] = {"heic", "heix", "heim", "heis", "hevc", "hevx",
                                                     "mif1", "msf1", "avif", "avis", "avio", "jpeg"};
    for (const char *picture : kPictureBrands) {
        if (brand == QByteArrayView(picture, 4))
            return true;
    }
    return false;
}

std::optional<VideoContainer> isoMedia(QByteArrayView head)
{
    if (at(head, 4, "ftyp")) {
        // An ftyp box whose major brand is cut off, or names a still picture, is no video; any
        // other brand, known or not, counts as MP4.
        const QByteArrayView major = head.size() >= 12 ? head.sliced(8, 4) : QByteArrayView();
        if (major.isEmpty() || isPictureBrand(major))
            return std::nullopt;
        if (major == "qt  ")
            return VideoContainer{QStringLiteral("QuickTime"), QStringLiteral("mov")};
        return VideoContainer{QStringLiteral("MP4"), QStringLiteral("mp4")};
    }
    // Old QuickTime files start with their movie or media atom, without a file type.
    for (const char *atom : {"moov", "mdat", "wide", "free", "skip", "pnot"}) {
        if (at(head, 4, QByteArrayView(atom, 4)))
            return VideoContainer{QStringLiteral("QuickTime"), QStringLiteral("mov")};
    }
    return std::nullopt;
}

bool isTransportStream(QByteArrayView head, qsizetype first, qsizetype packet)
{
    // Three sync bytes a packet apart: one alone is a byte like any other.
    for (int i = 0; i < 3; ++i) {
        const qsizetype offset = first + i * packet;
        if (offset >= head.size() || head[offset] != char(0x47))
            return false;
    }
    return true;
}

} // namespace

const QStringList &clipExtensions()
{
    static const QStringList extensions{QStringLiteral("mp4"),  QStringLiteral("m4v"), QStringLiteral("mov"),
                                        QStringLiteral("mkv"),  QStringLiteral("webm"), QStringLiteral("ts"),
                                        QStringLiteral("m2ts"), QStringLiteral("mts"), QStringLiteral("ogv"),
                                        QStringLiteral("ogg"),  QStringLiteral("avi")};
    return extensions;
}

std::optional<VideoContainer> videoContainer(QByteArrayView head)
{
    // The WebM search below looks only this far, however many bytes are handed.
    head = head.first(std::min(head.size(), kHeadBytes));
    if (std::optional<VideoContainer> iso = isoMedia(head))
        return iso;
    if (at(head, 0, "\x1a\x45\xdf\xa3")) {
        // The EBML header names its document type near the start.
        if (head.indexOf("webm") >= 0)
            return VideoContainer{QStringLiteral("WebM"), QStringLiteral("webm")};
        return VideoContainer{QStringLiteral("Matroska"), QStringLiteral("mkv")};
    }
    if (at(head, 0, "OggS"))
        return VideoContainer{QStringLiteral("Ogg"), QStringLiteral("ogv")};
    if (at(head, 0, "RIFF") && at(head, 8, "AVI "))
        return VideoContainer{QStringLiteral("AVI"), QStringLiteral("avi")};
    // Packets of 188 bytes from the first byte, or of 192 bytes whose sync byte follows a 4-byte
    // prefix. With fewer than three packets' worth of bytes (under 377 for 188, under 389 for
    // 192), no stream is found.
    if (isTransportStream(head, 0, 188) || isTransportStream(head, 4, 192))
        return VideoContainer{QStringLiteral("MPEG-TS"), QStringLiteral("ts")};
    return std::nullopt;
}

} // namespace MediaKind
