// Session: construction, the identity guard helpers, foreground switching, the encryption bootstrap
// and disposal.

#include "app/core/session/session.h"

#include "app/core/ai/ai_account_runner.h"
#include "app/core/ai/ai_provider_store.h"
#include "app/core/base/shared_completion.h"
#include "app/core/base/spawn.h"
#include "app/core/calls/calls.h"
#include "app/core/crypto/chat_crypto.h"
#include "app/core/services/app_updates.h"
#include "app/core/services/push_service.h"
#include "app/core/services/screen_privacy.h"
#include "app/core/session/presence.h"
#include "app/core/session/session_events.h"
#include "app/core/session/social_inbox.h"
#include "app/core/store/chat_store.h"
#include "app/platform/clock.h"
#include "app/platform/preferences.h"

#include <QLoggingCategory>
#include <QPointer>
#include <algorithm>

// Builds the session's services around hooks that read its live state, and takes them down again
// in one fixed order. Hooks capture the session and look up account, backend or chat when called,
// so most services need no rebuilding when those change; the encryption client is the exception,
// bound to one account and made on first use. Work that suspends remembers what it started with,
// and compares it again before writing state or loading once more. Setting _disposed is what
// silences change signals and makes late results drop out.
Q_LOGGING_CATEGORY(lcSession, "veko.session")

namespace veko {

Session::Session(std::shared_ptr<ChatStore> chatStore, SessionEnvironment environment)
    : _store(std::move(chatStore)), _env(std::move(environment)) {
  // Only empty slots get a default, so a replacement passed in stays. The secure store has none
  // and is used as given.
  if (!_env.preferences) _env.preferences = [] { return Preferences::shared(); };
  if (!_env.clock) _env.clock = &Clock::system();
  if (!_env.desktopServicesActive) _env.desktopServicesActive = [] { return false; };
  if (!_env.push) _env.push = std::make_shared<PushService>();
  if (!_env.chatCrypto) {
    _env.chatCrypto = [](QString userId, std::shared_ptr<RemoteBackend> remote, std::function<bool()> stillCurrent,
                         std::shared_ptr<ChatStore> chatStore) {
      return std::make_shared<ChatCrypto>(std::move(userId), std::move(remote), std::move(stillCurrent),
                                          std::move(chatStore));
    };
  }
  // Set before the next objects are made, because both constructors are handed the dereferenced
  // clock.
  _clock = _env.clock;
  _secureStore = _env.secureStore;
  _events = std::make_unique<SessionEvents>(*this, *_clock);
  _ai = std::make_unique<AiChatState>(*_clock, [this] { _notify(); });
  _serverUrl = _env.defaultServerUrl;

  _aiProviders = new AiProviderStore(_secureStore, this);
  connect(_aiProviders, &AiProviderStore::changed, this, &Session::_aiChanged);

  CallController::Hooks hooks;
  // In the demo the call controller sees no backend, even though _backend may be set.
  hooks.backend = [this]() -> std::shared_ptr<Backend> { return _demo ? nullptr : _backend; };
  hooks.user = [this] { return _user; };
  hooks.chat = [this](const QString& chatId) -> std::optional<QJsonObject> {
    for (const QJsonObject& chat : _chats) {
      if (chat.value(QLatin1String("id")).toString() == chatId) return chat;
    }
    return std::nullopt;
  };
  // The client is looked up per call, so a signal uses the account signed in at that moment; in
  // the demo or signed out the lookup throws kRealAccountText.
  hooks.seal = [this](QString chatId, QString callId, QString type, QJsonObject payload) {
    return _crypto()->sealSignal(std::move(chatId), std::move(callId), std::move(type), std::move(payload));
  };
  hooks.open = [this](QString chatId, QString callId, QString type, QJsonObject sealed, QString senderId,
                      QString followId) {
    return _crypto()->openSignal(std::move(chatId), std::move(callId), std::move(type), std::move(sealed),
                                 std::move(senderId), std::move(followId));
  };
  hooks.blocked = [this](const QString& userId) { return _blockedUserIds.contains(userId); };
  hooks.clock = _clock;
  _calls = new CallController(std::move(hooks), this);
  _screenPrivacy = new ScreenPrivacy(this);
  AppUpdates::Hooks updateHooks;
  updateHooks.desktopServicesActive = _env.desktopServicesActive;
  updateHooks.clock = _clock;
  _appUpdates = new AppUpdates(std::move(updateHooks), this);
  // These two defaults come last because they forward to _appUpdates.
  if (!_env.checkUpdates) {
    _env.checkUpdates = [this](std::shared_ptr<RemoteBackend> remote) { spawn(_appUpdates->check(std::move(remote))); };
  }
  if (!_env.detachUpdates) _env.detachUpdates = [this] { _appUpdates->detach(); };
}

// Disposal must run here at the latest: the members are still alive in this body, while child
// objects such as _calls are deleted later, by the QObject base.
Session::~Session() {
  if (!_disposed) dispose();
}

PushService& Session::push() { return *_env.push; }

AiAccountRunner& Session::aiRunner() {
  if (!_aiRunner) {
    AiAccountRunner::Owner owner;
    owner.clock = _clock;
    // The owner's AI accounts run only while the owner may be at this computer: behind the desktop lock
    // they read nothing and spend nothing of the owner's model key, as in the background.
    owner.foreground = [this] { return _foreground && !_desktopLocked; };
    owner.providers = [this] { return _aiProviders->providers(); };
    owner.aiConversations = [this] { return _aiConversations; };
    owner.chatScope = [this] { return chatScope(); };
    owner.backend = [this] { return _backend; };
    owner.store = [this] { return _store; };
    owner.crypto = [this] { return _crypto(); };
    owner.accountCrypto = _env.chatCrypto;
    _aiRunner = std::make_unique<AiAccountRunner>(std::move(owner));
  }
  return *_aiRunner;
}

// An id that is not text counts as none: {"id": 7} gives nullopt, just like being signed out.
std::optional<QString> Session::userId() const {
  if (!_user) return std::nullopt;
  const QJsonValue id = _user->value(QLatin1String("id"));
  if (!id.isString()) return std::nullopt;
  return id.toString();
}

std::optional<QString> Session::chatScope() const {
  const auto id = userId();
  if (_demo || !id || !_backend) return std::nullopt;
  return ChatStore::scope(_serverUrl, *id);
}

// Waiters are woken even after disposal, so none stays suspended; only the signal is held back.
void Session::_notify() {
  _wakeLockWaiters();
  if (!_disposed) emit changed();
}

QCoro::Task<void> Session::_cacheSafely(QCoro::Task<void> write) {
  try {
    co_await write;
  } catch (const std::exception& e) {
    qCDebug(lcSession) << "local snapshot write failed:" << e.what();
  }
}

std::shared_ptr<ChatCrypto> Session::_crypto() {
  auto remote = std::dynamic_pointer_cast<RemoteBackend>(_backend);
  const auto id = userId();
  if (_demo || !remote || !id) throw ApiException(kRealAccountText, 0);
  // The cached client is returned without comparing accounts, so whatever changes the backend or
  // user must also drop _chatCrypto.
  if (_chatCrypto) return _chatCrypto;
  QPointer<Session> self(this);
  std::weak_ptr<Backend> boundBackend = _backend;
  const QString boundUser = *id;
  auto stillCurrent = [self, boundBackend, boundUser] {
    if (!self || self->_disposed || self->demo()) return false;
    // The null check comes first because an expired weak pointer also locks to null, and two nulls
    // would compare as the same backend.
    return self->backend() && self->backend() == boundBackend.lock() && self->userId() == boundUser;
  };
  _chatCrypto = _env.chatCrypto(*id, remote, stillCurrent, _store);
  _chatCrypto->setOwnedAiAccounts([self](const QString& accountId) {
    if (!self) return false;
    const QList<QJsonObject>& owned = self->ownedAiAccounts();
    return std::any_of(owned.begin(), owned.end(), [&accountId](const QJsonObject& row) {
      return row.value(QLatin1String("aiAccountId")) == QJsonValue(accountId);
    });
  });
  return _chatCrypto;
}

QCoro::Task<void> Session::_prepareEncryption() {
  // Holds the session alive across the await when a shared_ptr owns it.
  auto keep = weak_from_this().lock();
  if (!_env.desktopServicesActive() || _demo || !std::dynamic_pointer_cast<RemoteBackend>(_backend) || !userId()) {
    co_return;
  }
  // Outside the try, yet it does not throw for a missing account: the check above covers the same
  // three conditions.
  std::shared_ptr<ChatCrypto> client = _crypto();
  QString status;
  try {
    auto binding = client->bind();
    co_await binding;
    status = client->statusText();
  } catch (const ApiException& e) {
    status = e.status() == 404 ? utf8Text("当前服务尚未开放端到端加密") : e.message();
  } catch (...) {
    status = utf8Text("加密设备暂未就绪，原有数据已保留");
  }
  // Another client, or none, means the account changed during the bind, so this status would
  // describe the wrong one.
  if (_disposed || _chatCrypto != client) co_return;
  _encryptionStatus = status;
  _notify();
}

QCoro::Task<void> Session::refresh(bool fresh) {
  auto keep = weak_from_this().lock();
  const auto id = userId();
  if (!_backend || !id) co_return;
  // Behind the desktop lock the account's lists wait for the unlock, whichever way the account came to
  // be shown (a start, a sign-in again, an event): the unlock's catch-up loads them.
  if (_heldBehindLock()) co_return;
  const std::shared_ptr<Backend> from = _backend;
  std::shared_ptr<SharedCompletion> running;
  for (const SnapshotLoad& load : _snapshotLoads) {
    if (load.backend.lock() == from) running = load.completion;
  }
  if (!running) {
    auto mine = std::make_shared<SharedCompletion>();
    // Registered before the load starts, so a caller arriving while it is suspended joins it
    // instead of starting a second.
    _snapshotLoads.append({from, mine});
    std::exception_ptr error;
    try {
      auto snapshot = loadSnapshot(from, *id);
      co_await snapshot;
    } catch (...) {
      error = std::current_exception();
    }
    // Removed before finishing: a woken caller that wants fresh data would otherwise find this
    // completed load and join it again.
    _snapshotLoads.removeIf([&](const SnapshotLoad& load) { return load.completion == mine; });
    mine->finish(error);
    if (error) std::rethrow_exception(error);
    co_return;
  }
  auto joined = running->wait();
  co_await joined;
  // A caller asking for fresh data gets one load that began after its request.
  if (fresh && !_disposed && _backend == from && userId() == id) {
    // Passing false ends the recursion after one more round. If two fresh callers waited on the
    // same load, the first starts the next one and the second can join it.
    auto again = refresh(false);
    co_await again;
  }
}

void Session::setForeground(bool value) {
  // Presence and push hear every call, but the catch-up below runs only on a change from false to
  // true. _foreground starts true, so a first call with true skips it.
  const bool previous = _foreground;
  _foreground = value;
  _appActive = value;
  _bindPresence();
  push().setForeground(value);
  // The call controller hears of the lifecycle from the root itself; telling it here as well would
  // make it catch up twice on every return to the foreground.
  if (previous || !value || !_user || _demo) return;
  // Back in the foreground: catch up on what the background missed.
  if (auto remote = std::dynamic_pointer_cast<RemoteBackend>(_backend); remote && _env.checkUpdates) {
    _env.checkUpdates(remote);
  }
  // Cleared before the reloads start, so a notice set by a failing reload is not wiped.
  _statusNotice.reset();
  startRealtime();
  spawn(refreshChats(), this, lcSession());
  spawn(_syncOpenChat(), this, lcSession());
  _notify();
}

void Session::dispose() {
  if (_disposed) return;
  // Set first, so that whatever the steps below wake or trigger already sees a disposed session
  // and emits nothing.
  _disposed = true;
  _wakeLockWaiters();
  // This calls the runner's own reset; the unique_ptr keeps its object.
  aiRunner().reset();
  _ai->clearLive();
  presence().dispose();
  if (_chatCrypto) _chatCrypto->close();
  if (_env.detachUpdates) _env.detachUpdates();
  socialInbox().dispose();
  _calls->dispose();
  _screenPrivacy->dispose();
  _appUpdates->dispose();
  _events->stopPoll();
  _events->stop();
  if (auto remote = std::dynamic_pointer_cast<RemoteBackend>(_backend)) remote->close();
  if (_store) {
    // Spawned without the session as context, unlike the reloads in setForeground, since the close
    // may outlast it; _cacheSafely is static and needs no session.
    spawn(_cacheSafely(_store->close()));
  }
  // Cut before the provider store is disposed, so a change it signals then cannot reach
  // _aiChanged.
  disconnect(_aiProviders, nullptr, this, nullptr);
  _aiProviders->dispose();
}

}  // namespace veko
