#include "app/ui/feed/post_icons.h"

#include <iterator>

#include "app/ui/kit/glyphs.h"

namespace veko {

QIcon postIcon(PostIcon icon, int size, const QColor& colour) {
  using ui::Glyph;
  // In the order of PostIcon.
  static constexpr Glyph kGlyphs[] = {Glyph::refresh, Glyph::arrowUp, Glyph::hidden, Glyph::image, Glyph::share};
  static_assert(std::size(kGlyphs) == static_cast<int>(PostIcon::share) + 1);
  return ui::glyphIcon(kGlyphs[static_cast<int>(icon)], size, colour, 1.8, ui::GlyphDensity::doubleOnly);
}

}  // namespace veko
