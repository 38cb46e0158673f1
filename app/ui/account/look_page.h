#pragma once
// The few icons the look settings pages (theme, desktop background) draw themselves; their app bar
// and centred column are the shared page parts (app/ui/page_parts.h).

#include <QColor>
#include <QIcon>
#include <QString>

#include "app/ui/page_parts.h"

class QWidget;
class QVBoxLayout;
class QLabel;

namespace veko::look {

enum class LookIcon { back, check, checkCircle, lightMode, darkMode, chevron, search };

QIcon lookIcon(LookIcon icon, int size, const QColor& colour);

}  // namespace veko::look
