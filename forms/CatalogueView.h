#pragma once

#include <QList>
#include <QTreeView>
#include <QVariant>

class GroupingHeader;

// The catalogue grid cxGrid1: a row per action or, grouped (CatalogueGroups), a row per group that
// expands to its actions. A group row spans the grid. Groups the operator expanded stay expanded
// when the catalogue is read again; a group collapsed gives up its rows' selection, so that Удалить
// takes only rows the operator sees selected.
class CatalogueView final : public QTreeView
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CatalogueView)

public:
    explicit CatalogueView(QWidget *parent = nullptr);

    void setModel(QAbstractItemModel *model) override;
    GroupingHeader *groupingHeader() const { return m_header; }

protected:
    void drawRow(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;

private:
    void groupRowsAdded(int first, int last);
    void groupRowsChanged();
    void groupCollapsed(const QModelIndex &group);

    GroupingHeader *m_header;
    QList<QVariant> m_expanded; // the keys of the groups the operator expanded
};
