#include "forms/ThumbnailRows.h"

#include "grid/CatalogueModel.h"
#include "core/MainWindowSettings.h"

#include <QHeaderView>
#include <QPainter>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTreeView>
#include <QWheelEvent>

#include <algorithm>
#include <utility>

namespace {
constexpr int kResizeRestMs = 100;
// Pixels a wheel step changes the row height by: 28 steps from the lowest row to the highest.
constexpr int kWheelStep = 8;

// Paints a picture cell's thumbnail centred, and sizes its row from the thumbnail's size alone, so
// that laying out rows that are not on screen asks for no picture.
class ThumbnailDelegate final : public QStyledItemDelegate
{
public:
    ThumbnailDelegate(QSize padding, QObject *parent) : QStyledItemDelegate(parent), m_padding(padding) {}

    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        const QVariant thumbnail = index.data(Qt::SizeHintRole);
        if (thumbnail.isValid())
            return thumbnail.toSize() + m_padding;
        return QStyledItemDelegate::sizeHint(option, index);
    }

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        const QVariant decoration = index.data(Qt::DecorationRole);
        if (decoration.typeId() != QMetaType::QImage) {
            QStyledItemDelegate::paint(painter, option, index);
            return;
        }
        // The cell's background, selection and focus as for any other cell, then the picture.
        QStyleOptionViewItem background = option;
        background.index = index;
        background.features = QStyleOptionViewItem::None;
        const QWidget *widget = option.widget;
        QStyle *style = widget ? widget->style() : nullptr;
        if (style)
            style->drawControl(QStyle::CE_ItemViewItem, &background, painter, widget);
        const QImage image = decoration.value<QImage>();
        const QRect room = option.rect.adjusted(m_padding.width() / 2, m_padding.height() / 2,
                                                -(m_padding.width() - m_padding.width() / 2),
                                                -(m_padding.height() - m_padding.height() / 2));
        // Larger than the room only for a moment (a column narrowed, a new size not decoded yet).
        const QSize size = CatalogueModel::fitted(image.size(), room.size());
        if (!size.isValid())
            return;
        const QRect target = QStyle::alignedRect(option.direction, Qt::AlignCenter, size, room);
        painter->save();
        if (size != image.size())
            painter->setRenderHint(QPainter::SmoothPixmapTransform);
        painter->drawImage(target, image);
        painter->restore();
    }

private:
    QSize m_padding;
};
} // namespace

ThumbnailRows::ThumbnailRows(QTreeView *view, CatalogueModel *model, int column)
    : QObject(view),
      m_view(view),
      m_model(model),
      m_column(column),
      m_rowHeight(MainWindowSettings::kDefaultRowHeight)
{
    // What the item delegate leaves around a decoration, plus the grid line.
    QStyle *style = view->style();
    m_hPadding = 2 * (style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 1) + 1;
    m_vPadding = 2 * (style->pixelMetric(QStyle::PM_FocusFrameVMargin, nullptr, view) + 1) + 1;
    view->setItemDelegateForColumn(column, new ThumbnailDelegate(QSize(m_hPadding, m_vPadding), view));
    // Rows differ in height: a picture's row, a line of text.
    view->setUniformRowHeights(false);
    view->viewport()->installEventFilter(this);

    m_widthTimer.setSingleShot(true);
    m_widthTimer.setInterval(kResizeRestMs);
    connect(&m_widthTimer, &QTimer::timeout, this, &ThumbnailRows::applyBox);
    connect(view->header(), &QHeaderView::sectionResized, this, &ThumbnailRows::columnResized);
    applyBox();
}

void ThumbnailRows::setRowHeight(int height)
{
    height = std::clamp(height, MainWindowSettings::kMinRowHeight, MainWindowSettings::kMaxRowHeight);
    if (height == m_rowHeight)
        return;
    m_rowHeight = height;
    applyBox();
}

bool ThumbnailRows::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Wheel) {
        auto *wheel = static_cast<QWheelEvent *>(event);
        if (wheel->modifiers() & Qt::ControlModifier) {
            // A notch is 120; a touchpad sends parts of one.
            m_wheelRest += wheel->angleDelta().y();
            const int steps = m_wheelRest / 120;
            m_wheelRest -= steps * 120;
            if (steps != 0) {
                const int before = m_rowHeight;
                setRowHeight(m_rowHeight + steps * kWheelStep);
                if (m_rowHeight != before)
                    Q_EMIT rowHeightChanged(m_rowHeight);
            }
            wheel->accept();
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

void ThumbnailRows::columnResized(int logicalIndex, int, int)
{
    if (logicalIndex != m_column)
        return;
    // Widths before the window is shown, and the first one after (the window shown), count at once, so
    // that the first screen is decoded at its size.
    if (m_view->isVisible() && std::exchange(m_widthKnown, true))
        m_widthTimer.start();
    else
        applyBox();
}

void ThumbnailRows::applyBox()
{
    const int width = std::max(1, m_view->header()->sectionSize(m_column) - m_hPadding);
    m_model->setThumbnailSize(QSize(width, std::max(1, m_rowHeight - m_vPadding)));
}
