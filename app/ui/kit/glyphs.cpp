#include "app/ui/kit/glyphs.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <cmath>

namespace veko::ui {

void paintGlyph(QPainter& p, const QRectF& box, Glyph glyph, const QColor& colour) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  // Drawn on a 24-unit grid, the common icon grid, then scaled to the box.
  const qreal s = std::min(box.width(), box.height()) / 24.0;
  p.translate(box.center().x() - 12 * s, box.center().y() - 12 * s);
  p.scale(s, s);
  QPen pen(colour, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  switch (glyph) {
    case Glyph::globe:
      p.drawEllipse(QPointF(12, 12), 9, 9);
      p.drawEllipse(QPointF(12, 12), 4, 9);
      p.drawLine(QPointF(3, 12), QPointF(21, 12));
      break;
    case Glyph::blocks:
      p.drawRoundedRect(QRectF(4, 4, 7, 7), 1.5, 1.5);
      p.drawRoundedRect(QRectF(13, 4, 7, 7), 1.5, 1.5);
      p.drawRoundedRect(QRectF(4, 13, 7, 7), 1.5, 1.5);
      p.drawRoundedRect(QRectF(13, 13, 7, 7), 1.5, 1.5);
      break;
    case Glyph::forum: {
      QPainterPath back;
      back.addRoundedRect(QRectF(3, 4, 13, 10), 2.5, 2.5);
      p.drawPath(back);
      p.drawPolyline(QPolygonF({QPointF(6, 14), QPointF(5, 17.5), QPointF(9, 14)}));
      p.drawPolyline(QPolygonF({QPointF(18, 8), QPointF(21, 8), QPointF(21, 18), QPointF(19, 18), QPointF(19, 20.5),
                                QPointF(16, 18), QPointF(9, 18), QPointF(9, 16)}));
      break;
    }
    case Glyph::sparkles: {
      auto star = [&](QPointF c, qreal r) {
        QPainterPath path;
        path.moveTo(c.x(), c.y() - r);
        path.quadTo(c, QPointF(c.x() + r, c.y()));
        path.quadTo(c, QPointF(c.x(), c.y() + r));
        path.quadTo(c, QPointF(c.x() - r, c.y()));
        path.quadTo(c, QPointF(c.x(), c.y() - r));
        p.setBrush(colour);
        p.drawPath(path);
      };
      star(QPointF(10, 13), 7.5);
      star(QPointF(18.5, 5.5), 3.2);
      break;
    }
    case Glyph::person:
      p.drawEllipse(QPointF(12, 8), 4, 4);
      p.drawArc(QRectF(4.5, 14, 15, 12), 0, 180 * 16);
      break;
    case Glyph::people:
    case Glyph::groups:
      p.drawEllipse(QPointF(9, 8.5), 3.5, 3.5);
      p.drawArc(QRectF(2.5, 14, 13, 10), 0, 180 * 16);
      p.drawEllipse(QPointF(17, 9), 2.8, 2.8);
      p.drawArc(QRectF(14.5, 14.5, 8, 8), 0, 180 * 16);
      break;
    case Glyph::search:
      p.drawEllipse(QPointF(10.5, 10.5), 6, 6);
      p.drawLine(QPointF(15, 15), QPointF(20, 20));
      break;
    case Glyph::tune:
      p.drawLine(QPointF(4, 7), QPointF(20, 7));
      p.drawLine(QPointF(4, 12), QPointF(20, 12));
      p.drawLine(QPointF(4, 17), QPointF(20, 17));
      p.setBrush(colour);
      p.drawEllipse(QPointF(15, 7), 2, 2);
      p.drawEllipse(QPointF(8, 12), 2, 2);
      p.drawEllipse(QPointF(13, 17), 2, 2);
      break;
    case Glyph::add:
      p.drawLine(QPointF(12, 5), QPointF(12, 19));
      p.drawLine(QPointF(5, 12), QPointF(19, 12));
      break;
    case Glyph::close:
      p.drawLine(QPointF(6, 6), QPointF(18, 18));
      p.drawLine(QPointF(18, 6), QPointF(6, 18));
      break;
    case Glyph::article:
      p.drawRoundedRect(QRectF(4, 3.5, 16, 17), 2, 2);
      p.drawLine(QPointF(8, 9), QPointF(16, 9));
      p.drawLine(QPointF(8, 12.5), QPointF(16, 12.5));
      p.drawLine(QPointF(8, 16), QPointF(13, 16));
      break;
    case Glyph::settings:
      p.drawEllipse(QPointF(12, 12), 3, 3);
      for (int i = 0; i < 8; ++i) {
        const qreal a = i * M_PI / 4;
        p.drawLine(QPointF(12 + 6 * std::cos(a), 12 + 6 * std::sin(a)),
                   QPointF(12 + 8.5 * std::cos(a), 12 + 8.5 * std::sin(a)));
      }
      p.drawEllipse(QPointF(12, 12), 6, 6);
      break;
    case Glyph::lockClock:
      p.drawRoundedRect(QRectF(3, 10, 12, 10), 2, 2);
      p.drawArc(QRectF(5, 4, 8, 10), 0, 180 * 16);
      p.drawEllipse(QPointF(18, 16), 4, 4);
      p.drawPolyline(QPolygonF({QPointF(18, 14), QPointF(18, 16), QPointF(19.5, 17)}));
      break;
    case Glyph::desktop:
      p.drawRoundedRect(QRectF(3, 4, 18, 12), 1.5, 1.5);
      p.drawLine(QPointF(12, 16), QPointF(12, 20));
      p.drawLine(QPointF(8, 20), QPointF(16, 20));
      break;
    case Glyph::chevronRight:
      p.drawPolyline(QPolygonF({QPointF(9, 6), QPointF(15, 12), QPointF(9, 18)}));
      break;
    case Glyph::arrowBack:
      p.drawLine(QPointF(5, 12), QPointF(19, 12));
      p.drawPolyline(QPolygonF({QPointF(11, 6), QPointF(5, 12), QPointF(11, 18)}));
      break;
    case Glyph::arrowForward:
      p.drawLine(QPointF(5, 12), QPointF(19, 12));
      p.drawPolyline(QPolygonF({QPointF(13, 6), QPointF(19, 12), QPointF(13, 18)}));
      break;
    case Glyph::moreVert:
      p.setBrush(colour);
      for (qreal y : {5.5, 12.0, 18.5}) p.drawEllipse(QPointF(12, y), 1.2, 1.2);
      break;
    case Glyph::groupAdd:
      p.drawEllipse(QPointF(8.5, 8.5), 3.5, 3.5);
      p.drawArc(QRectF(2, 14, 13, 10), 0, 180 * 16);
      p.drawLine(QPointF(18.5, 6), QPointF(18.5, 14));
      p.drawLine(QPointF(14.5, 10), QPointF(22.5, 10));
      break;
    case Glyph::key:
      p.drawEllipse(QPointF(8, 15), 4.5, 4.5);
      p.drawLine(QPointF(11.2, 11.8), QPointF(20, 3));
      p.drawLine(QPointF(17, 6), QPointF(20, 9));
      p.drawLine(QPointF(14.5, 8.5), QPointF(16.5, 10.5));
      break;
  }
  p.restore();
}

QIcon glyphIcon(Glyph glyph, int size, const QColor& colour) {
  QIcon icon;
  for (qreal dpr : {1.0, 2.0}) {
    QPixmap pixmap(QSize(size, size) * dpr);
    pixmap.setDevicePixelRatio(dpr);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    paintGlyph(painter, QRectF(0, 0, size, size), glyph, colour);
    painter.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

}  // namespace veko::ui
