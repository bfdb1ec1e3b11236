/*
 * Extends the horizontal header so that pressing a column away from its edges and dragging it well
 * above the header leaves the header's own column move and offers the column to the group-by box
 * instead. mousePressEvent records the pressed column and point. mouseMoveEvent switches between
 * moving the column and dragging it out. mouseReleaseEvent emits groupRequested when a groupable
 * column is let go over the box. setGroupByBox must come first: without a box, every move goes to
 * QHeaderView unchanged.
 */
#include "forms/GroupingHeader.h"

#include "forms/GroupByBox.h"

#include <QApplication>
#include <QMouseEvent>
#include <QStyle>

#include <utility>

GroupingHeader::GroupingHeader(QWidget *parent) : QHeaderView(Qt::Horizontal, parent)
{
    setSectionsClickable(true);
    setSectionsMovable(true);
    setStretchLastSection(false);
    setSectionResizeMode(QHeaderView::Interactive);
}

void GroupingHeader::setGroupByBox(GroupByBox *box, QList<int> groupable)
{
    m_box = box;
    m_groupable = std::move(groupable);
}

void GroupingHeader::mousePressEvent(QMouseEvent *event)
{
    m_pressed = -1;
    m_draggingOut = false;
    if (event->button() == Qt::LeftButton) {
        const int x = event->position().toPoint().x();
        const int logical = logicalIndexAt(x);
        // Near an edge the press sizes a column.
        const int grip = style()->pixelMetric(QStyle::PM_HeaderGripMargin, nullptr, this);
        const int start = sectionViewportPosition(logical);
        // Only presses more than the grip margin inside both edges count. With a grip of 4, a
        // section at 100 of width 80 takes presses from 105 to 175.
        if (logical >= 0 && x - start > grip && start + sectionSize(logical) - x > grip) {
            m_pressed = logical;
            m_pressAt = event->position().toPoint();
        }
    }
    QHeaderView::mousePressEvent(event);
}

void GroupingHeader::mouseMoveEvent(QMouseEvent *event)
{
    const QPoint at = event->position().toPoint();
    if (m_pressed < 0 || !(event->buttons() & Qt::LeftButton) || !m_box) {
        QHeaderView::mouseMoveEvent(event);
        return;
    }
    // Dragging out starts only past the drag distance above the top, and ends only once the
    // pointer is back at y 0 or lower. Between the two, the state holds, so the pointer cannot
    // flicker between modes.
    const bool above = at.y() < -QApplication::startDragDistance();
    if (above && !m_draggingOut) {
        cancelOwnDrag();
        m_draggingOut = true;
        viewport()->setCursor(Qt::DragMoveCursor);
    } else if (!above && m_draggingOut && at.y() >= 0) {
        // Back on the header: the drag moves the column again.
        endDragOut();
    }
    if (m_draggingOut) {
        const bool groupable = m_groupable.contains(m_pressed);
        m_box->setDropHighlighted(groupable && m_box->isDropAt(event->globalPosition().toPoint()));
        return;
    }
    QHeaderView::mouseMoveEvent(event);
}

void GroupingHeader::mouseReleaseEvent(QMouseEvent *event)
{
    const int pressed = std::exchange(m_pressed, -1);
    if (!m_draggingOut) {
        QHeaderView::mouseReleaseEvent(event);
        return;
    }
    // Decided before endDragOut clears the highlight. The signal goes out only after the base
    // class has finished its own press.
    const bool dropped = m_box->isDropAt(event->globalPosition().toPoint()) && m_groupable.contains(pressed);
    endDragOut();
    // Let go off the header: no click, so no sort; and no column moved (cancelOwnDrag).
    QHeaderView::mouseReleaseEvent(event);
    if (dropped)
        Q_EMIT groupRequested(pressed);
}

void GroupingHeader::cancelOwnDrag()
{
    // Back where the press was, a dragged column's target is the column itself.
    QMouseEvent back(QEvent::MouseMove, QPointF(m_pressAt), viewport()->mapToGlobal(QPointF(m_pressAt)), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QHeaderView::mouseMoveEvent(&back);
}

void GroupingHeader::endDragOut()
{
    m_draggingOut = false;
    viewport()->unsetCursor();
    m_box->setDropHighlighted(false);
}
