#pragma once

#include <QFrame>
#include <QPoint>

class QLabel;
class QToolButton;

// The box above the grid's header: a column's header dragged here groups the rows by that column.
// While they are grouped it shows the column as a button that ends the grouping.
class GroupByBox final : public QFrame
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(GroupByBox)

public:
    explicit GroupByBox(QWidget *parent = nullptr);

    // The caption of the column the rows are grouped by; empty when they are not.
    void showGroupedBy(const QString &caption);
    // Whether a header dragged to `global`, a point on the screen, is over the box.
    bool isDropAt(QPoint global) const;
    // Marks the box while a header that can group the rows is dragged over it.
    void setDropHighlighted(bool highlighted);

Q_SIGNALS:
    void ungroupRequested();

private:
    QLabel *m_hint;
    QToolButton *m_column;
};
