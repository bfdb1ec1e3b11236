#include "show/ShowAction.h"

QByteArray StoredPicture::read(PictureSource::Lane lane) const
{
    if (bytes)
        return *bytes;
    if (!source || size == 0)
        return {};
    return source->body(actionId, lane);
}

PictureRef StoredPicture::held(QByteArray bytes, qint32 actionId)
{
    auto picture = std::make_shared<StoredPicture>();
    picture->actionId = actionId;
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
    return image;
}
} // namespace

ShowAction ShowAction::fromRow(const ShowRow &row, const std::shared_ptr<PictureSource> &source)
{
    ShowAction image = withoutPicture(row.action);
    auto picture = std::make_shared<StoredPicture>();
    picture->actionId = row.action.id;
    picture->version = row.bodyVersion;
    picture->size = row.bodySize;
    picture->source = source;
    image.IMG = std::move(picture);
    return image;
}
