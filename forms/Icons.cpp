/*
 * Paints each toolbar icon into a transparent, antialiased 32 x 32 pixmap, one switch case per
 * Kind, and wraps the pixmap in a QIcon.
 */
#include "forms/Icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QtMath>

QIcon Icons::make(Kind kind)
{
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    switch (kind) {
    case Kind::Add:
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(40, 150, 60));
        // Two bars 8 wide, both centred on 16 (from 12 to 20), cross to form a plus.
        p.drawRoundedRect(QRectF(12, 3, 8, 26), 2, 2);
        p.drawRoundedRect(QRectF(3, 12, 26, 8), 2, 2);
        break;
    case Kind::Edit: {
        // Drawn about the centre and turned 45 degrees, so the body from -11 to 7 and the tip from
        // 7 to 14 lie along a diagonal.
        p.translate(16, 16);
        p.rotate(-45);
        p.setPen(QPen(QColor(60, 60, 60), 1.5));
        p.setBrush(QColor(240, 180, 40));
        p.drawRect(QRectF(-11, -4, 18, 8));
        p.setBrush(QColor(250, 220, 170));
        QPainterPath tip;
        tip.moveTo(7, -4);
        tip.lineTo(14, 0);
        tip.lineTo(7, 4);
        tip.closeSubpath();
        p.drawPath(tip);
        break;
    }
    case Kind::Delete:
        p.setPen(QPen(QColor(200, 40, 40), 6, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(7, 7), QPointF(25, 25));
        p.drawLine(QPointF(25, 7), QPointF(7, 25));
        break;
    case Kind::Refresh: {
        p.setPen(QPen(QColor(40, 100, 200), 4, Qt::SolidLine, Qt::RoundCap));
        // Angles are in sixteenths of a degree. The arc runs from 60 degrees through 280 more,
        // leaving an 80 degree gap on the right, and the head below sits on its upper end near
        // (21, 7).
        p.drawArc(QRectF(6, 6, 20, 20), 60 * 16, 280 * 16);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(40, 100, 200));
        QPainterPath head;
        head.moveTo(17, 1);
        head.lineTo(26, 6);
        head.lineTo(17, 12);
        head.closeSubpath();
        p.drawPath(head);
        break;
    }
    case Kind::Start: {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(40, 150, 60));
        QPainterPath play;
        play.moveTo(8, 4);
        play.lineTo(28, 16);
        play.lineTo(8, 28);
        play.closeSubpath();
        p.drawPath(play);
        break;
    }
    case Kind::Settings: {
        p.translate(16, 16);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(90, 90, 100));
        for (int i = 0; i < 8; ++i) {
            // Each of the eight teeth is turned 45 degrees from the last, so the turns add up to a
            // full circle. The disc of radius 10 covers the teeth's inner ends, leaving 5 of each
            // outside, and the white disc makes the hole.
            p.drawRect(QRectF(-3, -15, 6, 8));
            p.rotate(45);
        }
        p.drawEllipse(QPointF(0, 0), 10, 10);
        p.setBrush(Qt::white);
        p.drawEllipse(QPointF(0, 0), 4, 4);
        break;
    }
    }
    // The painter is ended before the pixmap is handed to QIcon, so the drawing is complete.
    p.end();
    return QIcon(pixmap);
}
