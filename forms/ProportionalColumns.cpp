/*
 * Splits a table viewport's width among its columns in proportion to stored shares, again on every
 * resize or show of the viewport, and takes new shares from the header when a column is resized by
 * hand. m_applying tells the class's own resizes apart from the operator's.
 */
#include "forms/ProportionalColumns.h"

#include <QEvent>
#include <QHeaderView>
#include <QTableView>

#include <numeric>

ProportionalColumns::ProportionalColumns(QTableView *view, QList<int> designWidths) : QObject(view), m_view(view)
{
    for (int width : designWidths)
        m_shares << width;
    view->viewport()->installEventFilter(this);
    connect(view->horizontalHeader(), &QHeaderView::sectionResized, this, &ProportionalColumns::remember);
}

bool ProportionalColumns::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Resize || event->type() == QEvent::Show)
        apply();
    return QObject::eventFilter(watched, event);
}

void ProportionalColumns::apply()
{
    // Shares are widths, not fractions: designs 100 and 300 in an 800 px viewport give 200 and
    // 600.
    const double total = std::accumulate(m_shares.cbegin(), m_shares.cend(), 0.0);
    const int available = m_view->viewport()->width();
    if (total <= 0 || available <= 0)
        return;
    m_applying = true;
    int used = 0;
    for (int i = 0; i < m_shares.size(); ++i) {
        // The last column takes the remainder so that rounding leaves no gap: shares 1, 1, 1 over
        // 100 px give 33, 33, 34.
        const int width = i + 1 == m_shares.size() ? available - used : int(available * m_shares[i] / total);
        m_view->horizontalHeader()->resizeSection(i, qMax(width, 20));
        used += width;
    }
    m_applying = false;
}

void ProportionalColumns::remember(int logicalIndex, int, int newSize)
{
    // resizeSection in apply() emits sectionResized as well; without this guard, apply would
    // record its own widths as shares.
    if (m_applying || logicalIndex < 0 || logicalIndex >= m_shares.size())
        return;
    for (int i = 0; i < m_shares.size(); ++i)
        m_shares[i] = m_view->horizontalHeader()->sectionSize(i);
    m_shares[logicalIndex] = newSize;
}
