/*
 * Ignores sort requests for the picture column and accepts a row when the filter pattern is empty
 * or matches the NAME or CODE text under the filter role.
 */
#include "catalogue/CatalogueSortProxy.h"

#include "catalogue/CatalogueModel.h"

void CatalogueSortProxy::sort(int column, Qt::SortOrder order)
{
    if (column != CatalogueModel::ColBODY)
        QSortFilterProxyModel::sort(column, order);
}

bool CatalogueSortProxy::filterAcceptsRow(int sourceRow, const QModelIndex &sourceParent) const
{
    const QRegularExpression &filter = filterRegularExpression();
    // With an empty pattern every row is accepted without reading any data.
    if (filter.pattern().isEmpty())
        return true;
    const QAbstractItemModel *model = sourceModel();
    for (const int column : {CatalogueModel::ColNAME, CatalogueModel::ColCODE}) {
        const QString text = model->data(model->index(sourceRow, column, sourceParent), filterRole()).toString();
        if (filter.match(text).hasMatch())
            return true;
    }
    return false;
}
