/*
 * Builds the grid by stacking the group-by box over a CatalogueView that shows the proxy. The
 * proxy sorts and filters the output of CatalogueGroups, which in turn groups the CatalogueModel,
 * so any grid index passes through both layers to reach a catalogue row. The operator's grouping,
 * row-height and column changes are passed on as changedByOperator. The layout is read into
 * MainWindowSettings and restored from them by field name.
 */
#include "forms/CatalogueGridPanel.h"

#include "grid/CatalogueGroups.h"
#include "grid/CatalogueModel.h"
#include "grid/CatalogueSortProxy.h"
#include "core/Logging.h"
#include "forms/CatalogueView.h"
#include "forms/GridColumns.h"
#include "forms/GroupByBox.h"
#include "forms/GroupingHeader.h"
#include "forms/ThumbnailRows.h"

#include <QVBoxLayout>

namespace {
// The columns the header may offer for grouping: every model column except the picture column, in
// model order.
QList<int> groupableColumns()
{
    QList<int> columns;
    for (int column = 0; column < CatalogueModel::ColumnCount; ++column) {
        if (column != CatalogueModel::ColBODY) // pictures are all different
            columns << column;
    }
    return columns;
}
} // namespace

CatalogueGridPanel::CatalogueGridPanel(CatalogueModel &model, CatalogueGroups &groups, CatalogueSortProxy &proxy,
                                       QWidget *parent)
    : QWidget(parent),
      m_model(model),
      m_groups(groups),
      m_proxy(proxy),
      m_box(new GroupByBox(this)),
      m_view(new CatalogueView(this))
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(m_box);
    layout->addWidget(m_view, 1);
    // The view shows the outermost layer, so every index it hands back must be mapped through both
    // layers (see modelRow).
    m_view->setModel(&m_proxy);
    m_view->groupingHeader()->setGroupByBox(m_box, groupableColumns());
    // The designed widths share the width between the name, the command and the picture; the
    // numbers take what they need.
    m_columns = new GridColumns(m_view, &m_model, {129, 236, 85, 179, 196, 75, 73, 75},
                                {CatalogueModel::ColID, CatalogueModel::ColIDX, CatalogueModel::ColISTIMER,
                                 CatalogueModel::ColTIMERTIME, CatalogueModel::ColSUBIDX});
    m_thumbnails = new ThumbnailRows(m_view, &m_model, CatalogueModel::ColBODY);

    // A grouping request from the header, or an ungroup request from the box, is applied and then
    // reported as an operator change. groupBy itself emits nothing, so restore() regrouping from
    // settings does not count as the operator's change.
    connect(m_view->groupingHeader(), &GroupingHeader::groupRequested, this, [this](int column) {
        groupBy(column);
        Q_EMIT changedByOperator();
    });
    connect(m_box, &GroupByBox::ungroupRequested, this, [this] {
        groupBy(-1);
        Q_EMIT changedByOperator();
    });
    connect(m_thumbnails, &ThumbnailRows::rowHeightChanged, this, &CatalogueGridPanel::changedByOperator);
    connect(m_columns, &GridColumns::changedByOperator, this, &CatalogueGridPanel::changedByOperator);
    // Rows read anew may need wider number columns.
    connect(&m_model, &QAbstractItemModel::modelReset, m_columns, &GridColumns::contentsChanged);
}

int CatalogueGridPanel::modelRow(const QModelIndex &viewIndex) const
{
    // The proxy maps to the grouped rows, which map to the catalogue model. A group row has no
    // catalogue row, so the result is invalid and -1 is returned.
    const QModelIndex row = m_groups.mapToSource(m_proxy.mapToSource(viewIndex));
    return row.isValid() ? row.row() : -1;
}

QModelIndex CatalogueGridPanel::viewIndex(int modelRow, int column) const
{
    // This is the reverse path: catalogue model, then groups, then proxy. The index is invalid
    // while the proxy filters the row out.
    return m_proxy.mapFromSource(m_groups.mapFromSource(m_model.index(modelRow, column)));
}

void CatalogueGridPanel::groupBy(int column)
{
    // Asking for the grouping already in force does nothing: no regrouping, no log line and no
    // column refresh.
    if (column == m_groups.groupColumn())
        return;
    // The current row is taken as a catalogue row before regrouping, because the view's indices
    // are replaced once the groups change.
    const int current = modelRow(m_view->currentIndex());
    m_groups.setGroupColumn(column);
    // -1 shows an empty name, clearing the box.
    m_box->showGroupedBy(column < 0 ? QString()
                                    : m_model.headerData(column, Qt::Horizontal, Qt::DisplayRole).toString());
    qCInfo(lcApp).noquote()
        << (column < 0 ? QStringLiteral("the grid's rows are no longer grouped")
                       : QStringLiteral("the grid's rows are grouped by ") + CatalogueModel::fieldName(column));
    // The same catalogue row is looked up again in the regrouped grid and scrolled into view.
    // Nothing is made current if it was a group row (-1) or is now filtered out.
    if (const QModelIndex now = current >= 0 ? viewIndex(current) : QModelIndex(); now.isValid()) {
        m_view->setCurrentIndex(now);
        m_view->scrollTo(now);
    }
    // The column sizing is told the shown rows changed, as it is after a model reset.
    m_columns->contentsChanged();
}

int CatalogueGridPanel::groupColumn() const
{
    return m_groups.groupColumn();
}

int CatalogueGridPanel::rowHeight() const
{
    return m_thumbnails->rowHeight();
}

void CatalogueGridPanel::setRowHeight(int height)
{
    m_thumbnails->setRowHeight(height);
}

// Every model column's field name in model order, which is how the settings name them.
QStringList CatalogueGridPanel::fields()
{
    QStringList names;
    for (int column = 0; column < CatalogueModel::ColumnCount; ++column)
        names << CatalogueModel::fieldName(column);
    return names;
}

QStringList CatalogueGridPanel::groupableFields()
{
    QStringList names;
    for (const int column : groupableColumns())
        names << CatalogueModel::fieldName(column);
    return names;
}

// Row height and columns come first, then grouping; an empty groupBy name ends any grouping.
void CatalogueGridPanel::restore(const MainWindowSettings &settings)
{
    setRowHeight(settings.rowHeight);
    m_columns->restore(settings.columns);
    groupBy(settings.groupBy.isEmpty() ? -1 : CatalogueModel::columnOfField(settings.groupBy));
}

void CatalogueGridPanel::layoutInto(MainWindowSettings &settings) const
{
    settings.rowHeight = rowHeight();
    settings.columns = m_columns->columns();
    settings.groupBy = CatalogueModel::fieldName(groupColumn());
}
