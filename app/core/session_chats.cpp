// Session: chat cache and message sync.

#include "app/core/session.h"

namespace veko {

QCoro::Task<void> Session::refreshChats() { co_await refresh(false); }

QCoro::Task<void> Session::_syncOpenChat() { co_return; }

QCoro::Task<bool> Session::rememberMessages(QString chatId, QList<QJsonObject> messages) {
  auto& cached = _messageCache[chatId];
  cached.append(messages);
  _notify();
  co_return true;
}

void Session::_clearImages() {}

}  // namespace veko
