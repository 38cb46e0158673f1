#include "app/ui/ai/ai_icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace veko {

namespace {

void draw(QPainter& p, AiIcon icon) {
  switch (icon) {
    case AiIcon::add:
      p.drawLine(QPointF(12, 5), QPointF(12, 19));
      p.drawLine(QPointF(5, 12), QPointF(19, 12));
      break;
    case AiIcon::link:
      p.drawRoundedRect(QRectF(3, 8.5, 10, 7), 3.5, 3.5);
      p.drawRoundedRect(QRectF(11, 8.5, 10, 7), 3.5, 3.5);
      break;
    case AiIcon::check:
      p.drawPolyline(QPolygonF({QPointF(5, 12.5), QPointF(10, 17.5), QPointF(19.5, 7)}));
      break;
    case AiIcon::edit:
      p.drawPolygon(
          QPolygonF({QPointF(4, 20), QPointF(5, 15.5), QPointF(15.5, 5), QPointF(19, 8.5), QPointF(8.5, 19)}));
      p.drawLine(QPointF(13, 7.5), QPointF(16.5, 11));
      break;
    case AiIcon::remove:
      p.drawLine(QPointF(4, 6.5), QPointF(20, 6.5));
      p.drawPolyline(QPolygonF({QPointF(9, 6.5), QPointF(9.5, 3.5), QPointF(14.5, 3.5), QPointF(15, 6.5)}));
      p.drawPolyline(QPolygonF({QPointF(6, 6.5), QPointF(7, 20.5), QPointF(17, 20.5), QPointF(18, 6.5)}));
      p.drawLine(QPointF(10.5, 10), QPointF(10.5, 17));
      p.drawLine(QPointF(13.5, 10), QPointF(13.5, 17));
      break;
    case AiIcon::editAvatar:
      p.drawEllipse(QPointF(10, 8), 4, 4);
      p.drawArc(QRectF(3, 14, 14, 12), 30 * 16, 120 * 16);
      p.drawLine(QPointF(14, 20), QPointF(21, 13));
      break;
    case AiIcon::picture:
      p.drawRoundedRect(QRectF(3.5, 4.5, 17, 15), 2.5, 2.5);
      p.drawEllipse(QPointF(9, 10), 1.8, 1.8);
      p.drawPolyline(QPolygonF({QPointF(4, 17.5), QPointF(10, 12.5), QPointF(14, 15.5), QPointF(20, 11)}));
      break;
    case AiIcon::restore: {
      QPainterPath arc;
      arc.arcMoveTo(QRectF(4, 4, 16, 16), 160);
      arc.arcTo(QRectF(4, 4, 16, 16), 160, -300);
      p.drawPath(arc);
      p.drawPolyline(QPolygonF({QPointF(3.5, 6.5), QPointF(4.5, 10.5), QPointF(8.5, 9.5)}));
      break;
    }
  }
}

}  // namespace

QIcon aiIcon(AiIcon icon, int size, const QColor& colour) {
  QIcon result;
  for (int scale : {1, 2}) {
    QPixmap pixmap(size * scale, size * scale);
    pixmap.setDevicePixelRatio(scale);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 24.0, size / 24.0);
    p.setPen(QPen(colour, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    draw(p, icon);
    p.end();
    result.addPixmap(pixmap);
  }
  return result;
}

}  // namespace veko
