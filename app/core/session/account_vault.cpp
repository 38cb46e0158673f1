// AccountVault: the saved-login document, read strictly and written only in a shape it will read back.

#include "app/core/session/account_vault.h"

#include "app/platform/secure_storage.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QUrl>

namespace veko {

namespace {

// Accepts only a bare http or https origin, with or without a port and a final "/". A longer path,
// user info, a query or a fragment is refused.
bool validServer(const QJsonValue& value) {
  if (!value.isString()) return false;
  const QUrl url(value.toString(), QUrl::StrictMode);
  const QString path = url.path();
  return url.isValid() && (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http")) &&
         !url.host().isEmpty() && url.userInfo().isEmpty() && !url.hasQuery() && !url.hasFragment() &&
         (path.isEmpty() || path == QLatin1String("/"));
}

// Both bounds are inclusive and count UTF-16 units. An absent value is no string and fails, which
// makes the field required.
bool textWithin(const QJsonValue& value, int min, int max) {
  return value.isString() && value.toString().size() >= min && value.toString().size() <= max;
}

bool optionalTextWithin(const QJsonValue& value, int min, int max) {
  return value.isUndefined() || value.isNull() || textWithin(value, min, max);
}

// The line feed keeps the parts distinct: ("s1", "2") and ("s", "12") would otherwise give the
// same key.
QString pairKey(const QJsonObject& entry) {
  return entry.value(QLatin1String("server")).toString() + QLatin1Char('\n') +
         entry.value(QLatin1String("id")).toString();
}

// The server is compared exactly as written, so a trailing slash makes it a different login.
bool sameLogin(const QJsonObject& entry, const QString& server, const QString& id) {
  return entry.value(QLatin1String("server")).toString() == server && entry.value(QLatin1String("id")).toString() == id;
}

QJsonValue nullWhenAbsent(const QJsonValue& value) { return value.isUndefined() ? QJsonValue() : value; }

// QJsonDocument writes only arrays and objects, so the value is wrapped in an array and the
// brackets are cut off: ["a"] has 5 bytes, and the 3 from index 1 are "a" with its quotes. This
// relies on the compact format, which adds no white space.
QByteArray valueText(const QJsonValue& value) {
  const QByteArray list = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
  return list.mid(1, list.size() - 2);
}

// One login with its keys in the documented order (QJsonObject would sort them).
QByteArray entryText(const QJsonObject& entry) {
  // Only these keys are written. _load() accepts an entry with further keys, but the next write
  // leaves them out.
  static const char* const keys[] = {"server", "id", "token", "name", "accountNumber", "avatarImageId", "email"};
  QByteArray out = "{";
  for (const char* key : keys) {
    if (out.size() > 1) out += ',';
    out += '"';
    out += key;
    out += "\":";
    out += valueText(nullWhenAbsent(entry.value(QLatin1String(key))));
  }
  return out + '}';
}

}  // namespace

AccountVault::AccountVault(std::shared_ptr<SecureStore> storage) : _storage(std::move(storage)) {}

// Shared by _load() and remember(), so both apply the same limits. A token may be null, which
// marks a login without one, but not ""; the name must be a string, though it may be empty.
bool AccountVault::validEntry(const QJsonObject& entry) {
  return validServer(entry.value(QLatin1String("server"))) && textWithin(entry.value(QLatin1String("id")), 1, 100) &&
         optionalTextWithin(entry.value(QLatin1String("token")), 1, 2048) &&
         textWithin(entry.value(QLatin1String("name")), 0, 120) &&
         optionalTextWithin(entry.value(QLatin1String("accountNumber")), 0, 320) &&
         optionalTextWithin(entry.value(QLatin1String("avatarImageId")), 0, 320) &&
         optionalTextWithin(entry.value(QLatin1String("email")), 0, 320);
}

// Builds the list in locals and assigns it at the end, so a failure leaves _accounts and _loaded
// as they were and the next call reads the store again.
QCoro::Task<void> AccountVault::_load() {
  if (_loaded) co_return;
  if (!_storage) throw SecureStorageError("secure store: none configured");
  auto readingStore = _storage->read(kStorageKey);
  const std::optional<QString> text = co_await readingStore;
  // Another load may have finished during the read; its list, perhaps changed since, must not be
  // replaced by this older text.
  if (_loaded) co_return;
  // Nothing stored yet means an empty vault, not an error.
  if (!text) {
    _accounts.clear();
    _loaded = true;
    co_return;
  }
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(text->toUtf8(), &error);
  // The methods that write run _load() first, so this exception also keeps them from overwriting a
  // document that could not be read.
  if (error.error != QJsonParseError::NoError || !document.isObject()) throw VaultUnreadable();
  const QJsonObject root = document.object();
  const QJsonValue version = root.value(QLatin1String("version"));
  if (!version.isDouble() || version.toDouble() != 1.0) throw VaultUnreadable();
  const QJsonValue accounts = root.value(QLatin1String("accounts"));
  if (!accounts.isArray() || accounts.toArray().size() > kMaxAccounts) throw VaultUnreadable();
  QList<QJsonObject> list;
  QSet<QString> seen;
  for (const QJsonValue& element : accounts.toArray()) {
    // One bad entry refuses the whole document. Skipping it would lose it at the next write, which
    // replaces the full list.
    if (!element.isObject() || !validEntry(element.toObject())) throw VaultUnreadable();
    const QString key = pairKey(element.toObject());
    // The rest of the class expects one entry per login; credential(), for one, stops at the first
    // match.
    if (seen.contains(key)) throw VaultUnreadable();
    seen.insert(key);
    list.append(element.toObject());
  }
  _accounts = list;
  _loaded = true;
}

// Replaces the whole stored document. Memory follows only after the store has finished, so if the
// write throws, _accounts still holds the earlier list.
QCoro::Task<void> AccountVault::_write(QList<QJsonObject> list) {
  QByteArray text = "{\"version\":1,\"accounts\":[";
  for (qsizetype i = 0; i < list.size(); ++i) {
    if (i > 0) text += ',';
    text += entryText(list.at(i));
  }
  text += "]}";
  auto writingStore = _storage->write(kStorageKey, QString::fromUtf8(text));
  co_await writingStore;
  _accounts = list;
}

QCoro::Task<void> AccountVault::load() {
  auto op = [this]() -> QCoro::Task<void> {
    auto loading = _load();
    co_await loading;
  };
  // A lambda coroutine reads its captures from the lambda object, not from its own frame. The
  // object is therefore moved on, as the local op ends when this method returns; the methods below
  // do the same.
  return _serial(std::move(op));
}

// Saves a login, replacing the one with the same server and id. A replaced login moves to the end
// of the list.
QCoro::Task<void> AccountVault::remember(QString server, QJsonObject user, QString token) {
  auto op = [this, server, user, token]() -> QCoro::Task<void> {
    auto loading = _load();
    co_await loading;
    const QJsonValue id = user.value(QLatin1String("id"));
    if (!id.isString() || id.toString().isEmpty() || token.isEmpty()) throw ApiException(kInvalidLoginText, 0);
    const QString accountId = id.toString();
    QList<QJsonObject> next;
    for (const QJsonObject& entry : _accounts) {
      if (!sameLogin(entry, server, accountId)) next.append(entry);
    }
    // Equal sizes mean nothing was replaced, so the login is new. In a full vault of N, a repeated
    // login leaves N - 1 entries and passes, while a new one leaves N and is refused.
    if (next.size() == _accounts.size() && _accounts.size() >= kMaxAccounts) throw ApiException(kFullText, 0);
    // validEntry() demands a string here, so a missing or non-text name becomes "".
    const QJsonValue name = user.value(QLatin1String("name"));
    const QJsonObject entry{
        {QStringLiteral("server"), server},
        {QStringLiteral("id"), accountId},
        {QStringLiteral("token"), token},
        {QStringLiteral("name"), name.isString() ? name.toString() : QString()},
        {QStringLiteral("accountNumber"), nullWhenAbsent(user.value(QLatin1String("accountNumber")))},
        {QStringLiteral("avatarImageId"), nullWhenAbsent(user.value(QLatin1String("avatarImageId")))},
        {QStringLiteral("email"), nullWhenAbsent(user.value(QLatin1String("email")))}};
    // A login the reader would refuse would make the whole document unreadable on the next start.
    if (!validEntry(entry)) throw VaultRejected();
    next.append(entry);
    auto writing = _write(next);
    co_await writing;
  };
  return _serial(std::move(op));
}

// Gives nullopt both for an unknown login and for a saved one whose token was expired.
QCoro::Task<std::optional<QString>> AccountVault::credential(QString server, QString id) {
  auto op = [this, server, id]() -> QCoro::Task<std::optional<QString>> {
    auto loading = _load();
    co_await loading;
    for (const QJsonObject& entry : _accounts) {
      if (!sameLogin(entry, server, id)) continue;
      const QJsonValue token = entry.value(QLatin1String("token"));
      if (token.isString()) co_return token.toString();
      co_return std::nullopt;
    }
    co_return std::nullopt;
  };
  return _serial(std::move(op));
}

QCoro::Task<void> AccountVault::expire(QString server, QString id, QString token) {
  auto op = [this, server, id, token]() -> QCoro::Task<void> {
    auto loading = _load();
    co_await loading;
    QList<QJsonObject> next = _accounts;
    bool changed = false;
    for (QJsonObject& entry : next) {
      // The token must still be the stored one. If a new sign-in has saved "B" meanwhile, a late
      // expire for "A" changes nothing.
      if (sameLogin(entry, server, id) && entry.value(QLatin1String("token")) == QJsonValue(token)) {
        // The entry stays with a null token, so forServer() still lists the account, with hasToken
        // false.
        entry.insert(QStringLiteral("token"), QJsonValue());
        changed = true;
      }
    }
    if (changed) {
      auto writing = _write(next);
      co_await writing;
    }
  };
  return _serial(std::move(op));
}

// Without onlyToken the login is dropped whatever its token; with it, only while that token is
// stored. An expired entry holds null, matches no text and so stays.
QCoro::Task<void> AccountVault::remove(QString server, QString id, std::optional<QString> onlyToken) {
  auto op = [this, server, id, onlyToken]() -> QCoro::Task<void> {
    auto loading = _load();
    co_await loading;
    QList<QJsonObject> next;
    for (const QJsonObject& entry : _accounts) {
      const bool drop =
          sameLogin(entry, server, id) && (!onlyToken || entry.value(QLatin1String("token")) == QJsonValue(*onlyToken));
      if (!drop) next.append(entry);
    }
    // An unchanged size means nothing was dropped, and the store is left alone.
    if (next.size() != _accounts.size()) {
      auto writing = _write(next);
      co_await writing;
    }
  };
  return _serial(std::move(op));
}

// Reads memory and starts no load, so load() or another loading method has to finish first. The
// result tells whether a token exists but does not carry it; credential() hands it out.
QList<SavedAccount> AccountVault::forServer(const QString& server) const {
  QList<SavedAccount> out;
  for (const QJsonObject& entry : _accounts) {
    if (entry.value(QLatin1String("server")).toString() != server) continue;
    SavedAccount account;
    account.server = server;
    account.id = entry.value(QLatin1String("id")).toString();
    account.name = entry.value(QLatin1String("name")).toString();
    const QJsonValue number = entry.value(QLatin1String("accountNumber"));
    if (number.isString()) account.accountNumber = number.toString();
    const QJsonValue email = entry.value(QLatin1String("email"));
    if (email.isString()) account.email = email.toString();
    account.hasToken = entry.value(QLatin1String("token")).isString();
    out.append(account);
  }
  return out;
}

}  // namespace veko
