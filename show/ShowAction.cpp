/*
 * Builds show-mode actions from catalogue rows and reads their pictures when needed. fromRow
 * copies the row's fields, parses its TRANSITION and VIDEOEND texts, and attaches a StoredPicture
 * naming the action, its body version, its size and a source. held wraps bytes already in memory.
 * read and readRange return held bytes first, else ask the source, and return empty when there is
 * no source or the size is zero.
 */
#include "show/ShowAction.h"

#include "core/Logging.h"
#include "core/SettingsFile.h"

QByteArray StoredPicture::read(PictureSource::Lane lane) const
{
    if (bytes)
        return *bytes;
    // A size of zero returns empty without any call on the source.
    if (!source || size == 0)
        return {};
    return source->body(actionId, lane);
}

QByteArray StoredPicture::readRange(qint64 offset, qint64 length, PictureSource::Lane lane) const
{
    // mid clips at the end: offset 10 and length 100 on 50 bytes give 40 bytes.
    if (bytes)
        return bytes->mid(offset, length);
    if (!source || size == 0)
        return {};
    return source->bodyRange(actionId, offset, length, lane);
}

PictureRef StoredPicture::held(QByteArray bytes, qint32 actionId)
{
    auto picture = std::make_shared<StoredPicture>();
    picture->actionId = actionId;
    // The size is taken before the move empties the local buffer.
    picture->size = bytes.size();
    picture->bytes = std::move(bytes);
    return picture;
}

namespace {
ShowAction withoutPicture(const ActionRecord &row)
{
    ShowAction image;
    image.ID = row.id;
    image.Name = row.name;
    image.Code = row.code;
    image.IDX = row.idx;
    image.TimerON = row.isTimer != 0;
    image.Time = row.timerTime;
    image.SubIDX = row.subIdx;
    // Blank or whitespace-only text counts as none: transition stays nullopt and nothing is
    // logged.
    if (row.transition && !row.transition->trimmed().isEmpty()) {
        QString why;
        image.transition = Transition::parse(*row.transition, &why);
        if (!image.transition)
            qCWarning(lcShow).noquote() << QStringLiteral("action %1 (%2): TRANSITION \"%3\" cannot be read - %4 - "
                                                          "the show's default transition is used")
                                               .arg(QString::number(row.id), row.code,
                                                    SettingsFile::printable(*row.transition), why);
    }
    if (row.videoEnd && !row.videoEnd->trimmed().isEmpty()) {
        // Here no reason is given, so the warning names the accepted values instead.
        image.videoEnd = VideoEnds::parse(*row.videoEnd);
        if (!image.videoEnd)
            qCWarning(lcShow).noquote() << QStringLiteral("action %1 (%2): VIDEOEND \"%3\" cannot be read - a clip ends "
                                                          "with Hold, Loop or Back - the show's default is used")
                                               .arg(QString::number(row.id), row.code,
                                                    SettingsFile::printable(*row.videoEnd));
    }
    return image;
}
} // namespace

ShowAction ShowAction::fromRow(const ShowRow &row, const std::shared_ptr<PictureSource> &source)
{
    ShowAction image = withoutPicture(row.action);
    // No bytes are held: the picture is read through source only when shown.
    auto picture = std::make_shared<StoredPicture>();
    picture->actionId = row.action.id;
    picture->version = row.bodyVersion;
    picture->size = row.bodySize;
    picture->source = source;
    image.IMG = std::move(picture);
    return image;
}
