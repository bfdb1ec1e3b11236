/*
 * Sorting and filtering for the catalogue grid, flat or grouped, built on QSortFilterProxyModel.
 * The constructor turns on recursive filtering, and filterAcceptsRow relies on it: it never
 * accepts a group row by itself, so a group stays only because one of its rows passes. data puts
 * together the caption of a group row from the source's CatalogueGroups and the number of rows the
 * proxy keeps under it. lessThan handles pairs of groups itself and leaves every other pair to the
 * base class.
 */
#include "grid/CatalogueSortProxy.h"

#include "grid/CatalogueGroups.h"
#include "grid/CatalogueModel.h"

CatalogueSortProxy::CatalogueSortProxy(QObject *parent) : QSortFilterProxyModel(parent)
{
    // Without recursive filtering, a group rejected by filterAcceptsRow would hide all of its rows
    // with it.
    setRecursiveFilteringEnabled(true);
}

void CatalogueSortProxy::sort(int column, Qt::SortOrder order)
{
    // Returning without calling the base class keeps the earlier sortColumn and order, so the grid
    // stays as it was.
    if (column != CatalogueModel::ColBODY)
        QSortFilterProxyModel::sort(column, order);
}

QVariant CatalogueSortProxy::data(const QModelIndex &index, int role) const
{
    if (role == Qt::DisplayRole && CatalogueGroups::isGroup(index)) {
        if (const auto *groups = qobject_cast<const CatalogueGroups *>(sourceModel()))
            return groups->caption(mapToSource(index), rowCount(index.siblingAtColumn(0)));
    }
    return QSortFilterProxyModel::data(index, role);
}

bool CatalogueSortProxy::filterAcceptsRow(int sourceRow, const QModelIndex &sourceParent) const
{
    const QRegularExpression &filter = filterRegularExpression();
    // An empty pattern accepts groups too, so the grid shows everything without the recursive
    // rule.
    if (filter.pattern().isEmpty())
        return true;
    const QAbstractItemModel *model = sourceModel();
    // A group row is shown for its rows (recursive filtering), never for its own text.
    if (CatalogueGroups::isGroup(model->index(sourceRow, 0, sourceParent)))
        return false;
    for (const int column : {CatalogueModel::ColNAME, CatalogueModel::ColCODE}) {
        const QString text = model->data(model->index(sourceRow, column, sourceParent), filterRole()).toString();
        if (filter.match(text).hasMatch())
            return true;
    }
    return false;
}

bool CatalogueSortProxy::lessThan(const QModelIndex &left, const QModelIndex &right) const
{
    if (CatalogueGroups::isGroup(left) && CatalogueGroups::isGroup(right)) {
        const auto *groups = qobject_cast<const CatalogueGroups *>(sourceModel());
        // Descending order swaps the arguments; groups keep their ascending order unless the sort is by
        // the grouped column.
        const bool followSort = groups && groups->groupColumn() == sortColumn();
        // The ternary binds after ||. Take groups at source rows 2 and 5 under a descending sort
        // by another column: the base class asks lessThan(5, 2), and this returns 2 < 5, which is
        // true, so group 2 still comes first.
        return followSort || sortOrder() == Qt::AscendingOrder ? left.row() < right.row() : right.row() < left.row();
    }
    return QSortFilterProxyModel::lessThan(left, right);
}
