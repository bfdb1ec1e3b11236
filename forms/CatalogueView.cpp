/*
 * Makes a QTreeView look and act like a table: the delegate gives rows a table's height, drawRow
 * adds grid lines and bolds group rows, and the header is a GroupingHeader. Group rows are
 * recognised by CatalogueGroups::isGroup. Whenever the shown model resets, changes layout or gains
 * top-level rows, each group row spans the grid and is expanded again if its key is in m_expanded.
 * Expanding a group records its key, while collapsing one drops the key and deselects the group's
 * rows.
 */
#include "forms/CatalogueView.h"

#include "grid/CatalogueGroups.h"
#include "forms/GroupingHeader.h"

#include <QHeaderView>
#include <QPainter>
#include <QStyledItemDelegate>

#include <algorithm>

namespace {
// Rows of text as high as a table's: a tree's own hug their text, and a group's row would be lower
// than its rows.
class LineDelegate final : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // Rows are at least the font's line height plus 8 pixels; for example, a 16-pixel line gives
    // rows of at least 24.
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        size.setHeight(std::max(size.height(), option.fontMetrics.height() + 8));
        return size;
    }
};
} // namespace

CatalogueView::CatalogueView(QWidget *parent) : QTreeView(parent), m_header(new GroupingHeader(this))
{
    setHeader(m_header);
    setItemDelegate(new LineDelegate(this));
    m_header->setFirstSectionMovable(true); // a tree pins its first column unless told
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setAllColumnsShowFocus(true);
    setRootIsDecorated(false);
    setWordWrap(false);
    // The expanding arrow goes into whichever column is first on screen.
    setTreePosition(-1);
    // The group's key is remembered rather than its index, since indices do not survive a reset;
    // each key is stored once.
    connect(this, &QTreeView::expanded, this, [this](const QModelIndex &group) {
        const QVariant key = group.data(CatalogueGroups::GroupKeyRole);
        if (!m_expanded.contains(key))
            m_expanded.append(key);
    });
    connect(this, &QTreeView::collapsed, this, &CatalogueView::groupCollapsed);
}

void CatalogueView::setModel(QAbstractItemModel *model)
{
    QTreeView::setModel(model);
    // Without a model only the base view is set, with no connections.
    if (!model)
        return;
    // After the view's own handling of each, which forgets spans and expanded rows.
    connect(model, &QAbstractItemModel::modelReset, this, &CatalogueView::groupRowsChanged);
    connect(model, &QAbstractItemModel::layoutChanged, this, &CatalogueView::groupRowsChanged);
    // Only top-level rows can be groups, so rows inserted inside a group are ignored.
    connect(model, &QAbstractItemModel::rowsInserted, this, [this](const QModelIndex &parent, int first, int last) {
        if (!parent.isValid())
            groupRowsAdded(first, last);
    });
    // The model may already hold group rows when it is set.
    groupRowsChanged();
}

void CatalogueView::groupRowsChanged()
{
    QAbstractItemModel *shown = model();
    // Grouping is judged by the first top-level row alone. An empty model, or one whose first row
    // is not a group, shows no expanding decoration and spans nothing.
    const bool grouped = shown->rowCount() > 0 && CatalogueGroups::isGroup(shown->index(0, 0));
    setRootIsDecorated(grouped);
    if (grouped)
        groupRowsAdded(0, shown->rowCount() - 1);
}

void CatalogueView::groupRowsAdded(int first, int last)
{
    QAbstractItemModel *shown = model();
    for (int row = first; row <= last; ++row) {
        const QModelIndex index = shown->index(row, 0);
        if (!CatalogueGroups::isGroup(index))
            continue;
        // A group row is one cell across the grid. It is expanded again only if the operator had
        // left it expanded.
        setFirstColumnSpanned(row, {}, true);
        if (m_expanded.contains(index.data(CatalogueGroups::GroupKeyRole)))
            expand(index);
    }
}

void CatalogueView::groupCollapsed(const QModelIndex &group)
{
    m_expanded.removeAll(group.data(CatalogueGroups::GroupKeyRole));
    const int rows = model()->rowCount(group);
    // Nothing needs deselecting when the group has no rows or the view has no selection model yet.
    if (rows == 0 || !selectionModel())
        return;
    // This range covers every cell of the group's rows, from the first row's first column to the
    // last row's last column.
    const QItemSelection hidden(model()->index(0, 0, group),
                                model()->index(rows - 1, model()->columnCount(group) - 1, group));
    selectionModel()->select(hidden, QItemSelectionModel::Deselect);
}

void CatalogueView::drawRow(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const bool group = CatalogueGroups::isGroup(index);
    QStyleOptionViewItem row = option;
    if (group)
        row.font.setBold(true);
    QTreeView::drawRow(painter, row, index);
    // Grid lines, as a table has them; a group row is one cell.
    painter->save();
    // The line colour comes from the style's table grid-line hint, so it matches a QTableView
    // under the same style.
    painter->setPen(QColor::fromRgba(QRgb(style()->styleHint(QStyle::SH_Table_GridLineColor, &option, this))));
    const QRect rect = option.rect;
    painter->drawLine(rect.left(), rect.bottom(), rect.right(), rect.bottom());
    // Every row gets a bottom line. Only action rows get vertical lines, at each visible column's
    // right edge, walked in on-screen order so moved columns are followed.
    if (!group) {
        const QHeaderView *columns = header();
        for (int visual = 0; visual < columns->count(); ++visual) {
            const int logical = columns->logicalIndex(visual);
            if (columns->isSectionHidden(logical))
                continue;
            // The viewport position includes horizontal scrolling; for example, a section at 100
            // that is 50 wide gets its line at x 149.
            const int right = columns->sectionViewportPosition(logical) + columns->sectionSize(logical) - 1;
            painter->drawLine(right, rect.top(), right, rect.bottom());
        }
    }
    painter->restore();
}
