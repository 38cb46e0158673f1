#pragma once
// The line icons of the Agent tab's views (composer, process panel, message bubble), drawn like the
// kit's glyphs on a 24-unit grid in one colour.
//
//   button->setIcon(agentIcon(AgentIcon::folder, 18, palette.text()));

#include <QColor>
#include <QIcon>
#include <QRectF>

class QPainter;

namespace veko {

enum class AgentIcon {
  plus,
  close,
  check,
  stop,
  arrowUp,
  dropDown,
  chevronRight,
  chevronDown,
  thinking,
  terminal,
  document,
  folder,
  house,
  puzzle,
  tune,
  paperClip,
  shield,
  verifiedUser,
  copy,
};

void paintAgentIcon(QPainter& painter, const QRectF& box, AgentIcon icon, const QColor& colour);
QIcon agentIcon(AgentIcon icon, int size, const QColor& colour);

}  // namespace veko
