/*
 * Turns an AgentTabIcon value into a QIcon by looking up a kit glyph and its line width in a table
 * and passing both to the kit's drawing function.
 */
#include "app/ui/agent/agent_tab_icons.h"

#include <iterator>

#include "app/ui/kit/glyphs.h"

namespace veko {

namespace {

struct TabGlyph {
  ui::Glyph glyph;
  qreal stroke;
};

// The tab's own drawings use a thinner line than the kit glyphs it borrows.
constexpr qreal kThin = 1.8;
constexpr qreal kKit = 2.0;

}  // namespace

QIcon agentTabIcon(AgentTabIcon icon, int size, const QColor& colour) {
  using ui::Glyph;
  // In the order of AgentTabIcon.
  static constexpr TabGlyph kGlyphs[] = {
      {Glyph::sparkles, kKit},     {Glyph::folder, kThin},    {Glyph::speed, kThin},    {Glyph::checklist, kThin},
      {Glyph::puzzle, kThin},      {Glyph::menu, kThin},      {Glyph::menuOpen, kThin}, {Glyph::panel, kThin},
      {Glyph::panelOpen, kThin},   {Glyph::play, kThin},      {Glyph::stop, kThin},     {Glyph::hand, kThin},
      {Glyph::checkCircle, kThin}, {Glyph::timelapse, kThin}, {Glyph::error, kThin},    {Glyph::page, kThin},
      {Glyph::add, kKit},          {Glyph::forum, kKit},      {Glyph::tune, kKit},      {Glyph::arrowForward, kKit},
      {Glyph::code, kThin},        {Glyph::pageLines, kThin}, {Glyph::explore, kThin},  {Glyph::arrowNorthWest, kThin},
      {Glyph::close, kKit},        {Glyph::moreVert, kKit},   {Glyph::attach, kThin},
  };
  // Stops the build when a row is missing or surplus, provided attach stays the last value.
  // Swapped rows still compile and show the wrong picture.
  static_assert(std::size(kGlyphs) == static_cast<int>(AgentTabIcon::attach) + 1);
  // The enum counts from 0 without gaps, so its value is the row: sparkle reads row 0, attach row
  // 26.
  const TabGlyph& entry = kGlyphs[static_cast<int>(icon)];
  return ui::glyphIcon(entry.glyph, size, colour, entry.stroke);
}

}  // namespace veko
