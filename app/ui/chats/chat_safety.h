#pragma once
// The safety code of one conversation, for both members to compare over a channel they trust, and
// the button that re-keys the conversation's encrypted group.
//
//   auto showing = showChatSafety(detailsPage, session, chatId);   // returns once the dialog closed
#include <QCoro/QCoroTask>
#include <QString>

class QWidget;

namespace veko {

class Session;

// Loads the code first; a failure is a toast on `context` and no dialog opens. "更新会话密钥" closes
// the dialog before the re-key starts; a failed re-key is a toast on `context`.
QCoro::Task<void> showChatSafety(QWidget* context, Session* session, QString chatId);

}  // namespace veko
