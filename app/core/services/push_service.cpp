/*
 * Turns incoming message events into desktop notifications, at most one per remembered message id,
 * and keeps the session scope and foreground state in the preferences. fromEvent and withdrawShown
 * put their work into the same queue, holding the service only weakly until it runs. A delivery
 * checks the stored scope and the list of delivered ids, shows the notice through notify, and
 * records the id afterwards. notify first waits for init, whose single running attempt is shared
 * by its callers. bindSession must have stored a scope before events that expect one can pass.
 */
#include "app/core/services/push_service.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <stdexcept>

#include "app/core/backend/api.h"
#include "app/core/base/shared_completion.h"
#include "app/core/base/spawn.h"
#include "app/core/services/translation.h"
#include "app/platform/clock.h"
#include "app/platform/notifications.h"
#include "app/platform/preferences.h"

namespace veko {

Q_LOGGING_CATEGORY(lcPush, "veko.push")

namespace {

// An id or chat id as the text it is compared by; none for anything that is no text or number.
std::optional<QString> asText(const QJsonValue& value) {
  if (value.isString()) return value.toString();
  // Seventeen significant digits keep different doubles apart, while a small whole number stays
  // plain: 42 becomes "42" and so equals the text id "42".
  if (value.isDouble()) return QString::number(value.toDouble(), 'g', 17);
  if (value.isBool()) return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
  return std::nullopt;
}

// The kept ids, each in its kept form and the newest kDeliveredLimit only: a list written before ids
// were bounded shrinks the next time it is written.
QStringList readList(const std::optional<QString>& stored) {
  QStringList list;
  if (!stored) return list;
  // Text that does not parse as a JSON array gives an empty list. Entries that are not strings are
  // skipped and do not count towards the limit.
  for (const QJsonValue& v : QJsonDocument::fromJson(stored->toUtf8()).array()) {
    if (list.size() >= PushService::kDeliveredLimit) break;
    if (v.isString()) list.append(PushService::deliveredKey(v.toString()));
  }
  return list;
}

QString writeList(const QStringList& list) {
  return QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(list)).toJson(QJsonDocument::Compact));
}

// The most a kept list can take when written by this version.
constexpr qsizetype kDeliveredListChars = PushService::kDeliveredLimit * (PushService::kDeliveredIdLength * 6 + 3) + 2;

// A peer's name or text cut to `length` code units, never inside a letter's surrogate pair.
QString cut(const QString& text, int length) {
  // The ellipsis comes on top of the limit: "abcdef" cut to 4 gives "abcd…", five units. When the
  // fourth unit opens a surrogate pair, the whole pair goes and three units remain. `length` must
  // be at least 1.
  if (text.size() <= length) return text;
  qsizetype end = length;
  if (text.at(end - 1).isHighSurrogate()) --end;
  return text.left(end) + QChar(0x2026);
}

}  // namespace

PushService::PushService() = default;

PushService::PushService(std::shared_ptr<platform::LocalNotifications> notifications,
                         std::function<std::shared_ptr<Preferences>()> preferences, Clock* clock)
    : _notifications(std::move(notifications)),
      _preferences(std::move(preferences)),
      _clock(clock ? clock : &Clock::system()) {
  if (_notifications) {
    // Passing `this` as the context ends the connection with this object, so the captured pointer
    // is not used after that.
    connect(_notifications.get(), &platform::LocalNotifications::activated, this,
            [this](const QString& payload) { setPendingChat(payload); });
  }
}

PushService::~PushService() = default;

// The scope names one login on one server. The token goes in hashed, so the scope written to the
// preferences does not contain its plain text.
QString PushService::scopeFor(const QString& serverUrl, const QString& token) {
  return serverUrl + QLatin1Char(':') + sha256Hex(token);
}

// Stored ids and incoming ids must both go through here, or a long id would not match its kept
// form.
QString PushService::deliveredKey(const QString& messageId) {
  if (messageId.size() <= kDeliveredIdLength) return messageId;
  return QStringLiteral("sha256:") + sha256Hex(messageId);
}

int PushService::stableNotificationId(const QString& chatId) {
  quint64 h = 0;
  // The remainder is taken at every step, so the result stays within 0 to 2147483647 and fits an
  // int. For "ab": 97, then 97 * 31 + 98 = 3105. Different chats can share a number.
  for (const QChar unit : chatId) h = (h * 31 + unit.unicode()) % 2147483648ull;
  return int(h);
}

void PushService::setPendingChat(const QString& chatId) {
  // Setting the same chat again emits nothing.
  if (_pendingChat == chatId) return;
  _pendingChat = chatId;
  emit pendingChatChanged();
}

std::shared_ptr<Preferences> PushService::_openPreferences() const {
  auto prefs = _preferences ? _preferences() : nullptr;
  // Throwing here lets callers handle a missing store in the same catch as a failed write.
  if (!prefs) throw std::runtime_error("no preferences store");
  return prefs;
}

QCoro::Task<void> PushService::init() {
  if (_initialized || !_notifications) co_return;
  // Held here: an attempt that fails without waiting has already forgotten itself when it returns.
  std::shared_ptr<SharedCompletion> waiting = _initializing;
  if (!waiting) {
    // The attempt is stored before it is started, so callers arriving while it runs wait for it
    // instead of starting a second one.
    waiting = _initializing = std::make_shared<SharedCompletion>();
    spawn(_initialize(waiting));
  }
  auto done = waiting->wait();
  co_await done;
}

QCoro::Task<void> PushService::_initialize(std::shared_ptr<SharedCompletion> attempt) {
  // Keeps the service alive across the wait. The object must be owned by a shared_ptr, otherwise
  // this throws.
  auto keep = shared_from_this();
  bool ok = false;
  try {
    auto finding = _notifications->initialize();
    ok = co_await finding;
    if (!ok) throw std::runtime_error("Notification initialization failed");
  } catch (const std::exception& e) {
    qCDebug(lcPush) << "notifications unavailable: " << e.what();
  }
  // The result is set and the attempt forgotten before the waiters are released, so they see the
  // final state. After a failure the next init call starts a new attempt.
  _initialized = ok;
  if (_initializing == attempt) _initializing.reset();
  attempt->finish();
}

QCoro::Task<bool> PushService::notify(QString title, QString body, std::optional<QString> chatId) {
  if (!_notifications) co_return false;
  auto keep = shared_from_this();
  auto initializing = init();
  co_await initializing;
  if (!_initialized) co_return false;
  // Notices of one chat share an id. Without a chat the clock supplies one, reduced to fit an int:
  // 2147483650 ms gives 3.
  const int id = chatId ? stableNotificationId(*chatId) : int(_clock->now().toMSecsSinceEpoch() % 2147483647);
  try {
    auto showing = _notifications->show({id, title, body, chatId.value_or(QString())});
    co_await showing;
    co_return true;
  } catch (const std::exception& e) {
    qCDebug(lcPush) << "notification not shown: " << e.what();
    co_return false;
  }
}

QCoro::Task<void> PushService::fromEvent(QJsonObject event, std::optional<QString> expectedScope) {
  if (!_notifications) co_return;
  std::weak_ptr<PushService> weak = weak_from_this();
  auto delivering =
      _deliveries.run([weak, event, expectedScope] { return _deliverSafely(weak, event, expectedScope); });
  co_await delivering;
}

QCoro::Task<void> PushService::_deliverSafely(std::weak_ptr<PushService> weak, QJsonObject event,
                                              std::optional<QString> expectedScope) {
  // The lock holds the service until the delivery ends. Failures are logged here and do not reach
  // whoever awaits fromEvent.
  auto self = weak.lock();
  if (!self) co_return;
  try {
    auto delivering = self->_deliver(std::move(event), std::move(expectedScope));
    co_await delivering;
  } catch (const std::exception& e) {
    qCDebug(lcPush) << "delivery failed: " << e.what();
  } catch (...) {
    qCDebug(lcPush) << "delivery failed";
  }
}

QCoro::Task<void> PushService::withdrawShown() {
  if (!_notifications) co_return;
  std::weak_ptr<PushService> weak = weak_from_this();
  // Behind the deliveries already queued: one still on its way would otherwise land after it.
  auto withdrawing = _deliveries.run([weak] { return _withdrawSafely(weak); });
  co_await withdrawing;
}

QCoro::Task<void> PushService::_withdrawSafely(std::weak_ptr<PushService> weak) {
  auto self = weak.lock();
  if (!self) co_return;
  try {
    auto withdrawing = self->_notifications->withdrawAll();
    co_await withdrawing;
  } catch (const std::exception& e) {
    qCDebug(lcPush) << "notifications not withdrawn: " << e.what();
  }
}

QCoro::Task<void> PushService::_deliver(QJsonObject event, std::optional<QString> expectedScope) {
  if (event.value(QLatin1String("type")).toString() != QLatin1String("message")) co_return;
  if (!event.value(QLatin1String("message")).isObject()) co_return;
  const QJsonObject message = event.value(QLatin1String("message")).toObject();
  std::optional<QString> messageId = asText(message.value(QLatin1String("id")));
  if (messageId) messageId = deliveredKey(*messageId);

  auto prefs = _openPreferences();
  prefs->sync();  // rereads what another process of this user may have written
  const QString scope = prefs->string(kScopeKey).value_or(QString());
  // Drops an event meant for another login. After clearSession the stored scope reads as empty, so
  // an event expecting a real scope stops here too. Without an expectation the check is skipped.
  if (expectedScope && *expectedScope != scope) co_return;
  const QString listKey = kDeliveredKeyPrefix + scope;
  const std::optional<QString> stored = prefs->string(listKey);
  const QStringList delivered = readList(stored);
  // A list kept whole by an earlier version is written back bounded at once, not at the next notice.
  if (stored && stored->size() > kDeliveredListChars) {
    prefs->setString(listKey, writeList(delivered));
    prefs->sync();
  }
  // A message without a usable id cannot be recognised as a repeat and is shown each time.
  if (messageId && delivered.contains(*messageId)) co_return;

  QString title;
  QString body;
  // For an encrypted message the fixed texts are used, and neither sender name nor body is read.
  if (message.value(QLatin1String("encryption")).isObject()) {
    title = kEncryptedTitle;
    body = veko::tr(nullptr, kEncryptedBodyText);
  } else {
    title = cut(asText(message.value(QLatin1String("sender")).toObject().value(QLatin1String("name")))
                    .value_or(veko::tr(nullptr, kNoSenderTitleText)),
                kTitleLength);
    body = cut(asText(message.value(QLatin1String("body"))).value_or(veko::tr(nullptr, kNoBodyText)), kBodyLength);
  }
  std::optional<QString> chatId = asText(event.value(QLatin1String("chatId")));
  // An empty chat id counts as none; otherwise all such notices would share the id 0.
  if (chatId && chatId->isEmpty()) chatId.reset();

  auto showing = notify(title, body, chatId);
  const bool shown = co_await showing;
  // The id is recorded only after the notice was shown, so a failed one can be tried again when
  // the event returns.
  if (!shown || !messageId) co_return;
  // Reread: the list written last is the one to extend.
  QStringList updated{*messageId};
  // The new id goes in front and at most kDeliveredLimit - 1 older ones follow, so the oldest
  // drops out of a full list.
  updated.append(readList(prefs->string(listKey)).mid(0, kDeliveredLimit - 1));
  prefs->setString(listKey, writeList(updated));
  prefs->sync();
}

void PushService::bindSession(const QString& serverUrl, const QString& token) {
  if (!_preferences) return;
  try {
    auto prefs = _openPreferences();
    prefs->setString(QStringLiteral("veko_api_url"), serverUrl);
    prefs->setString(kScopeKey, scopeFor(serverUrl, token));
    prefs->sync();
  } catch (const std::exception& e) {
    qCDebug(lcPush) << "push scope not stored: " << e.what();
  }
}

QCoro::Task<void> PushService::clearSession() {
  // Comes before the store check, so the pending chat is cleared even without preferences.
  clearPendingChat();
  if (!_preferences) co_return;
  try {
    auto prefs = _openPreferences();
    // Only the scope is removed. The delivered lists stay under their own keys, so binding the
    // same server and token again finds the old list.
    prefs->remove(kScopeKey);
    prefs->sync();
  } catch (const std::exception& e) {
    qCDebug(lcPush) << "push scope not removed: " << e.what();
  }
}

void PushService::setForeground(bool value) {
  if (!_preferences) return;
  try {
    auto prefs = _openPreferences();
    prefs->setBool(kForegroundKey, value);
    // The time is written along with the flag on every call, even when the flag has not changed.
    prefs->setInteger(kForegroundAtKey, _clock->now().toMSecsSinceEpoch());
    prefs->sync();
  } catch (const std::exception& e) {
    qCDebug(lcPush) << "foreground not stored: " << e.what();
  }
}

}  // namespace veko
