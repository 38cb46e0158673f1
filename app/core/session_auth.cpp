// Session: expiry, account-data clearing and the desktop lock flag.

#include "app/core/session.h"

#include "app/core/ai_account_runner.h"
#include "app/core/calls.h"
#include "app/core/chat_crypto.h"
#include "app/core/presence.h"
#include "app/core/social_inbox.h"
#include "app/platform/clock.h"
#include "app/platform/preferences.h"
#include "app/platform/secure_storage.h"

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcSession)

namespace veko {

QCoro::Task<void> Session::_expireSession(std::shared_ptr<Backend> refused, std::optional<QString> refusedUserId) {
  auto keep = weak_from_this().lock();
  if (_disposed || backend != refused || userId() != refusedUserId || expired) co_return;
  expired = true;
  statusNotice = kExpiredNoticeText;
  _pollTimer.reset();
  _reconnectTimer.reset();
  _eventsWatchdog.reset();
  ++_eventsConnection;
  _events.reset();
  presence().bind(nullptr, foreground);
  const int generation = _generation;
  _notify();
  // The account, its chats and its local store stay visible; only the refused token goes.
  // Named outside co_await: g++ 12 may destroy a closure temporary of a co_await expression twice.
  auto forget = [this, refused, generation]() -> QCoro::Task<void> {
    if (_disposed || backend != refused || _generation != generation) co_return;
    if (_secureStore) {
      try {
        co_await _secureStore->remove(kSessionTokenKey);
      } catch (const std::exception& e) {
        qCWarning(lcSession) << "cannot remove the refused token:" << e.what();
      }
    }
  };
  auto forgetting = _serializeAuth(std::move(forget));
  co_await forgetting;
}

QCoro::Task<void> Session::_setDesktopLock(bool locked) {
  auto keep = weak_from_this().lock();
  const auto scope = chatScope();
  if (!scope || locked == desktopLocked) co_return;
  desktopLocked = locked;
  _notify();
  try {
    if (!_preferences) _preferences = _env.preferences();
    _preferences->setBool(kDesktopLockKeyPrefix + *scope, locked);
  } catch (const std::exception& e) {
    qCWarning(lcSession) << "cannot store the desktop lock:" << e.what();
  }
}

void Session::clearAccountData() {
  aiRunner().reset();
  expired = false;
  desktopLocked = false;
  loginSessions.clear();
  _loginDeviceBackend.reset();
  aiSending = false;
  aiBody.clear();
  aiReasoning.clear();
  aiPhase.reset();
  ++_generation;
  _presenceHidePending = false;
  _presenceChanging = false;
  presence().bind(nullptr, foreground);
  socialInbox().reset();
  if (_chatCrypto) {
    _chatCrypto->close();
    _chatCrypto.reset();
  }
  if (_env.detachUpdates) _env.detachUpdates();
  _messageCache.clear();
  _olderHistory.clear();
  _clearImages();
  openChatId.reset();
  ++_eventsConnection;
  _reconnectTimer.reset();
  _eventsWatchdog.reset();
  _events.reset();
  auto resetting = calls->reset(true);
  Q_UNUSED(resetting);
}

QCoro::Task<void> Session::_bindLoginDevice() { co_return; }

QCoro::Task<void> Session::updateProfile(QJsonObject fields) {
  Q_UNUSED(fields);
  co_return;
}

QCoro::Task<void> Session::refreshLoginDevices() {
  // Login devices are not listed yet; the lock flag keeps its stored value.
  co_return;
}

}  // namespace veko
