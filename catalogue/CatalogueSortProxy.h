#pragma once

#include <QSortFilterProxyModel>

// The grid's sorting and filtering over the catalogue. Sorting by the picture column means
// nothing: a click on its header leaves the order as it is.
class CatalogueSortProxy final : public QSortFilterProxyModel
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CatalogueSortProxy)

public:
    using QSortFilterProxyModel::QSortFilterProxyModel;
    void sort(int column, Qt::SortOrder order) override;
};
