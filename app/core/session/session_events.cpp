// SessionEvents (the live stream and the poll) and the session's handlers of the events it brings.

#include "app/core/session/session_events.h"

#include "app/core/session/session.h"

#include "app/core/ai/ai_account_runner.h"
#include "app/core/base/spawn.h"
#include "app/core/calls/calls.h"
#include "app/core/crypto/chat_crypto.h"
#include "app/core/services/push_service.h"
#include "app/core/services/translation.h"
#include "app/core/session/presence.h"
#include "app/core/session/social_inbox.h"
#include "app/platform/clock.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <algorithm>
#include <cmath>
#include <stdexcept>

Q_DECLARE_LOGGING_CATEGORY(lcSession)

namespace veko {

namespace {

constexpr std::chrono::milliseconds kEventsSilence{45000};
constexpr std::chrono::milliseconds kFirstRetryDelay{500};
constexpr int kMaxBackoffStep = 5;  // 0.5 s * 2^5 = 16 s
constexpr std::chrono::milliseconds kPollInterval{5000};
constexpr int kSlowTickEvery = 6;  // 30 s of foreground time
constexpr qint64 kSocialThrottleMs = 500;

// A JSON number with no fractional part, as an integer.
std::optional<qint64> integerOf(const QJsonValue& value) {
  if (!value.isDouble()) return std::nullopt;
  const double number = value.toDouble();
  if (!std::isfinite(number) || std::trunc(number) != number || std::fabs(number) > 9.0e15) return std::nullopt;
  return static_cast<qint64>(number);
}

// A JSON number truncated to an integer; 0 when absent or not a number.
qint64 truncatedOf(const QJsonValue& value) {
  if (!value.isDouble()) return 0;
  const double number = std::trunc(value.toDouble());
  if (!std::isfinite(number)) return 0;
  return static_cast<qint64>(std::clamp(number, -9.0e15, 9.0e15));
}

}  // namespace

// ---- the live stream ----

SessionEvents::SessionEvents(Session& session, Clock& clock) : _session(session), _clock(clock) {}

SessionEvents::~SessionEvents() = default;

void Session::startRealtime() {
  if (!_demo) {
    if (std::dynamic_pointer_cast<RemoteBackend>(_backend)) spawn(aiRunner().restore(), this, lcSession());
  }
  _events->restart();
}

void SessionEvents::restart() {
  const int connection = ++_connection;
  _reconnectTimer.reset();
  _watchdog.reset();
  drop();
  if (_session.demo() || !_session.backend() || _session._disposed || _session.expired()) return;
  connectStream(connection);
}

void SessionEvents::stop() {
  ++_connection;
  _reconnectTimer.reset();
  _watchdog.reset();
  drop();
}

void SessionEvents::drop() {
  if (!_stream) return;
  // The stream may be the sender of the signal being handled: detach it now, delete it later.
  EventStream* stream = _stream.release();
  stream->disconnect(this);
  stream->cancel();
  stream->deleteLater();
}

void SessionEvents::connectStream(int connection) {
  const std::shared_ptr<Backend> captured = _session.backend();
  if (!captured || _session.demo() || _session._disposed || connection != _connection) return;
  restartWatchdog(connection, captured);
  drop();
  _stream = captured->events();
  EventStream* stream = _stream.get();
  connect(stream, &EventStream::lineReceived, this,
          [this, connection, captured](const QString& line) { onLine(connection, captured, line); });
  connect(stream, &EventStream::finished, this, [this, connection, captured, stream](std::exception_ptr error) {
    onFinished(connection, captured, stream, error);
  });
  stream->start();
}

void SessionEvents::restartWatchdog(int connection, const std::shared_ptr<Backend>& captured) {
  _watchdog = _clock.singleShot(kEventsSilence, [this, connection, captured] {
    qCDebug(lcSession) << "event stream silent; reconnecting";
    retry(connection, captured);
  });
}

void SessionEvents::onLine(int connection, const std::shared_ptr<Backend>& captured, const QString& line) {
  if (_session._disposed || _session.backend() != captured || connection != _connection) return;
  // Every line is a sign of life, keep-alive comments included.
  restartWatchdog(connection, captured);
  if (!line.startsWith(QLatin1String("data:"))) return;
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(line.mid(5).trimmed().toUtf8(), &error);
  if (error.error != QJsonParseError::NoError || !document.isObject()) return;
  spawn(_session._onEvent(document.object()), &_session, lcSession());
}

void SessionEvents::onFinished(int connection, const std::shared_ptr<Backend>& captured, EventStream* stream,
                               std::exception_ptr error) {
  if (_stream.get() == stream) drop();
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const ApiException& refused) {
      if (refused.status() == 401 && _session.backend() == captured) {
        // The token is gone: reconnecting would only be refused again.
        spawn(_session._expireSession(captured, _session.userId()), &_session, lcSession());
        return;
      }
    } catch (...) {
    }
  }
  retry(connection, captured);
}

void SessionEvents::retry(int connection, const std::shared_ptr<Backend>& captured) {
  if (_session._disposed || _session.backend() != captured || connection != _connection) return;
  _watchdog.reset();
  // Without the stream nobody tells us when peers go offline.
  _session.presence().clear();
  _session._notify();
  drop();
  const int step = std::clamp(_reconnectAttempts, 0, kMaxBackoffStep);
  ++_reconnectAttempts;
  _reconnectTimer =
      _clock.singleShot(kFirstRetryDelay * (1 << step), [this, connection] { connectStream(connection); });
}

// ---- the events ----

namespace {

bool hasReportId(const QJsonObject& event) { return event.value(QLatin1String("reportId")).isString(); }
bool hasMessage(const QJsonObject& event) { return event.value(QLatin1String("message")).isObject(); }

}  // namespace

const QHash<QString, Session::EventHandler>& Session::_eventHandlers() {
  static const QHash<QString, EventHandler> handlers{
      {QStringLiteral("ai-update"), {nullptr, &Session::_onAiUpdate}},
      {QStringLiteral("login-devices-update"), {nullptr, &Session::_onLoginDevicesUpdate}},
      {QStringLiteral("ready"), {nullptr, &Session::_onReady}},
      {QStringLiteral("world-control"), {nullptr, &Session::_onWorldControl}},
      {QStringLiteral("report-update"), {&hasReportId, &Session::_onReportUpdate}},
      {QStringLiteral("moderation-update"), {nullptr, &Session::_onModerationUpdate}},
      {QStringLiteral("presence-settings"), {nullptr, &Session::_onPresenceSettings}},
      {QStringLiteral("presence"), {nullptr, &Session::_onPresence}},
      {QStringLiteral("chat-update"), {nullptr, &Session::_onChatUpdate}},
      {QStringLiteral("group-update"), {nullptr, &Session::_onChatUpdate}},
      {QStringLiteral("social-notification"), {nullptr, &Session::_onSocialNotification}},
      {QStringLiteral("message"), {&hasMessage, &Session::_onMessageEvent}},
      {QStringLiteral("follow-change"), {nullptr, &Session::_onFollowChange}},
  };
  return handlers;
}

QCoro::Task<void> Session::_onEvent(QJsonObject event) {
  auto keep = weak_from_this().lock();
  const QString type = event.value(QLatin1String("type")).toString();
  if (_desktopLocked) {
    auto holding = _onEventWhileLocked(type, std::move(event));
    co_await holding;
    co_return;
  }
  const auto found = _eventHandlers().constFind(type);
  if (found != _eventHandlers().constEnd() && (!found->accepts || found->accepts(event))) {
    auto handling = (this->*found->handle)(std::move(event));
    co_await handling;
    co_return;
  }
  if (type.startsWith(QLatin1String("call-"))) {
    auto reloading = _calls->refresh();
    co_await reloading;
    co_return;
  }
  // Everything else, and an event of a known type without the field its handler needs.
  auto handling = _onSocialEvent(type);
  co_await handling;
}

QCoro::Task<void> Session::_onEventWhileLocked(QString type, QJsonObject event) {
  auto keep = weak_from_this().lock();
  if (type == QLatin1String("login-devices-update")) {
    spawn(refreshLoginDevices(), this, lcSession());
    co_return;
  }
  _heldByLock = true;
  if (type.startsWith(QLatin1String("call-"))) {
    // A call that comes under the lock rings on, as one that rang before it does: the call list is the
    // lock's own read. In the background no poll of the calls runs, so nothing else would find it.
    auto reloading = _calls->refresh();
    co_await reloading;
    co_return;
  }
  if (type == QLatin1String("ready")) {
    // The lock may have been lifted while the stream was away.
    spawn(refreshLoginDevices(), this, lcSession());
    _events->resetBackoff();
    co_return;
  }
  if (type != QLatin1String("message") || !event.value(QLatin1String("message")).isObject()) co_return;
  const QJsonValue chatId = event.value(QLatin1String("chatId"));
  for (const QJsonObject& chat : _chats) {
    if (chat.value(QLatin1String("id")) == chatId && chat.value(QLatin1String("muted")) == QJsonValue(true)) co_return;
  }
  // Neither opened nor kept: the text, the sender and even whether it was encrypted stay on the server
  // until the lock lifts. The notice is the one the system shows for a message it has not read.
  const QJsonValue messageId = event.value(QLatin1String("message")).toObject().value(QLatin1String("id"));
  QJsonObject message{{QStringLiteral("body"), veko::tr(nullptr, PushService::kLockedMessageText)},
                      {QStringLiteral("sender"), QJsonObject{{QStringLiteral("name"), QStringLiteral("VEKO")}}}};
  if (!messageId.isUndefined()) message.insert(QLatin1String("id"), messageId);
  const QJsonObject notice{{QStringLiteral("type"), QStringLiteral("message")},
                           {QStringLiteral("chatId"), chatId},
                           {QStringLiteral("message"), message}};
  std::optional<QString> scope;
  const auto remote = std::dynamic_pointer_cast<RemoteBackend>(_backend);
  if (remote && remote->token()) scope = PushService::scopeFor(remote->server(), *remote->token());
  auto notifying = push().fromEvent(notice, scope);
  co_await notifying;
}

// Reads again what every kind of event left aside under the lock would have read, kind by kind of
// `_eventHandlers()`: the profile (moderation-update, presence-settings), the account's lists with the
// world control, friends, requests and feeds (world-control, follow-change, ready, and the social kinds
// without a handler), the chat list with the peers' online flags (chat-update, group-update, message,
// presence, presence-settings), the open conversation (message), the inbox (social-notification), the
// AI conversations (ai-update), the calls and the reports (report-update, ready). The login sessions
// (login-devices-update) are read under the lock itself: they are how it lifts; so are the calls
// (call-*), which ring on behind it.
void Session::_catchUpAfterLock() {
  if (!_heldByLock || _disposed) return;
  _heldByLock = false;
  _presenceAwaitsProfile = true;
  spawn(_catchUpProfile(), this, lcSession());
  spawn(refresh(), this, lcSession());
  spawn(refreshChats(), this, lcSession());
  spawn(socialInbox().refresh(), this, lcSession());
  spawn(refreshAiConversations(), this, lcSession());
  spawn(_calls->refresh(), this, lcSession());
  if (_openChatId) spawn(_syncOpenChat(), this, lcSession());
  emit reportUpdates(std::nullopt);
}

QCoro::Task<void> Session::_catchUpProfile() {
  auto keep = weak_from_this().lock();
  const int generation = _generation;
  const int mine = ++_profileCatchUps;
  try {
    auto reading = refreshAccountProfile();
    co_await reading;
  } catch (const std::exception& e) {
    // Unread, the setting known before the lock decides, as it did before the lock.
    qCDebug(lcSession) << "profile not read again after the lock:" << e.what();
  }
  if (_disposed || _generation != generation || _profileCatchUps != mine) co_return;
  _presenceAwaitsProfile = false;
  if (!_expired) _bindPresence();
}

bool Session::_heldBehindLock() {
  if (!_desktopLocked) return false;
  _heldByLock = true;
  return true;
}

QCoro::Task<void> Session::_onAiUpdate(QJsonObject) {
  auto reloading = refreshAiConversations();
  co_await reloading;
}

QCoro::Task<void> Session::_onLoginDevicesUpdate(QJsonObject) {
  spawn(refreshLoginDevices(), this, lcSession());
  co_return;
}

QCoro::Task<void> Session::_onReady(QJsonObject event) {
  spawn(refreshLoginDevices(), this, lcSession());
  if (!_disposed) emit reportUpdates(std::nullopt);
  if (_acceptWorldControl(event.value(QLatin1String("worldControl")))) {
    _notify();
    spawn(refresh(), this, lcSession());
  }
  spawn(socialInbox().refresh(), this, lcSession());
  spawn(refreshAiConversations(), this, lcSession());
  // Only a stream that got as far as "ready" is healthy enough to start the backoff over.
  _events->resetBackoff();
  _notify();
  spawn(refreshChats(), this, lcSession());
  if (_openChatId) spawn(_syncOpenChat(), this, lcSession());
  co_return;
}

QCoro::Task<void> Session::_onWorldControl(QJsonObject event) {
  if (_acceptWorldControl(event.value(QLatin1String("worldControl")))) _notify();
  auto reloading = refresh();
  co_await reloading;
}

QCoro::Task<void> Session::_onReportUpdate(QJsonObject event) {
  if (!_disposed) emit reportUpdates(event.value(QLatin1String("reportId")).toString());
  co_return;
}

QCoro::Task<void> Session::_onModerationUpdate(QJsonObject event) {
  const QJsonValue moderation = event.value(QLatin1String("moderation"));
  if (_user && moderation.isObject()) {
    QJsonObject next = *_user;
    next.insert(QLatin1String("moderation"), moderation.toObject());
    _acceptProfile(next);
    _notify();
  }
  co_return;
}

QCoro::Task<void> Session::_onPresenceSettings(QJsonObject event) {
  const std::optional<qint64> revision = integerOf(event.value(QLatin1String("revision")));
  const QJsonValue visible = event.value(QLatin1String("visible"));
  if (!_user || !revision || !visible.isBool()) co_return;
  if (*revision < truncatedOf(_user->value(QLatin1String("presenceRevision")))) co_return;
  QJsonObject next = *_user;
  next.insert(QLatin1String("presenceVisible"), visible.toBool());
  next.insert(QLatin1String("presenceRevision"), static_cast<double>(*revision));
  _acceptProfile(next);
  presence().clear();
  _notify();
  spawn(refreshChats(), this, lcSession());
}

QCoro::Task<void> Session::_onPresence(QJsonObject event) {
  presence().event(event);
  co_return;
}

QCoro::Task<void> Session::_onChatUpdate(QJsonObject) {
  auto reloading = refreshChats();
  co_await reloading;
}

QCoro::Task<void> Session::_onSocialNotification(QJsonObject) {
  auto reloading = socialInbox().refresh();
  co_await reloading;
}

QCoro::Task<void> Session::_onFollowChange(QJsonObject) {
  presence().clear();
  ++_snapshotRevision;
  auto reloading = refresh();
  co_await reloading;
}

QCoro::Task<void> Session::_onSocialEvent(QString type) {
  // Social events of every other kind share one slot: a burst causes one refresh.
  const QDateTime now = _clock->now();
  if (_lastSocialEvent.msecsTo(now) < kSocialThrottleMs) co_return;
  _lastSocialEvent = now;
  if (type == QLatin1String("friend-request") || type == QLatin1String("group-invite")) {
    auto reloading = refresh(false);
    co_await reloading;
  }
}

QCoro::Task<void> Session::_onMessageEvent(QJsonObject event) {
  auto keep = weak_from_this().lock();
  const Guard guard = capture();
  const QJsonValue chatIdValue = event.value(QLatin1String("chatId"));
  if (!chatIdValue.isString()) throw std::invalid_argument("message event without a chat id");
  const QString chatId = chatIdValue.toString();
  QJsonObject message = event.value(QLatin1String("message")).toObject();
  QJsonObject notice = event;
  const auto remote = std::dynamic_pointer_cast<RemoteBackend>(guard.backend);

  if (message.value(QLatin1String("encryption")).isObject() && remote) {
    // Stored and notified only in readable form: the ciphertext never reaches the cache.
    std::shared_ptr<ChatCrypto> client = _crypto();
    QJsonArray single;
    single.append(message);
    QJsonObject reply;
    reply.insert(QLatin1String("messages"), single);
    auto opening = client->readable(reply);
    const QJsonObject readable = co_await opening;
    if (!current(guard)) co_return;
    const QList<QJsonObject> opened = rows(readable.value(QLatin1String("messages")));
    if (opened.size() != 1) throw std::invalid_argument("message event did not open to one message");
    message = opened.first();
    notice.insert(QLatin1String("message"), message);
  }

  bool muted = false;
  for (const QJsonObject& chat : _chats) {
    if (chat.value(QLatin1String("id")).toString() == chatId &&
        chat.value(QLatin1String("muted")) == QJsonValue(true)) {
      muted = true;
    }
  }

  auto remembering = rememberMessages(chatId, QList<QJsonObject>{message});
  co_await remembering;
  if (!current(guard)) co_return;

  const bool showing = _foreground && _openChatId == chatId;
  if (!muted && !showing) {
    std::optional<QString> scope;
    if (remote && remote->token()) scope = PushService::scopeFor(remote->server(), *remote->token());
    auto notifying = push().fromEvent(notice, scope);
    co_await notifying;
    if (!current(guard)) co_return;
  }
  if (_foreground && _openChatId == chatId) spawn(_syncOpenChat(), this, lcSession());
  spawn(refreshChats(), this, lcSession());
}

// ---- the poll ----

void Session::startPoll() {
  if (_expired) return;
  spawn(_bindLoginDevice(), this, lcSession());
  _bindPresence();
  spawn(_prepareEncryption(), this, lcSession());
  if (!_demo) {
    if (auto remote = std::dynamic_pointer_cast<RemoteBackend>(_backend); remote && _env.checkUpdates) {
      _env.checkUpdates(remote);
    }
  }
  _events->startPoll();
}

void SessionEvents::startPoll() {
  _pollTimer = _clock.periodic(kPollInterval, [this] { pollTick(); });
}

void SessionEvents::stopPoll() { _pollTimer.reset(); }

void SessionEvents::pollTick() {
  Session& s = _session;
  // Background ticks are skipped, not counted: the slow jobs follow foreground time only.
  if (!s.user() || !s.foreground() || s.expired()) return;
  // Under the lock only the lock state is followed; the account's lists wait for the lock to lift.
  const bool locked = s._heldBehindLock();
  if (!locked) spawn(s.refreshChats(), &_session, lcSession());
  ++_pollTicks;
  if (_pollTicks % kSlowTickEvery != 0) return;
  spawn(s._bindLoginDevice(), &_session, lcSession());
  spawn(s.refreshLoginDevices(), &_session, lcSession());
  if (locked) return;
  spawn(s.refresh(false), &_session, lcSession());
  if (!s.demo()) {
    if (auto remote = std::dynamic_pointer_cast<RemoteBackend>(s.backend()); remote && s._env.checkUpdates) {
      s._env.checkUpdates(remote);
    }
  }
}

}  // namespace veko
