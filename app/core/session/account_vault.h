#pragma once
// The saved logins of this computer: at most ten (server, account id, bearer token, display fields) in
// one JSON document in secure storage, so that the user can switch accounts without a password.
// Every operation but forServer runs on the vault's own chain, one at a time, and begins by reading the
// document when it has not been read yet.

#include "app/core/backend/api.h"
#include "app/core/base/serial_chain.h"

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <memory>
#include <optional>

namespace veko {

class SecureStore;

// A saved login as the screens see it. The token never leaves the vault through it.
struct SavedAccount {
  QString server;
  QString id;
  QString name;
  std::optional<QString> accountNumber;
  std::optional<QString> email;
  bool hasToken = false;
};

// The stored document cannot be read: not JSON, another version, too many logins, a field breaking its
// rule, or the same login twice. Nothing in it is touched.
class VaultUnreadable : public ApiException {
 public:
  VaultUnreadable() : ApiException(QStringLiteral("已保存账号暂时无法读取，当前登录和聊天数据已保留"), 0) {}
};

// A login whose fields the reader would refuse; it is not written, so the document stays readable.
class VaultRejected : public ApiException {
 public:
  VaultRejected() : ApiException(QStringLiteral("已保存账号暂时无法更新，当前登录和聊天数据已保留"), 0) {}
};

class AccountVault {
 public:
  static constexpr int kMaxAccounts = 10;
  static inline const QString kStorageKey = QStringLiteral("veko_accounts_v1");
  static inline const QString kInvalidLoginText = QStringLiteral("登录信息无效");
  static inline const QString kFullText = QStringLiteral("最多保存10个账号，请先移除一个已保存的登录");

  explicit AccountVault(std::shared_ptr<SecureStore> storage);

  QCoro::Task<void> load();
  // Saves (or refreshes and moves to the end) the login of `user` on `server`. Fails with
  // kInvalidLoginText, kFullText, VaultRejected, VaultUnreadable or the storage's own error.
  QCoro::Task<void> remember(QString server, QJsonObject user, QString token);
  QCoro::Task<std::optional<QString>> credential(QString server, QString id);
  // Forgets the token of the login only while it is still `token`; the login keeps its row.
  QCoro::Task<void> expire(QString server, QString id, QString token);
  // Drops the login; with `onlyToken`, only while its token is still that one.
  QCoro::Task<void> remove(QString server, QString id, std::optional<QString> onlyToken = std::nullopt);
  // The logins of `server` in stored order, from memory (may lag behind a queued operation).
  QList<SavedAccount> forServer(const QString& server) const;

  bool loaded() const { return _loaded; }

  // The rule every stored login obeys, on reading and on writing alike.
  static bool validEntry(const QJsonObject& entry);

 private:
  template <typename Op>
  auto _serial(Op op) -> decltype(op()) {
    return _chain.run(std::move(op));
  }
  QCoro::Task<void> _load();
  QCoro::Task<void> _write(QList<QJsonObject> list);

  std::shared_ptr<SecureStore> _storage;
  QList<QJsonObject> _accounts;
  bool _loaded = false;
  SerialChain _chain;
};

}  // namespace veko
