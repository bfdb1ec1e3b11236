#pragma once

#include <QSortFilterProxyModel>

// The grid's sorting and filtering over the catalogue. Sorting by the picture column means
// nothing: a click on its header leaves the order as it is. The filter line promises "part of
// the name or the command", so the filter looks at NAME and CODE only: a "1" typed to find
// "Зал 1" must not keep every row whose ID or order number happens to hold a 1.
class CatalogueSortProxy final : public QSortFilterProxyModel
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CatalogueSortProxy)

public:
    using QSortFilterProxyModel::QSortFilterProxyModel;
    void sort(int column, Qt::SortOrder order) override;

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex &sourceParent) const override;
};
