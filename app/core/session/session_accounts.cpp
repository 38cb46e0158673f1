// Session: the saved logins of this computer: loading them, switching to one without a password,
// removing one, and remembering the active account.

#include "app/core/session/session.h"

#include "app/core/store/chat_store.h"
#include "app/platform/secure_storage.h"

#include <QLoggingCategory>

// Keeps the saved logins in an AccountVault and moves the session between them. A switch reads the
// stored token, tries it with a /me call on a new RemoteBackend and hands the result to
// _acceptAuthentication, while a removal runs through _serializeAuth and revokes the token
// afterwards. The coroutines hold a shared pointer to the session across their suspensions. Vault
// trouble while loading or remembering becomes _vaultWarning instead of an exception.
Q_DECLARE_LOGGING_CATEGORY(lcSession)

namespace veko {

AccountVault& Session::accounts() {
  if (!_accounts) _accounts = std::make_unique<AccountVault>(_secureStore);
  return *_accounts;
}

QCoro::Task<void> Session::loadSavedAccounts() {
  auto keep = weak_from_this().lock();
  try {
    auto loadingVault = accounts().load();
    co_await loadingVault;
    _vaultWarning.reset();
  } catch (const std::exception& e) {
    // A failed load is not passed on: the session continues with a warning, which a later
    // successful load or save clears.
    qCWarning(lcSession) << "saved logins unreadable:" << e.what();
    _vaultWarning = VaultUnreadable().message();
  }
  _notify();
}

QCoro::Task<void> Session::switchSavedAccount(SavedAccount account) {
  auto keep = weak_from_this().lock();
  if (account.server != _serverUrl) throw ApiException(utf8Text("请先连接账号所属的服务"), 0);
  if (!_demo && userId() == account.id) co_return;
  // Taken before the first suspension, so _acceptAuthentication gets the generation in which the
  // switch was asked for, not one that began while the vault was read.
  const int generation = _generation;
  auto readingCredential = accounts().credential(account.server, account.id);
  const std::optional<QString> token = co_await readingCredential;
  if (!token) throw ApiException(utf8Text("此账号需要重新登录"), 401);

  std::shared_ptr<RemoteBackend> remote;
  // C++ allows no co_await in a catch handler, so the failure is stored and rethrown at the end,
  // after the cleanup and the expiring.
  std::exception_ptr failure;
  bool refused = false;
  try {
    remote = std::make_shared<RemoteBackend>(account.server, *token, _clock);
    auto request = remote->call(utf8Text("/me"));
    QJsonObject reply = co_await request;
    // The acceptance refuses a reply that names another account than the saved one.
    reply.insert(utf8Text("token"), *token);
    auto accepting = _acceptAuthentication(remote, reply, generation, account);
    co_await accepting;
  } catch (const ApiException& e) {
    refused = e.status() == 401;
    failure = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
  }
  if (remote && _backend != remote) remote->close();
  // Only a 401 expires the login; after a network error or another status it is not expired here.
  // The token is passed along to name the login that was refused.
  if (refused) {
    try {
      auto expiring = accounts().expire(account.server, account.id, *token);
      co_await expiring;
    } catch (const std::exception& e) {
      qCWarning(lcSession) << "cannot expire a refused saved login:" << e.what();
    }
    _notify();
  }
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> Session::removeSavedAccount(SavedAccount account) {
  auto keep = weak_from_this().lock();
  const QString refusal = utf8Text("请先退出当前账号，再移除已保存的登录");
  if (!_demo && account.server == _serverUrl && userId() == account.id) throw ApiException(refusal, 0);
  auto drop = [this, account, refusal]() -> QCoro::Task<std::optional<QString>> {
    auto keepAlive = weak_from_this().lock();
    // Checked again because the account may have become the active one while this step waited its
    // turn in _serializeAuth.
    if (!_demo && account.server == _serverUrl && userId() == account.id) throw ApiException(refusal, 0);
    auto readingCredential = accounts().credential(account.server, account.id);
    const std::optional<QString> token = co_await readingCredential;
    // Only the login as it was read: one refreshed by a concurrent sign-in survives.
    auto removing = accounts().remove(account.server, account.id, token);
    co_await removing;
    co_return token;
  };
  auto dropping = _serializeAuth(std::move(drop));
  const std::optional<QString> token = co_await dropping;
  // The removal is announced before the revoking, which has to reach the server and may take time.
  _notify();
  if (!token) co_return;
  std::shared_ptr<RemoteBackend> revoking;
  try {
    revoking = std::make_shared<RemoteBackend>(account.server, *token, _clock);
  } catch (const std::exception&) {
    co_return;  // a saved plain-http server: nothing can be sent there
  }
  auto revokingToken = _revoke(revoking);
  co_await revokingToken;
  revoking->close();
}

QCoro::Task<void> Session::_saveActiveAccount(QString token) {
  auto keep = weak_from_this().lock();
  // Backend and user are noted here and compared after the vault and the cache writes; if either
  // has changed, the remaining snapshots are skipped.
  const std::shared_ptr<Backend> from = _backend;
  const auto id = userId();
  if (!id || !_user) co_return;
  const QString server = _serverUrl;
  try {
    auto remembering = accounts().remember(server, *_user, token);
    co_await remembering;
    _vaultWarning.reset();
  } catch (const VaultUnreadable& e) {
    // The accurate warning: the store could not be read at all, so nothing in it was updated either.
    _vaultWarning = e.message();
  } catch (const std::exception& e) {
    qCWarning(lcSession) << "cannot update the saved login:" << e.what();
    _vaultWarning = VaultRejected().message();
  }
  if (_disposed || _backend != from || userId() != id) co_return;
  QJsonObject active;
  active.insert(QLatin1String("id"), *id);
  // The snapshot gets a hash of the token; the token itself goes to the vault.
  active.insert(QLatin1String("sessionHash"), sha256Hex(token));
  auto caching = _cacheSafely(_store->saveSnapshot(server, utf8Text("active-account"), active));
  co_await caching;
  if (_disposed || _backend != from || userId() != id) co_return;
  auto savingSnapshot = _saveChatSnapshot();
  co_await savingSnapshot;
}

}  // namespace veko
