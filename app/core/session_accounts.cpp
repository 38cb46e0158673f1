// Session: the saved logins of this computer: loading them, switching to one without a password,
// removing one, and remembering the active account.

#include "app/core/session.h"

#include "app/core/chat_store.h"
#include "app/platform/secure_storage.h"

#include <QCryptographicHash>
#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcSession)

namespace veko {

namespace {

QString tokenDigest(const QString& token) {
  return QString::fromLatin1(QCryptographicHash::hash(token.toUtf8(), QCryptographicHash::Sha256).toHex());
}

}  // namespace

AccountVault& Session::accounts() {
  if (!_accounts) _accounts = std::make_unique<AccountVault>(_secureStore);
  return *_accounts;
}

QCoro::Task<void> Session::loadSavedAccounts() {
  auto keep = weak_from_this().lock();
  try {
    co_await accounts().load();
    vaultWarning.reset();
  } catch (const std::exception& e) {
    qCWarning(lcSession) << "saved logins unreadable:" << e.what();
    vaultWarning = VaultUnreadable().message();
  }
  _notify();
}

QCoro::Task<void> Session::switchSavedAccount(SavedAccount account) {
  auto keep = weak_from_this().lock();
  if (account.server != serverUrl) throw ApiException(utf8Text("请先连接账号所属的服务"), 0);
  if (!demo && userId() == account.id) co_return;
  const int generation = _generation;
  const std::optional<QString> token = co_await accounts().credential(account.server, account.id);
  if (!token) throw ApiException(utf8Text("此账号需要重新登录"), 401);

  std::shared_ptr<RemoteBackend> remote;
  std::exception_ptr failure;
  bool refused = false;
  try {
    remote = std::make_shared<RemoteBackend>(account.server, *token, _clock);
    QJsonObject reply = co_await remote->call(utf8Text("/me"));
    if (reply.value(QLatin1String("user")).toObject().value(QLatin1String("id")) != QJsonValue(account.id)) {
      throw ApiException(utf8Text("已保存登录与账号不一致，请重新登录"), 0);
    }
    reply.insert(utf8Text("token"), *token);
    co_await _acceptAuthentication(remote, reply, generation, account);
  } catch (const ApiException& e) {
    refused = e.status() == 401;
    failure = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
  }
  if (remote && backend != remote) remote->close();
  if (refused) {
    try {
      co_await accounts().expire(account.server, account.id, *token);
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
  if (!demo && account.server == serverUrl && userId() == account.id) throw ApiException(refusal, 0);
  auto drop = [this, account, refusal]() -> QCoro::Task<std::optional<QString>> {
    auto keepAlive = weak_from_this().lock();
    if (!demo && account.server == serverUrl && userId() == account.id) throw ApiException(refusal, 0);
    const std::optional<QString> token = co_await accounts().credential(account.server, account.id);
    // Only the login as it was read: one refreshed by a concurrent sign-in survives.
    co_await accounts().remove(account.server, account.id, token);
    co_return token;
  };
  auto dropping = _serializeAuth(std::move(drop));
  const std::optional<QString> token = co_await dropping;
  _notify();
  if (!token) co_return;
  std::shared_ptr<RemoteBackend> revoking;
  try {
    revoking = std::make_shared<RemoteBackend>(account.server, *token, _clock);
  } catch (const std::exception&) {
    co_return;  // a saved plain-http server: nothing can be sent there
  }
  co_await _revoke(revoking);
  revoking->close();
}

QCoro::Task<void> Session::_saveActiveAccount(QString token) {
  auto keep = weak_from_this().lock();
  const std::shared_ptr<Backend> from = backend;
  const auto id = userId();
  if (!id || !user) co_return;
  const QString server = serverUrl;
  try {
    co_await accounts().remember(server, *user, token);
    vaultWarning.reset();
  } catch (const std::exception& e) {
    qCWarning(lcSession) << "cannot update the saved login:" << e.what();
    vaultWarning = VaultRejected().message();
  }
  if (_disposed || backend != from || userId() != id) co_return;
  QJsonObject active;
  active.insert(QLatin1String("id"), *id);
  active.insert(QLatin1String("sessionHash"), tokenDigest(token));
  co_await _cacheSafely(store->saveSnapshot(server, utf8Text("active-account"), active));
  if (_disposed || backend != from || userId() != id) co_return;
  co_await _saveChatSnapshot();
}

}  // namespace veko
