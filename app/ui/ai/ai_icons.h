#pragma once
// The line icons of the AI screens, drawn like the kit's glyphs on a 24-unit grid in one colour.

#include <QColor>
#include <QIcon>

namespace veko {

enum class AiIcon { add, link, check, edit, remove, editAvatar, picture, restore };

QIcon aiIcon(AiIcon icon, int size, const QColor& colour);

}  // namespace veko
