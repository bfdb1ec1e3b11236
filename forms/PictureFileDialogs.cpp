/*
 * Provides file dialogs for opening and saving pictures. The open dialog is Qt's own dialog with a
 * preview label added to its grid. Each change of the current file calls showPreview, which reads
 * the file's content to decide between a clip's first frame and a decoded picture. pictureFilters
 * builds the name filters from Qt's image formats plus the clip extensions. The save dialog fills
 * in a file name and default suffix from the format.
 */
#include "forms/PictureFileDialogs.h"

#include "core/MediaKind.h"
#include "core/PictureDecoder.h"
#include "forms/EditedPicture.h"
#include "video/MediaPreview.h"

#include <QFile>
#include <QFileInfo>
#include <QGridLayout>
#include <QImageReader>
#include <QLabel>
#include <QMap>
#include <QMimeDatabase>
#include <QPixmap>

namespace {
// Pictures for the preview are decoded to fit this size; the label is 8 pixels larger each way to
// leave room for its frame.
constexpr QSize kPreviewSize{200, 200};
} // namespace

OpenPictureDialog::OpenPictureDialog(QWidget *parent) : QFileDialog(parent)
{
    setObjectName(QStringLiteral("OpenPictureDialog1"));
    setOption(QFileDialog::DontUseNativeDialog); // the native dialogs cannot show our preview
    setAcceptMode(QFileDialog::AcceptOpen);
    setFileMode(QFileDialog::ExistingFile);
    setNameFilters(pictureFilters());
    m_preview = new QLabel(this);
    m_preview->setObjectName(QStringLiteral("Preview"));
    m_preview->setFixedSize(kPreviewSize + QSize(8, 8));
    m_preview->setAlignment(Qt::AlignCenter);
    m_preview->setFrameShape(QFrame::StyledPanel);
    m_preview->setWordWrap(true);
    if (auto *grid = qobject_cast<QGridLayout *>(layout()))
        grid->addWidget(m_preview, 0, grid->columnCount(), grid->rowCount(), 1);
    connect(this, &QFileDialog::currentChanged, this, &OpenPictureDialog::showPreview);
}

void OpenPictureDialog::showPreview(const QString &path)
{
    // Clearing first means a folder, an unreadable file or a failed decode shows nothing rather
    // than the previous preview.
    m_preview->clear();
    QFile file(path);
    if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly))
        return;
    // Read by content: the file is only looked at here, whatever its name says.
    // A clip shows its first frame; a picture is decoded without reading more than it needs.
    const bool clip = MediaKind::isVideo(file.peek(MediaKind::kHeadBytes));
    const PictureDecoder::Result result =
        clip ? MediaPreview::preview(file.readAll(), kPreviewSize)
             : PictureDecoder::decode(&file, kPreviewSize, PictureDecoder::Scale::ShrinkToFit);
    // A result that is neither valid nor too large leaves the preview empty.
    if (result.isValid())
        m_preview->setPixmap(QPixmap::fromImage(result.image));
    else if (result.tooLarge)
        m_preview->setText(EditedPicture::unshownText(result, file.size()));
}

QStringList OpenPictureDialog::pictureFilters()
{
    const QList<QByteArray> formats = QImageReader::supportedImageFormats();
    QStringList all;
    QMap<QString, QStringList> byType; // the type's description, then its patterns
    const QMimeDatabase mimes;
    for (const QByteArray &format : formats) {
        const QString pattern = QStringLiteral("*.") + QString::fromLatin1(format);
        all << pattern;
        // The type is looked up from the extension alone, using the name "x.<format>". Formats
        // that map to the same type share one filter, for example jpg and jpeg. A format with no
        // known type is grouped under its upper-cased name.
        const QMimeType type =
            mimes.mimeTypeForFile(QStringLiteral("x.") + QString::fromLatin1(format), QMimeDatabase::MatchExtension);
        const QString name = type.isDefault() ? QString::fromLatin1(format).toUpper() : type.comment();
        byType[name] << pattern;
    }
    QStringList clips;
    for (const QString &extension : MediaKind::clipExtensions())
        clips << QStringLiteral("*.") + extension;
    all << clips;
    // "All pictures" includes the clip patterns as well. The per-type filters follow in QMap
    // order, which sorts them by description.
    QStringList filters{QStringLiteral("All pictures (%1)").arg(all.join(QLatin1Char(' '))),
                        QStringLiteral("Clips (%1)").arg(clips.join(QLatin1Char(' ')))};
    for (auto it = byType.cbegin(); it != byType.cend(); ++it)
        filters << QStringLiteral("%1 (%2)").arg(it.key(), it.value().join(QLatin1Char(' ')));
    return filters;
}

SavePictureDialog::SavePictureDialog(const QByteArray &format, QWidget *parent) : QFileDialog(parent)
{
    setObjectName(QStringLiteral("SavePictureDialog"));
    setOption(QFileDialog::DontUseNativeDialog);
    setAcceptMode(QFileDialog::AcceptSave);
    // "jpeg" becomes "jpg"; any other format is used as its own suffix. For example, "png" gives
    // picture.png, and a name typed without an extension gets the suffix added.
    const QString suffix = QString::fromLatin1(format == "jpeg" ? QByteArrayLiteral("jpg") : format);
    setDefaultSuffix(suffix);
    selectFile(QStringLiteral("picture.") + suffix);
}
