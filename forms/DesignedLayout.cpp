/*
 * Helpers that place widgets at their designed coordinates, following the window's change in size
 * by the edges they are anchored to, and that narrow labels to fit their room.
 */
#include "forms/DesignedLayout.h"

#include <QLabel>

namespace DesignedLayout {

void placeAnchored(QWidget *widget, QRect designed, Qt::Edges edges, QSize delta)
{
    QRect rect = designed;
    // Anchored to both horizontal edges, the widget stretches by the width change, never below 0;
    // anchored to the right alone, it moves by it. For example, a designed width of 100 with a
    // delta of -30 gives 70.
    if (edges.testFlag(Qt::RightEdge)) {
        if (edges.testFlag(Qt::LeftEdge))
            rect.setWidth(qMax(0, designed.width() + delta.width()));
        else
            rect.moveLeft(designed.left() + delta.width());
    }
    if (edges.testFlag(Qt::BottomEdge)) {
        if (edges.testFlag(Qt::TopEdge))
            rect.setHeight(qMax(0, designed.height() + delta.height()));
        else
            rect.moveTop(designed.top() + delta.height());
    }
    widget->setGeometry(rect);
}

QLabel *label(QWidget *parent, const char *name, const QString &text, QPoint at, int room)
{
    auto *widget = new QLabel(text, parent);
    widget->setObjectName(QString::fromLatin1(name));
    widget->move(at);
    widget->adjustSize();
    // A label wider than its room tries semi-condensed, then condensed, stopping at the first that
    // fits; if neither fits it stays condensed and wider.
    for (const int stretch : {int(QFont::SemiCondensed), int(QFont::Condensed)}) {
        if (widget->width() <= room)
            break;
        QFont narrow = widget->font();
        narrow.setStretch(stretch);
        widget->setFont(narrow);
        widget->adjustSize();
    }
    return widget;
}

} // namespace DesignedLayout
