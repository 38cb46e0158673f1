#pragma once
// The line icons of the conversation pieces (composer, header, panels, menus), drawn on the same
// 24-unit grid as the kit's glyphs so both families sit side by side.
//
//   button->setIcon(chatIcon(ChatIcon::emoji, 24, palette.mutedText()));
#include <QColor>
#include <QIcon>
#include <QRectF>

class QPainter;

namespace veko {

enum class ChatIcon {
  emoji,
  keyboard,
  photo,
  camera,
  phone,
  file,
  video,
  download,
  reply,
  bookmark,
  copy,
  textFields,
  bellOff,
  chatBubble,
  plus,
};

void paintChatIcon(QPainter& painter, const QRectF& box, ChatIcon icon, const QColor& colour);
QIcon chatIcon(ChatIcon icon, int size, const QColor& colour);

}  // namespace veko
