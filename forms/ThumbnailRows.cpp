#include "forms/ThumbnailRows.h"

#include "catalogue/CatalogueModel.h"

#include <QHeaderView>
#include <QStyle>
#include <QTableView>

#include <algorithm>

namespace {
constexpr int kResizeRestMs = 100;
// A very tall picture is fitted to one and a half times the cell's width in height, so that its row
// stays within the grid; a 3:4 portrait still fills the width.
constexpr int kMaxHeightPerWidthTimes2 = 3;
} // namespace

ThumbnailRows::ThumbnailRows(QTableView *view, CatalogueModel *model, int column)
    : QObject(view),
      m_view(view),
      m_model(model),
      m_column(column)
{
    // What the item delegate leaves around a decoration, plus the grid line.
    QStyle *style = view->style();
    m_hPadding = 2 * (style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 1) + 1;
    m_vPadding = 2 * (style->pixelMetric(QStyle::PM_FocusFrameVMargin, nullptr, view) + 1) + 1;

    m_widthTimer.setSingleShot(true);
    m_widthTimer.setInterval(kResizeRestMs);
    connect(&m_widthTimer, &QTimer::timeout, this, &ThumbnailRows::applyWidth);
    connect(view->horizontalHeader(), &QHeaderView::sectionResized, this, &ThumbnailRows::columnResized);

    QAbstractItemModel *shown = view->model();
    connect(shown, &QAbstractItemModel::dataChanged, this, &ThumbnailRows::dataChanged);
    connect(shown, &QAbstractItemModel::modelReset, this, &ThumbnailRows::fitAll);
    connect(shown, &QAbstractItemModel::layoutChanged, this, &ThumbnailRows::fitAll);
    connect(shown, &QAbstractItemModel::rowsInserted, this,
            [this](const QModelIndex &, int first, int last) { fitRows(first, last); });

    // Rows read before the thumbnails' width is known get the estimate's height.
    view->verticalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    view->verticalHeader()->setDefaultSectionSize(rowHeightFor(model->thumbnailSize().width() * 9 / 16));
}

int ThumbnailRows::rowHeightFor(int thumbnailHeight) const
{
    const int text = m_view->fontMetrics().height() + m_vPadding + 2;
    return thumbnailHeight > 0 ? std::max(text, thumbnailHeight + m_vPadding) : text;
}

void ThumbnailRows::columnResized(int logicalIndex, int, int)
{
    if (logicalIndex != m_column)
        return;
    // The first width (the window shown) counts at once, so the first screen is decoded at its size.
    if (m_widthKnown)
        m_widthTimer.start();
    else
        applyWidth();
}

void ThumbnailRows::applyWidth()
{
    const int width = std::max(1, m_view->horizontalHeader()->sectionSize(m_column) - m_hPadding);
    m_widthKnown = true;
    // Rows whose picture is not decoded yet take the model's 16:9 estimate.
    m_view->verticalHeader()->setDefaultSectionSize(rowHeightFor(width * 9 / 16));
    m_model->setThumbnailSize(QSize(width, width * kMaxHeightPerWidthTimes2 / 2));
    fitAll();
}

void ThumbnailRows::dataChanged(const QModelIndex &topLeft, const QModelIndex &bottomRight, const QList<int> &roles)
{
    if (topLeft.column() > m_column || bottomRight.column() < m_column)
        return;
    if (!roles.isEmpty() && !roles.contains(Qt::SizeHintRole))
        return;
    fitRows(topLeft.row(), bottomRight.row());
}

void ThumbnailRows::fitRows(int first, int last)
{
    QAbstractItemModel *shown = m_view->model();
    QHeaderView *rows = m_view->verticalHeader();
    for (int row = first; row <= last; ++row) {
        const QSize thumbnail = shown->index(row, m_column).data(Qt::SizeHintRole).toSize();
        const int height = rowHeightFor(thumbnail.isValid() ? thumbnail.height() : 0);
        if (rows->sectionSize(row) != height)
            rows->resizeSection(row, height);
    }
}

void ThumbnailRows::fitAll()
{
    fitRows(0, m_view->model()->rowCount() - 1);
}
