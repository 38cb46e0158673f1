// Session: start-up restore (the cached account first, then "/me") and the active-account pointer.

#include "app/core/session/session.h"

#include "app/core/ai/ai_provider_store.h"
#include "app/core/base/spawn.h"
#include "app/core/services/push_service.h"
#include "app/core/store/chat_store.h"
#include "app/platform/preferences.h"
#include "app/platform/secure_storage.h"

#include <QJsonArray>
#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcSession)

namespace veko {

QCoro::Task<void> Session::restore() {
  auto keep = weak_from_this().lock();
  const int generation = _generation;
  _startupFailure.reset();
  _loading = true;
  _notify();
  auto restoring = _restoreAccount(generation);
  co_await restoring;
  // Whichever way restore ended, the loading indicator goes.
  if (_disposed) co_return;
  _loading = false;
  _notify();
}

QCoro::Task<void> Session::_restoreAccount(int generation) {
  const auto stale = [&] { return _disposed || _generation != generation; };

  // Local settings and the stored token. A failure here is a start-up failure: nothing is touched.
  std::optional<QString> token;
  try {
    _preferences = _env.preferences();
    if (stale()) co_return;
    if (auto stored = _preferences->string(kServerUrlKey)) _serverUrl = *stored;
    auto loadingProviders = _aiProviders->load();
    co_await loadingProviders;
    if (stale()) co_return;
    auto loadingSaved = loadSavedAccounts();
    co_await loadingSaved;
    if (stale()) co_return;
    if (!_secureStore) throw SecureStorageError("secure store: none configured");
    auto readingStore = _secureStore->read(kSessionTokenKey);
    token = co_await readingStore;
    if (stale() || !token) co_return;
  } catch (const std::exception& e) {
    qCWarning(lcSession) << "cannot read local settings:" << e.what();
    if (!stale()) _startupFailure = kStartupFailureText;
    co_return;
  }

  // From here on a failure is a connection failure.
  std::shared_ptr<RemoteBackend> remote;
  try {
    remote = std::make_shared<RemoteBackend>(_serverUrl, *token, _clock);
    // Lambdas and their tasks are named outside co_await: g++ 12 may destroy a closure temporary of a
    // co_await expression twice.
    auto adopt = [this, remote, generation, token]() -> QCoro::Task<void> {
      if (_disposed || _generation != generation) co_return;
      _backend = remote;
      push().bindSession(_serverUrl, *token);
      co_return;
    };
    auto adopting = _serializeAuth(std::move(adopt));
    co_await adopting;
    if (_backend != remote || stale()) {
      remote->close();
      co_return;
    }
    const auto stillOurs = [&] { return !_disposed && _backend == remote && _generation == generation; };

    // The cached account shows at once when it belongs to this very token.
    try {
      auto readingSnapshot = _store->snapshot(_serverUrl, utf8Text("active-account"));
      const auto active = co_await readingSnapshot;
      if (!stillOurs()) co_return;
      if (active && active->value(QLatin1String("sessionHash")).toString() == sha256Hex(*token) &&
          active->value(QLatin1String("id")).isString()) {
        const QString id = active->value(QLatin1String("id")).toString();
        auto readingAccount = _store->snapshot(ChatStore::scope(_serverUrl, id), kAccountKind);
        const auto account = co_await readingAccount;
        if (!stillOurs()) co_return;
        if (account && account->value(QLatin1String("user")).isObject()) {
          const QList<QJsonObject> cachedChats = rows(account->value(QLatin1String("chats")));
          // Known before the account shows, from the very copy that shows: a locked account never
          // appears unlocked, not even offline.
          auto readingLock = _storedDesktopLock(ChatStore::scope(_serverUrl, id), account);
          const bool locked = co_await readingLock;
          if (!stillOurs()) co_return;
          _user = account->value(QLatin1String("user")).toObject();
          _chats = cachedChats;
          _desktopLocked = locked;
          auto listingDevices = refreshLoginDevices();
          co_await listingDevices;
          if (!stillOurs()) co_return;
          _loading = false;
          _notify();
          startPoll();
          startRealtime();
        }
      }
    } catch (const std::exception& e) {
      if (!stillOurs()) co_return;
      qCDebug(lcSession) << "cached account skipped:" << e.what();
    }

    auto request = _ownRead(utf8Text("/me"));
    const QJsonObject reply = co_await request;
    if (!stillOurs()) co_return;
    const QJsonObject profile = _profileOf(reply, userId());
    if (!_user) {
      // No cached account showed: the stored lock is read here, before the account becomes visible.
      auto readingLock =
          _storedDesktopLock(ChatStore::scope(_serverUrl, profile.value(QLatin1String("id")).toString()));
      const bool locked = co_await readingLock;
      if (!stillOurs()) co_return;
      _desktopLocked = locked;
    }
    _acceptProfile(profile);

    auto save = [this, token, stillOurs]() -> QCoro::Task<void> {
      if (!stillOurs()) co_return;
      auto savingActive = _saveActiveAccount(*token);
      co_await savingActive;
    };
    auto saving = _serializeAuth(std::move(save));
    co_await saving;
    if (!stillOurs()) co_return;
    spawn(refresh(), this, lcSession());  // not awaited: the account is shown, lists follow
    startPoll();
    startRealtime();
  } catch (const std::exception& e) {
    if (stale()) co_return;
    const auto* api = dynamic_cast<const ApiException*>(&e);
    if (!_user) {
      _statusNotice = api ? api->message() : utf8Text(e.what());
    } else if (_expired || (api && api->status() == 401)) {
      _statusNotice = kExpiredNoticeText;
    } else {
      _statusNotice = kOfflineText;
    }
  }
}

}  // namespace veko
