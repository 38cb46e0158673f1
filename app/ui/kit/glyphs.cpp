/*
 * Draws the kit's icons from code and hands them out as pixmaps and icons. glyphIcon asks
 * glyphPixmap for one picture per density; glyphPixmap looks in Qt's pixmap cache and on a miss
 * has paintGlyph paint a new one. paintGlyph fits the glyph's grid to the box, sets pen and brush,
 * and offers the glyph to the draw functions in turn until one returns true, while the settings
 * glyphs, told by their place in the enum, go straight to their own function. The draw functions
 * may leave pen, brush and transform changed, because paintGlyph saves and restores the painter
 * around them.
 */
#include "app/ui/kit/glyphs.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPixmapCache>
#include <algorithm>
#include <cmath>

namespace veko::ui {

namespace {

// Every drawing below runs on a painter already scaled to the glyph's grid, with a round-capped pen of
// the glyph's colour and no brush. A glyph that fills a part sets the brush itself.

void bellShape(QPainter& p) {
  // The dome is two curves that meet at (12, 4), mirrored about x = 12 (17.5 against 6.5, 15
  // against 9). closeSubpath draws the last side, from (6.5, 14.5) out to (5, 17). bell and
  // bellOff share this shape, so a change here moves both.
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
}

// A sheet with its upper right corner cut off.
void pageOutline(QPainter& p) {
  // The cut runs from (14, 3) to (19, 8), and closeSubpath adds the left edge. noteAdd, page and
  // pageLines all build on this outline, so their marks must stay inside x 6 to 19 and y 3 to 21.
  QPainterPath path;
  path.moveTo(6, 3);
  path.lineTo(14, 3);
  path.lineTo(19, 8);
  path.lineTo(19, 21);
  path.lineTo(6, 21);
  path.closeSubpath();
  p.drawPath(path);
}

// Ends on its own starting point (6.5, 3.5), so the outline closes without closeSubpath. hangUp
// draws the same points on a turned painter.
void phoneShape(QPainter& p) {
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
}

// The lens is an open line whose two ends lie on the body's right edge, 2.5 + 13 = 15.5; that edge
// closes it. If the body moves or changes width, the ends must follow.
void videoShape(QPainter& p) {
  p.drawRoundedRect(QRectF(2.5, 6.5, 13, 11), 2, 2);
  p.drawPolyline(QPolygonF({QPointF(15.5, 10.5), QPointF(21.5, 7), QPointF(21.5, 17), QPointF(15.5, 13.5)}));
}

// The holder is a single curve whose control points lie at y = 19, but it only sinks to (11 + 3 *
// 19 + 3 * 19 + 11) / 8 = 17. The stand starts at 17.5, just under that lowest point.
void micShape(QPainter& p) {
  p.drawRoundedRect(QRectF(9, 3, 6, 11), 3, 3);
  QPainterPath arc;
  arc.moveTo(5.5, 11);
  arc.cubicTo(5.5, 19, 18.5, 19, 18.5, 11);
  p.drawPath(arc);
  p.drawLine(QPointF(12, 17.5), QPointF(12, 21));
  p.drawLine(QPointF(9, 21), QPointF(15, 21));
}

// The stroke across a device that is off.
void offSlash(QPainter& p) { p.drawLine(QPointF(4, 3.5), QPointF(20.5, 20.5)); }

// A disc filled with the glyph's colour and a tick through it: the tick stays white on any disc, at its
// own weight.
void tickedDisc(QPainter& p, const QColor& colour, const QPolygonF& tick) {
  // With no pen the disc is exactly 10 in radius, without half a stroke more around it. The
  // glyph's stroke therefore has no part in the disc or the tick. The tick's 2.2 is in grid units:
  // in a box 48 wide it comes out as 2.2 * 48 / 24 = 4.4.
  p.setPen(Qt::NoPen);
  p.setBrush(colour);
  p.drawEllipse(QPointF(12, 12), 10, 10);
  p.setPen(QPen(Qt::white, 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  p.drawPolyline(tick);
}

// The kit's first glyphs: the tabs, app bars and empty states.
bool drawKitGlyph(QPainter& p, Glyph glyph, const QColor& colour) {
  // The draw functions keep one contract that paintGlyph's chain rests on: a known glyph is drawn
  // and answered with true, an unknown one is answered with false before the painter is touched.
  // An enum value without a case in the function it is sent to paints nothing.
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
      // Nothing is filled here, so a line running behind the first bubble would show through it.
      // The second bubble is therefore an open line that starts at x = 18 and ends at y = 16,
      // clear of the first one's edges at 16 and 14.
      back.addRoundedRect(QRectF(3, 4, 13, 10), 2.5, 2.5);
      p.drawPath(back);
      p.drawPolyline(QPolygonF({QPointF(6, 14), QPointF(5, 17.5), QPointF(9, 14)}));
      p.drawPolyline(QPolygonF({QPointF(18, 8), QPointF(21, 8), QPointF(21, 18), QPointF(19, 18), QPointF(19, 20.5),
                                QPointF(16, 18), QPointF(9, 18), QPointF(9, 16)}));
      break;
    }
    case Glyph::sparkles: {
      // Each side is a quadratic curve with the star's centre as control point, which bends it
      // inwards between two tips. Halfway along, a side is only r / 4 from the centre in x and in
      // y: 1.875 for the large star with r = 7.5.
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
      // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock, so 0 and
      // 180 * 16 give the upper half of the ellipse. The box reaches y = 26, outside the grid, but
      // the arc stops at its middle, y = 20. The other shoulders in these glyphs work the same
      // way.
      p.drawArc(QRectF(4.5, 14, 15, 12), 0, 180 * 16);
      break;
    case Glyph::people:
    case Glyph::groups:
      // Two enum values share one picture. glyphPixmap still keeps them apart in the cache, since
      // its key holds the enum number.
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
      // The brush fills the three knobs; lines take no notice of it. tuneOutline repeats the same
      // points without a brush, so the tracks show through its rings, and a change here has to be
      // made there as well.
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
      // Eight teeth, 45 degrees apart, run from radius 6 to 8.5 and so start on the ring drawn
      // after them. For i = 2 the angle is 90 degrees and the tooth goes from (12, 18) to (12,
      // 20.5): downwards, as y grows down.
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
      // The pen stays on, so each dot grows by half a stroke: with a stroke of 2 its radius is 1.2
      // + 1 = 2.2. moreHoriz takes the pen off and its dots keep one size.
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
      // The shaft starts on the ring, at 45 degrees: 4.5 * 0.707 = 3.18 right of and above (8,
      // 15). Its points all have x + y = 23, and so do (17, 6) and (14.5, 8.5), where the two
      // teeth leave it.
      p.drawLine(QPointF(11.2, 11.8), QPointF(20, 3));
      p.drawLine(QPointF(17, 6), QPointF(20, 9));
      p.drawLine(QPointF(14.5, 8.5), QPointF(16.5, 10.5));
      break;
    default:
      return false;
  }
  return true;
}

// The compose button's feather (on a 32-unit grid) and the send button's paper plane.
bool drawFilledGlyph(QPainter& p, Glyph glyph, const QColor& colour) {
  // Both glyphs here are filled with fillPath, which uses neither the painter's pen nor its brush.
  // The stroke a caller asks for therefore changes nothing in them.
  switch (glyph) {
    case Glyph::feather: {
      // These points need the 32-unit grid paintGlyph picks for this one glyph; on the usual 24
      // units the feather, which reaches x = 27.8 and y = 28.1, would run out of its box.
      QPainterPath vane;
      vane.setFillRule(Qt::OddEvenFill);  // the second contour cuts the vane's slit out of the first
      vane.moveTo(9.1, 24.1);
      vane.cubicTo(9.4, 16.9, 12.3, 10.2, 17.3, 6.5);
      vane.cubicTo(20.4, 4.2, 24, 3.4, 27.4, 4.1);
      vane.cubicTo(27.8, 5.5, 26.9, 7, 25.5, 8.1);
      vane.lineTo(20, 10.4);
      vane.lineTo(25, 9.7);
      vane.cubicTo(24.6, 11.2, 23.6, 12.5, 22.1, 13.6);
      vane.lineTo(17.3, 15.2);
      vane.lineTo(21.1, 14.6);
      vane.cubicTo(20.2, 16.3, 18.8, 17.9, 16.8, 19.1);
      vane.lineTo(14, 20);
      vane.lineTo(16.2, 19.8);
      vane.cubicTo(13.9, 22.2, 11.6, 23.6, 9.1, 24.1);
      vane.closeSubpath();
      vane.moveTo(10, 22.9);
      vane.cubicTo(12.5, 15, 17.6, 9.4, 23.7, 6.6);
      vane.cubicTo(17.9, 10.2, 13.4, 16, 10.8, 23);
      vane.closeSubpath();
      p.fillPath(vane, colour);
      QPainterPath quill;
      quill.moveTo(5.3, 28.1);
      quill.cubicTo(8, 18.4, 13.7, 10.8, 21.5, 6.9);
      // The quill keeps its own fine line whatever the stroke of the set.
      QPen pen(colour, 1.6);
      // A new QPen has square caps, unlike the pen paintGlyph set, so the round cap is asked for
      // again. The width is in the 32-unit grid: in a box 24 wide the quill is 1.6 * 24 / 32 = 1.2
      // thick.
      pen.setCapStyle(Qt::RoundCap);
      p.setPen(pen);
      p.drawPath(quill);
      break;
    }
    case Glyph::paperPlane: {
      QPainterPath plane;
      plane.setFillRule(Qt::WindingFill);
      // One single contour. After the tail it turns back at (12, 15.4), climbs to (18.2, 8.8) and
      // returns to (9.2, 14.2), which leaves the fold between the wings as a notch outside the
      // filled part, open to the lower left.
      plane.moveTo(3, 10.8);
      plane.lineTo(20.1, 4.1);
      plane.cubicTo(21.4, 3.6, 22, 4.3, 21.7, 5.6);
      plane.lineTo(18.9, 19.7);
      plane.cubicTo(18.7, 21, 17.9, 21.3, 16.8, 20.5);
      plane.lineTo(12.1, 17);
      plane.cubicTo(11.3, 16.4, 11.4, 16, 12, 15.4);
      plane.lineTo(17.9, 9.8);
      plane.cubicTo(18.4, 9.3, 18.5, 8.9, 18.2, 8.8);
      plane.cubicTo(18, 8.7, 17.7, 8.8, 17.3, 9);
      plane.lineTo(9.2, 14.2);
      plane.cubicTo(8.6, 14.6, 8.1, 14.6, 7.4, 14.4);
      plane.lineTo(3.1, 13.1);
      plane.cubicTo(1.5, 12.6, 1.7, 11.3, 3, 10.8);
      plane.closeSubpath();
      p.fillPath(plane, colour);
      break;
    }
    default:
      return false;
  }
  return true;
}

// The conversation's composer, header, panels and menus, and the call controls.
bool drawChatGlyph(QPainter& p, Glyph glyph, const QColor& colour) {
  switch (glyph) {
    case Glyph::emoji:
      p.drawEllipse(QPointF(12, 12), 9, 9);
      // From 200 degrees on for 140, to 340: the arc passes 270, the bottom of its box, and so
      // curves as a smile. A start of 20 would turn it into a frown.
      p.drawArc(QRectF(7.5, 8, 9, 8.5), 200 * 16, 140 * 16);
      p.setBrush(colour);
      p.drawEllipse(QPointF(9, 10), 0.6, 0.6);
      p.drawEllipse(QPointF(15, 10), 0.6, 0.6);
      break;
    case Glyph::keyboard:
      p.drawRoundedRect(QRectF(2.5, 6, 19, 12), 2, 2);
      // drawPoint leaves a dot as wide as the pen, round because the pen's cap is round. The keys
      // so grow and shrink with the stroke, as do the dots of error and server.
      for (qreal x : {6.0, 9.5, 13.0, 16.5}) p.drawPoint(QPointF(x, 10));
      p.drawLine(QPointF(8, 14.5), QPointF(16, 14.5));
      break;
    case Glyph::photo:
      p.drawRoundedRect(QRectF(3.5, 4.5, 17, 15), 2, 2);
      p.drawPolyline(
          QPolygonF({QPointF(4, 17), QPointF(9, 12), QPointF(13, 16), QPointF(15.5, 13.5), QPointF(20, 18)}));
      p.drawEllipse(QPointF(15.5, 9), 1.5, 1.5);
      break;
    case Glyph::camera:
      p.drawPolyline(QPolygonF({QPointF(3, 8.5), QPointF(7.5, 8.5), QPointF(9, 6), QPointF(15, 6), QPointF(16.5, 8.5),
                                QPointF(21, 8.5), QPointF(21, 19), QPointF(3, 19), QPointF(3, 8.5)}));
      p.drawEllipse(QPointF(12, 13.5), 3.5, 3.5);
      break;
    case Glyph::phone:
      phoneShape(p);
      break;
    case Glyph::hangUp:
      // The receiver turned down: the sign of putting the phone back.
      p.translate(12, 12);
      // The turn is made between a shift of the centre (12, 12) to the origin and the shift back.
      // Rotating alone would swing the receiver around the grid's corner and out of the box. The
      // transform is left turned, which paintGlyph's restore undoes.
      p.rotate(135);
      p.translate(-12, -12);
      phoneShape(p);
      break;
    case Glyph::file:
      // Drawn in one go: round the sheet back to (14, 3), then down to (14, 7) and across to (18,
      // 7), which adds the folded corner.
      p.drawPolyline(QPolygonF({QPointF(14, 3), QPointF(6, 3), QPointF(6, 21), QPointF(18, 21), QPointF(18, 7),
                                QPointF(14, 3), QPointF(14, 7), QPointF(18, 7)}));
      p.drawLine(QPointF(9, 12), QPointF(15, 12));
      p.drawLine(QPointF(9, 16), QPointF(15, 16));
      break;
    case Glyph::video:
      videoShape(p);
      break;
    case Glyph::videoOff:
      // videoOff and micOff take their stroke from offSlash; bellOff, searchOff, eyeOff and hidden
      // draw lines of their own. A change to offSlash does not reach those four.
      videoShape(p);
      offSlash(p);
      break;
    case Glyph::download:
      p.drawLine(QPointF(12, 4), QPointF(12, 15));
      p.drawPolyline(QPolygonF({QPointF(7, 10.5), QPointF(12, 15.5), QPointF(17, 10.5)}));
      p.drawLine(QPointF(5, 20), QPointF(19, 20));
      break;
    case Glyph::reply: {
      p.drawPolyline(QPolygonF({QPointF(9, 5), QPointF(3.5, 10.5), QPointF(9, 16)}));
      // The box reaches x = 36, far outside the grid, but the arc covers just 90 to 150 degrees of
      // it: from (20, 10.5) leftwards and down to about (6.1, 15.5).
      p.drawArc(QRectF(4, 10.5, 32, 20), 90 * 16, 60 * 16);
      QPainterPath tail;
      tail.moveTo(3.5, 10.5);
      tail.lineTo(13, 10.5);
      tail.cubicTo(17.5, 10.5, 20.5, 13.5, 20.5, 19);
      p.drawPath(tail);
      break;
    }
    case Glyph::bookmark:
      // drawPolyline never fills, whatever the brush. bookmarkFilled traces the same five points
      // as a path so that it can be filled; the two must stay alike or the mark would jump when it
      // is switched.
      p.drawPolyline(QPolygonF({QPointF(6.5, 3.5), QPointF(17.5, 3.5), QPointF(17.5, 20.5), QPointF(12, 16.5),
                                QPointF(6.5, 20.5), QPointF(6.5, 3.5)}));
      break;
    case Glyph::copy:
      p.drawRoundedRect(QRectF(8.5, 8.5, 12, 12), 1.5, 1.5);
      // The rear sheet stops at 5.5, short of the front sheet's edge at 8.5. With nothing filled,
      // a full outline would show through the sheet in front.
      p.drawPolyline(QPolygonF(
          {QPointF(5.5, 15.5), QPointF(3.5, 15.5), QPointF(3.5, 3.5), QPointF(15.5, 3.5), QPointF(15.5, 5.5)}));
      break;
    case Glyph::textFields:
      p.drawLine(QPointF(3, 5), QPointF(14, 5));
      p.drawLine(QPointF(8.5, 5), QPointF(8.5, 19));
      p.drawLine(QPointF(13, 11), QPointF(21, 11));
      p.drawLine(QPointF(17, 11), QPointF(17, 19));
      break;
    case Glyph::bell:
      bellShape(p);
      break;
    case Glyph::bellOff:
      bellShape(p);
      p.drawLine(QPointF(3, 3), QPointF(21, 21));
      break;
    case Glyph::chatBubble: {
      QPainterPath bubble;
      bubble.addRoundedRect(QRectF(3, 4, 18, 13), 3, 3);
      p.drawPath(bubble);
      p.drawPolyline(QPolygonF({QPointF(7, 17), QPointF(6, 21), QPointF(11, 17)}));
      break;
    }
    case Glyph::mic:
      micShape(p);
      break;
    case Glyph::micOff:
      micShape(p);
      offSlash(p);
      break;
    case Glyph::speaker: {
      QPainterPath body;
      body.moveTo(4, 9.5);
      body.lineTo(8, 9.5);
      body.lineTo(12.5, 5.5);
      body.lineTo(12.5, 18.5);
      body.lineTo(8, 14.5);
      body.lineTo(4, 14.5);
      body.closeSubpath();
      p.drawPath(body);
      // A start of -60 degrees and a span of 120 centre each sound wave on three o'clock. The
      // boxes differ in place as well as size, so the waves reach x = 17 and x = 21 and stay
      // apart.
      p.drawArc(QRectF(10, 8.5, 7, 7), -60 * 16, 120 * 16);
      p.drawArc(QRectF(9, 5, 12, 14), -60 * 16, 120 * 16);
      break;
    }
    case Glyph::flip:
      // Two arcs of 150 degrees leave gaps of 30 between them, 170 to 200 and 350 to 20. Each
      // arrowhead sits where an arc starts: 20 degrees on a radius of 7 is (18.6, 9.6). The second
      // is the first turned half round, each number taken from 24: (5.4, 14.4).
      p.drawArc(QRectF(5, 5, 14, 14), 20 * 16, 150 * 16);
      p.drawArc(QRectF(5, 5, 14, 14), 200 * 16, 150 * 16);
      p.drawLine(QPointF(18.6, 9.6), QPointF(19.2, 6.2));
      p.drawLine(QPointF(18.6, 9.6), QPointF(15.4, 8.6));
      p.drawLine(QPointF(5.4, 14.4), QPointF(4.8, 17.8));
      p.drawLine(QPointF(5.4, 14.4), QPointF(8.6, 15.4));
      break;
    default:
      return false;
  }
  return true;
}

// The feed's cards and publishing pages, the person pages and the report pages.
bool drawFeedGlyph(QPainter& p, Glyph glyph, const QColor& colour) {
  // One path serves all the cases. It needs no clearing between them, since a call draws a single
  // glyph and returns.
  QPainterPath path;
  switch (glyph) {
    case Glyph::heart:
    case Glyph::heartFilled:
      path.moveTo(12, 20);
      path.cubicTo(4, 14, 2.5, 10.5, 3.5, 7.5);
      path.cubicTo(4.8, 4, 9.5, 3.5, 12, 7);
      path.cubicTo(14.5, 3.5, 19.2, 4, 20.5, 7.5);
      path.cubicTo(21.5, 10.5, 20, 14, 12, 20);
      // The filled heart keeps its stroke and just gains the brush. Both states so have the same
      // outer edge, and a like does not change the icon's size.
      if (glyph == Glyph::heartFilled) p.setBrush(colour);
      p.drawPath(path);
      break;
    case Glyph::bookmarkFilled:
      path.moveTo(6.5, 3.5);
      path.lineTo(17.5, 3.5);
      path.lineTo(17.5, 20.5);
      path.lineTo(12, 16.5);
      path.lineTo(6.5, 20.5);
      path.closeSubpath();
      p.setBrush(colour);
      p.drawPath(path);
      break;
    case Glyph::forward:
      // A curved arrow leaving to the right.
      path.moveTo(4, 19);
      // The head is a second contour of the same path, begun by moveTo. Its middle point (19.5,
      // 9.5) is where the shaft ends, so the two must move together.
      path.cubicTo(4, 12.5, 8, 9.5, 14, 9.5);
      path.lineTo(19.5, 9.5);
      path.moveTo(15, 5);
      path.lineTo(19.5, 9.5);
      path.lineTo(15, 14);
      p.drawPath(path);
      break;
    case Glyph::moreHoriz:
      p.setPen(Qt::NoPen);
      p.setBrush(colour);
      for (int x : {5, 12, 19}) p.drawEllipse(QPointF(x, 12), 2, 2);
      break;
    case Glyph::refresh:
      // 300 degrees anticlockwise from 60 end at three o'clock, which leaves the gap from 0 to 60.
      // The arrowhead stands at the arc's start, about (15.5, 5.9).
      p.drawArc(QRectF(5, 5, 14, 14), 60 * 16, 300 * 16);
      path.moveTo(15.5, 3.5);
      path.lineTo(15.8, 7.2);
      path.lineTo(12, 7.6);
      p.drawPath(path);
      break;
    case Glyph::arrowUp:
      path.moveTo(12, 19);
      path.lineTo(12, 5);
      path.moveTo(6, 11);
      path.lineTo(12, 5);
      path.lineTo(18, 11);
      p.drawPath(path);
      break;
    case Glyph::hidden:
      path.moveTo(2.5, 12);
      path.cubicTo(5, 7.5, 8.5, 5.5, 12, 5.5);
      path.cubicTo(15.5, 5.5, 19, 7.5, 21.5, 12);
      path.cubicTo(19, 16.5, 15.5, 18.5, 12, 18.5);
      path.cubicTo(8.5, 18.5, 5, 16.5, 2.5, 12);
      p.drawPath(path);
      p.drawEllipse(QPointF(12, 12), 3, 3);
      p.drawLine(QPointF(4, 4), QPointF(20, 20));
      break;
    case Glyph::image:
      p.drawRoundedRect(QRectF(3.5, 4.5, 17, 15), 2.5, 2.5);
      p.drawEllipse(QPointF(9, 9.5), 1.6, 1.6);
      path.moveTo(4, 17.5);
      path.lineTo(9.5, 12.5);
      path.lineTo(13, 15.5);
      path.lineTo(16, 13);
      path.lineTo(20, 16.5);
      p.drawPath(path);
      break;
    case Glyph::share:
      p.drawEllipse(QPointF(18, 5.5), 2.5, 2.5);
      p.drawEllipse(QPointF(6, 12), 2.5, 2.5);
      p.drawEllipse(QPointF(18, 18.5), 2.5, 2.5);
      // The rings are hollow, so the lines run from edge to edge and not from centre to centre.
      // (8.2, 10.8) is 2.2 right of and 1.2 above (6, 12): a distance of 2.5, the ring's radius.
      p.drawLine(QPointF(8.2, 10.8), QPointF(15.8, 6.7));
      p.drawLine(QPointF(8.2, 13.2), QPointF(15.8, 17.3));
      break;
    case Glyph::flag:
      p.drawLine(QPointF(5, 3), QPointF(5, 21));
      // Left open on purpose of the pole: the cloth starts and ends at x = 5, where the line above
      // already closes it.
      path.moveTo(5, 4);
      path.lineTo(18, 4);
      path.lineTo(15, 8.5);
      path.lineTo(18, 13);
      path.lineTo(5, 13);
      p.drawPath(path);
      break;
    case Glyph::block:
      p.drawEllipse(QPointF(12, 12), 9, 9);
      // The stroke ends on the ring: 9 * 0.707 = 6.4 from the centre in each direction gives 5.6
      // and 18.4. A new radius needs new ends.
      p.drawLine(QPointF(5.6, 5.6), QPointF(18.4, 18.4));
      break;
    case Glyph::bookmarkRemove:
      path.moveTo(6, 3);
      path.lineTo(15, 3);
      path.lineTo(15, 21);
      path.lineTo(10.5, 17);
      path.lineTo(6, 21);
      path.closeSubpath();
      p.drawPath(path);
      p.drawLine(QPointF(17, 7), QPointF(22, 7));
      break;
    case Glyph::noteAdd:
      pageOutline(p);
      p.drawLine(QPointF(12.5, 11), QPointF(12.5, 17));
      p.drawLine(QPointF(9.5, 14), QPointF(15.5, 14));
      break;
    case Glyph::reset:
      // The arc starts at the top, (12, 4), and leaves 30 to 90 degrees open. The head has its tip
      // on that start and points right, into the gap.
      p.drawArc(QRectF(4, 4, 16, 16), 90 * 16, 300 * 16);
      p.drawLine(QPointF(12, 4), QPointF(8.5, 1.5));
      p.drawLine(QPointF(12, 4), QPointF(8.5, 6.5));
      break;
    case Glyph::retry:
      // Spans 280 degrees instead of refresh's 300, so the gap widens to 80 and has room for the
      // larger head. reload uses this same arc with a smaller head.
      p.drawArc(QRectF(5, 5, 14, 14), 60 * 16, 280 * 16);
      path.moveTo(19.5, 3.5);
      path.lineTo(19.5, 8.5);
      path.lineTo(14.5, 8.5);
      p.drawPath(path);
      break;
    default:
      return false;
  }
  return true;
}

// The Agent tab's panes.
bool drawAgentGlyph(QPainter& p, Glyph glyph, const QColor& colour) {
  QPainterPath path;
  switch (glyph) {
    case Glyph::folder:
      path.moveTo(3, 6);
      path.lineTo(9, 6);
      path.lineTo(11, 8);
      path.lineTo(21, 8);
      path.lineTo(21, 19);
      path.lineTo(3, 19);
      path.closeSubpath();
      p.drawPath(path);
      break;
    case Glyph::speed:
      p.drawArc(QRectF(3, 5, 18, 18), 0, 180 * 16);
      // The needle starts at (12, 14), the centre of the dial's box (5 + 18 / 2 = 14). Move one
      // and the other must follow.
      p.drawLine(QPointF(12, 14), QPointF(17, 9));
      break;
    case Glyph::checklist:
      // Rows lie 6 apart. For i = 1 the line is at y = 12 and its tick goes (3, 12), (5, 14), (8,
      // 10).
      for (int i = 0; i < 3; ++i) {
        p.drawLine(QPointF(10, 6 + i * 6), QPointF(21, 6 + i * 6));
        p.drawPolyline(QPolygonF{QPointF(3, 6 + i * 6), QPointF(5, 8 + i * 6), QPointF(8, 4 + i * 6)});
      }
      break;
    case Glyph::puzzle:
      path.moveTo(4, 8);
      path.lineTo(9, 8);
      // arcTo first draws a line from the current point to the arc's start, here from (9, 8) up to
      // (9, 6). The negative span then goes clockwise over the top to (13, 6), so the knob stands
      // out of the piece; anticlockwise it would be a hollow.
      path.arcTo(QRectF(9, 4, 4, 4), 180, -180);
      path.lineTo(18, 8);
      path.lineTo(18, 12);
      path.arcTo(QRectF(17, 12, 4, 4), 90, -180);
      path.lineTo(18, 20);
      path.lineTo(4, 20);
      path.closeSubpath();
      p.drawPath(path);
      break;
    case Glyph::menu:
    case Glyph::menuOpen:
      // Rows lie 5 apart. In menuOpen the middle one (i = 1) stops at x = 14 instead of 20, which
      // makes room for the chevron between 17 and 20.
      for (int i = 0; i < 3; ++i)
        p.drawLine(QPointF(4, 7 + i * 5), QPointF(i == 1 && glyph == Glyph::menuOpen ? 14 : 20, 7 + i * 5));
      if (glyph == Glyph::menuOpen) p.drawPolyline(QPolygonF{QPointF(20, 9), QPointF(17, 12), QPointF(20, 15)});
      break;
    case Glyph::panel:
    case Glyph::panelOpen:
      p.drawRoundedRect(QRectF(3, 4, 18, 16), 2, 2);
      p.drawLine(QPointF(15, 4), QPointF(15, 20));
      // Fills from the divider at x = 15 to the frame's right edge, 3 + 18 = 21. fillRect is given
      // the colour itself, so brush and pen play no part.
      if (glyph == Glyph::panelOpen) p.fillRect(QRectF(15, 4, 6, 16), colour);
      break;
    case Glyph::play:
      // drawPolygon closes the shape and fills it, which drawPolyline would not. The stroke goes
      // round it too, and its round joins soften the three corners.
      p.setBrush(colour);
      p.drawPolygon(QPolygonF{QPointF(8, 5), QPointF(19, 12), QPointF(8, 19)});
      break;
    case Glyph::stop:
      p.setBrush(colour);
      p.drawRoundedRect(QRectF(6, 6, 12, 12), 2, 2);
      break;
    case Glyph::hand:
      path.moveTo(7, 13);
      path.lineTo(7, 6);
      path.moveTo(10, 12);
      path.lineTo(10, 4);
      path.moveTo(13, 12);
      path.lineTo(13, 5);
      path.moveTo(16, 13);
      path.lineTo(16, 7);
      // The four fingers are strokes of their own. This last contour is the palm: it starts at the
      // foot of the first finger, (7, 13), and ends at the foot of the fourth, (16, 13).
      path.moveTo(7, 13);
      path.quadTo(6, 21, 12, 21);
      path.quadTo(17, 21, 18, 15);
      path.lineTo(16, 13);
      p.drawPath(path);
      break;
    case Glyph::checkCircle:
      p.drawEllipse(QRectF(3, 3, 18, 18));
      p.drawPolyline(QPolygonF{QPointF(8, 12), QPointF(11, 15), QPointF(16, 9)});
      break;
    case Glyph::timelapse:
      p.drawEllipse(QRectF(3, 3, 18, 18));
      p.setBrush(colour);
      // Starts at twelve o'clock, and the negative span runs clockwise: 120 degrees, a third of
      // the disc, to four o'clock.
      p.drawPie(QRectF(7, 7, 10, 10), 90 * 16, -120 * 16);
      break;
    case Glyph::error:
      p.drawEllipse(QRectF(3, 3, 18, 18));
      p.drawLine(QPointF(12, 7), QPointF(12, 13));
      p.drawPoint(QPointF(12, 16.5));
      break;
    case Glyph::page:
      pageOutline(p);
      break;
    case Glyph::pageLines:
      pageOutline(p);
      p.drawLine(QPointF(9, 13), QPointF(16, 13));
      p.drawLine(QPointF(9, 17), QPointF(16, 17));
      break;
    case Glyph::code:
      p.drawPolyline(QPolygonF{QPointF(8, 7), QPointF(3, 12), QPointF(8, 17)});
      p.drawPolyline(QPolygonF{QPointF(16, 7), QPointF(21, 12), QPointF(16, 17)});
      break;
    case Glyph::explore:
      p.drawEllipse(QRectF(3, 3, 18, 18));
      // The needle's points mirror each other through the centre: (15.5, 8.5) and (8.5, 15.5),
      // (13.5, 13.5) and (10.5, 10.5) each add up to (24, 24).
      p.drawPolygon(QPolygonF{QPointF(15.5, 8.5), QPointF(13.5, 13.5), QPointF(8.5, 15.5), QPointF(10.5, 10.5)});
      break;
    case Glyph::arrowNorthWest:
      p.drawLine(QPointF(18, 18), QPointF(7, 7));
      p.drawPolyline(QPolygonF{QPointF(7, 15), QPointF(7, 7), QPointF(15, 7)});
      break;
    case Glyph::attach:
      path.moveTo(16, 7);
      path.lineTo(16, 16);
      // Half a turn clockwise from (16, 16), where the line ended, under the bottom to (8, 16).
      // The next arc goes over the top instead, since it starts on its left side, at 180 degrees.
      path.arcTo(QRectF(8, 12, 8, 8), 0, -180);
      path.lineTo(8, 6);
      path.arcTo(QRectF(8, 3, 5, 5), 180, -180);
      path.lineTo(13, 15);
      p.drawPath(path);
      break;
    default:
      return false;
  }
  return true;
}

// The AI screens and the Agent tab's views: the composer, the process panel and the message bubble.
bool drawAgentViewGlyph(QPainter& p, Glyph glyph, const QColor& colour) {
  QPainterPath path;
  switch (glyph) {
    case Glyph::link:
      // A corner radius of 3.5 is half the height of 7, which makes the ends fully round. The two
      // links overlap between x = 11 and 3 + 10 = 13.
      p.drawRoundedRect(QRectF(3, 8.5, 10, 7), 3.5, 3.5);
      p.drawRoundedRect(QRectF(11, 8.5, 10, 7), 3.5, 3.5);
      break;
    case Glyph::check:
      p.drawPolyline(QPolygonF({QPointF(5, 12.5), QPointF(10, 17.5), QPointF(19.5, 7)}));
      break;
    case Glyph::edit:
      p.drawPolygon(
          QPolygonF({QPointF(4, 20), QPointF(5, 15.5), QPointF(15.5, 5), QPointF(19, 8.5), QPointF(8.5, 19)}));
      // The ends lie on the pencil's long edges, where x + y is 20.5 and 27.5, so the line crosses
      // it squarely.
      p.drawLine(QPointF(13, 7.5), QPointF(16.5, 11));
      break;
    case Glyph::trash:
      p.drawLine(QPointF(4, 6.5), QPointF(20, 6.5));
      p.drawPolyline(QPolygonF({QPointF(9, 6.5), QPointF(9.5, 3.5), QPointF(14.5, 3.5), QPointF(15, 6.5)}));
      p.drawPolyline(QPolygonF({QPointF(6, 6.5), QPointF(7, 20.5), QPointF(17, 20.5), QPointF(18, 6.5)}));
      p.drawLine(QPointF(10.5, 10), QPointF(10.5, 17));
      p.drawLine(QPointF(13.5, 10), QPointF(13.5, 17));
      break;
    case Glyph::editAvatar:
      p.drawEllipse(QPointF(10, 8), 4, 4);
      // The shoulders span 30 to 150 degrees, not the full half. They end near (16.1, 17), just
      // left of the slanted line, which is at x = 17 there.
      p.drawArc(QRectF(3, 14, 14, 12), 30 * 16, 120 * 16);
      p.drawLine(QPointF(14, 20), QPointF(21, 13));
      break;
    case Glyph::picture:
      p.drawRoundedRect(QRectF(3.5, 4.5, 17, 15), 2.5, 2.5);
      p.drawEllipse(QPointF(9, 10), 1.8, 1.8);
      p.drawPolyline(QPolygonF({QPointF(4, 17.5), QPointF(10, 12.5), QPointF(14, 15.5), QPointF(20, 11)}));
      break;
    case Glyph::restore:
      // arcMoveTo puts the path's start on the arc without drawing. A new path stands at (0, 0),
      // and arcTo alone would begin with a line from that corner. From 160 degrees the arc runs
      // 300 clockwise and leaves the left side, 160 to 220, open for the arrowhead.
      path.arcMoveTo(QRectF(4, 4, 16, 16), 160);
      path.arcTo(QRectF(4, 4, 16, 16), 160, -300);
      p.drawPath(path);
      p.drawPolyline(QPolygonF({QPointF(3.5, 6.5), QPointF(4.5, 10.5), QPointF(8.5, 9.5)}));
      break;
    case Glyph::stopSmall:
      p.setBrush(colour);
      p.drawRoundedRect(QRectF(7, 7, 10, 10), 1.5, 1.5);
      break;
    case Glyph::dropDown:
      p.setBrush(colour);
      p.drawPolygon(QPolygonF({QPointF(8, 10), QPointF(16, 10), QPointF(12, 14.5)}));
      break;
    case Glyph::chevronDown:
      p.drawPolyline(QPolygonF({QPointF(6, 9.5), QPointF(12, 15.5), QPointF(18, 9.5)}));
      break;
    case Glyph::lightbulb:
      path.moveTo(9, 16.5);
      path.cubicTo(9, 14, 5.5, 12.5, 5.5, 9);
      path.cubicTo(5.5, 5.4, 8.4, 2.8, 12, 2.8);
      path.cubicTo(15.6, 2.8, 18.5, 5.4, 18.5, 9);
      path.cubicTo(18.5, 12.5, 15, 14, 15, 16.5);
      path.closeSubpath();
      p.drawPath(path);
      p.drawLine(QPointF(9.5, 19.5), QPointF(14.5, 19.5));
      p.drawLine(QPointF(10.5, 22), QPointF(13.5, 22));
      break;
    case Glyph::terminal:
      p.drawRoundedRect(QRectF(3, 4.5, 18, 15), 2.5, 2.5);
      p.drawPolyline(QPolygonF({QPointF(7, 9.5), QPointF(10, 12), QPointF(7, 14.5)}));
      p.drawLine(QPointF(12, 15), QPointF(17, 15));
      break;
    case Glyph::document:
      // The same outline as pageOutline and the same two text lines as pageLines, with the folded
      // corner added.
      p.drawPolygon(QPolygonF({QPointF(6, 3), QPointF(14, 3), QPointF(19, 8), QPointF(19, 21), QPointF(6, 21)}));
      p.drawPolyline(QPolygonF({QPointF(14, 3), QPointF(14, 8), QPointF(19, 8)}));
      p.drawLine(QPointF(9, 13), QPointF(16, 13));
      p.drawLine(QPointF(9, 17), QPointF(16, 17));
      break;
    case Glyph::house:
      p.drawPolyline(QPolygonF({QPointF(3, 11.5), QPointF(12, 4), QPointF(21, 11.5)}));
      p.drawPolyline(QPolygonF({QPointF(5.5, 10), QPointF(5.5, 20), QPointF(18.5, 20), QPointF(18.5, 10)}));
      p.drawRect(QRectF(10, 14, 4, 6));
      break;
    case Glyph::extension:
      path.moveTo(4, 8);
      path.lineTo(9, 8);
      // 220 degrees instead of the half turn of puzzle and plugin: the arc starts and ends 20
      // degrees below the knob's middle, so the knob narrows again towards its neck.
      path.arcTo(QRectF(9, 5, 5, 5), 200, -220);
      path.lineTo(19, 8);
      path.lineTo(19, 12);
      path.arcTo(QRectF(17, 12, 5, 5), 110, -220);
      path.lineTo(19, 20);
      path.lineTo(4, 20);
      path.closeSubpath();
      p.drawPath(path);
      break;
    case Glyph::tuneOutline:
      p.drawLine(QPointF(4, 7), QPointF(20, 7));
      p.drawLine(QPointF(4, 12), QPointF(20, 12));
      p.drawLine(QPointF(4, 17), QPointF(20, 17));
      p.drawEllipse(QPointF(15, 7), 2, 2);
      p.drawEllipse(QPointF(8, 12), 2, 2);
      p.drawEllipse(QPointF(13, 17), 2, 2);
      break;
    case Glyph::paperClip:
      path.moveTo(16.5, 7);
      path.lineTo(16.5, 16);
      // Each bend picks up where the line before it stopped or close to it: this box at 0 degrees
      // is (16.5, 16), and half a turn clockwise ends at (7.5, 16). A third, smaller bend at the
      // end is what sets this clip apart from attach.
      path.arcTo(QRectF(7.5, 11.5, 9, 9), 0, -180);
      path.lineTo(7.5, 6.5);
      path.arcTo(QRectF(7.5, 3, 6, 6), 180, -180);
      path.lineTo(13.5, 15.5);
      path.arcTo(QRectF(10.5, 14, 3, 3), 0, -180);
      path.lineTo(10.5, 8);
      p.drawPath(path);
      break;
    case Glyph::shieldPlain:
    case Glyph::verifiedUser:
      p.drawPolygon(QPolygonF({QPointF(12, 2.5), QPointF(19.5, 5.5), QPointF(19.5, 11), QPointF(18, 16),
                               QPointF(12, 21.5), QPointF(6, 16), QPointF(4.5, 11), QPointF(4.5, 5.5)}));
      if (glyph == Glyph::verifiedUser)
        p.drawPolyline(QPolygonF({QPointF(8.5, 12), QPointF(11, 14.5), QPointF(15.5, 9.5)}));
      break;
    default:
      return false;
  }
  return true;
}

// The account pages, the community's member list and the image viewer.
bool drawAccountGlyph(QPainter& p, Glyph glyph, const QColor& colour) {
  QPainterPath path;
  switch (glyph) {
    case Glyph::eye:
    case Glyph::eyeOff:
      path.moveTo(2.5, 12);
      // The control points at y = 3 and 21 lie well outside the eye: the upper lid peaks at (12 +
      // 2 * 3 + 12) / 4 = 7.5. That leaves 1.5 above the iris, whose top is at 9.
      path.quadTo(12, 3, 21.5, 12);
      path.quadTo(12, 21, 2.5, 12);
      p.drawPath(path);
      p.drawEllipse(QPointF(12, 12), 3, 3);
      if (glyph == Glyph::eyeOff) p.drawLine(QPointF(4, 4), QPointF(20, 20));
      break;
    case Glyph::padlock:
      p.drawRoundedRect(QRectF(5, 10.5, 14, 10), 2, 2);
      // The arc ends at the middle of its box, y = 10, half a unit above the body at 10.5. The two
      // short lines after it bridge that gap; a new box height needs them changed.
      p.drawArc(QRectF(8, 4, 8, 12), 0, 180 * 16);
      p.drawLine(QPointF(8, 10), QPointF(8, 10.5));
      p.drawLine(QPointF(16, 10), QPointF(16, 10.5));
      p.drawLine(QPointF(12, 14.5), QPointF(12, 16.5));
      break;
    case Glyph::swapPerson:
      p.drawEllipse(QPointF(9, 8), 3.5, 3.5);
      p.drawArc(QRectF(2.5, 14, 13, 10), 0, 180 * 16);
      p.drawPolyline(QPolygonF({QPointF(15, 7), QPointF(21, 7), QPointF(19, 5)}));
      p.drawPolyline(QPolygonF({QPointF(21, 12), QPointF(15, 12), QPointF(17, 14)}));
      break;
    case Glyph::server:
      p.drawRoundedRect(QRectF(4, 4, 16, 6.5), 1.5, 1.5);
      p.drawRoundedRect(QRectF(4, 13.5, 16, 6.5), 1.5, 1.5);
      p.drawPoint(QPointF(8, 7.25));
      p.drawPoint(QPointF(8, 16.75));
      break;
    case Glyph::addPerson:
      p.drawEllipse(QPointF(10, 8), 4, 4);
      p.drawArc(QRectF(2.5, 14, 15, 12), 0, 180 * 16);
      p.drawLine(QPointF(19, 8), QPointF(19, 14));
      p.drawLine(QPointF(16, 11), QPointF(22, 11));
      break;
    case Glyph::checkBadge:
      tickedDisc(p, colour, QPolygonF{QPointF(7.5, 12.5), QPointF(10.5, 15.5), QPointF(16.5, 9)});
      break;
    case Glyph::repeat:
      path.moveTo(4, 11);
      path.lineTo(4, 8);
      path.lineTo(18, 8);
      path.moveTo(15, 5);
      path.lineTo(18, 8);
      path.lineTo(15, 11);
      path.moveTo(20, 13);
      path.lineTo(20, 16);
      path.lineTo(6, 16);
      path.moveTo(9, 13);
      path.lineTo(6, 16);
      path.lineTo(9, 19);
      p.drawPath(path);
      break;
    case Glyph::shareFilled:
      // The lines end inside the dots drawn after them: (17, 6) is 1.1 from the centre of a dot of
      // radius 2.6. Unlike in share, they need not meet an edge exactly.
      p.drawLine(QPointF(7, 12), QPointF(17, 6));
      p.drawLine(QPointF(7, 12), QPointF(17, 18));
      p.setBrush(colour);
      for (QPointF c : {QPointF(6, 12), QPointF(18, 5.5), QPointF(18, 18.5)}) p.drawEllipse(c, 2.6, 2.6);
      break;
    default:
      return false;
  }
  return true;
}

// The Agent tab's module catalogue.
bool drawModuleGlyph(QPainter& p, Glyph glyph, const QColor& colour) {
  switch (glyph) {
    case Glyph::folderRounded: {
      QPainterPath path;
      path.moveTo(3, 7);
      path.lineTo(3, 18);
      // Each rounded corner is a curve with the square corner as its control point: from (3, 18)
      // by (3, 19) to (4, 19). closeSubpath draws the last unit, from (3, 6) to (3, 7).
      path.quadTo(3, 19, 4, 19);
      path.lineTo(20, 19);
      path.quadTo(21, 19, 21, 18);
      path.lineTo(21, 9);
      path.quadTo(21, 8, 20, 8);
      path.lineTo(12, 8);
      path.lineTo(10, 5);
      path.lineTo(4, 5);
      path.quadTo(3, 5, 3, 6);
      path.closeSubpath();
      p.drawPath(path);
      break;
    }
    case Glyph::reload:
      p.drawArc(QRectF(5, 5, 14, 14), 60 * 16, 280 * 16);
      p.drawPolyline(QPolygonF({QPointF(15, 3.5), QPointF(16.5, 6.5), QPointF(13.2, 7.6)}));
      break;
    case Glyph::plugin: {
      QPainterPath piece;
      piece.moveTo(5, 8);
      piece.lineTo(9, 8);
      // The arc's start is (9, 7), so arcTo first draws a neck one unit long. The second knob
      // begins at (18, 12), right where its line ends, and has none.
      piece.arcTo(QRectF(9, 4.5, 5, 5), 180, -180);
      piece.lineTo(18, 8);
      piece.lineTo(18, 12);
      piece.arcTo(QRectF(15.5, 12, 5, 5), 90, -180);
      piece.lineTo(18, 20);
      piece.lineTo(5, 20);
      piece.closeSubpath();
      p.drawPath(piece);
      break;
    }
    case Glyph::searchOff:
      p.drawEllipse(QPointF(10.5, 10.5), 6, 6);
      p.drawLine(QPointF(15, 15), QPointF(20, 20));
      p.drawLine(QPointF(3, 3), QPointF(21, 21));
      break;
    case Glyph::photoFrame:
      p.drawRoundedRect(QRectF(3.5, 4.5, 17, 15), 2.5, 2.5);
      p.drawPolyline(
          QPolygonF({QPointF(5, 17), QPointF(10, 12), QPointF(13, 15), QPointF(15.5, 12.5), QPointF(19, 16)}));
      p.drawEllipse(QPointF(15.5, 8.5), 1.4, 1.4);
      break;
    case Glyph::verifiedSeal: {
      p.setPen(Qt::NoPen);
      p.setBrush(colour);
      QPainterPath seal;
      // Sixteen points, 22.5 degrees apart, take turns between radius 10 and 8.2 and so make eight
      // tips. Point 0 is (22, 12) and opens the path; point 1 is about (19.6, 15.1).
      for (int i = 0; i < 16; ++i) {
        const qreal angle = i * M_PI / 8;
        const qreal r = i % 2 ? 8.2 : 10;
        const QPointF point(12 + r * std::cos(angle), 12 + r * std::sin(angle));
        i ? seal.lineTo(point) : seal.moveTo(point);
      }
      seal.closeSubpath();
      p.drawPath(seal);
      // Set after the seal is filled, since the seal is drawn without a pen. White and 2.0 wide in
      // grid units, the tick follows neither the glyph's colour nor its stroke.
      p.setPen(QPen(Qt::white, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      p.setBrush(Qt::NoBrush);
      p.drawPolyline(QPolygonF({QPointF(8, 12.2), QPointF(11, 15), QPointF(16.2, 9.4)}));
      break;
    }
    default:
      return false;
  }
  return true;
}

// The look pages, the device pages, the agent's picture buttons and the start-up failure.
bool drawPageGlyph(QPainter& p, Glyph glyph, const QColor& colour) {
  QPainterPath path;
  switch (glyph) {
    case Glyph::sun:
      p.drawEllipse(QPointF(12, 12), 4.2, 4.2);
      for (int k = 0; k < 8; ++k) {
        // Eight rays from radius 7 to 9.5, clear of the disc at 4.2. For k = 0 the ray runs from
        // (19, 12) to (21.5, 12).
        const qreal a = k * M_PI / 4;
        p.drawLine(QPointF(12 + 7 * std::cos(a), 12 + 7 * std::sin(a)),
                   QPointF(12 + 9.5 * std::cos(a), 12 + 9.5 * std::sin(a)));
      }
      break;
    case Glyph::moon: {
      path.addEllipse(QPointF(12, 12), 8.5, 8.5);
      QPainterPath bite;
      bite.addEllipse(QPointF(16.5, 8), 7, 7);
      // Subtracting the second circle leaves the crescent as one outline, with the edge of the
      // bite stroked too. Drawn one over the other, both unfilled circles would show whole.
      p.drawPath(path.subtracted(bite));
      break;
    }
    case Glyph::checkDisc:
      tickedDisc(p, colour, QPolygonF{QPointF(7.5, 12.3), QPointF(10.7, 15.5), QPointF(16.5, 9)});
      break;
    case Glyph::smartphone:
      p.drawRoundedRect(QRectF(7, 2.5, 10, 19), 2, 2);
      p.drawLine(QPointF(11, 18.5), QPointF(13, 18.5));
      break;
    case Glyph::padlockClosed:
      p.drawRoundedRect(QRectF(5, 10.5, 14, 10.5), 2, 2);
      path.moveTo(8, 10.5);
      path.lineTo(8, 7.5);
      // The arc starts at (8, 7.5), where the line ended, and comes down at (16, 7.5). Shackle and
      // legs are one path here, so they join without the separate lines padlock needs.
      path.arcTo(QRectF(8, 3.5, 8, 8), 180, -180);
      path.lineTo(16, 10.5);
      p.drawPath(path);
      p.drawLine(QPointF(12, 14.5), QPointF(12, 17));
      break;
    case Glyph::landscape:
      p.drawRoundedRect(QRectF(3, 4, 18, 16), 2.5, 2.5);
      path.moveTo(5, 18);
      path.lineTo(10, 12);
      path.lineTo(13.5, 15.5);
      path.lineTo(15.5, 13.5);
      path.lineTo(19, 18);
      p.drawPath(path);
      // Frame and hills are stroked before the pen goes; drawn after this they would be missing.
      // The sun keeps its radius of 1.6 at any stroke.
      p.setPen(Qt::NoPen);
      p.setBrush(colour);
      p.drawEllipse(QPointF(16, 8.5), 1.6, 1.6);
      break;
    case Glyph::errorMark:
      p.drawEllipse(QPointF(12, 12), 9, 9);
      p.setPen(Qt::NoPen);
      p.setBrush(colour);
      // The mark is two filled bars, not strokes, so it stays 2 wide at any stroke. The gap
      // between them runs from 7 + 6 = 13 to 15.
      p.drawRect(QRectF(11, 7, 2, 6));
      p.drawRect(QRectF(11, 15, 2, 2));
      break;
    case Glyph::refreshSolid:
      p.drawArc(QRectF(5, 5, 14, 14), 60 * 16, 300 * 16);
      path.moveTo(19.5, 4);
      path.lineTo(19.5, 10);
      path.lineTo(13.5, 10);
      path.closeSubpath();
      // The arc needs the pen and the head must do without it, so the pen goes between the two.
      // The triangle then ends exactly at its points.
      p.setPen(Qt::NoPen);
      p.setBrush(colour);
      p.drawPath(path);
      break;
    default:
      return false;
  }
  return true;
}

// The settings rows and the me tab's controls. These are drawn in device pixels, each grid point
// scaled by `u`, rather than through a scaled painter: their curves keep landing on the pixels they
// were tuned on.
bool drawSettingsGlyph(QPainter& p, Glyph glyph, const QColor& colour, qreal u) {
  // The painter is moved to the box but not scaled here, so each point and radius has to pass
  // through R, P or a factor of `u`; angles stay as they are. With u = 2, R(3, 4, 18, 16) is the
  // rectangle (6, 8, 36, 32). A bare number would keep its size while the rest of the glyph grows.
  auto R = [u](double x, double y, double w, double h) { return QRectF(x * u, y * u, w * u, h * u); };
  auto P = [u](double x, double y) { return QPointF(x * u, y * u); };
  switch (glyph) {
    case Glyph::wallpaper:
      p.drawRoundedRect(R(3, 4, 18, 16), 2 * u, 2 * u);
      p.drawPolyline(QPolygonF{P(5, 18), P(10, 12), P(14, 16), P(16, 14), P(19, 18)});
      p.drawEllipse(R(14, 7, 3, 3));
      break;
    case Glyph::bellRounded: {
      QPainterPath bell;
      bell.moveTo(P(5, 17));
      bell.lineTo(P(19, 17));
      bell.lineTo(P(17, 14));
      bell.lineTo(P(17, 10));
      // One curve makes the whole dome. Its control points lie at y = 4.5, but the top only
      // reaches (10 + 3 * 4.5 + 3 * 4.5 + 10) / 8 = 5.9.
      bell.cubicTo(P(17, 4.5), P(7, 4.5), P(7, 10));
      bell.lineTo(P(7, 14));
      bell.closeSubpath();
      p.drawPath(bell);
      p.drawLine(P(10, 20), P(14, 20));
      break;
    }
    case Glyph::sliders:
      for (double y : {6.0, 12.0, 18.0}) p.drawLine(P(4, y), P(20, y));
      p.setBrush(colour);
      p.drawEllipse(P(9, 6), 1.8 * u, 1.8 * u);
      p.drawEllipse(P(15, 12), 1.8 * u, 1.8 * u);
      p.drawEllipse(P(8, 18), 1.8 * u, 1.8 * u);
      break;
    case Glyph::switchAccount:
      p.drawEllipse(R(6, 3, 8, 8));
      p.drawArc(R(2, 13, 16, 12), 0, 180 * 16);
      p.drawPolyline(QPolygonF{P(17, 6), P(21, 9), P(17, 12)});
      break;
    case Glyph::circle:
      p.drawEllipse(R(4, 4, 16, 16));
      break;
    case Glyph::lock:
      p.drawRoundedRect(R(5, 10, 14, 11), 2 * u, 2 * u);
      // The half arc ends at the middle of its box, y = 9, and the two lines below carry the
      // shackle on to the body at y = 10.
      p.drawArc(R(8, 4, 8, 10), 0, 180 * 16);
      p.drawLine(P(8, 9), P(8, 10));
      p.drawLine(P(16, 9), P(16, 10));
      break;
    case Glyph::shield: {
      QPainterPath shield;
      shield.moveTo(P(12, 3));
      shield.lineTo(P(20, 6));
      shield.cubicTo(P(20, 13), P(17, 18), P(12, 21));
      shield.cubicTo(P(7, 18), P(4, 13), P(4, 6));
      shield.closeSubpath();
      p.drawPath(shield);
      break;
    }
    case Glyph::blocked:
      p.drawEllipse(R(4, 4, 16, 16));
      p.drawLine(P(6.5, 17.5), P(17.5, 6.5));
      break;
    case Glyph::articleLines:
      p.drawRoundedRect(R(5, 3, 14, 18), 2 * u, 2 * u);
      for (double y : {8.0, 12.0, 16.0}) p.drawLine(P(8, y), P(16, y));
      break;
    case Glyph::bookmarkWide:
      p.drawPolygon(QPolygonF{P(6, 3), P(18, 3), P(18, 21), P(12, 16), P(6, 21)});
      break;
    case Glyph::smile:
      p.drawEllipse(R(3, 3, 18, 18));
      p.drawArc(R(8, 9, 8, 7), 200 * 16, 140 * 16);
      p.setBrush(colour);
      p.drawEllipse(P(9, 10), 0.9 * u, 0.9 * u);
      p.drawEllipse(P(15, 10), 0.9 * u, 0.9 * u);
      break;
    case Glyph::videocam:
      p.drawRoundedRect(R(3, 6, 13, 12), 2 * u, 2 * u);
      p.drawPolygon(QPolygonF{P(16, 10), P(21, 7), P(21, 17), P(16, 14)});
      break;
    case Glyph::sparkle: {
      QPainterPath star;
      star.moveTo(P(12, 3));
      // The control points sit one unit off the centre (12, 12), towards each side's own quarter.
      // The star is so a little fuller than those of sparkles, whose curves aim at the centre
      // itself, and it stays an outline.
      star.quadTo(P(13, 11), P(21, 12));
      star.quadTo(P(13, 13), P(12, 21));
      star.quadTo(P(11, 13), P(3, 12));
      star.quadTo(P(11, 11), P(12, 3));
      p.drawPath(star);
      break;
    }
    case Glyph::storage:
      // Three boxes 4.5 high, 6 apart, leave gaps of 1.5; the last one ends at y = 20.5.
      for (double y : {4.0, 10.0, 16.0}) p.drawRoundedRect(R(4, y, 16, 4.5), 1.5 * u, 1.5 * u);
      break;
    case Glyph::wallet:
      p.drawRoundedRect(R(3, 6, 18, 14), 2.5 * u, 2.5 * u);
      p.drawLine(P(5, 6), P(16, 3));
      p.drawRoundedRect(R(14, 11, 7, 5), 1.5 * u, 1.5 * u);
      break;
    case Glyph::update:
      p.drawArc(R(4, 4, 16, 16), 60 * 16, 300 * 16);
      p.drawLine(P(12, 8), P(12, 15));
      p.drawPolyline(QPolygonF{P(9, 12), P(12, 15), P(15, 12)});
      break;
    case Glyph::help:
      p.drawEllipse(R(3, 3, 18, 18));
      // The hook starts at (15, 10) and goes anticlockwise over the top for 200 degrees, a little
      // past the left side. The line below leaves from that same starting point towards the dot.
      p.drawArc(R(9, 7, 6, 6), 0, 200 * 16);
      p.drawLine(P(15, 10), P(12, 13.5));
      p.setBrush(colour);
      p.drawEllipse(P(12, 17), 0.9 * u, 0.9 * u);
      break;
    case Glyph::info:
      p.drawEllipse(R(3, 3, 18, 18));
      p.drawLine(P(12, 11), P(12, 17));
      p.setBrush(colour);
      p.drawEllipse(P(12, 7.5), 0.9 * u, 0.9 * u);
      break;
    case Glyph::palette:
      p.drawEllipse(R(3, 3, 18, 18));
      p.setBrush(colour);
      p.drawEllipse(P(8, 10), 1.3 * u, 1.3 * u);
      p.drawEllipse(P(12, 7), 1.3 * u, 1.3 * u);
      p.drawEllipse(P(16, 10), 1.3 * u, 1.3 * u);
      p.drawEllipse(P(14, 16), 1.6 * u, 1.6 * u);
      break;
    case Glyph::pencil:
      p.drawPolygon(QPolygonF{P(4, 20), P(5, 15), P(16, 4), P(20, 8), P(9, 19)});
      // Both ends lie on the pencil's long edges, where x + y is 20 and 28.
      p.drawLine(P(13.5, 6.5), P(17.5, 10.5));
      break;
    case Glyph::accountCircle:
      p.drawEllipse(R(3, 3, 18, 18));
      p.drawEllipse(R(9, 7, 6, 6));
      // 20 degrees are left off each end of the half arc, which keeps the shoulders inside the
      // ring: they end about 6.9 from its centre, against a radius of 9.
      p.drawArc(R(6.5, 14, 11, 8), 20 * 16, 140 * 16);
      break;
    case Glyph::photoLibrary:
      p.drawRoundedRect(R(7, 3, 14, 14), 2 * u, 2 * u);
      p.drawPolyline(QPolygonF{P(3, 7), P(3, 21), P(17, 21)});
      p.drawPolyline(QPolygonF{P(9, 15), P(12.5, 11), P(15, 13.5), P(16.5, 12), P(19, 15)});
      break;
    case Glyph::account:
      p.drawEllipse(R(8, 3, 8, 8));
      p.drawArc(R(4, 13, 16, 14), 0, 180 * 16);
      break;
    default:
      return false;
  }
  return true;
}

}  // namespace

// Paints one glyph into `box` and leaves the painter as it was. Unless `fit` is centred, width and
// height are scaled each on its own, so a box that is not square stretches a glyph drawn on the
// scaled painter. `stroke` is in grid units: 2 in a box 48 wide is 2 * 48 / 24 = 4.
void paintGlyph(QPainter& p, Glyph glyph, const QRectF& box, const QColor& colour, qreal stroke, GlyphFit fit) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  const qreal grid = glyph == Glyph::feather ? 32.0 : 24.0;
  qreal sx = box.width() / grid, sy = box.height() / grid;
  QPointF origin = box.topLeft();
  if (fit == GlyphFit::centred) {
    // The shorter side sets one scale for both directions, and the grid's middle is laid on the
    // box's middle. A box of 40 by 20 at (0, 0) gives 20 / 24 = 0.83 and the origin (20 - 12 *
    // 0.83, 0) = (10, 0).
    sx = sy = std::min(box.width(), box.height()) / grid;
    origin = QPointF(box.center().x() - grid / 2 * sx, box.center().y() - grid / 2 * sy);
  }
  // Moved before it is scaled: the origin is in the box's units, and after the scaling the shift
  // would be multiplied as well.
  p.translate(origin);
  // The settings glyphs close the enum and scale their own points (see drawSettingsGlyph).
  const bool ownScale = glyph >= Glyph::wallpaper;
  // The place in the enum decides the way a glyph goes. One with its case in drawSettingsGlyph
  // must stand at `wallpaper` or after it, any other before it; on the wrong side its case is not
  // reached and nothing is painted.
  if (!ownScale) p.scale(sx, sy);
  // A scaled painter widens the pen along with the points. The settings glyphs have no such
  // scaling, so their pen is multiplied here by the same `sx` they get as their `u`.
  p.setPen(QPen(colour, ownScale ? stroke * sx : stroke, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  if (ownScale)
    drawSettingsGlyph(p, glyph, colour, sx);
  else
    drawKitGlyph(p, glyph, colour) || drawFilledGlyph(p, glyph, colour) || drawChatGlyph(p, glyph, colour) ||
        drawFeedGlyph(p, glyph, colour) || drawAgentGlyph(p, glyph, colour) || drawAgentViewGlyph(p, glyph, colour) ||
        drawAccountGlyph(p, glyph, colour) || drawModuleGlyph(p, glyph, colour) || drawPageGlyph(p, glyph, colour);
  p.restore();
}

// `size` is in logical pixels and `ratio` tells how many real ones each has. The result is a
// shared copy of the cached picture when there is one. For the main thread only, as QPixmapCache
// is.
QPixmap glyphPixmap(Glyph glyph, int size, const QColor& colour, qreal ratio, qreal stroke) {
  // Kept by all that makes the picture: every card of a long feed asks for the same few icons as it is
  // made, and painting their paths again was a good part of making a card.
  const QString key = QStringLiteral("veko-glyph/%1/%2/%3/%4/%5")
                          .arg(static_cast<int>(glyph))
                          .arg(size)
                          .arg(colour.rgba())
                          .arg(ratio)
                          .arg(stroke);
  // Whatever is added later that changes the picture must join the key, or two different pictures
  // would share one entry. The fit is not in it, because the box painted below is square and comes
  // out the same either way.
  QPixmap kept;
  if (QPixmapCache::find(key, &kept)) return kept;
  // At size 24 and ratio 2 this is 48 by 48 real pixels. Once the ratio is set on the pixmap, the
  // painter counts 24 by 24 again, so the box passed to paintGlyph needs no ratio.
  QPixmap pixmap(QSize(size, size) * ratio);
  pixmap.setDevicePixelRatio(ratio);
  // A new pixmap's content is undefined until it is filled; without this the space around the
  // strokes could hold anything.
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  paintGlyph(painter, glyph, QRectF(0, 0, size, size), colour, stroke);
  // Ended before the pixmap is copied into the cache: Qt makes a deep copy of a pixmap that is
  // still being painted on, while a finished one is shared.
  painter.end();
  QPixmapCache::insert(key, pixmap);
  return pixmap;
}

QIcon glyphIcon(Glyph glyph, int size, const QColor& colour, qreal stroke, GlyphDensity density) {
  QIcon icon;
  for (qreal dpr : {1.0, 2.0}) {
    // `dpr` takes just the two literals above, so comparing exactly is sound. doubleOnly skips
    // 1.0, singleOnly skips 2.0, and any other density keeps both: at size 24, pictures of 24 and
    // 48 real pixels for QIcon to choose from.
    if ((dpr == 1.0 && density == GlyphDensity::doubleOnly) || (dpr == 2.0 && density == GlyphDensity::singleOnly))
      continue;
    icon.addPixmap(glyphPixmap(glyph, size, colour, dpr, stroke));
  }
  return icon;
}

}  // namespace veko::ui
