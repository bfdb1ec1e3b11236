#pragma once

#include "show/ShowAction.h"

#include <QHash>

// The catalogue as show mode sees it: every row in the order it was read, matched by command code.
class ImageSnapshot final
{
public:
    void clear();
    // Appends the rows, in their order; their pictures are read from `source` when they are needed.
    void fill(const QList<ShowRow> &rows, const std::shared_ptr<PictureSource> &source);

    // Copies of the elements whose code equals the given one after ASCII upper-casing, in snapshot order.
    ArrImage FindImage(const QString &code) const;

    const ArrImage &elements() const { return m_elements; }
    // Every element's picture, in snapshot order: what is prepared for the screen.
    QList<PictureRef> pictures() const;
    qsizetype size() const { return m_elements.size(); }
    bool isEmpty() const { return m_elements.isEmpty(); }

    // Upper-cases a to z and leaves every other code unit as it is.
    static QString asciiUpper(QString code);

private:
    ArrImage m_elements;
    // Upper-cased code to the positions of its elements, ascending: a lookup instead of a scan.
    QHash<QString, QList<qsizetype>> m_positions;
};
