#include "app/ui/agent/agent_tab_icons.h"

#include "app/ui/kit/glyphs.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace veko {

namespace {

void draw(QPainter& p, AgentTabIcon icon, const QColor& c) {
  // A 24-unit box, as the kit's glyphs use.
  QPen pen(c, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  auto glyph = [&](ui::Glyph g) { ui::paintGlyph(p, QRectF(0, 0, 24, 24), g, c); };
  switch (icon) {
    case AgentTabIcon::sparkle:
      glyph(ui::Glyph::sparkles);
      break;
    case AgentTabIcon::tune:
      glyph(ui::Glyph::tune);
      break;
    case AgentTabIcon::plus:
      glyph(ui::Glyph::add);
      break;
    case AgentTabIcon::close:
      glyph(ui::Glyph::close);
      break;
    case AgentTabIcon::arrowForward:
      glyph(ui::Glyph::arrowForward);
      break;
    case AgentTabIcon::more:
      glyph(ui::Glyph::moreVert);
      break;
    case AgentTabIcon::chat:
      glyph(ui::Glyph::forum);
      break;
    case AgentTabIcon::folder: {
      QPainterPath path;
      path.moveTo(3, 6);
      path.lineTo(9, 6);
      path.lineTo(11, 8);
      path.lineTo(21, 8);
      path.lineTo(21, 19);
      path.lineTo(3, 19);
      path.closeSubpath();
      p.drawPath(path);
      break;
    }
    case AgentTabIcon::speed:
      p.drawArc(QRectF(3, 5, 18, 18), 0, 180 * 16);
      p.drawLine(QPointF(12, 14), QPointF(17, 9));
      break;
    case AgentTabIcon::checklist:
      for (int i = 0; i < 3; ++i) {
        p.drawLine(QPointF(10, 6 + i * 6), QPointF(21, 6 + i * 6));
        p.drawPolyline(QPolygonF{QPointF(3, 6 + i * 6), QPointF(5, 8 + i * 6), QPointF(8, 4 + i * 6)});
      }
      break;
    case AgentTabIcon::puzzle: {
      QPainterPath path;
      path.moveTo(4, 8);
      path.lineTo(9, 8);
      path.arcTo(QRectF(9, 4, 4, 4), 180, -180);
      path.lineTo(18, 8);
      path.lineTo(18, 12);
      path.arcTo(QRectF(17, 12, 4, 4), 90, -180);
      path.lineTo(18, 20);
      path.lineTo(4, 20);
      path.closeSubpath();
      p.drawPath(path);
      break;
    }
    case AgentTabIcon::menu:
    case AgentTabIcon::menuOpen:
      for (int i = 0; i < 3; ++i)
        p.drawLine(QPointF(4, 7 + i * 5), QPointF(i == 1 && icon == AgentTabIcon::menuOpen ? 14 : 20, 7 + i * 5));
      if (icon == AgentTabIcon::menuOpen) p.drawPolyline(QPolygonF{QPointF(20, 9), QPointF(17, 12), QPointF(20, 15)});
      break;
    case AgentTabIcon::panel:
    case AgentTabIcon::panelOpen:
      p.drawRoundedRect(QRectF(3, 4, 18, 16), 2, 2);
      p.drawLine(QPointF(15, 4), QPointF(15, 20));
      if (icon == AgentTabIcon::panelOpen) p.fillRect(QRectF(15, 4, 6, 16), c);
      break;
    case AgentTabIcon::play: {
      p.setBrush(c);
      p.drawPolygon(QPolygonF{QPointF(8, 5), QPointF(19, 12), QPointF(8, 19)});
      break;
    }
    case AgentTabIcon::stop:
      p.setBrush(c);
      p.drawRoundedRect(QRectF(6, 6, 12, 12), 2, 2);
      break;
    case AgentTabIcon::hand: {
      QPainterPath path;
      path.moveTo(7, 13);
      path.lineTo(7, 6);
      path.moveTo(10, 12);
      path.lineTo(10, 4);
      path.moveTo(13, 12);
      path.lineTo(13, 5);
      path.moveTo(16, 13);
      path.lineTo(16, 7);
      path.moveTo(7, 13);
      path.quadTo(6, 21, 12, 21);
      path.quadTo(17, 21, 18, 15);
      path.lineTo(16, 13);
      p.drawPath(path);
      break;
    }
    case AgentTabIcon::checkCircle:
      p.drawEllipse(QRectF(3, 3, 18, 18));
      p.drawPolyline(QPolygonF{QPointF(8, 12), QPointF(11, 15), QPointF(16, 9)});
      break;
    case AgentTabIcon::timelapse:
      p.drawEllipse(QRectF(3, 3, 18, 18));
      p.setBrush(c);
      p.drawPie(QRectF(7, 7, 10, 10), 90 * 16, -120 * 16);
      break;
    case AgentTabIcon::error:
      p.drawEllipse(QRectF(3, 3, 18, 18));
      p.drawLine(QPointF(12, 7), QPointF(12, 13));
      p.drawPoint(QPointF(12, 16.5));
      break;
    case AgentTabIcon::file:
    case AgentTabIcon::document: {
      QPainterPath path;
      path.moveTo(6, 3);
      path.lineTo(14, 3);
      path.lineTo(19, 8);
      path.lineTo(19, 21);
      path.lineTo(6, 21);
      path.closeSubpath();
      p.drawPath(path);
      if (icon == AgentTabIcon::document) {
        p.drawLine(QPointF(9, 13), QPointF(16, 13));
        p.drawLine(QPointF(9, 17), QPointF(16, 17));
      }
      break;
    }
    case AgentTabIcon::code:
      p.drawPolyline(QPolygonF{QPointF(8, 7), QPointF(3, 12), QPointF(8, 17)});
      p.drawPolyline(QPolygonF{QPointF(16, 7), QPointF(21, 12), QPointF(16, 17)});
      break;
    case AgentTabIcon::explore:
      p.drawEllipse(QRectF(3, 3, 18, 18));
      p.drawPolygon(QPolygonF{QPointF(15.5, 8.5), QPointF(13.5, 13.5), QPointF(8.5, 15.5), QPointF(10.5, 10.5)});
      break;
    case AgentTabIcon::arrowNorthWest:
      p.drawLine(QPointF(18, 18), QPointF(7, 7));
      p.drawPolyline(QPolygonF{QPointF(7, 15), QPointF(7, 7), QPointF(15, 7)});
      break;
    case AgentTabIcon::attach: {
      QPainterPath path;
      path.moveTo(16, 7);
      path.lineTo(16, 16);
      path.arcTo(QRectF(8, 12, 8, 8), 0, -180);
      path.lineTo(8, 6);
      path.arcTo(QRectF(8, 3, 5, 5), 180, -180);
      path.lineTo(13, 15);
      p.drawPath(path);
      break;
    }
  }
}

}  // namespace

QIcon agentTabIcon(AgentTabIcon icon, int size, const QColor& colour) {
  QIcon out;
  for (qreal ratio : {1.0, 2.0}) {
    QPixmap pixmap(QSize(size, size) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(size / 24.0, size / 24.0);
    draw(painter, icon, colour);
    painter.end();
    out.addPixmap(pixmap);
  }
  return out;
}

}  // namespace veko
