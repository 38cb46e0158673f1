/*
 * Turns a ChatIcon into one of the kit's glyphs through a single table, which both the direct
 * painting and the QIcon building go through.
 */
#include "app/ui/chat_icons.h"

#include <iterator>

#include "app/ui/kit/glyphs.h"

namespace veko {

namespace {

ui::Glyph glyphOf(ChatIcon icon) {
  using ui::Glyph;
  // In the order of ChatIcon.
  static constexpr Glyph kGlyphs[] = {
      Glyph::emoji, Glyph::keyboard,   Glyph::photo,    Glyph::camera,     Glyph::phone,
      Glyph::file,  Glyph::video,      Glyph::download, Glyph::reply,      Glyph::bookmark,
      Glyph::copy,  Glyph::textFields, Glyph::bellOff,  Glyph::chatBubble, Glyph::add,
  };
  // Checks the count alone: an icon inserted mid-enum with its glyph in another place still
  // compiles and shifts the pictures between.
  static_assert(std::size(kGlyphs) == static_cast<int>(ChatIcon::plus) + 1);
  return kGlyphs[static_cast<int>(icon)];
}

}  // namespace

void paintChatIcon(QPainter& painter, const QRectF& box, ChatIcon icon, const QColor& colour) {
  ui::paintGlyph(painter, glyphOf(icon), box, colour);
}

QIcon chatIcon(ChatIcon icon, int size, const QColor& colour) {
  return ui::glyphIcon(glyphOf(icon), size, colour, 2.0, ui::GlyphDensity::doubleOnly);
}

}  // namespace veko
