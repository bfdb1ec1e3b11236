#pragma once

#include <QByteArray>
#include <QColor>
#include <QSize>
#include <QString>

class CatalogueStore;

namespace DemoCatalogue {

// A JPEG of one colour with a large caption, for demonstrations and tests.
QByteArray picture(const QColor &colour, const QString &caption, QSize size = QSize(1280, 720),
                   const char *format = "JPG");

// Adds the demo actions: codes A1 and B2 show one picture each; S1 plays two pictures,
// two seconds apart. New IDs follow the highest one present. Returns how many were added.
int addDemoActions(CatalogueStore &store);

} // namespace DemoCatalogue
