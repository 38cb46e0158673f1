#include "app/ui/feed/feed_icons.h"

#include <iterator>

#include "app/ui/kit/glyphs.h"

namespace veko {

QIcon feedIcon(FeedIcon icon, int size, const QColor& colour) {
  using ui::Glyph;
  // The reply bubble and the open bookmark are the conversation's (its thicker line); the globe is the kit's.
  if (icon == FeedIcon::reply || icon == FeedIcon::bookmark)
    return ui::glyphIcon(icon == FeedIcon::reply ? Glyph::chatBubble : Glyph::bookmark, size, colour, 2.0,
                         ui::GlyphDensity::doubleOnly);
  if (icon == FeedIcon::globe) return ui::glyphIcon(Glyph::globe, size, colour);
  // In the order of FeedIcon.
  static constexpr Glyph kGlyphs[] = {Glyph::chatBubble, Glyph::heart,          Glyph::heartFilled,
                                      Glyph::bookmark,   Glyph::bookmarkFilled, Glyph::forward,
                                      Glyph::moreHoriz,  Glyph::bell,           Glyph::globe};
  static_assert(std::size(kGlyphs) == static_cast<int>(FeedIcon::globe) + 1);
  return ui::glyphIcon(kGlyphs[static_cast<int>(icon)], size, colour, 1.8, ui::GlyphDensity::doubleOnly);
}

}  // namespace veko
