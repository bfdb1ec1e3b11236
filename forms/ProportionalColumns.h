#pragma once

#include <QList>
#include <QObject>

class QTableView;

// Keeps a table's columns sharing the view's width in proportion to their widths; a column the
// operator resizes keeps its new share.
class ProportionalColumns final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ProportionalColumns)

public:
    ProportionalColumns(QTableView *view, QList<int> designWidths);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void apply();
    void remember(int logicalIndex, int oldSize, int newSize);

    QTableView *m_view;
    QList<double> m_shares;
    bool m_applying = false;
};
