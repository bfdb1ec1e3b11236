#include "show/RestPicture.h"

#include "core/Logging.h"
#include "core/SafeFile.h"

namespace {
// Larger than any picture a screen needs; a mistyped path to a disk image must not fill the memory.
constexpr qint64 kMaxFileSize = qint64(256) << 20;

std::optional<ShowAction> byId(const ImageSnapshot &snapshot, qint32 id)
{
    for (const ShowAction &element : snapshot.elements()) {
        if (element.ID == id)
            return element;
    }
    return std::nullopt;
}
} // namespace

RestPicture RestPicture::choose(const ImageSnapshot &snapshot, const std::optional<LastShown> &last,
                                const QString &idlePicture)
{
    if (last) {
        const std::optional<ShowAction> element = byId(snapshot, last->id);
        if (element && element->Code == last->code && element->hasPicture())
            return {element->IMG, element->ID,
                    QStringLiteral("action %1 (%2), shown last").arg(element->ID).arg(element->Code)};
        qCInfo(lcShow).noquote() << "the action shown last," << last->id << last->code
                                 << ", is no longer in the catalogue; it is not shown again";
    }
    if (idlePicture.isEmpty())
        return {};
    const ArrImage matches = snapshot.FindImage(idlePicture);
    if (!matches.isEmpty() && matches.first().hasPicture())
        return {matches.first().IMG, matches.first().ID,
                QStringLiteral("the idle picture, action %1 (%2)").arg(matches.first().ID).arg(idlePicture)};
    // Read on the window's thread: a FIFO or a device named here must not hang or end the program.
    // The operator named the file, so a link to a picture is followed.
    const SafeFile::Read file = SafeFile::read(idlePicture, kMaxFileSize, SafeFile::Links::Follow);
    if (file.failure == SafeFile::Failure::Missing) {
        qCWarning(lcShow).noquote() << QStringLiteral("IdlePicture=%1").arg(idlePicture)
                                    << "is neither a command code of the catalogue nor a file; the screen stays black";
        return {};
    }
    if (!file.ok()) {
        qCWarning(lcShow).noquote()
            << QStringLiteral("the idle picture %1 %2; the screen stays black").arg(idlePicture, file.error);
        return {};
    }
    return {StoredPicture::held(file.bytes), 0, QStringLiteral("the idle picture %1").arg(idlePicture)};
}
