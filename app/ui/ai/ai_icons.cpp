#include "app/ui/ai/ai_icons.h"

#include <iterator>

#include "app/ui/kit/glyphs.h"

namespace veko {

QIcon aiIcon(AiIcon icon, int size, const QColor& colour) {
  using ui::Glyph;
  // In the order of AiIcon.
  static constexpr Glyph kGlyphs[] = {Glyph::add,   Glyph::link,       Glyph::check,   Glyph::edit,
                                      Glyph::trash, Glyph::editAvatar, Glyph::picture, Glyph::restore};
  static_assert(std::size(kGlyphs) == static_cast<int>(AiIcon::restore) + 1);
  return ui::glyphIcon(kGlyphs[static_cast<int>(icon)], size, colour);
}

}  // namespace veko
