#pragma once

#include <QHeaderView>
#include <QList>
#include <QPoint>

class GroupByBox;

// The grid's header: a click sorts, a drag along it moves a column, its edges size them, and a
// header dragged up out of it into the group-by box groups the rows by its column.
class GroupingHeader final : public QHeaderView
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(GroupingHeader)

public:
    explicit GroupingHeader(QWidget *parent = nullptr);

    // Where a header is dropped to group by it, and the columns that can be grouped by.
    void setGroupByBox(GroupByBox *box, QList<int> groupable);

Q_SIGNALS:
    void groupRequested(int logicalIndex);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    // Ends the header's own drag without moving or sorting.
    void cancelOwnDrag();
    void endDragOut();

    GroupByBox *m_box = nullptr;
    QList<int> m_groupable;
    int m_pressed = -1; // the column whose header was pressed, away from its edges
    QPoint m_pressAt;
    bool m_draggingOut = false;
};
