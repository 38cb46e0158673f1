/*
 * Turns each AgentIcon into a kit glyph through one table indexed by the enum's value, which both
 * the direct painter and the QIcon maker go through.
 */
#include "app/ui/agent/agent_view_icons.h"

#include <iterator>

#include "app/ui/kit/glyphs.h"

namespace veko {

namespace {

ui::Glyph glyphOf(AgentIcon icon) {
  using ui::Glyph;
  // In the order of AgentIcon.
  static constexpr Glyph kGlyphs[] = {
      Glyph::add,       Glyph::close,        Glyph::check,        Glyph::stopSmall, Glyph::arrowUp,
      Glyph::dropDown,  Glyph::chevronRight, Glyph::chevronDown,  Glyph::lightbulb, Glyph::terminal,
      Glyph::document,  Glyph::folder,       Glyph::house,        Glyph::extension, Glyph::tuneOutline,
      Glyph::paperClip, Glyph::shieldPlain,  Glyph::verifiedUser, Glyph::copy,
  };
  // Breaks the build when table and enum differ in length: copy is 18, so 19 glyphs. It relies on
  // copy staying last and cannot notice two entries in the wrong order.
  static_assert(std::size(kGlyphs) == static_cast<int>(AgentIcon::copy) + 1);
  return kGlyphs[static_cast<int>(icon)];
}

}  // namespace

void paintAgentIcon(QPainter& painter, const QRectF& box, AgentIcon icon, const QColor& colour) {
  ui::paintGlyph(painter, glyphOf(icon), box, colour, 2.0, ui::GlyphFit::stretched);
}

QIcon agentIcon(AgentIcon icon, int size, const QColor& colour) { return ui::glyphIcon(glyphOf(icon), size, colour); }

}  // namespace veko
