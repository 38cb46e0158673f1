/*
 * Builds the callback that opens a chat's safety-code dialog, bound to a session it watches but
 * does not own.
 */
#include "app/ui/chats/details_parts.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/core/base/spawn.h"
#include "app/core/services/translation.h"
#include "app/core/session/session.h"
#include "app/ui/chats/chat_safety.h"
#include "app/ui/kit/glyphs.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/kit/theme.h"

namespace veko {

using ui::VekoPalette;

std::function<void(QWidget* context, const QString& chatId)> safetyDialogOf(Session* session) {
  QPointer<Session> alive(session);
  return [alive](QWidget* context, const QString& chatId) {
    // The callback may outlive the session: QPointer turns null once the session is destroyed, and
    // a later call then does nothing.
    if (!alive) return;
    spawn(showChatSafety(context, alive, chatId));
  };
}

}  // namespace veko
