#pragma once
// The line icons of the feed (the card's actions, its menu, the bell), on the kit's 24-unit grid.
//
//   button->setIcon(feedIcon(FeedIcon::heartFilled, 21, palette.accent()));
#include <QColor>
#include <QIcon>

namespace veko {

enum class FeedIcon { reply, heart, heartFilled, bookmark, bookmarkFilled, forward, moreHoriz, bell, globe };

QIcon feedIcon(FeedIcon icon, int size, const QColor& colour);

}  // namespace veko
