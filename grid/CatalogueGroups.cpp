/*
 * Turns the flat catalogue model into a two-level tree when a group column is set, and passes it
 * through unchanged when none is. rebuild() scans every source row once, puts rows with equal keys
 * into one Group, sorts the groups, then fills two inverse lists that say where each source row
 * sits. Indexes carry their level in the internal id: 0 marks a group row, and group number plus
 * one marks a row inside that group. Every structural change in the source is turned into a full
 * reset around rebuild(). A data change either forces a reset or is mapped to per-group signals.
 */
#include "grid/CatalogueGroups.h"

#include "grid/CatalogueModel.h"
#include "core/StoredValues.h"

#include <QHash>

#include <algorithm>

namespace {
// Group rows have no source row; their children carry their group's number plus one.
constexpr quintptr kTopLevel = 0;

// Only ASCII digits count, so any other digit character is compared as a letter.
bool isDigit(QChar c)
{
    return c >= u'0' && c <= u'9';
}

// Texts with their numbers compared as numbers (A2 before A10) and letters in either case alike,
// whatever the station's locale.
int naturalCompare(QStringView a, QStringView b)
{
    // Two cursors are needed because digit runs of different lengths consume different amounts of
    // each text.
    qsizetype i = 0;
    qsizetype j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            qsizetype endA = i;
            qsizetype endB = j;
            while (endA < a.size() && isDigit(a[endA]))
                ++endA;
            while (endB < b.size() && isDigit(b[endB]))
                ++endB;
            QStringView numberA = a.sliced(i, endA - i);
            QStringView numberB = b.sliced(j, endB - j);
            // Leading zeros are stripped, but one is kept so "0" stays a number. So A007 and A7
            // both reduce to "7" and compare equal here.
            while (numberA.size() > 1 && numberA.front() == u'0')
                numberA = numberA.sliced(1);
            while (numberB.size() > 1 && numberB.front() == u'0')
                numberB = numberB.sliced(1);
            // After stripping, the shorter run is the smaller number: "9" against "10" gives sizes
            // 1 and 2, so A9 sorts first. Runs of equal length compare character by character,
            // which matches numeric order for ASCII digits.
            if (numberA.size() != numberB.size())
                return numberA.size() < numberB.size() ? -1 : 1;
            if (const int order = numberA.compare(numberB))
                return order;
            i = endA;
            j = endB;
            continue;
        }
        if (const int order = a.sliced(i, 1).compare(b.sliced(j, 1), Qt::CaseInsensitive))
            return order;
        ++i;
        ++j;
    }
    // When one text runs out, the shorter remainder sorts first: "A" against "A1" leaves 0 and 1,
    // giving -1.
    const qsizetype restA = a.size() - i;
    const qsizetype restB = b.size() - j;
    return restA == restB ? 0 : (restA < restB ? -1 : 1);
}
} // namespace

CatalogueGroups::CatalogueGroups(QObject *parent) : QAbstractProxyModel(parent)
{
}

// The whole swap happens inside one reset, so a view never maps old groups onto the new source.
// Every connection from the old source to this proxy is dropped first.
void CatalogueGroups::setSourceModel(QAbstractItemModel *source)
{
    beginResetModel();
    if (QAbstractItemModel *old = sourceModel())
        disconnect(old, nullptr, this, nullptr);
    QAbstractProxyModel::setSourceModel(source);
    if (source) {
        // The catalogue model only resets and changes cells; anything else is taken as a reset too.
        const auto begin = [this] { beginResetModel(); };
        const auto end = [this] {
            rebuild();
            endResetModel();
        };
        connect(source, &QAbstractItemModel::modelAboutToBeReset, this, begin);
        connect(source, &QAbstractItemModel::modelReset, this, end);
        connect(source, &QAbstractItemModel::layoutAboutToBeChanged, this, begin);
        connect(source, &QAbstractItemModel::layoutChanged, this, end);
        connect(source, &QAbstractItemModel::rowsAboutToBeInserted, this, begin);
        connect(source, &QAbstractItemModel::rowsInserted, this, end);
        connect(source, &QAbstractItemModel::rowsAboutToBeRemoved, this, begin);
        connect(source, &QAbstractItemModel::rowsRemoved, this, end);
        connect(source, &QAbstractItemModel::rowsAboutToBeMoved, this, begin);
        connect(source, &QAbstractItemModel::rowsMoved, this, end);
        connect(source, &QAbstractItemModel::dataChanged, this, &CatalogueGroups::sourceDataChanged);
        connect(source, &QAbstractItemModel::headerDataChanged, this, &CatalogueGroups::headerDataChanged);
    }
    // rebuild() also runs for a null source, which leaves the lists empty.
    rebuild();
    endResetModel();
}

void CatalogueGroups::setGroupColumn(int column)
{
    // Setting the same column again emits nothing. A value of -1 turns grouping off; rebuild()
    // then leaves the lists empty, and every method takes its flat path.
    if (column == m_column)
        return;
    beginResetModel();
    m_column = column;
    rebuild();
    endResetModel();
}

void CatalogueGroups::rebuild()
{
    m_groups.clear();
    m_groupOfRow.clear();
    m_placeOfRow.clear();
    const QAbstractItemModel *source = sourceModel();
    // When ungrouped, the three lists stay empty and are never read.
    if (!grouped() || !source)
        return;
    const int rows = source->rowCount();
    m_groupOfRow.resize(rows);
    m_placeOfRow.resize(rows);
    QHash<QString, int> groupOfKey;
    for (int row = 0; row < rows; ++row) {
        const QModelIndex cell = source->index(row, m_column);
        // ValueRole gives an invalid QVariant for NULL. `shown` is taken before the code column's
        // key is replaced by StoredValues::commandKey. So codes with one command key share a
        // group, while the caption keeps the first row's own spelling.
        QVariant key = cell.data(CatalogueModel::ValueRole);
        QString shown = key.toString();
        if (m_column == CatalogueModel::ColCODE)
            key = StoredValues::commandKey(shown);
        // A NULL apart from every value, the empty text included.
        const QString hashed = key.isValid() ? u'=' + key.toString() : QString();
        // In the hash, the empty text becomes "=" and NULL becomes the null string, so the two
        // never merge.
        auto found = groupOfKey.find(hashed);
        if (found == groupOfKey.end()) {
            // A group's number here is its order of first appearance. Its rows are appended in
            // ascending source order because the loop walks the rows in order.
            found = groupOfKey.insert(hashed, int(m_groups.size()));
            m_groups.append({key, shown, {}});
        }
        m_groups[*found].rows.append(row);
    }

    // Stable: values that compare alike stay in the order they first appear.
    std::stable_sort(m_groups.begin(), m_groups.end(), [&](const Group &a, const Group &b) {
        // The single NULL group sorts before every value. Two Int keys compare as numbers;
        // anything else goes through naturalCompare. For example, "item2" sorts before "Item10",
        // because letters match in either case and 2 is less than 10.
        if (a.key.isValid() != b.key.isValid())
            return !a.key.isValid(); // NULL first
        // Two NULL keys are not less than each other, as a strict ordering requires.
        if (!a.key.isValid())
            return false;
        if (a.key.typeId() == QMetaType::Int && b.key.typeId() == QMetaType::Int)
            return a.key.toInt() < b.key.toInt();
        return naturalCompare(a.key.toString(), b.key.toString()) < 0;
    });
    // Sorting renumbers the groups, so the inverse lists can only be filled now. A row's place is
    // its index within its group's rows.
    for (int group = 0; group < m_groups.size(); ++group) {
        const QList<int> &members = m_groups.at(group).rows;
        for (int place = 0; place < members.size(); ++place) {
            m_groupOfRow[members.at(place)] = group;
            m_placeOfRow[members.at(place)] = place;
        }
    }
}

void CatalogueGroups::sourceDataChanged(const QModelIndex &topLeft, const QModelIndex &bottomRight,
                                        const QList<int> &roles)
{
    if (!topLeft.isValid() || !bottomRight.isValid())
        return;
    if (!grouped()) {
        // When ungrouped, proxy rows are source rows, so the coordinates pass straight through.
        Q_EMIT dataChanged(index(topLeft.row(), topLeft.column()), index(bottomRight.row(), bottomRight.column()),
                           roles);
        return;
    }
    // An empty role list means that every role may have changed.
    const bool valueChanged =
        roles.isEmpty() || roles.contains(CatalogueModel::ValueRole) || roles.contains(Qt::DisplayRole);
    // Only a change that covers the group column can move a row into another group.
    if (valueChanged && topLeft.column() <= m_column && m_column <= bottomRight.column()) {
        // A row may now belong to another group.
        beginResetModel();
        rebuild();
        endResetModel();
        return;
    }
    // One signal per group: a new thumbnail size changes every row at once.
    QHash<int, std::pair<int, int>> places;
    // Source rows beyond the lists, which the last rebuild() did not see, are skipped.
    for (int row = topLeft.row(); row <= bottomRight.row() && row < m_groupOfRow.size(); ++row) {
        // A group's rows ascend by source row, so its members inside a changed source range have
        // consecutive places. For example, source rows 0 to 9 in a group holding rows {1, 4, 12}
        // give places 0 to 1.
        const int place = m_placeOfRow.at(row);
        auto found = places.find(m_groupOfRow.at(row));
        if (found == places.end())
            places.insert(m_groupOfRow.at(row), {place, place});
        else
            *found = {std::min(found->first, place), std::max(found->second, place)};
    }
    for (auto it = places.cbegin(); it != places.cend(); ++it) {
        // The id is group number plus one, the same encoding that index() and parent() use for
        // rows inside a group.
        const quintptr id = quintptr(it.key()) + 1;
        Q_EMIT dataChanged(createIndex(it->first, topLeft.column(), id),
                           createIndex(it->second, bottomRight.column(), id), roles);
    }
}

QString CatalogueGroups::caption(const QModelIndex &group, int shown) const
{
    // Anything but a valid group row gets an empty caption.
    if (!group.isValid() || group.internalId() != kTopLevel || !grouped() || group.row() >= m_groups.size())
        return {};
    const Group &found = m_groups.at(group.row());
    const QString column = sourceModel()->headerData(m_column, Qt::Horizontal, Qt::DisplayRole).toString();
    const QString value = found.key.isValid() ? found.shown : QStringLiteral("пусто");
    // data() passes the group's full row count as `shown`.
    return QStringLiteral("%1: %2 (%3)").arg(column, value).arg(shown);
}

QModelIndex CatalogueGroups::index(int row, int column, const QModelIndex &parent) const
{
    // The bounds check goes through rowCount, so asking for a child of a non-group row, or of a
    // group's cell outside column 0, yields an invalid index.
    if (row < 0 || column < 0 || column >= columnCount() || row >= rowCount(parent))
        return {};
    if (!parent.isValid())
        return createIndex(row, column, kTopLevel);
    return createIndex(row, column, quintptr(parent.row()) + 1);
}

QModelIndex CatalogueGroups::parent(const QModelIndex &child) const
{
    if (!child.isValid() || child.internalId() == kTopLevel)
        return {};
    // The group number is the id minus one. The parent sits in column 0 because children hang only
    // under the first column.
    return createIndex(int(child.internalId() - 1), 0, kTopLevel);
}

QModelIndex CatalogueGroups::sibling(int row, int column, const QModelIndex &index) const
{
    // Going through parent() keeps a sibling on the same level as the given index.
    return this->index(row, column, parent(index));
}

int CatalogueGroups::rowCount(const QModelIndex &parent) const
{
    const QAbstractItemModel *source = sourceModel();
    if (!source)
        return 0;
    // At the top level, an ungrouped proxy mirrors the source's row count.
    if (!parent.isValid())
        return grouped() ? int(m_groups.size()) : source->rowCount();
    // Only a group row has rows below it, in its first column as a tree has them.
    if (!grouped() || parent.internalId() != kTopLevel || parent.column() != 0 || parent.row() >= m_groups.size())
        return 0;
    return int(m_groups.at(parent.row()).rows.size());
}

int CatalogueGroups::columnCount(const QModelIndex &) const
{
    return sourceModel() ? sourceModel()->columnCount() : 0;
}

bool CatalogueGroups::hasChildren(const QModelIndex &parent) const
{
    return rowCount(parent) > 0;
}

QModelIndex CatalogueGroups::mapToSource(const QModelIndex &proxyIndex) const
{
    if (!proxyIndex.isValid() || !sourceModel())
        return {};
    if (!grouped())
        return sourceModel()->index(proxyIndex.row(), proxyIndex.column());
    if (proxyIndex.internalId() == kTopLevel)
        return {}; // a group row shows no row of the catalogue
    // The id selects the group and the row selects the place, so group.rows gives the source row.
    const Group &group = m_groups.at(int(proxyIndex.internalId() - 1));
    return sourceModel()->index(group.rows.at(proxyIndex.row()), proxyIndex.column());
}

QModelIndex CatalogueGroups::mapFromSource(const QModelIndex &sourceIndex) const
{
    if (!sourceIndex.isValid())
        return {};
    if (!grouped())
        return index(sourceIndex.row(), sourceIndex.column());
    const int row = sourceIndex.row();
    // A source row newer than the last rebuild() has no place yet, so it maps to nothing.
    if (row >= m_groupOfRow.size())
        return {};
    return createIndex(m_placeOfRow.at(row), sourceIndex.column(), quintptr(m_groupOfRow.at(row)) + 1);
}

QVariant CatalogueGroups::data(const QModelIndex &index, int role) const
{
    if (!index.isValid())
        return {};
    // Rows inside a group and ungrouped rows forward every role to the source, except IsGroupRole,
    // which is false for them.
    if (!grouped() || index.internalId() != kTopLevel)
        return role == IsGroupRole ? QVariant(false) : mapToSource(index).data(role);
    const Group &group = m_groups.at(index.row());
    switch (role) {
    case IsGroupRole:
        return true;
    case GroupKeyRole:
        return group.key;
    case Qt::DisplayRole:
        // Whichever column is first on screen carries the text across the row.
        return caption(index, int(group.rows.size()));
    default:
        // A group row answers only three roles, so it shows no icon, check box or tooltip.
        return {};
    }
}

QVariant CatalogueGroups::headerData(int section, Qt::Orientation orientation, int role) const
{
    return sourceModel() ? sourceModel()->headerData(section, orientation, role) : QVariant();
}

Qt::ItemFlags CatalogueGroups::flags(const QModelIndex &index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    // A group row has no source flags of its own.
    if (grouped() && index.internalId() == kTopLevel)
        return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    return sourceModel()->flags(mapToSource(index));
}
