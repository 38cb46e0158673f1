#include "app/ui/agent/agent_view_icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace veko {

namespace {

void draw(QPainter& p, AgentIcon icon) {
  switch (icon) {
    case AgentIcon::plus:
      p.drawLine(QPointF(12, 5), QPointF(12, 19));
      p.drawLine(QPointF(5, 12), QPointF(19, 12));
      break;
    case AgentIcon::close:
      p.drawLine(QPointF(6.5, 6.5), QPointF(17.5, 17.5));
      p.drawLine(QPointF(17.5, 6.5), QPointF(6.5, 17.5));
      break;
    case AgentIcon::check:
      p.drawPolyline(QPolygonF({QPointF(5, 12.5), QPointF(10, 17.5), QPointF(19.5, 7)}));
      break;
    case AgentIcon::stop: {
      const QBrush was = p.brush();
      p.setBrush(p.pen().color());
      p.drawRoundedRect(QRectF(7, 7, 10, 10), 1.5, 1.5);
      p.setBrush(was);
      break;
    }
    case AgentIcon::arrowUp:
      p.drawLine(QPointF(12, 19), QPointF(12, 5.5));
      p.drawPolyline(QPolygonF({QPointF(6, 11), QPointF(12, 5), QPointF(18, 11)}));
      break;
    case AgentIcon::dropDown: {
      const QBrush was = p.brush();
      p.setBrush(p.pen().color());
      p.drawPolygon(QPolygonF({QPointF(8, 10), QPointF(16, 10), QPointF(12, 14.5)}));
      p.setBrush(was);
      break;
    }
    case AgentIcon::chevronRight:
      p.drawPolyline(QPolygonF({QPointF(9.5, 6), QPointF(15.5, 12), QPointF(9.5, 18)}));
      break;
    case AgentIcon::chevronDown:
      p.drawPolyline(QPolygonF({QPointF(6, 9.5), QPointF(12, 15.5), QPointF(18, 9.5)}));
      break;
    case AgentIcon::thinking: {
      // A light bulb: the model's public thinking.
      QPainterPath bulb;
      bulb.moveTo(9, 16.5);
      bulb.cubicTo(9, 14, 5.5, 12.5, 5.5, 9);
      bulb.cubicTo(5.5, 5.4, 8.4, 2.8, 12, 2.8);
      bulb.cubicTo(15.6, 2.8, 18.5, 5.4, 18.5, 9);
      bulb.cubicTo(18.5, 12.5, 15, 14, 15, 16.5);
      bulb.closeSubpath();
      p.drawPath(bulb);
      p.drawLine(QPointF(9.5, 19.5), QPointF(14.5, 19.5));
      p.drawLine(QPointF(10.5, 22), QPointF(13.5, 22));
      break;
    }
    case AgentIcon::terminal:
      p.drawRoundedRect(QRectF(3, 4.5, 18, 15), 2.5, 2.5);
      p.drawPolyline(QPolygonF({QPointF(7, 9.5), QPointF(10, 12), QPointF(7, 14.5)}));
      p.drawLine(QPointF(12, 15), QPointF(17, 15));
      break;
    case AgentIcon::document:
      p.drawPolygon(QPolygonF({QPointF(6, 3), QPointF(14, 3), QPointF(19, 8), QPointF(19, 21), QPointF(6, 21)}));
      p.drawPolyline(QPolygonF({QPointF(14, 3), QPointF(14, 8), QPointF(19, 8)}));
      p.drawLine(QPointF(9, 13), QPointF(16, 13));
      p.drawLine(QPointF(9, 17), QPointF(16, 17));
      break;
    case AgentIcon::folder:
      p.drawPolygon(QPolygonF(
          {QPointF(3, 6), QPointF(9.5, 6), QPointF(11.5, 8.5), QPointF(21, 8.5), QPointF(21, 19), QPointF(3, 19)}));
      break;
    case AgentIcon::house:
      p.drawPolyline(QPolygonF({QPointF(3, 11.5), QPointF(12, 4), QPointF(21, 11.5)}));
      p.drawPolyline(QPolygonF({QPointF(5.5, 10), QPointF(5.5, 20), QPointF(18.5, 20), QPointF(18.5, 10)}));
      p.drawRect(QRectF(10, 14, 4, 6));
      break;
    case AgentIcon::puzzle: {
      QPainterPath piece;
      piece.moveTo(4, 8);
      piece.lineTo(9, 8);
      piece.arcTo(QRectF(9, 5, 5, 5), 200, -220);
      piece.lineTo(19, 8);
      piece.lineTo(19, 12);
      piece.arcTo(QRectF(17, 12, 5, 5), 110, -220);
      piece.lineTo(19, 20);
      piece.lineTo(4, 20);
      piece.closeSubpath();
      p.drawPath(piece);
      break;
    }
    case AgentIcon::tune:
      p.drawLine(QPointF(4, 7), QPointF(20, 7));
      p.drawLine(QPointF(4, 12), QPointF(20, 12));
      p.drawLine(QPointF(4, 17), QPointF(20, 17));
      p.drawEllipse(QPointF(15, 7), 2, 2);
      p.drawEllipse(QPointF(8, 12), 2, 2);
      p.drawEllipse(QPointF(13, 17), 2, 2);
      break;
    case AgentIcon::paperClip: {
      QPainterPath clip;
      clip.moveTo(16.5, 7);
      clip.lineTo(16.5, 16);
      clip.arcTo(QRectF(7.5, 11.5, 9, 9), 0, -180);
      clip.lineTo(7.5, 6.5);
      clip.arcTo(QRectF(7.5, 3, 6, 6), 180, -180);
      clip.lineTo(13.5, 15.5);
      clip.arcTo(QRectF(10.5, 14, 3, 3), 0, -180);
      clip.lineTo(10.5, 8);
      p.drawPath(clip);
      break;
    }
    case AgentIcon::shield:
      p.drawPolygon(QPolygonF({QPointF(12, 2.5), QPointF(19.5, 5.5), QPointF(19.5, 11), QPointF(18, 16),
                               QPointF(12, 21.5), QPointF(6, 16), QPointF(4.5, 11), QPointF(4.5, 5.5)}));
      break;
    case AgentIcon::verifiedUser:
      p.drawPolygon(QPolygonF({QPointF(12, 2.5), QPointF(19.5, 5.5), QPointF(19.5, 11), QPointF(18, 16),
                               QPointF(12, 21.5), QPointF(6, 16), QPointF(4.5, 11), QPointF(4.5, 5.5)}));
      p.drawPolyline(QPolygonF({QPointF(8.5, 12), QPointF(11, 14.5), QPointF(15.5, 9.5)}));
      break;
    case AgentIcon::copy:
      p.drawRoundedRect(QRectF(8.5, 8.5, 12, 12), 2, 2);
      p.drawPolyline(QPolygonF(
          {QPointF(15.5, 5.5), QPointF(15.5, 3.5), QPointF(3.5, 3.5), QPointF(3.5, 15.5), QPointF(5.5, 15.5)}));
      break;
  }
}

}  // namespace

void paintAgentIcon(QPainter& painter, const QRectF& box, AgentIcon icon, const QColor& colour) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.translate(box.topLeft());
  painter.scale(box.width() / 24.0, box.height() / 24.0);
  painter.setPen(QPen(colour, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  painter.setBrush(Qt::NoBrush);
  draw(painter, icon);
  painter.restore();
}

QIcon agentIcon(AgentIcon icon, int size, const QColor& colour) {
  QIcon result;
  for (int scale : {1, 2}) {
    QPixmap pixmap(size * scale, size * scale);
    pixmap.setDevicePixelRatio(scale);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    paintAgentIcon(p, QRectF(0, 0, size, size), icon, colour);
    p.end();
    result.addPixmap(pixmap);
  }
  return result;
}

}  // namespace veko
