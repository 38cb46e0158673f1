#include "app/ui/feed/post_icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace veko {

QIcon postIcon(PostIcon icon, int size, const QColor& colour) {
  QPixmap pixmap(size * 2, size * 2);
  pixmap.setDevicePixelRatio(2);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(size / 24.0, size / 24.0);
  p.setPen(QPen(colour, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  QPainterPath path;
  switch (icon) {
    case PostIcon::refresh:
      p.drawArc(QRectF(5, 5, 14, 14), 60 * 16, 300 * 16);
      path.moveTo(15.5, 3.5);
      path.lineTo(15.8, 7.2);
      path.lineTo(12, 7.6);
      p.drawPath(path);
      break;
    case PostIcon::arrowUp:
      path.moveTo(12, 19);
      path.lineTo(12, 5);
      path.moveTo(6, 11);
      path.lineTo(12, 5);
      path.lineTo(18, 11);
      p.drawPath(path);
      break;
    case PostIcon::hidden:
      path.moveTo(2.5, 12);
      path.cubicTo(5, 7.5, 8.5, 5.5, 12, 5.5);
      path.cubicTo(15.5, 5.5, 19, 7.5, 21.5, 12);
      path.cubicTo(19, 16.5, 15.5, 18.5, 12, 18.5);
      path.cubicTo(8.5, 18.5, 5, 16.5, 2.5, 12);
      p.drawPath(path);
      p.drawEllipse(QPointF(12, 12), 3, 3);
      p.drawLine(QPointF(4, 4), QPointF(20, 20));
      break;
    case PostIcon::image:
      p.drawRoundedRect(QRectF(3.5, 4.5, 17, 15), 2.5, 2.5);
      p.drawEllipse(QPointF(9, 9.5), 1.6, 1.6);
      path.moveTo(4, 17.5);
      path.lineTo(9.5, 12.5);
      path.lineTo(13, 15.5);
      path.lineTo(16, 13);
      path.lineTo(20, 16.5);
      p.drawPath(path);
      break;
    case PostIcon::share:
      p.drawEllipse(QPointF(18, 5.5), 2.5, 2.5);
      p.drawEllipse(QPointF(6, 12), 2.5, 2.5);
      p.drawEllipse(QPointF(18, 18.5), 2.5, 2.5);
      p.drawLine(QPointF(8.2, 10.8), QPointF(15.8, 6.7));
      p.drawLine(QPointF(8.2, 13.2), QPointF(15.8, 17.3));
      break;
  }
  p.end();
  return QIcon(pixmap);
}

}  // namespace veko
