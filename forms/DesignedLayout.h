#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

class QLabel;
class QString;
class QWidget;

// Controls at the places a form was designed with, in pixels of its client area.
namespace DesignedLayout {

// Moves `widget`, designed at `designed`, so that it keeps its distance to the given edges of a client
// area grown by `delta`; anchored to both edges of a pair, it stretches.
void placeAnchored(QWidget *widget, QRect designed, Qt::Edges edges, QSize delta);

// A label named `name` at `at` that ends within `room` pixels, before the control to its right. Where the
// designed font is missing, the one that stands in may be wider: such a label is set condensed rather than
// run under its field.
QLabel *label(QWidget *parent, const char *name, const QString &text, QPoint at, int room);

} // namespace DesignedLayout
