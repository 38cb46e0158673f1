#pragma once
// The line icons of the publishing pages (reload, send, hidden-from, picture), on the kit's 24-unit grid.
//
//   button->setIcon(postIcon(PostIcon::refresh, 20, palette.mutedText()));
#include <QColor>
#include <QIcon>

namespace veko {

enum class PostIcon { refresh, arrowUp, hidden, image, share };

QIcon postIcon(PostIcon icon, int size, const QColor& colour);

}  // namespace veko
