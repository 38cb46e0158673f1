// Session: the request entry of every screen. On a real account, chat writes that must be signed and
// encrypted on this device go to the chat encryption client instead of the plain REST paths, and
// encrypted replies are made readable before they are returned. 423 locks this computer session,
// 401 expires the session.

#include "app/core/session/session.h"

#include "app/core/base/shared_completion.h"
#include "app/core/crypto/chat_crypto.h"
#include "app/core/store/chat_store.h"

#include <QJsonArray>
#include <QRegularExpression>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>
#include <algorithm>

namespace veko {

namespace {

const QRegularExpression kMembersRoute(
    QRegularExpression::anchoredPattern(utf8Text("/chats/([^/]+)/members(?:/([^/]+)(/(?:role|silence))?)?")));
const QRegularExpression kOwnerRoute(QRegularExpression::anchoredPattern(utf8Text("/chats/([^/]+)/owner")));
const QRegularExpression kChatRoute(QRegularExpression::anchoredPattern(utf8Text("/chats/([^/]+)")));
const QRegularExpression kForwardRoute(QRegularExpression::anchoredPattern(utf8Text("/posts/([^/]+)/forward")));
const QRegularExpression kMessagesRoute(QRegularExpression::anchoredPattern(utf8Text("/chats/([^/]+)/messages")));

// Captured ids reach chat encryption decoded; it encodes them again as one path segment, so an id is
// never encoded twice and never read as more than one segment.
QString decoded(const QString& segment) { return QUrl::fromPercentEncoding(segment.toUtf8()); }

bool needsReadable(const QJsonObject& reply) {
  for (const QJsonValue& row : reply.value(QLatin1String("messages")).toArray()) {
    if (row.toObject().value(QLatin1String("encryption")).isObject()) return true;
  }
  const QJsonValue message = reply.value(QLatin1String("message"));
  if (message.isObject() && message.toObject().value(QLatin1String("encryption")).isObject()) return true;
  for (const QJsonValue& row : reply.value(QLatin1String("chats")).toArray()) {
    if (row.toObject().value(QLatin1String("encrypted")) == QJsonValue(true)) return true;
  }
  return false;
}

// Requests whose refusal may be about what the user typed rather than about the token: a password or
// code, a recovery code, or a model service's key and address (the server passes the service's own 401
// on when it checks them). Nested records count too, so a provider sent inside a larger body is seen.
bool carriesCredential(const QJsonValue& data, int depth = 0) {
  static const QLatin1String kTypedSecrets[] = {QLatin1String("password"), QLatin1String("code"),
                                                QLatin1String("key"),      QLatin1String("apiKey"),
                                                QLatin1String("baseUrl"),  QLatin1String("recoveryCode")};
  if (depth > 4) return false;
  if (data.isArray()) {
    const QJsonArray items = data.toArray();
    return std::any_of(items.begin(), items.end(),
                       [depth](const QJsonValue& v) { return carriesCredential(v, depth + 1); });
  }
  if (!data.isObject()) return false;
  const QJsonObject body = data.toObject();
  for (auto it = body.begin(); it != body.end(); ++it) {
    for (const QLatin1String& secret : kTypedSecrets) {
      if (it.key() == secret) return true;
    }
    if ((it.value().isObject() || it.value().isArray()) && carriesCredential(it.value(), depth + 1)) return true;
  }
  return false;
}

// The lock's own reads, the only ones that go out behind it: its state in the login sessions (which is
// how it lifts) and the profile that tells whose lock it is while a locked account is restored or signed
// in again. The session asks them itself; no screen does.
bool lockOwnRead(const QString& component) {
  return component == QLatin1String("/auth/sessions") || component == QLatin1String("/me");
}

}  // namespace

QCoro::Task<QJsonObject> Session::api(QString path, QString method, QJsonValue data) {
  return _request(std::move(path), std::move(method), std::move(data), true);
}

QCoro::Task<QJsonObject> Session::_ownRead(QString path) {
  return _request(std::move(path), utf8Text("GET"), QJsonValue(QJsonValue::Undefined), false);
}

QCoro::Task<QJsonObject> Session::_request(QString path, QString method, QJsonValue data, bool forScreen) {
  auto keep = weak_from_this().lock();
  // A disposed session sends nothing: work resumed after dispose would otherwise still reach the
  // server with the token (and the timers) of a session that is gone.
  if (_disposed) throw ApiException(utf8Text("登录状态已改变，请重新操作"), 0);
  if (!_backend) throw ApiException(kSignInFirstText, 0);
  if (_expired) throw ApiException(kExpiredText, 401);
  const bool read = method == QLatin1String("GET");
  if (!read) co_return co_await _send(path, method, data, capture());
  if (!forScreen) {
    // The session's own readers hold themselves (they ask _heldBehindLock() before and after): one that
    // still gets here behind the lock, a page between two pages, is refused and read again at the unlock.
    if (_desktopLocked && !lockOwnRead(path.section(QLatin1Char('?'), 0, 0))) {
      _heldByLock = true;
      throw ApiException(kLockedText, 423);
    }
    co_return co_await _send(path, method, data, capture());
  }
  // A screen kept alive under the lock (a profile, chat details, the inbox settings) reads nothing of the
  // account for a reader who is not there: its read waits for the unlock and then goes out, so the screen
  // neither shows a failure nor misses what it asked for. A reply that comes once the lock came down is
  // not handed over; it is asked again after the unlock.
  const Guard captured = capture();
  for (;;) {
    auto waiting = _untilUnlocked(captured);
    co_await waiting;
    const int locks = _locksComeDown;
    std::exception_ptr failure;
    try {
      auto sending = _send(path, method, data, captured);
      QJsonObject reply = co_await sending;
      if (!_desktopLocked && _locksComeDown == locks) co_return reply;
    } catch (const ApiException& e) {
      // The server's own refusal that brought the lock down is the lock's word, not the account's: the
      // read waits behind it as the others do and goes out again once the server lifts it. A 423 that
      // brought no lock down (the account changed meanwhile) is handed over as it came.
      if (e.status() == 423 && !_desktopLocked && _locksComeDown == locks) throw;
      if (e.status() != 423) failure = std::current_exception();
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure && !_desktopLocked && _locksComeDown == locks) std::rethrow_exception(failure);
    _heldByLock = true;
  }
}

QCoro::Task<void> Session::_untilUnlocked(Guard captured) {
  auto keep = weak_from_this().lock();
  while (_desktopLocked && current(captured)) {
    _heldByLock = true;
    if (!_lockWaiters) _lockWaiters = std::make_shared<SharedCompletion>();
    const std::shared_ptr<SharedCompletion> lifts = _lockWaiters;
    auto waiting = lifts->wait();
    co_await waiting;
  }
  if (!current(captured)) throw ApiException(kStateChangedText, 0);
}

void Session::_wakeLockWaiters() {
  if (!_lockWaiters) return;
  // Woken from the event loop, never from inside the change that woke them.
  QTimer::singleShot(0, this, [lifts = std::move(_lockWaiters)] { lifts->finish(); });
}

QCoro::Task<QJsonObject> Session::_send(QString path, QString method, QJsonValue data, Guard captured) {
  auto keep = weak_from_this().lock();

  std::exception_ptr failure;
  int status = -1;
  try {
    co_return co_await _route(path, method, data, captured);
  } catch (const ApiException& e) {
    failure = std::current_exception();
    status = e.status();
  } catch (...) {
    failure = std::current_exception();
  }

  if (status == 423 && _backend == captured.backend && userId() == captured.userId) {
    co_await _setDesktopLock(true);
  } else if (status == 401 && _user && _backend == captured.backend) {
    bool tokenRefused = true;
    if (carriesCredential(data)) {
      // A wrong password or code is answered 401 too; only a refused token ends the session.
      try {
        co_await captured.backend->call(utf8Text("/me"));
        tokenRefused = false;
      } catch (const ApiException& probe) {
        tokenRefused = probe.status() == 401;
      } catch (...) {
        tokenRefused = false;
      }
    }
    if (tokenRefused && _backend == captured.backend) co_await _expireSession(captured.backend, captured.userId);
  }
  std::rethrow_exception(failure);
}

QCoro::Task<QJsonObject> Session::_route(QString path, QString method, QJsonValue data, Guard captured) {
  auto keep = weak_from_this().lock();
  // The encryption client of the account the request was made for; a reply that arrives after an
  // account change is never decrypted or marked read with another account's client.
  const auto crypto = [this, &captured] {
    if (_disposed || _backend != captured.backend || userId() != captured.userId) {
      throw ApiException(utf8Text("登录状态已改变，请重新操作"), 0);
    }
    return _crypto();
  };
  const bool real = !_demo && std::dynamic_pointer_cast<RemoteBackend>(captured.backend) != nullptr;
  const int queryAt = path.indexOf(QLatin1Char('?'));
  const QString component = queryAt < 0 ? path : path.left(queryAt);
  const QJsonObject body = data.isObject() ? data.toObject() : QJsonObject();

  if (real && method != QLatin1String("GET")) {
    if (const auto m = kMembersRoute.match(component); m.hasMatch()) {
      const bool hasMember = m.capturedLength(2) > 0;
      const QString suffix = m.captured(3);
      const QString action = !hasMember                            ? utf8Text("invite")
                             : suffix == QLatin1String("/silence") ? utf8Text("silence")
                             : suffix == QLatin1String("/role")    ? utf8Text("role")
                                                                   : utf8Text("remove");
      QJsonObject control = body;
      if (hasMember) control.insert(utf8Text("userId"), decoded(m.captured(2)));
      bool ownedAiInvite = false;
      const QJsonArray userIds = body.value(QLatin1String("userIds")).toArray();
      if (action == QLatin1String("invite") && !userIds.isEmpty()) {
        ownedAiInvite = std::all_of(userIds.begin(), userIds.end(), [this](const QJsonValue& id) {
          return std::any_of(_ownedAiAccounts.begin(), _ownedAiAccounts.end(),
                             [&](const QJsonObject& row) { return row.value(QLatin1String("aiAccountId")) == id; });
        });
      }
      auto client = crypto();
      co_return co_await client->control(decoded(m.captured(1)), action, control, ownedAiInvite);
    }
    if (const auto m = kOwnerRoute.match(component); m.hasMatch() && method == QLatin1String("POST")) {
      auto client = crypto();
      co_return co_await client->control(decoded(m.captured(1)), utf8Text("owner"), body);
    }
    if (const auto m = kChatRoute.match(component); m.hasMatch() && method == QLatin1String("PATCH")) {
      auto client = crypto();
      co_return co_await client->settings(decoded(m.captured(1)), body);
    }
    if (const auto m = kForwardRoute.match(component); m.hasMatch() && method == QLatin1String("POST")) {
      const QJsonObject intent = co_await captured.backend->call(
          utf8Text("/posts/") + encodePathSegment(decoded(m.captured(1))) + utf8Text("/forward-intent"),
          utf8Text("POST"), data);
      const QString chatId = intent.value(QLatin1String("chatId")).toString();
      const QJsonObject message{{utf8Text("clientId"), body.value(QLatin1String("clientId"))},
                                {utf8Text("body"), utf8Text("[动态分享]")},
                                {utf8Text("sharedPost"), intent.value(QLatin1String("post"))}};
      auto client = crypto();
      QJsonObject sent = co_await client->send(chatId, message);
      sent.insert(utf8Text("chatId"), chatId);
      co_return sent;
    }
    if (const auto m = kMessagesRoute.match(component); m.hasMatch() && method == QLatin1String("POST")) {
      auto client = crypto();
      co_return co_await client->send(decoded(m.captured(1)), body);
    }
  }

  QJsonObject reply = co_await captured.backend->call(path, method, data);
  if (!real) co_return reply;

  // The roster the creator chose, for the encrypted group of the new chat.
  if (method == QLatin1String("POST") && component == QLatin1String("/chats") &&
      reply.value(QLatin1String("id")).isString() && body.value(QLatin1String("memberIds")).isArray() && !_disposed &&
      _backend == captured.backend && userId() == captured.userId && chatScope()) {
    QJsonArray accounts{*captured.userId};
    for (const QJsonValue& member : body.value(QLatin1String("memberIds")).toArray()) {
      if (member != QJsonValue(*captured.userId)) accounts.append(member);
    }
    QJsonObject intent;
    intent.insert(QLatin1String("accounts"), accounts);
    const QString kind = QLatin1String("members-intent:") + reply.value(QLatin1String("id")).toString();
    co_await _cacheSafely(_store->saveSnapshot(*chatScope(), kind, intent));
  }

  if (!needsReadable(reply)) co_return reply;
  auto reader = crypto();
  QJsonObject result = co_await reader->readable(reply);

  if (const auto m = kMessagesRoute.match(component); m.hasMatch() && method == QLatin1String("GET")) {
    const QString chatId = decoded(m.captured(1));
    const QUrlQuery query(queryAt < 0 ? QString() : path.mid(queryAt + 1));
    // A lock that came while the page was on its way: nobody read it.
    if (query.queryItemValue(utf8Text("markRead"), QUrl::FullyDecoded) == QLatin1String("true") && _foreground &&
        !_desktopLocked && _openChatId == chatId) {
      const QJsonArray messages = result.value(QLatin1String("messages")).toArray();
      for (qsizetype i = messages.size() - 1; i >= 0; --i) {
        const QJsonObject row = messages.at(i).toObject();
        if (row.value(QLatin1String("decrypted")) == QJsonValue(true)) {
          auto marker = crypto();
          co_await marker->markRead(chatId, row.value(QLatin1String("id")).toString());
          break;
        }
      }
    }
  }
  co_return result;
}

QCoro::Task<void> Session::mutate(QString path, QString method) {
  auto keep = weak_from_this().lock();
  co_await api(std::move(path), std::move(method), QJsonObject());
  co_await refresh(true);
}

}  // namespace veko
