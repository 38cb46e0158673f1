#pragma once
// Small line icons drawn with the painter, so the interface needs no icon font. Each glyph is drawn in
// a square box in one colour; strokes scale with the box.
//
//   QIcon search = glyphIcon(Glyph::search, 24, palette.text());
//   paintGlyph(painter, QRectF(0, 0, 24, 24), Glyph::forum, palette.accent());
#include <QColor>
#include <QIcon>
#include <QRectF>

class QPainter;

namespace veko::ui {

enum class Glyph {
  globe,
  blocks,
  forum,
  sparkles,
  person,
  people,
  groups,
  search,
  tune,
  add,
  close,
  article,
  settings,
  lockClock,
  desktop,
  chevronRight,
  arrowBack,
  arrowForward,
  moreVert,
  groupAdd,
  key,
};

void paintGlyph(QPainter& painter, const QRectF& box, Glyph glyph, const QColor& colour);
QIcon glyphIcon(Glyph glyph, int size, const QColor& colour);

}  // namespace veko::ui
