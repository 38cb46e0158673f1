#include "app/ui/chat_icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <algorithm>

namespace veko {

void paintChatIcon(QPainter& p, const QRectF& box, ChatIcon icon, const QColor& colour) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  const qreal s = std::min(box.width(), box.height()) / 24.0;
  p.translate(box.center().x() - 12 * s, box.center().y() - 12 * s);
  p.scale(s, s);
  p.setPen(QPen(colour, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  switch (icon) {
    case ChatIcon::emoji:
      p.drawEllipse(QPointF(12, 12), 9, 9);
      p.drawArc(QRectF(7.5, 8, 9, 8.5), 200 * 16, 140 * 16);
      p.setBrush(colour);
      p.drawEllipse(QPointF(9, 10), 0.6, 0.6);
      p.drawEllipse(QPointF(15, 10), 0.6, 0.6);
      break;
    case ChatIcon::keyboard:
      p.drawRoundedRect(QRectF(2.5, 6, 19, 12), 2, 2);
      for (qreal x : {6.0, 9.5, 13.0, 16.5}) p.drawPoint(QPointF(x, 10));
      p.drawLine(QPointF(8, 14.5), QPointF(16, 14.5));
      break;
    case ChatIcon::photo:
      p.drawRoundedRect(QRectF(3.5, 4.5, 17, 15), 2, 2);
      p.drawPolyline(
          QPolygonF({QPointF(4, 17), QPointF(9, 12), QPointF(13, 16), QPointF(15.5, 13.5), QPointF(20, 18)}));
      p.drawEllipse(QPointF(15.5, 9), 1.5, 1.5);
      break;
    case ChatIcon::camera:
      p.drawPolyline(QPolygonF({QPointF(3, 8.5), QPointF(7.5, 8.5), QPointF(9, 6), QPointF(15, 6), QPointF(16.5, 8.5),
                                QPointF(21, 8.5), QPointF(21, 19), QPointF(3, 19), QPointF(3, 8.5)}));
      p.drawEllipse(QPointF(12, 13.5), 3.5, 3.5);
      break;
    case ChatIcon::phone: {
      QPainterPath path;
      path.moveTo(6.5, 3.5);
      path.lineTo(9.5, 3.5);
      path.lineTo(11, 8);
      path.lineTo(8.8, 9.6);
      path.cubicTo(10, 12.2, 11.8, 14, 14.4, 15.2);
      path.lineTo(16, 13);
      path.lineTo(20.5, 14.5);
      path.lineTo(20.5, 17.5);
      path.cubicTo(20.5, 19.2, 19.2, 20.5, 17.5, 20.5);
      path.cubicTo(10, 20, 4, 14, 3.5, 6.5);
      path.cubicTo(3.5, 4.8, 4.8, 3.5, 6.5, 3.5);
      p.drawPath(path);
      break;
    }
    case ChatIcon::file:
      p.drawPolyline(QPolygonF({QPointF(14, 3), QPointF(6, 3), QPointF(6, 21), QPointF(18, 21), QPointF(18, 7),
                                QPointF(14, 3), QPointF(14, 7), QPointF(18, 7)}));
      p.drawLine(QPointF(9, 12), QPointF(15, 12));
      p.drawLine(QPointF(9, 16), QPointF(15, 16));
      break;
    case ChatIcon::video:
      p.drawRoundedRect(QRectF(2.5, 6.5, 13, 11), 2, 2);
      p.drawPolyline(QPolygonF({QPointF(15.5, 10.5), QPointF(21.5, 7), QPointF(21.5, 17), QPointF(15.5, 13.5)}));
      break;
    case ChatIcon::download:
      p.drawLine(QPointF(12, 4), QPointF(12, 15));
      p.drawPolyline(QPolygonF({QPointF(7, 10.5), QPointF(12, 15.5), QPointF(17, 10.5)}));
      p.drawLine(QPointF(5, 20), QPointF(19, 20));
      break;
    case ChatIcon::reply:
      p.drawPolyline(QPolygonF({QPointF(9, 5), QPointF(3.5, 10.5), QPointF(9, 16)}));
      p.drawArc(QRectF(4, 10.5, 32, 20), 90 * 16, 60 * 16);
      {
        QPainterPath tail;
        tail.moveTo(3.5, 10.5);
        tail.lineTo(13, 10.5);
        tail.cubicTo(17.5, 10.5, 20.5, 13.5, 20.5, 19);
        p.drawPath(tail);
      }
      break;
    case ChatIcon::bookmark:
      p.drawPolyline(QPolygonF({QPointF(6.5, 3.5), QPointF(17.5, 3.5), QPointF(17.5, 20.5), QPointF(12, 16.5),
                                QPointF(6.5, 20.5), QPointF(6.5, 3.5)}));
      break;
    case ChatIcon::copy:
      p.drawRoundedRect(QRectF(8.5, 8.5, 12, 12), 1.5, 1.5);
      p.drawPolyline(QPolygonF(
          {QPointF(5.5, 15.5), QPointF(3.5, 15.5), QPointF(3.5, 3.5), QPointF(15.5, 3.5), QPointF(15.5, 5.5)}));
      break;
    case ChatIcon::textFields:
      p.drawLine(QPointF(3, 5), QPointF(14, 5));
      p.drawLine(QPointF(8.5, 5), QPointF(8.5, 19));
      p.drawLine(QPointF(13, 11), QPointF(21, 11));
      p.drawLine(QPointF(17, 11), QPointF(17, 19));
      break;
    case ChatIcon::bellOff: {
      QPainterPath bell;
      bell.moveTo(5, 17);
      bell.lineTo(19, 17);
      bell.lineTo(17.5, 14.5);
      bell.lineTo(17.5, 10);
      bell.cubicTo(17.5, 6.5, 15, 4, 12, 4);
      bell.cubicTo(9, 4, 6.5, 6.5, 6.5, 10);
      bell.lineTo(6.5, 14.5);
      bell.closeSubpath();
      p.drawPath(bell);
      p.drawLine(QPointF(10, 20), QPointF(14, 20));
      p.drawLine(QPointF(3, 3), QPointF(21, 21));
      break;
    }
    case ChatIcon::chatBubble: {
      QPainterPath bubble;
      bubble.addRoundedRect(QRectF(3, 4, 18, 13), 3, 3);
      p.drawPath(bubble);
      p.drawPolyline(QPolygonF({QPointF(7, 17), QPointF(6, 21), QPointF(11, 17)}));
      break;
    }
    case ChatIcon::plus:
      p.drawLine(QPointF(12, 5), QPointF(12, 19));
      p.drawLine(QPointF(5, 12), QPointF(19, 12));
      break;
  }
  p.restore();
}

QIcon chatIcon(ChatIcon icon, int size, const QColor& colour) {
  QPixmap pixmap(size * 2, size * 2);
  pixmap.setDevicePixelRatio(2);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  paintChatIcon(painter, QRectF(0, 0, size, size), icon, colour);
  painter.end();
  return QIcon(pixmap);
}

}  // namespace veko
