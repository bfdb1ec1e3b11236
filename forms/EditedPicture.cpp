/*
 * Keeps the picture or clip of the action being edited as its encoded bytes plus one canonical
 * format name, and decodes, loads and saves it. set() fixes the format: a clip is recognised by
 * content, otherwise Qt's image reader guesses from the bytes when no format was given. Every
 * decode goes through the local decode(), which sends clips to MediaPreview and pictures to
 * PictureDecoder. load() checks the extension, the content and the decode before replacing the
 * members, and save() writes the stored bytes as they are or converts them through a full decode.
 */
#include "forms/EditedPicture.h"

#include "core/KestrovaError.h"
#include "core/Logging.h"
#include "core/MediaKind.h"
#include "video/MediaPreview.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QImageWriter>
#include <QSaveFile>

namespace {

// Gives each format a single name so that comparisons hold. For example "JPG" becomes "jpg" and
// then "jpeg", and "TIF" becomes "tiff"; any other name is only lowered.
QByteArray canonicalFormat(QByteArray format)
{
    format = format.toLower();
    if (format == "jpg")
        return QByteArrayLiteral("jpeg");
    if (format == "tif")
        return QByteArrayLiteral("tiff");
    return format;
}

// Decodes at no more than `box`, proportions kept; a JPEG larger than the box is decoded at a
// fraction of its size. A non-empty format is the only one tried; otherwise the content decides.
PictureDecoder::Result decode(const QByteArray &bytes, const QByteArray &format, QSize box)
{
    // An invalid box, such as the empty one full() passes, stays invalid here and so asks for the
    // picture in full.
    if (box.isValid())
        box = box.expandedTo(QSize(1, 1)); // a box not laid out yet: decode small, not in full
    if (format == MediaPreview::kVideoFormat)
        return MediaPreview::preview(bytes, box);
    return PictureDecoder::decode(bytes, box, PictureDecoder::Scale::ShrinkToFit, format);
}

QString nativePath(const QString &path)
{
    return QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath());
}

} // namespace

void EditedPicture::set(QByteArray bytes, QByteArray format)
{
    m_bytes = std::move(bytes);
    m_format = canonicalFormat(std::move(format));
    // Content is checked first and overrides any format passed in, so a clip is treated as a clip
    // whatever name came with it.
    if (MediaKind::isVideo(m_bytes)) {
        m_format = MediaPreview::kVideoFormat;
    } else if (m_format.isEmpty() && !m_bytes.isEmpty()) {
        // Only reached when no format was given. The reader peeks at the bytes through an
        // in-memory buffer, and unrecognised content leaves the format empty.
        QBuffer buffer;
        buffer.setData(m_bytes);
        buffer.open(QIODevice::ReadOnly);
        m_format = canonicalFormat(QImageReader::imageFormat(&buffer));
    }
}

void EditedPicture::clear()
{
    m_bytes.clear();
    m_format.clear();
}

void EditedPicture::setImage(const QImage &image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // Throwing before set() leaves the previous picture in place.
    if (!image.save(&buffer, "PNG"))
        throw KestrovaError(QStringLiteral("The pasted picture cannot be encoded"));
    buffer.close();
    set(std::move(bytes), QByteArrayLiteral("png"));
}

PictureDecoder::Result EditedPicture::preview(QSize box) const
{
    return decode(m_bytes, m_format, box);
}

PictureDecoder::Result EditedPicture::full() const
{
    return decode(m_bytes, m_format, {});
}

bool EditedPicture::isVideo() const
{
    return m_format == MediaPreview::kVideoFormat;
}

QString EditedPicture::fileExtension() const
{
    // For a clip, m_format holds only the video marker, so the container's own extension is used
    // instead.
    if (const std::optional<MediaKind::VideoContainer> clip = MediaKind::videoContainer(m_bytes))
        return clip->extension;
    // "jpeg" is named "jpg" and other formats keep their own name. An empty format gives an empty
    // extension.
    return QString::fromLatin1(m_format == "jpeg" ? QByteArrayLiteral("jpg") : m_format);
}

QImage EditedPicture::load(const QString &path, QSize box)
{
    const QFileInfo info(path);
    // The suffix alone chooses the type. For example, "Photo.JPG" gives "jpg", which must be a
    // clip extension or appear among Qt's readable formats.
    const QByteArray format = info.suffix().toLower().toLatin1();
    const bool clip = MediaKind::clipExtensions().contains(QString::fromLatin1(format));
    if (format.isEmpty() || (!clip && !QImageReader::supportedImageFormats().contains(format)))
        throw KestrovaError(QStringLiteral("Unknown picture file extension (.%1)").arg(info.suffix()));

    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw KestrovaError(QStringLiteral("Cannot open file \"%1\". %2").arg(nativePath(path), file.errorString()));
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw KestrovaError(QStringLiteral("Cannot read file \"%1\". %2").arg(nativePath(path), file.errorString()));

    if (clip) {
        if (!MediaKind::isVideo(bytes))
            throw KestrovaError(QStringLiteral("The file \"%1\" is not a clip the player knows (.%2 names one, what it "
                                               "holds is none)")
                                    .arg(nativePath(path), info.suffix()));
        // The probe gets the box grown to at least 1×1, or 1920×1080 when no valid box was given.
        const VideoFacts facts = VideoProbe::probe(path, box.isValid() ? box.expandedTo(QSize(1, 1)) : QSize(1920, 1080));
        if (!facts.isValid())
            throw KestrovaError(QStringLiteral("The file \"%1\" is not used: it is a clip that cannot be played (%2)")
                                    .arg(nativePath(path), facts.error));
        // The members are changed only here, after every check has passed, so a failing file
        // leaves the old picture.
        m_bytes = std::move(bytes);
        m_format = MediaPreview::kVideoFormat;
        qCInfo(lcCatalogue).noquote() << "clip loaded from" << path << ":" << m_bytes.size() << "bytes," << facts.seconds
                                      << "s of" << facts.codec << facts.size.width() << "x" << facts.size.height();
        return MediaPreview::marked(facts.firstFrame, facts.seconds);
    }
    // The suffix is the only format tried, so content of another type fails here rather than being
    // recognised as what it is.
    PictureDecoder::Result decoded = decode(bytes, format, box);
    // A picture that is too large is reported with the decoder's own error, ahead of the general
    // unreadable message.
    if (decoded.tooLarge)
        throw KestrovaError(QStringLiteral("The file \"%1\" is not used: %2").arg(nativePath(path), decoded.error));
    if (!decoded.isValid()) {
        throw KestrovaError(QStringLiteral("The file \"%1\" is not a readable %2 picture (%3)")
                                .arg(nativePath(path), QString::fromLatin1(format).toUpper(), decoded.error));
    }
    m_bytes = std::move(bytes);
    // Stored under the canonical name, so a ".jpg" file records "jpeg", just as set() would.
    m_format = canonicalFormat(format);
    qCInfo(lcCatalogue).noquote() << "picture loaded from" << path << ":" << m_bytes.size() << "bytes of" << m_format;
    return std::move(decoded.image);
}

void EditedPicture::save(const QString &path) const
{
    if (isEmpty())
        throw KestrovaError(QStringLiteral("There is no picture to save"));
    const QFileInfo info(path);
    // Made canonical so that "x.jpg" matches a stored "jpeg" and the bytes are written unchanged.
    const QByteArray format = canonicalFormat(info.suffix().toLatin1());
    if (isVideo() && !MediaKind::clipExtensions().contains(QString::fromLatin1(format)))
        throw KestrovaError(QStringLiteral("A clip is saved as a clip: name the file .%1").arg(fileExtension()));
    QSaveFile file(path);
    const auto fail = [&] {
        return KestrovaError(QStringLiteral("Cannot create file \"%1\". %2").arg(nativePath(path), file.errorString()));
    };
    // When the format is the same, no suffix is given, or the picture is a clip, the stored bytes
    // go to the file byte for byte.
    if (format == m_format || format.isEmpty() || isVideo()) {
        if (!file.open(QIODevice::WriteOnly) || file.write(m_bytes) != m_bytes.size() || !file.commit())
            throw fail();
        return;
    }
    const QList<QByteArray> writable = QImageWriter::supportedImageFormats();
    // Checked against the lowered suffix as written, not its canonical name.
    if (!writable.contains(info.suffix().toLower().toLatin1()))
        throw KestrovaError(QStringLiteral("Unknown picture file extension (.%1)").arg(info.suffix()));
    // Conversion decodes the picture in full, then encodes it in the suffix's format.
    const PictureDecoder::Result decoded = full();
    if (!decoded.isValid())
        throw KestrovaError(QStringLiteral("The picture cannot be converted: %1").arg(decoded.error));
    if (!file.open(QIODevice::WriteOnly))
        throw fail();
    QImageWriter writer(&file, format);
    if (!writer.write(decoded.image)) {
        // Cancelling makes the save file drop what was written, so an existing file at the path is
        // left as it was.
        file.cancelWriting();
        throw KestrovaError(
            QStringLiteral("Cannot write the picture to \"%1\": %2").arg(nativePath(path), writer.errorString()));
    }
    if (!file.commit())
        throw fail();
}

QString EditedPicture::unshownText(const PictureDecoder::Result &result, qsizetype bytes)
{
    // When PictureDecoder refuses the declared size, the text also states the limit, kMaxPixels in
    // whole millions (integer division drops any remainder).
    if (result.tooLarge && !PictureDecoder::refusal(result.declaredSize).isEmpty()) {
        return QStringLiteral("Картинка слишком велика: %1 × %2 точек, больше %3 млн точек")
            .arg(result.declaredSize.width())
            .arg(result.declaredSize.height())
            .arg(PictureDecoder::kMaxPixels / 1'000'000);
    }
    if (result.tooLarge) { // a JPEG that would take too much memory to decode
        return QStringLiteral("Картинка слишком велика: %1 × %2 точек")
            .arg(result.declaredSize.width())
            .arg(result.declaredSize.height());
    }
    // Neither case of too large applies, so only the byte count can be told.
    return QStringLiteral("Картинку не удаётся показать (%1 байт)").arg(bytes);
}
