#pragma once

#include "core/MainWindowSettings.h"

#include <QList>
#include <QObject>

#include <optional>

class QAbstractItemModel;
class QTreeView;

// The grid's column widths and order. A column of numbers is as wide as its contents and header;
// the other columns share the rest of the view's width in proportion to their designed widths, and
// a column the operator resizes keeps its new width (a shared one its new share). What the operator
// set is read and restored as MainWindowSettings' columns.
class GridColumns final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(GridColumns)

public:
    // `designWidths` by logical column; `contentColumns` are sized to their contents, the rows of
    // `contents` (a flat model with the view's columns), whether shown or not.
    GridColumns(QTreeView *view, const QAbstractItemModel *contents, QList<int> designWidths,
                QList<int> contentColumns);

    // Left to right on the screen; a column sized to its contents has no width unless the operator
    // gave it one.
    QList<MainWindowSettings::Column> columns() const;
    // Columns missing from `columns` keep their place after the ones named.
    void restore(const QList<MainWindowSettings::Column> &columns);
    // The contents changed: the columns sized to them are measured again.
    void contentsChanged();

Q_SIGNALS:
    // The operator moved or resized a column.
    void changedByOperator();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void apply();
    void measureContents();
    void sectionResized(int logicalIndex, int oldSize, int newSize);
    void sectionMoved();
    int widthOf(int logicalIndex) const;

    QTreeView *m_view;
    const QAbstractItemModel *m_contents;
    QList<double> m_shares;             // by logical column, for the shared ones
    QList<bool> m_sizedToContents;      // by logical column
    QList<std::optional<int>> m_chosen; // a width the operator gave a column sized to its contents
    QList<int> m_contentWidths;         // as measured
    bool m_measured = false;
    bool m_applying = false;
};
