#include "app/ui/feed/feed_icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include "app/ui/chat_icons.h"
#include "app/ui/kit/glyphs.h"

namespace veko {

QIcon feedIcon(FeedIcon icon, int size, const QColor& colour) {
  if (icon == FeedIcon::reply) return chatIcon(ChatIcon::chatBubble, size, colour);
  if (icon == FeedIcon::bookmark) return chatIcon(ChatIcon::bookmark, size, colour);
  if (icon == FeedIcon::globe) return ui::glyphIcon(ui::Glyph::globe, size, colour);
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
    case FeedIcon::heart:
    case FeedIcon::heartFilled:
      path.moveTo(12, 20);
      path.cubicTo(4, 14, 2.5, 10.5, 3.5, 7.5);
      path.cubicTo(4.8, 4, 9.5, 3.5, 12, 7);
      path.cubicTo(14.5, 3.5, 19.2, 4, 20.5, 7.5);
      path.cubicTo(21.5, 10.5, 20, 14, 12, 20);
      if (icon == FeedIcon::heartFilled) p.setBrush(colour);
      p.drawPath(path);
      break;
    case FeedIcon::bookmarkFilled:
      path.moveTo(6.5, 3.5);
      path.lineTo(17.5, 3.5);
      path.lineTo(17.5, 20.5);
      path.lineTo(12, 16.5);
      path.lineTo(6.5, 20.5);
      path.closeSubpath();
      p.setBrush(colour);
      p.drawPath(path);
      break;
    case FeedIcon::forward:
      // A curved arrow leaving to the right.
      path.moveTo(4, 19);
      path.cubicTo(4, 12.5, 8, 9.5, 14, 9.5);
      path.lineTo(19.5, 9.5);
      path.moveTo(15, 5);
      path.lineTo(19.5, 9.5);
      path.lineTo(15, 14);
      p.drawPath(path);
      break;
    case FeedIcon::moreHoriz:
      p.setPen(Qt::NoPen);
      p.setBrush(colour);
      for (int x : {5, 12, 19}) p.drawEllipse(QPointF(x, 12), 2, 2);
      break;
    case FeedIcon::bell:
      path.moveTo(5, 17);
      path.lineTo(19, 17);
      path.lineTo(17.5, 14.5);
      path.lineTo(17.5, 10);
      path.cubicTo(17.5, 6.5, 15, 4, 12, 4);
      path.cubicTo(9, 4, 6.5, 6.5, 6.5, 10);
      path.lineTo(6.5, 14.5);
      path.closeSubpath();
      p.drawPath(path);
      p.drawLine(QPointF(10, 20), QPointF(14, 20));
      break;
    default:
      break;
  }
  p.end();
  return QIcon(pixmap);
}

}  // namespace veko
