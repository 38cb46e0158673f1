/*
 * Draws the small line icons of the look settings from code and returns them as a QIcon in the
 * requested size and colour. lookIcon() prepares one pixmap per pixel density and scales the
 * painter, so paintIcon() can use the same 24-unit coordinates for each.
 */
#include "app/ui/account/look_page.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>
#include <cmath>

#include "app/core/services/translation.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/kit/theme.h"

namespace veko::look {
namespace {

void paintIcon(QPainter& p, LookIcon icon, const QColor& colour) {
  // Drawn on a 24-unit grid.
  QPen pen(colour, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  switch (icon) {
    case LookIcon::back:
      p.drawLine(QPointF(5, 12), QPointF(19, 12));
      p.drawPolyline(QPolygonF({QPointF(11, 6), QPointF(5, 12), QPointF(11, 18)}));
      break;
    case LookIcon::check:
      p.drawPolyline(QPolygonF({QPointF(5, 12.5), QPointF(10, 17.5), QPointF(19.5, 7)}));
      break;
    // The disc takes the given colour, but the tick on it is white whatever that colour is.
    case LookIcon::checkCircle: {
      p.setPen(Qt::NoPen);
      p.setBrush(colour);
      p.drawEllipse(QPointF(12, 12), 10, 10);
      QPen mark(Qt::white, 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
      p.setPen(mark);
      p.setBrush(Qt::NoBrush);
      p.drawPolyline(QPolygonF({QPointF(7.5, 12.3), QPointF(10.7, 15.5), QPointF(16.5, 9)}));
      break;
    }
    case LookIcon::lightMode:
      p.drawEllipse(QPointF(12, 12), 4.2, 4.2);
      // Eight rays, 45 degrees apart, run from radius 7 to 9.5 around the centre: k = 0 gives (19,
      // 12) to (21.5, 12).
      for (int k = 0; k < 8; ++k) {
        const double a = k * M_PI / 4;
        p.drawLine(QPointF(12 + 7 * std::cos(a), 12 + 7 * std::sin(a)),
                   QPointF(12 + 9.5 * std::cos(a), 12 + 9.5 * std::sin(a)));
      }
      break;
    case LookIcon::darkMode: {
      QPainterPath moon;
      moon.addEllipse(QPointF(12, 12), 8.5, 8.5);
      QPainterPath bite;
      bite.addEllipse(QPointF(16.5, 8), 7, 7);
      p.drawPath(moon.subtracted(bite));
      break;
    }
    case LookIcon::chevron:
      p.drawPolyline(QPolygonF({QPointF(9, 6), QPointF(15, 12), QPointF(9, 18)}));
      break;
    case LookIcon::search:
      p.drawEllipse(QPointF(10.5, 10.5), 6, 6);
      p.drawLine(QPointF(15, 15), QPointF(20, 20));
      break;
  }
}

}  // namespace

// For a size of 20 this makes pixmaps of 20 and 40 pixels, painted at factors of 20/24 and 40/24.
QIcon lookIcon(LookIcon icon, int size, const QColor& colour) {
  QIcon result;
  for (int scale : {1, 2}) {
    QPixmap pixmap(size * scale, size * scale);
    pixmap.fill(Qt::transparent);
    {
      QPainter p(&pixmap);
      p.setRenderHint(QPainter::Antialiasing);
      p.scale(size * scale / 24.0, size * scale / 24.0);
      paintIcon(p, icon, colour);
    }
    // Set after painting: a ratio of 2 set earlier would make the painter scale the drawing a
    // second time.
    pixmap.setDevicePixelRatio(scale);
    result.addPixmap(pixmap);
  }
  return result;
}

}  // namespace veko::look
