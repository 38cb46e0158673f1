// Session: the live event stream and the poll.
//
// The stream is one connection at a time, numbered by `_eventsConnection`; every callback carries the
// number it was made for and the backend it was opened on, and does nothing once either is stale. So a
// restart, an expiry or an account change makes all callbacks of the old connection inert without
// having to track them.

#include "app/core/session/session.h"

#include "app/core/ai/ai_account_runner.h"
#include "app/core/base/spawn.h"
#include "app/core/calls/calls.h"
#include "app/core/crypto/chat_crypto.h"
#include "app/core/feed/social_inbox.h"
#include "app/core/services/push_service.h"
#include "app/core/session/presence.h"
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

// Work started by an event or a tick reports its own failures; here they only must not escape.
QCoro::Task<void> quietly(QCoro::Task<void> work) {
  try {
    co_await work;
  } catch (const std::exception& e) {
    qCDebug(lcSession) << "background work failed:" << e.what();
  } catch (...) {
  }
}

void detach(QCoro::Task<void> work) { spawn(quietly(std::move(work))); }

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

void Session::startRealtime() {
  if (!demo) {
    if (std::dynamic_pointer_cast<RemoteBackend>(backend)) detach(aiRunner().restore());
  }
  const int connection = ++_eventsConnection;
  _reconnectTimer.reset();
  _eventsWatchdog.reset();
  _dropEvents();
  if (demo || !backend || _disposed || expired) return;
  _connectEvents(connection);
}

void Session::_dropEvents() {
  if (!_events) return;
  // The stream may be the sender of the signal being handled: detach it now, delete it later.
  EventStream* stream = _events.release();
  stream->disconnect(this);
  stream->cancel();
  stream->deleteLater();
}

void Session::_connectEvents(int connection) {
  const std::shared_ptr<Backend> captured = backend;
  if (!captured || demo || _disposed || connection != _eventsConnection) return;
  _restartEventsWatchdog(connection, captured);
  _dropEvents();
  _events = captured->events();
  EventStream* stream = _events.get();
  connect(stream, &EventStream::lineReceived, this,
          [this, connection, captured](const QString& line) { _onEventLine(connection, captured, line); });
  connect(stream, &EventStream::finished, this, [this, connection, captured, stream](std::exception_ptr error) {
    _onEventsFinished(connection, captured, stream, error);
  });
  stream->start();
}

void Session::_restartEventsWatchdog(int connection, const std::shared_ptr<Backend>& captured) {
  _eventsWatchdog = _clock->singleShot(kEventsSilence, [this, connection, captured] {
    qCDebug(lcSession) << "event stream silent; reconnecting";
    _retryEvents(connection, captured);
  });
}

void Session::_onEventLine(int connection, const std::shared_ptr<Backend>& captured, const QString& line) {
  if (_disposed || backend != captured || connection != _eventsConnection) return;
  // Every line is a sign of life, keep-alive comments included.
  _restartEventsWatchdog(connection, captured);
  if (!line.startsWith(QLatin1String("data:"))) return;
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(line.mid(5).trimmed().toUtf8(), &error);
  if (error.error != QJsonParseError::NoError || !document.isObject()) return;
  detach(_onEvent(document.object()));
}

void Session::_onEventsFinished(int connection, const std::shared_ptr<Backend>& captured, EventStream* stream,
                                std::exception_ptr error) {
  if (_events.get() == stream) _dropEvents();
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const ApiException& refused) {
      if (refused.status() == 401 && backend == captured) {
        // The token is gone: reconnecting would only be refused again.
        detach(_expireSession(captured, userId()));
        return;
      }
    } catch (...) {
    }
  }
  _retryEvents(connection, captured);
}

void Session::_retryEvents(int connection, const std::shared_ptr<Backend>& captured) {
  if (_disposed || backend != captured || connection != _eventsConnection) return;
  _eventsWatchdog.reset();
  // Without the stream nobody tells us when peers go offline.
  presence().clear();
  _notify();
  _dropEvents();
  const int step = std::clamp(_reconnectAttempts, 0, kMaxBackoffStep);
  ++_reconnectAttempts;
  _reconnectTimer =
      _clock->singleShot(kFirstRetryDelay * (1 << step), [this, connection] { _connectEvents(connection); });
}

// ---- the events ----

QCoro::Task<void> Session::_onEvent(QJsonObject event) {
  auto keep = weak_from_this().lock();
  const QString type = event.value(QLatin1String("type")).toString();

  if (type == QLatin1String("ai-update")) {
    auto reloading = refreshAiConversations();
    co_await reloading;
    co_return;
  }
  if (type == QLatin1String("login-devices-update")) {
    detach(refreshLoginDevices());
    co_return;
  }
  if (type == QLatin1String("ready")) {
    detach(refreshLoginDevices());
    if (!_disposed) emit reportUpdates(std::nullopt);
    if (_acceptWorldControl(event.value(QLatin1String("worldControl")))) {
      _notify();
      detach(refresh());
    }
    detach(socialInbox().refresh());
    detach(refreshAiConversations());
    // Only a stream that got as far as "ready" is healthy enough to start the backoff over.
    _reconnectAttempts = 0;
    _notify();
    detach(refreshChats());
    if (openChatId) detach(_syncOpenChat());
    co_return;
  }
  if (type == QLatin1String("world-control")) {
    if (_acceptWorldControl(event.value(QLatin1String("worldControl")))) _notify();
    auto reloading = refresh();
    co_await reloading;
    co_return;
  }
  if (type == QLatin1String("report-update") && event.value(QLatin1String("reportId")).isString()) {
    if (!_disposed) emit reportUpdates(event.value(QLatin1String("reportId")).toString());
    co_return;
  }
  if (type == QLatin1String("moderation-update")) {
    const QJsonValue moderation = event.value(QLatin1String("moderation"));
    if (user && moderation.isObject()) {
      QJsonObject next = *user;
      next.insert(QLatin1String("moderation"), moderation.toObject());
      _acceptProfile(next);
      _notify();
    }
    co_return;
  }
  if (type == QLatin1String("presence-settings")) {
    const std::optional<qint64> revision = integerOf(event.value(QLatin1String("revision")));
    const QJsonValue visible = event.value(QLatin1String("visible"));
    if (!user || !revision || !visible.isBool()) co_return;
    if (*revision < truncatedOf(user->value(QLatin1String("presenceRevision")))) co_return;
    QJsonObject next = *user;
    next.insert(QLatin1String("presenceVisible"), visible.toBool());
    next.insert(QLatin1String("presenceRevision"), static_cast<double>(*revision));
    _acceptProfile(next);
    presence().clear();
    _notify();
    detach(refreshChats());
    co_return;
  }
  if (type == QLatin1String("presence")) {
    presence().event(event);
    co_return;
  }
  if (type == QLatin1String("chat-update") || type == QLatin1String("group-update")) {
    auto reloading = refreshChats();
    co_await reloading;
    co_return;
  }
  if (type == QLatin1String("social-notification")) {
    auto reloading = socialInbox().refresh();
    co_await reloading;
    co_return;
  }
  if (type == QLatin1String("message") && event.value(QLatin1String("message")).isObject()) {
    auto handling = _onMessageEvent(event);
    co_await handling;
    co_return;
  }
  if (type == QLatin1String("follow-change")) {
    presence().clear();
    ++_snapshotRevision;
    auto reloading = refresh();
    co_await reloading;
    co_return;
  }
  if (type.startsWith(QLatin1String("call-"))) {
    auto reloading = calls->refresh();
    co_await reloading;
    co_return;
  }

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
  const Guard guard = _capture();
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
    if (!_current(guard)) co_return;
    const QList<QJsonObject> opened = rows(readable.value(QLatin1String("messages")));
    if (opened.size() != 1) throw std::invalid_argument("message event did not open to one message");
    message = opened.first();
    notice.insert(QLatin1String("message"), message);
  }

  bool muted = false;
  for (const QJsonObject& chat : chats) {
    if (chat.value(QLatin1String("id")).toString() == chatId &&
        chat.value(QLatin1String("muted")) == QJsonValue(true)) {
      muted = true;
    }
  }

  auto remembering = rememberMessages(chatId, QList<QJsonObject>{message});
  co_await remembering;
  if (!_current(guard)) co_return;

  const bool showing = foreground && openChatId == chatId;
  if (!muted && !showing) {
    std::optional<QString> scope;
    if (remote && remote->token()) scope = PushService::scopeFor(remote->server(), *remote->token());
    auto notifying = push().fromEvent(notice, scope);
    co_await notifying;
    if (!_current(guard)) co_return;
  }
  if (foreground && openChatId == chatId) detach(_syncOpenChat());
  detach(refreshChats());
}

// ---- the poll ----

void Session::startPoll() {
  if (expired) return;
  detach(_bindLoginDevice());
  _bindPresence();
  detach(_prepareEncryption());
  if (!demo) {
    if (auto remote = std::dynamic_pointer_cast<RemoteBackend>(backend); remote && _env.checkUpdates) {
      _env.checkUpdates(remote);
    }
  }
  _pollTimer = _clock->periodic(kPollInterval, [this] { _pollTick(); });
}

void Session::_pollTick() {
  // Background ticks are skipped, not counted: the slow jobs follow foreground time only.
  if (!user || !foreground || expired) return;
  detach(refreshChats());
  ++_pollTicks;
  if (_pollTicks % kSlowTickEvery != 0) return;
  detach(_bindLoginDevice());
  detach(refreshLoginDevices());
  detach(refresh(false));
  if (!demo) {
    if (auto remote = std::dynamic_pointer_cast<RemoteBackend>(backend); remote && _env.checkUpdates) {
      _env.checkUpdates(remote);
    }
  }
}

}  // namespace veko
