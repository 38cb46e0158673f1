#pragma once
// The Agent tab's line icons, drawn so they follow the theme's colours at any size.

#include <QColor>
#include <QIcon>

namespace veko {

enum class AgentTabIcon {
  sparkle,
  folder,
  speed,
  checklist,
  puzzle,
  menu,
  menuOpen,
  panel,
  panelOpen,
  play,
  stop,
  hand,
  checkCircle,
  timelapse,
  error,
  file,
  plus,
  chat,
  tune,
  arrowForward,
  code,
  document,
  explore,
  arrowNorthWest,
  close,
  more,
  attach,
};

QIcon agentTabIcon(AgentTabIcon icon, int size, const QColor& colour);

}  // namespace veko
