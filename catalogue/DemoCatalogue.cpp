/*
 * Paints each demo picture as a filled image with a centred caption and encodes it, then adds four
 * demo actions to the store; each row's ID, IDX and SUBIDX are asked of the store right before
 * that row is inserted.
 */
#include "catalogue/DemoCatalogue.h"

#include "catalogue/CatalogueStore.h"

#include <QBuffer>
#include <QFont>
#include <QImage>
#include <QPainter>

QByteArray DemoCatalogue::picture(const QColor &colour, const QString &caption, QSize size, const char *format)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    if (!caption.isEmpty()) {
        QPainter painter(&image);
        QFont font = painter.font();
        // The caption is a fifth of the picture's height: 144 pixels for the default 720.
        font.setPixelSize(size.height() / 5);
        font.setBold(true);
        painter.setFont(font);
        // Dark text on light colours, light text on dark: the yellow (230, 200, 40) gets black,
        // the blue white.
        painter.setPen(colour.lightness() > 128 ? Qt::black : Qt::white);
        painter.drawText(image.rect(), Qt::AlignCenter, caption);
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format, 90);
    return bytes;
}

int DemoCatalogue::addDemoActions(CatalogueStore &store)
{
    struct Demo
    {
        const char16_t *name;
        const char16_t *code;
        QColor colour;
        const char16_t *caption;
        qint32 isTimer;
        qint32 timerTime;
    };
    const Demo demos[] = {
        {u"Красный", u"A1", QColor(200, 30, 30), u"A1", 0, 0},
        {u"Синий", u"B2", QColor(30, 60, 200), u"B2", 0, 0},
        {u"Шаг 1", u"S1", QColor(30, 160, 60), u"S1 · 1", 1, 2},
        {u"Шаг 2", u"S1", QColor(230, 200, 40), u"S1 · 2", 1, 2},
    };
    int added = 0;
    for (const Demo &demo : demos) {
        // Asked anew in each turn, after the previous insert, rather than once before the loop.
        const NextNumbers next = store.nextNumbers();
        ActionRecord record;
        record.id = next.id;
        record.name = QString::fromUtf16(demo.name);
        record.code = QString::fromUtf16(demo.code);
        record.idx = next.idx;
        record.isTimer = demo.isTimer;
        record.timerTime = demo.timerTime;
        record.subIdx = next.subIdx;
        record.body = picture(demo.colour, QString::fromUtf16(demo.caption));
        store.insert(record);
        ++added;
    }
    return added;
}
