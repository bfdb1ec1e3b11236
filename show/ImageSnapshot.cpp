/*
 * Keeps show actions in catalogue order beside an index from upper-cased command code to their
 * positions. fill appends to both in step, so each indexed position names a valid element and the
 * lists stay ascending; clear empties both together.
 */
#include "show/ImageSnapshot.h"

#include "core/StoredValues.h"

#include <utility>

void ImageSnapshot::clear()
{
    m_elements.clear();
    m_positions.clear();
}

void ImageSnapshot::fill(const QList<ShowRow> &rows, const std::shared_ptr<PictureSource> &source)
{
    m_elements.reserve(m_elements.size() + rows.size());
    for (const ShowRow &row : rows) {
        m_elements.append(ShowAction::fromRow(row, source));
        // The position is taken after the append: with 3 elements already there, the new one sits
        // at 3.
        m_positions[asciiUpper(row.action.code)].append(m_elements.size() - 1);
    }
}

ArrImage ImageSnapshot::FindImage(const QString &code) const
{
    ArrImage result;
    const auto found = m_positions.constFind(asciiUpper(code));
    if (found == m_positions.cend())
        return result;
    result.reserve(found->size());
    for (qsizetype position : *found)
        result.append(m_elements.at(position));
    return result;
}

QString ImageSnapshot::asciiUpper(QString code)
{
    return StoredValues::commandKey(std::move(code));
}

QList<PictureRef> ImageSnapshot::pictures() const
{
    QList<PictureRef> pictures;
    pictures.reserve(m_elements.size());
    for (const ShowAction &element : m_elements)
        pictures.append(element.IMG);
    return pictures;
}
