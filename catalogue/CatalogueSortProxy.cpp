#include "catalogue/CatalogueSortProxy.h"

#include "catalogue/CatalogueModel.h"

void CatalogueSortProxy::sort(int column, Qt::SortOrder order)
{
    if (column != CatalogueModel::ColBODY)
        QSortFilterProxyModel::sort(column, order);
}
