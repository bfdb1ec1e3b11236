#pragma once

#include <QObject>
#include <QTimer>

class CatalogueModel;
class QModelIndex;
class QTableView;

// Lets the grid's picture column show each picture across the cell's width with its proportions,
// and each row grow to its picture's height: the model decodes thumbnails for the column's width,
// a row takes its thumbnail's height (an estimate until it is decoded), and a row without a picture
// stays one line of text high. Works through the view's own model (a sorting proxy, for instance).
class ThumbnailRows final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ThumbnailRows)

public:
    ThumbnailRows(QTableView *view, CatalogueModel *model, int column);

    // The height a picture's row needs for a thumbnail of the given height.
    int rowHeightFor(int thumbnailHeight) const;

private:
    void columnResized(int logicalIndex, int oldSize, int newSize);
    void applyWidth();
    void dataChanged(const QModelIndex &topLeft, const QModelIndex &bottomRight, const QList<int> &roles);
    void fitRows(int first, int last);
    void fitAll();

    QTableView *m_view;
    CatalogueModel *m_model;
    int m_column;
    int m_hPadding = 0;
    int m_vPadding = 0;
    bool m_widthKnown = false;
    QTimer m_widthTimer; // a column dragged wider is decoded again once it rests
};
