/*
 * Keeps a tree view's column widths: the columns named at construction are measured from the
 * model's longest text, and the others split what width is left in proportion to their shares.
 * apply runs on the viewport's resize and show events and after restore, and sets m_applying so
 * that the sectionResized and sectionMoved signals it causes are not taken for the operator's
 * changes. An operator's resize stores a chosen width, or refreshes every shared column's share
 * from its current size, then emits changedByOperator. contentsChanged clears m_measured, so the
 * next apply measures again.
 */
#include "forms/GridColumns.h"

#include "grid/CatalogueModel.h"

#include <QEvent>
#include <QHeaderView>
#include <QStyleOptionViewItem>
#include <QTreeView>

#include <algorithm>

namespace {
constexpr int kMinSharedWidth = 20;
} // namespace

GridColumns::GridColumns(QTreeView *view, const QAbstractItemModel *contents, QList<int> designWidths,
                         QList<int> contentColumns)
    : QObject(view),
      m_view(view),
      m_contents(contents)
{
    const qsizetype count = designWidths.size();
    for (const int width : designWidths)
        m_shares << width;
    m_sizedToContents.fill(false, count);
    // Each column starts with no chosen width, so widthOf falls back to the measured one.
    m_chosen.resize(count);
    m_contentWidths.fill(0, count);
    // Each index in contentColumns must be below the count of designWidths.
    for (const int column : contentColumns)
        m_sizedToContents[column] = true;
    // Resize and Show events of the viewport reach eventFilter, which applies the widths again.
    view->viewport()->installEventFilter(this);
    QHeaderView *header = view->header();
    connect(header, &QHeaderView::sectionResized, this, &GridColumns::sectionResized);
    connect(header, &QHeaderView::sectionMoved, this, &GridColumns::sectionMoved);
}

bool GridColumns::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Resize || event->type() == QEvent::Show)
        apply();
    return QObject::eventFilter(watched, event);
}

QList<MainWindowSettings::Column> GridColumns::columns() const
{
    const QHeaderView *header = m_view->header();
    QList<MainWindowSettings::Column> columns;
    for (int visual = 0; visual < header->count(); ++visual) {
        const int logical = header->logicalIndex(visual);
        // Header sections beyond the designed columns are left out of the saved list.
        if (logical < 0 || logical >= m_shares.size())
            continue;
        // A content-sized column saves the operator's width, or none so that it is measured again
        // after a restore; a shared column saves its pixel width now.
        columns.append({CatalogueModel::fieldName(logical),
                        m_sizedToContents.at(logical) ? m_chosen.at(logical) : header->sectionSize(logical)});
    }
    return columns;
}

void GridColumns::restore(const QList<MainWindowSettings::Column> &columns)
{
    QHeaderView *header = m_view->header();
    // The moves and the share changes below must not be reported as the operator's changes.
    m_applying = true;
    int place = 0;
    for (const MainWindowSettings::Column &column : columns) {
        const int logical = CatalogueModel::columnOfField(column.field);
        if (logical < 0 || logical >= m_shares.size())
            continue;
        // Unknown fields take no place: with three saved columns, one of them unknown, the two
        // known ones go to places 0 and 1.
        header->moveSection(header->visualIndex(logical), place++);
        if (m_sizedToContents.at(logical))
            m_chosen[logical] = column.width;
        else if (column.width)
            m_shares[logical] = *column.width;
    }
    m_applying = false;
    apply();
}

void GridColumns::contentsChanged()
{
    m_measured = false;
    // When hidden, the measuring waits for the show event's apply.
    if (m_view->isVisible())
        apply();
}

void GridColumns::measureContents()
{
    const QHeaderView *header = m_view->header();
    QStyleOptionViewItem option;
    option.initFrom(m_view);
    option.widget = m_view;
    // Numbers are as wide as their digits: the longest text needs the widest cell, and measuring that
    // one alone keeps a Refresh of thousands of rows from measuring them all.
    for (int column = 0; column < m_sizedToContents.size(); ++column) {
        if (!m_sizedToContents.at(column))
            continue;
        int widest = 0;
        // Starting below any length keeps an empty model at width 0, so the header's size hint is
        // used.
        qsizetype longest = -1;
        for (int row = 0; row < m_contents->rowCount(); ++row) {
            const qsizetype length = m_contents->index(row, column).data().toString().size();
            if (length > longest) {
                longest = length;
                widest = row;
            }
        }
        int width = 0;
        if (longest >= 0) {
            QAbstractItemDelegate *delegate = m_view->itemDelegateForColumn(column);
            if (!delegate)
                delegate = m_view->itemDelegate();
            width = delegate->sizeHint(option, m_contents->index(widest, column)).width();
            // The first column on screen holds the tree's indentation: a group's rows are a level down.
            if (m_view->rootIsDecorated() && header->visualIndex(column) == 0)
                width += 2 * m_view->indentation();
        }
        // A column is never narrower than its header needs.
        m_contentWidths[column] = std::max(header->sectionSizeHint(column), width);
    }
    m_measured = true;
}

int GridColumns::widthOf(int logicalIndex) const
{
    return m_chosen.at(logicalIndex).value_or(m_contentWidths.at(logicalIndex));
}

void GridColumns::apply()
{
    // Before the window is shown its size means nothing yet.
    const int available = m_view->viewport()->width();
    if (available <= 0 || !m_view->isVisible())
        return;
    if (!m_measured)
        measureContents();
    // With a viewport of 600, one content column of 100 and shares 200 and 100: remaining is 500
    // and total 300; the first shared column gets int(500*200/300) = 333 and the last gets 500-333
    // = 167.
    int remaining = available;
    double total = 0;
    int lastShared = -1;
    for (int column = 0; column < m_shares.size(); ++column) {
        if (m_sizedToContents.at(column)) {
            remaining -= widthOf(column);
        } else {
            total += m_shares.at(column);
            lastShared = column;
        }
    }
    // With no share to divide by, no column is resized, not even the content-sized ones.
    if (total <= 0)
        return;
    m_applying = true;
    QHeaderView *header = m_view->header();
    int used = 0;
    for (int column = 0; column < m_shares.size(); ++column) {
        if (m_sizedToContents.at(column)) {
            header->resizeSection(column, widthOf(column));
            continue;
        }
        const int width = column == lastShared ? remaining - used : int(remaining * m_shares.at(column) / total);
        // Only the section is floored; `used` adds the unfloored width, so floored columns can run
        // past the viewport.
        header->resizeSection(column, std::max(width, kMinSharedWidth));
        used += width;
    }
    m_applying = false;
}

void GridColumns::sectionResized(int logicalIndex, int, int newSize)
{
    if (m_applying || logicalIndex < 0 || logicalIndex >= m_shares.size())
        return;
    if (m_sizedToContents.at(logicalIndex)) {
        // The operator's width overrides the measured one until a restore sets it again.
        m_chosen[logicalIndex] = newSize;
    } else {
        const QHeaderView *header = m_view->header();
        for (int column = 0; column < m_shares.size(); ++column) {
            // Every share becomes its pixel width now, so the proportions stay those the operator
            // sees.
            if (!m_sizedToContents.at(column))
                m_shares[column] = header->sectionSize(column);
        }
    }
    Q_EMIT changedByOperator();
}

void GridColumns::sectionMoved()
{
    if (!m_applying)
        Q_EMIT changedByOperator();
}
