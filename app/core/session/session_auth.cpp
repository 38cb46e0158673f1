// Session: choosing the server, e-mail codes, sign-in, registration, password reset and change, module
// binding, the acceptance of an authentication reply, sign-out, expiry and account-data clearing.

#include "app/core/session/session.h"

#include "app/core/ai/ai_account_runner.h"
#include "app/core/base/shared_completion.h"
#include "app/core/base/spawn.h"
#include "app/core/calls/calls.h"
#include "app/core/crypto/chat_crypto.h"
#include "app/core/services/push_service.h"
#include "app/core/session/presence.h"
#include "app/core/session/session_events.h"
#include "app/core/session/social_inbox.h"
#include "app/core/store/chat_store.h"
#include "app/platform/clock.h"
#include "app/platform/preferences.h"
#include "app/platform/secure_storage.h"

#include <QLoggingCategory>
#include <QUrl>

Q_DECLARE_LOGGING_CATEGORY(lcSession)

namespace veko {

namespace {

// A sign-in request runs on a backend of its own; unless the sign-in made it the session's backend,
// its connections go when the operation ends, whichever way it ends.
struct CloseUnlessAdopted {
  Session* session;
  std::shared_ptr<RemoteBackend> fresh;
  ~CloseUnlessAdopted() {
    if (session->backend() != fresh) fresh->close();
  }
};

// Takes the token of a sign-in that lost its race back out of the saved logins.
QCoro::Task<void> expireQuietly(AccountVault& vault, QString server, QString id, QString token) {
  try {
    auto expiring = vault.expire(server, id, token);
    co_await expiring;
  } catch (const std::exception& e) {
    qCWarning(lcSession) << "cannot expire a saved login:" << e.what();
  }
}

}  // namespace

Preferences& Session::_prefs() {
  if (!_preferences) _preferences = _env.preferences();
  return *_preferences;
}

void Session::configure(const QString& address) {
  // Trailing slashes are a typing habit, not a path: "https://host:8443///" is the server itself.
  QString stored = address.trimmed();
  while (stored.endsWith(QLatin1Char('/'))) stored.chop(1);
  const QUrl url(stored, QUrl::StrictMode);
  const QString scheme = url.scheme().toLower();
  const bool complete = url.isValid() && (scheme == QLatin1String("https") || scheme == QLatin1String("http")) &&
                        !url.host().isEmpty() && url.userInfo().isEmpty() && !url.hasQuery() && !url.hasFragment() &&
                        url.path().isEmpty();
  if (!complete) throw ApiException(kInvalidServerText, 0);
  if (scheme != QLatin1String("https")) throw ApiException(kHttpsOnlyText, 0);
  _prefs().setString(kServerUrlKey, stored);
  _serverUrl = stored;
  _notify();
}

QCoro::Task<AuthChallenge> Session::requestAuthCode(QString email, AuthCodePurpose purpose) {
  auto keep = weak_from_this().lock();
  auto fresh = std::make_shared<RemoteBackend>(_serverUrl, std::nullopt, _clock);
  std::exception_ptr failure;
  std::optional<AuthChallenge> challenge;
  try {
    const QJsonObject body{{utf8Text("email"), email.trimmed()}, {utf8Text("purpose"), wireText(purpose)}};
    auto request = fresh->call(utf8Text("/auth/request-code"), utf8Text("POST"), body);
    const QJsonObject reply = co_await request;
    challenge = AuthChallenge::fromJson(reply);
  } catch (...) {
    failure = std::current_exception();
  }
  fresh->close();
  if (failure) std::rethrow_exception(failure);
  co_return *challenge;
}

QCoro::Task<std::optional<AuthChallenge>> Session::registerAccount(QString email, QString password, QString name) {
  auto keep = weak_from_this().lock();
  const int generation = _generation;
  auto fresh = std::make_shared<RemoteBackend>(_serverUrl, std::nullopt, _clock);
  CloseUnlessAdopted closer{this, fresh};
  const QJsonObject body{
      {utf8Text("email"), email.trimmed()}, {utf8Text("password"), password}, {utf8Text("name"), name.trimmed()}};
  auto request = fresh->call(utf8Text("/auth/register"), utf8Text("POST"), body);
  const QJsonObject reply = co_await request;
  if (reply.value(QLatin1String("verificationRequired")) == QJsonValue(true)) {
    co_return AuthChallenge::fromJson(reply);
  }
  auto accepting = _acceptAuthentication(fresh, reply, generation);
  co_await accepting;
  co_return std::nullopt;
}

QCoro::Task<void> Session::verifyEmail(AuthChallenge challenge, QString code) {
  auto keep = weak_from_this().lock();
  const int generation = _generation;
  auto fresh = std::make_shared<RemoteBackend>(_serverUrl, std::nullopt, _clock);
  CloseUnlessAdopted closer{this, fresh};
  const QJsonObject body{{utf8Text("challengeId"), challenge.challengeId}, {utf8Text("code"), code.trimmed()}};
  auto request = fresh->call(utf8Text("/auth/verify-email"), utf8Text("POST"), body);
  const QJsonObject reply = co_await request;
  auto accepting = _acceptAuthentication(fresh, reply, generation);
  co_await accepting;
}

QCoro::Task<void> Session::resetPassword(AuthChallenge challenge, QString code, QString password) {
  auto keep = weak_from_this().lock();
  auto fresh = std::make_shared<RemoteBackend>(_serverUrl, std::nullopt, _clock);
  std::exception_ptr failure;
  try {
    const QJsonObject body{{utf8Text("challengeId"), challenge.challengeId},
                           {utf8Text("code"), code.trimmed()},
                           {utf8Text("password"), password}};
    auto request = fresh->call(utf8Text("/auth/reset-password"), utf8Text("POST"), body);
    co_await request;
  } catch (...) {
    failure = std::current_exception();
  }
  fresh->close();
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> Session::login(QString email, QString password, std::optional<QString> sameAccount) {
  auto keep = weak_from_this().lock();
  const int generation = _generation;
  auto fresh = std::make_shared<RemoteBackend>(_serverUrl, std::nullopt, _clock);
  CloseUnlessAdopted closer{this, fresh};
  auto describing = _deviceInfo();
  const QJsonObject device = co_await describing;
  const QJsonObject body{
      {utf8Text("email"), email.trimmed()}, {utf8Text("password"), password}, {utf8Text("device"), device}};
  auto request = fresh->call(utf8Text("/auth/login"), utf8Text("POST"), body);
  const QJsonObject reply = co_await request;
  auto accepting = _acceptAuthentication(fresh, reply, generation, std::nullopt, sameAccount);
  co_await accepting;
}

QCoro::Task<AuthChallenge> Session::requestPasswordChange() {
  auto keep = weak_from_this().lock();
  if (_demo || !userId() || !std::dynamic_pointer_cast<RemoteBackend>(_backend)) {
    throw ApiException(kRealAccountText, 0);
  }
  const std::shared_ptr<Backend> from = _backend;
  auto request = api(utf8Text("/auth/change-password/request-code"), utf8Text("POST"), QJsonObject());
  const QJsonObject reply = co_await request;
  if (_backend != from) throw ApiException(utf8Text("登录状态已改变，请重新获取验证码"), 0);
  co_return AuthChallenge::fromJson(reply);
}

QCoro::Task<void> Session::changePassword(AuthChallenge challenge, QString code, QString password) {
  auto keep = weak_from_this().lock();
  const Guard guard = capture();
  auto remote = std::dynamic_pointer_cast<RemoteBackend>(guard.backend);
  if (_demo || !guard.userId || !remote) throw ApiException(kRealAccountText, 0);
  const QJsonObject body{{utf8Text("challengeId"), challenge.challengeId},
                         {utf8Text("code"), code.trimmed()},
                         {utf8Text("password"), password}};
  auto request = api(utf8Text("/auth/change-password"), utf8Text("POST"), body);
  const QJsonObject reply = co_await request;
  if (_backend != guard.backend || userId() != guard.userId) {
    throw ApiException(utf8Text("登录状态已改变，请重新登录"), 0);
  }
  // The server's new token replaces the old one on the same backend object, for this account only.
  auto accepting = _acceptAuthentication(remote, reply, guard.generation, std::nullopt, guard.userId);
  co_await accepting;
}

QCoro::Task<void> Session::bindModule(QString code, QString key) {
  auto keep = weak_from_this().lock();
  if (_demo || !_backend || !userId()) throw ApiException(utf8Text("请先登录要绑定模块的个人账号"), 0);
  const std::shared_ptr<Backend> from = _backend;
  const auto id = userId();
  const QJsonObject body{{utf8Text("code"), code}, {utf8Text("key"), key}};
  auto request = api(utf8Text("/auth/module"), utf8Text("POST"), body);
  const QJsonObject reply = co_await request;
  if (_backend != from || userId() != id) throw ApiException(utf8Text("账号已切换，请重新添加"), 0);
  const QJsonValue moderation = reply.value(QLatin1String("moderation"));
  const QString role = moderation.toObject().value(QLatin1String("role")).toString();
  if (!moderation.isObject() || (role != QLatin1String("founder") && role != QLatin1String("p0"))) {
    throw ApiException(utf8Text("模块验证回执无效"), 0);
  }
  QJsonObject profile = *_user;
  profile.insert(utf8Text("moderation"), moderation.toObject());
  _acceptProfile(profile);
  _notify();
}

QCoro::Task<void> Session::_acceptAuthentication(std::shared_ptr<RemoteBackend> accepted, QJsonObject reply,
                                                 int generation, std::optional<SavedAccount> savedAccount,
                                                 std::optional<QString> sameAccount) {
  auto keep = weak_from_this().lock();
  // Named outside co_await: g++ 12 may destroy a closure temporary of a co_await expression twice.
  auto accept = [this, accepted, reply, generation, savedAccount, sameAccount]() -> QCoro::Task<void> {
    auto keepAlive = weak_from_this().lock();
    const auto stale = [this, generation] { return _disposed || _generation != generation; };
    if (stale()) throw ApiException(kStateChangedText, 0);
    const QJsonValue tokenValue = reply.value(QLatin1String("token"));
    if (savedAccount) {
      auto readingCredential = accounts().credential(savedAccount->server, savedAccount->id);
      const std::optional<QString> saved = co_await readingCredential;
      if (!saved || tokenValue != QJsonValue(*saved)) throw ApiException(utf8Text("已保存登录已变更，请重新操作"), 0);
    }
    if (stale()) throw ApiException(kStateChangedText, 0);
    if (accepted->server() != _serverUrl) throw ApiException(utf8Text("服务地址已变更，请重新登录"), 0);
    if (!tokenValue.isString() || tokenValue.toString().isEmpty() || !reply.value(QLatin1String("user")).isObject()) {
      throw ApiException(utf8Text("登录未完成，请重试"), 0);
    }
    const QString token = tokenValue.toString();
    const QJsonObject profile = reply.value(QLatin1String("user")).toObject();
    const QString server = _serverUrl;
    const QString accountId = profile.value(QLatin1String("id")).toString();
    // A reply that must be for one account and names another signs nothing in: the locked computer
    // opens only for its own account, and a password change or a saved login never becomes someone
    // else's sign-in. Checked before the token reaches the backend, which for a password change is the
    // signed-in account's own.
    const QJsonValue named = profile.value(QLatin1String("id"));
    const auto other = [&named](const std::optional<QString>& required) {
      return required && named != QJsonValue(*required);
    };
    const std::optional<QString> saved = savedAccount ? std::optional<QString>(savedAccount->id) : std::nullopt;
    if (other(sameAccount) || other(saved)) {
      throw ApiException(kOtherAccountText, 0);
    }
    accepted->setToken(token);

    // A saved-login store that cannot be read or cannot hold this login costs the quick switch, not
    // the sign-in; a full store still refuses it.
    bool remembered = false;
    try {
      auto remembering = accounts().remember(server, profile, token);
      co_await remembering;
      remembered = true;
    } catch (const VaultUnreadable& e) {
      _vaultWarning = e.message();
    } catch (const VaultRejected& e) {
      _vaultWarning = e.message();
    }
    if (stale()) {
      if (remembered) {
        auto expiring = expireQuietly(accounts(), server, accountId, token);
        co_await expiring;
      }
      throw ApiException(kStateChangedText, 0);
    }
    std::exception_ptr writeFailure;
    try {
      if (!_secureStore) throw SecureStorageError("secure store: none configured");
      auto writingStore = _secureStore->write(kSessionTokenKey, token);
      co_await writingStore;
    } catch (...) {
      writeFailure = std::current_exception();
    }
    if (writeFailure || stale()) {
      if (remembered) {
        auto expiring = expireQuietly(accounts(), server, accountId, token);
        co_await expiring;
      }
      if (writeFailure) std::rethrow_exception(writeFailure);
      throw ApiException(kStateChangedText, 0);
    }

    // Read before anything of the account changes, so that from the clearing below to the profile
    // that makes the account visible no wait lets a screen show a locked account unlocked.
    auto readingLock = _storedDesktopLock(ChatStore::scope(server, accountId));
    const bool locked = co_await readingLock;
    if (stale()) {
      if (remembered) {
        auto expiring = expireQuietly(accounts(), server, accountId, token);
        co_await expiring;
      }
      throw ApiException(kStateChangedText, 0);
    }

    clearAccountData(locked);
    const int current = _generation;
    const auto checkCurrent = [this, current, accepted] {
      if (_disposed || _generation != current || _backend != accepted) throw ApiException(kStateChangedText, 0);
    };
    if (auto previous = std::dynamic_pointer_cast<RemoteBackend>(_backend); previous && previous != accepted) {
      // The previous account's call was cut off above: its hang-up goes out on this backend first.
      spawn(_closeAfterHangUp(previous), this, lcSession());
    }
    _backend = accepted;
    // Out of the demo from here on: the lock flag and the login sessions below belong to this account.
    _demo = false;
    if (_env.checkUpdates) _env.checkUpdates(accepted);
    // The lock first: presence, bound again by the profile, must not report a locked account present.
    _desktopLocked = locked;
    _acceptProfile(profile);
    auto clearingPush = push().clearSession();
    co_await clearingPush;
    checkCurrent();
    push().bindSession(_serverUrl, token);
    checkCurrent();
    _demo = false;
    _statusNotice.reset();
    auto savingActive = _saveActiveAccount(token);
    co_await savingActive;
    checkCurrent();
  };
  auto accepting = _serializeAuth(std::move(accept));
  co_await accepting;
  // The rest runs outside the chain step: a refused token expires the session, and expiry queues a
  // step of its own on the chain, which a step that waited for it would never let run.
  if (_disposed || _backend != accepted) co_return;
  auto listingDevices = refreshLoginDevices();
  co_await listingDevices;
  if (_disposed || _backend != accepted) co_return;
  if (!_expired) {
    spawn(refresh(), this, lcSession());  // not awaited: the account is shown, lists follow
    startPoll();
    startRealtime();
  }
  _notify();
}

QCoro::Task<void> Session::_closeAfterHangUp(std::shared_ptr<RemoteBackend> previous) {
  auto keep = weak_from_this().lock();
  auto hangingUp = _calls->hangUpSent();
  co_await hangingUp;
  previous->close();
}

QCoro::Task<void> Session::_revoke(std::shared_ptr<Backend> on) {
  auto keep = weak_from_this().lock();
  auto done = std::make_shared<SharedCompletion>();
  const auto timer = _clock->singleShot(std::chrono::seconds(5), [done] { done->finish(); });
  auto send = [](std::shared_ptr<Backend> target, std::shared_ptr<SharedCompletion> finished) -> QCoro::Task<void> {
    try {
      auto request = target->call(utf8Text("/auth/logout"), utf8Text("POST"), QJsonObject());
      co_await request;
    } catch (...) {
      // A token the server cannot revoke now expires there on its own.
    }
    finished->finish();
  };
  spawn(send(std::move(on), done));
  auto waiting = done->wait();
  co_await waiting;
}

QCoro::Task<void> Session::logout() {
  auto keep = weak_from_this().lock();
  const std::shared_ptr<Backend> previous = _backend;
  const auto id = userId();
  const QString server = _serverUrl;
  spawn(_calls->reset(true));
  _events->stopPoll();
  _events->stop();
  _user.reset();
  _backend.reset();
  clearAccountData();
  _demo = false;
  _statusNotice.reset();
  _notify();

  auto remote = std::dynamic_pointer_cast<RemoteBackend>(previous);
  auto forget = [this, remote, id, server]() -> QCoro::Task<void> {
    auto keepAlive = weak_from_this().lock();
    auto clearingPush = push().clearSession();
    co_await clearingPush;
    try {
      if (_secureStore) {
        auto removingToken = _secureStore->remove(kSessionTokenKey);
        co_await removingToken;
      }
    } catch (const std::exception& e) {
      qCWarning(lcSession) << "cannot remove the session token:" << e.what();
    }
    if (id && remote && remote->token()) {
      // Only the login as this sign-in left it: a newer token for the same account stays saved.
      try {
        auto removingLogin = accounts().remove(server, *id, remote->token());
        co_await removingLogin;
      } catch (const std::exception&) {
        _vaultWarning = utf8Text("已保存登录暂时无法移除，请在账号管理中重试");
        _notify();
      }
    }
  };
  auto forgetting = _serializeAuth(std::move(forget));
  co_await forgetting;
  // A call cut off by the sign-out is hung up under the token that placed it, before that token goes.
  auto hangingUp = _calls->hangUpSent();
  co_await hangingUp;
  if (previous) {
    auto revoking = _revoke(previous);
    co_await revoking;
  }
  if (remote) remote->close();
}

QCoro::Task<void> Session::_expireSession(std::shared_ptr<Backend> refused, std::optional<QString> refusedUserId) {
  auto keep = weak_from_this().lock();
  if (_disposed || _backend != refused || userId() != refusedUserId || _expired) co_return;
  _expired = true;
  _statusNotice = kExpiredNoticeText;
  _events->stopPoll();
  _events->stop();
  presence().bind(nullptr, _foreground);
  const int generation = _generation;
  _notify();
  // The account, its chats and its local store stay visible; only the refused token goes.
  auto forget = [this, refused, refusedUserId, generation]() -> QCoro::Task<void> {
    auto keepAlive = weak_from_this().lock();
    if (_disposed || _backend != refused || _generation != generation) co_return;
    auto clearingPush = push().clearSession();
    co_await clearingPush;
    if (_secureStore) {
      try {
        auto removing = _secureStore->remove(kSessionTokenKey);
        co_await removing;
      } catch (const std::exception& e) {
        qCWarning(lcSession) << "cannot remove the refused token:" << e.what();
      }
    }
    auto remote = std::dynamic_pointer_cast<RemoteBackend>(refused);
    if (remote && remote->token() && refusedUserId) {
      auto expiring = expireQuietly(accounts(), remote->server(), *refusedUserId, *remote->token());
      co_await expiring;
    }
  };
  auto forgetting = _serializeAuth(std::move(forget));
  co_await forgetting;
}

void Session::clearAccountData(bool nextLocked) {
  aiRunner().reset();
  _expired = false;
  _desktopLocked = nextLocked;
  // What the desktop lists of the account goes with it, as at the lock: another account, or nobody,
  // is shown from here on.
  spawn(push().withdrawShown(), this, lcSession());
  _heldByLock = false;
  _loginSessions.clear();
  _loginDeviceBackend.reset();
  // Cuts the running reply off: its stream closes and its remaining frames leave the new account alone.
  _ai->clearLive();
  ++_generation;
  _presenceHidePending = false;
  _presenceChanging = false;
  _presenceAwaitsProfile = false;
  presence().bind(nullptr, _foreground);
  socialInbox().reset();
  if (_chatCrypto) {
    _chatCrypto->close();
    _chatCrypto.reset();
  }
  if (_env.detachUpdates) _env.detachUpdates();
  _messageCache.clear();
  _messageCache.forgetOlderHistory();
  _clearImages();
  _openChatId.reset();
  _events->stop();
  _blockedUserIds.clear();
  spawn(_calls->reset(true));
  _chats.clear();
  _worldPosts.clear();
  _friendPosts.clear();
  _friends.clear();
  _following.clear();
  _followers.clear();
  _incomingRequests.clear();
  _outgoingRequests.clear();
  _ai->messages.clear();
  _aiConversations.clear();
  _ownedAiAccounts.clear();
  _worldControl = WorldControl();
  _ai->conversationId.reset();
  ++_socialRevision;
  ++_snapshotRevision;
  ++_aiRevision;
  _ai->draft = false;
  _aiServerConfigured = false;
  _aiServerModel.clear();
  _worldHasMore = false;
  _friendsHasMore = false;
}

}  // namespace veko
