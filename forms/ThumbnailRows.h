#pragma once

#include <QObject>
#include <QTimer>

class CatalogueModel;
class QTreeView;

// Keeps the grid compact however large the pictures: a picture is fitted into its column's width
// and the row height the operator chose (Ctrl+wheel over the rows), proportions kept and never
// enlarged; each row is as high as its picture, a row without one a line of text. The model
// decodes thumbnails for that box; the column's delegate paints them centred and gives their rows
// their height without asking for a picture that is not on screen.
class ThumbnailRows final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ThumbnailRows)

public:
    // The picture column `column` of `view`, whose thumbnails `model` decodes.
    ThumbnailRows(QTreeView *view, CatalogueModel *model, int column);

    // The most a row may take, picture and margins included.
    int rowHeight() const { return m_rowHeight; }
    // Bounded to MainWindowSettings' row heights.
    void setRowHeight(int height);

Q_SIGNALS:
    // The operator changed the row height.
    void rowHeightChanged(int height);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void columnResized(int logicalIndex, int oldSize, int newSize);
    void applyBox();

    QTreeView *m_view;
    CatalogueModel *m_model;
    int m_column;
    int m_rowHeight;
    int m_hPadding = 0;
    int m_vPadding = 0;
    int m_wheelRest = 0; // a touchpad's part of a wheel step, kept for the next
    bool m_widthKnown = false;
    QTimer m_widthTimer; // a column dragged wider is decoded again once it rests
};
