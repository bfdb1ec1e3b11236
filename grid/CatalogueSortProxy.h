#pragma once

#include <QSortFilterProxyModel>

// The grid's sorting and filtering over the catalogue, grouped or not (CatalogueGroups). Sorting by
// the picture column means nothing: a click on its header leaves the order as it is. The filter
// line promises "part of the name or the command", so the filter looks at NAME and CODE only: a "1"
// typed to find "Зал 1" must not keep every row whose ID or order number happens to hold a 1. A
// group shows while one of its rows does, and counts the rows it shows; groups stay in ascending
// order whatever the rows are sorted by, unless by the grouped column itself.
class CatalogueSortProxy final : public QSortFilterProxyModel
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CatalogueSortProxy)

public:
    explicit CatalogueSortProxy(QObject *parent = nullptr);
    void sort(int column, Qt::SortOrder order) override;
    QVariant data(const QModelIndex &index, int role) const override;

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex &sourceParent) const override;
    bool lessThan(const QModelIndex &left, const QModelIndex &right) const override;
};
