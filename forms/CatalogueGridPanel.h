#pragma once

#include "core/MainWindowSettings.h"

#include <QModelIndex>
#include <QStringList>
#include <QWidget>

class CatalogueGroups;
class CatalogueModel;
class CatalogueSortProxy;
class CatalogueView;
class GridColumns;
class GroupByBox;
class ThumbnailRows;

// The main window's grid with what goes with it: the group-by box above the header, compact rows
// of pictures (ThumbnailRows), columns sized to their contents or sharing the width (GridColumns),
// and the layout the operator leaves, read and restored as MainWindowSettings. The grid shows the
// catalogue model grouped (CatalogueGroups), then sorted and filtered (CatalogueSortProxy).
class CatalogueGridPanel final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CatalogueGridPanel)

public:
    CatalogueGridPanel(CatalogueModel &model, CatalogueGroups &groups, CatalogueSortProxy &proxy,
                       QWidget *parent = nullptr);

    CatalogueView *view() const { return m_view; }
    GroupByBox *groupByBox() const { return m_box; }

    // The catalogue model's row a grid row shows; -1 for a group row.
    int modelRow(const QModelIndex &viewIndex) const;
    // The grid's index of a catalogue model row; invalid while the filter hides it.
    QModelIndex viewIndex(int modelRow, int column = 0) const;

    // Groups the rows by `column`; -1 ends the grouping. The current row stays current, its group open.
    void groupBy(int column);
    int groupColumn() const;
    int rowHeight() const;
    void setRowHeight(int height);

    // The grid's columns, and those its rows can be grouped by, as the settings name them.
    static QStringList fields();
    static QStringList groupableFields();
    void restore(const MainWindowSettings &settings);
    // The grid's part of the layout: row height, columns, grouping.
    void layoutInto(MainWindowSettings &settings) const;

Q_SIGNALS:
    // The operator grouped, resized or moved a column, or changed the row height.
    void changedByOperator();

private:
    CatalogueModel &m_model;
    CatalogueGroups &m_groups;
    CatalogueSortProxy &m_proxy;
    GroupByBox *m_box;
    CatalogueView *m_view;
    GridColumns *m_columns;
    ThumbnailRows *m_thumbnails;
};
