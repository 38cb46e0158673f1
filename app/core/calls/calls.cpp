#include "app/core/calls/calls.h"

#include "app/core/base/shared_completion.h"
#include "app/core/base/spawn.h"
#include "app/core/calls/call_media.h"
#include "app/platform/clock.h"
#include "app/platform/webrtc.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QPointer>
#include <QUuid>

Q_LOGGING_CATEGORY(lcCalls, "veko.calls")

namespace veko {

namespace {

const QString kId = QStringLiteral("id");
const QString kStatus = QStringLiteral("status");
const QString kChatId = QStringLiteral("chatId");
const QString kCallerId = QStringLiteral("callerId");
const QString kCalleeId = QStringLiteral("calleeId");
const QString kKind = QStringLiteral("kind");
const QString kRinging = QStringLiteral("ringing");
const QString kReason = QStringLiteral("reason");
const QString kPost = QStringLiteral("POST");
const QString kGet = QStringLiteral("GET");
constexpr int kConflict = 409;  // the server's answer to a step the call's state no longer allows
const QString kNoMediaText = QStringLiteral("无法开启通话，请检查麦克风、摄像头权限和设备");
// What never changes while a call is followed.
const QStringList kIdentityKeys{kChatId, kCallerId, kCalleeId, kKind};

QString callPath(const QString& id, const QString& tail = QString()) {
  return QStringLiteral("/calls/") + encodePathSegment(id) + tail;
}

QString failureText(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const ApiException& e) {
    return e.message();
  } catch (...) {
    return QStringLiteral("请求未完成");
  }
}

QCoro::Task<void> runRequest(std::shared_ptr<Backend> backend, QString path, QString method, QJsonValue body,
                             std::shared_ptr<QJsonObject> result, std::shared_ptr<SharedCompletion> done) {
  try {
    *result = co_await backend->call(path, method, body);
    done->finish();
  } catch (...) {
    done->finish(std::current_exception());
  }
}

// The backend has no time-out of its own per request: a clock timer races the request and a reply that
// arrives after it is dropped.
QCoro::Task<QJsonObject> limitedRequest(std::shared_ptr<Backend> backend, QString path, QString method, QJsonValue body,
                                        Clock* clock, std::chrono::milliseconds limit) {
  auto result = std::make_shared<QJsonObject>();
  auto done = std::make_shared<SharedCompletion>();
  spawn(runRequest(std::move(backend), std::move(path), std::move(method), std::move(body), result, done));
  std::unique_ptr<TimerHandle> timer = clock->singleShot(
      limit, [done] { done->finish(std::make_exception_ptr(ApiException(QStringLiteral("请求超时"), 0))); });
  co_await done->wait();
  QJsonObject reply = *result;
  co_return reply;
}

// The poll could not reach the server or got no answer about the call: nothing is known of it.
class PollUnreachable : public ApiException {
 public:
  using ApiException::ApiException;
};

QString newFollowId() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

bool transientStatus(int status) { return status == 0 || status == 408 || status == 429 || status >= 500; }

// The other members of a chat record than `userId`.
QStringList otherMembers(const QJsonObject& chat, const QString& userId) {
  QStringList others;
  for (const QJsonValue& member : chat.value(QStringLiteral("members")).toArray()) {
    const QString id = member.toObject().value(kId).toString();
    if (id != userId) others << id;
  }
  return others;
}

QCoro::Task<void> closeAndDispose(std::shared_ptr<CallMedia> media, std::shared_ptr<SharedCompletion> done) {
  try {
    co_await media->close();
  } catch (const std::exception& e) {
    qCDebug(lcCalls) << "media close failed:" << e.what();
  }
  media->dispose();
  done->finish();
}

}  // namespace

CallController::CallController(Hooks hooks, QObject* parent)
    : QObject(parent),
      _hooks(std::move(hooks)),
      _clock(_hooks.clock ? _hooks.clock : &Clock::system()),
      _followId(newFollowId()) {
  if (!_hooks.media) {
    _hooks.media = [] { return std::make_shared<CallMedia>(webrtc::createGstWebRtc()); };
  }
}

CallController::~CallController() {
  if (_media) disconnect(_media.get(), nullptr, this, nullptr);
}

void CallController::_notify() {
  if (!_disposed) emit changed();
}

bool CallController::isTerminal(const std::optional<QJsonObject>& record) {
  if (!record) return false;
  const QString status = record->value(kStatus).toString();
  return status != QLatin1String("ringing") && status != QLatin1String("connecting") &&
         status != QLatin1String("active");
}

QString CallController::_userId() const {
  if (!_hooks.user) return QString();
  const std::optional<QJsonObject> user = _hooks.user();
  return user ? user->value(kId).toString() : QString();
}

bool CallController::busy() const { return _starting || (_call && !terminal()); }

bool CallController::incoming() const {
  if (!_call) return false;
  const QString me = _userId();
  return !me.isEmpty() && _call->value(kCalleeId).toString() == me;
}

bool CallController::answeredHere() const { return incoming() && (_answering || _answeredHere || _media); }

bool CallController::ringsHere() const {
  return _call && !terminal() && _call->value(kStatus).toString() == kRinging && !_connectedAt &&
         !(incoming() && _answeredHere);
}

// The person shown is the account the call is tied to (the one whose signals it takes), never a name
// the server's record gives beside it: the chat's own member record wins over the call's.
QJsonObject CallController::peer() const {
  if (!_call) return {};
  const bool in = incoming();
  const QString otherId = _call->value(in ? kCallerId : kCalleeId).toString();
  QJsonObject person = _call->value(in ? QStringLiteral("caller") : QStringLiteral("callee")).toObject();
  if (person.value(kId).toString() != otherId) person = QJsonObject{{kId, otherId}};
  if (const std::optional<QJsonObject> chat =
          _hooks.chat ? _hooks.chat(_call->value(kChatId).toString()) : std::nullopt) {
    for (const QJsonValue& member : chat->value(QStringLiteral("members")).toArray()) {
      const QJsonObject record = member.toObject();
      if (record.value(kId).toString() != otherId) continue;
      for (auto it = record.begin(); it != record.end(); ++it) person.insert(it.key(), it.value());
      break;
    }
  }
  return person;
}

bool CallController::_ringsForUs(const QJsonObject& row, const QString& userId) const {
  if (row.value(kStatus).toString() != kRinging || row.value(kCalleeId).toString() != userId ||
      row.value(kId).toString().isEmpty())
    return false;
  // Tied to its caller: the call's chat, as this session knows it, is the user's chat with exactly the
  // caller. The signals of the call are then taken only from that account, sealed in that chat.
  const QString callerId = row.value(kCallerId).toString();
  // Whatever chats the server lists: a blocked account does not reach the user, by a call neither.
  if (_hooks.blocked && _hooks.blocked(callerId)) return false;
  const std::optional<QJsonObject> chat = _hooks.chat ? _hooks.chat(row.value(kChatId).toString()) : std::nullopt;
  return chat && !callerId.isEmpty() && callerId != userId && otherMembers(*chat, userId) == QStringList{callerId};
}

bool CallController::video() const { return _call && _call->value(kKind).toString() == QLatin1String("video"); }

QString CallController::_callId() const { return _call ? _call->value(kId).toString() : QString(); }

bool CallController::_valid(const Scope& scope) const {
  if (_disposed || !_hooks.backend) return false;
  const std::shared_ptr<Backend> current = _hooks.backend();
  return current && current == scope.backend && !scope.userId.isEmpty() && _userId() == scope.userId &&
         scope.generation == _generation;
}

QString CallController::_mediaErrorOr(std::exception_ptr failure) const {
  if (_media && _media->error()) return *_media->error();
  return failureText(failure);
}

// ---- start ----

QCoro::Task<void> CallController::start(QString chatId, bool video) {
  if (busy()) throw ApiException(kBusyText, 0);
  const std::shared_ptr<Backend> backend = _hooks.backend ? _hooks.backend() : nullptr;
  const QString userId = _userId();
  if (!backend || userId.isEmpty()) throw ApiException(kRealServiceText, 0);
  QPointer<CallController> self(this);
  Scope scope{backend, userId, _generation};
  _starting = true;
  _error.reset();
  _notify();

  QString newId;
  std::exception_ptr failure;
  try {
    if (_call) {
      auto resetting = reset(false, true);
      co_await resetting;
      if (!self) co_return;
      scope.generation = _generation;
    }
    if (_valid(scope)) {
      const QString kind = video ? QStringLiteral("video") : QStringLiteral("voice");
      QJsonObject body;
      body.insert(kKind, kind);
      const QString path = QStringLiteral("/chats/") + encodePathSegment(chatId) + QStringLiteral("/calls");
      const QJsonObject reply = co_await backend->call(path, kPost, body);
      if (!self) co_return;
      const QJsonObject record = reply.value(QStringLiteral("call")).toObject();
      newId = record.value(kId).toString();
      if (!_valid(scope)) {
        // Signed out or switched while the server placed it: withdraw it without waiting.
        if (!newId.isEmpty()) {
          QJsonObject cancel;
          cancel.insert(kReason, QStringLiteral("cancel"));
          spawn(backend->call(callPath(newId, QStringLiteral("/end")), kPost, cancel), this, lcCalls());
        }
      } else {
        QString peerId;
        int others = 0;
        if (const std::optional<QJsonObject> chat = _hooks.chat ? _hooks.chat(chatId) : std::nullopt) {
          for (const QJsonValue& member : chat->value(QStringLiteral("members")).toArray()) {
            const QString id = member.toObject().value(kId).toString();
            if (id == userId) continue;
            ++others;
            peerId = id;
          }
        }
        const bool matches = !newId.isEmpty() && record.value(kChatId).toString() == chatId &&
                             record.value(kCallerId).toString() == userId && record.value(kKind).toString() == kind &&
                             (others != 1 || record.value(kCalleeId).toString() == peerId);
        if (!matches) throw ApiException(kMismatchText, 0);
        _callBackend = backend;
        _callUserId = userId;
        _call = record;
        _notify();
        // The placed record starts its deadlines as every record the server sends does.
        _watchRinging();
        _watchConnecting();
        co_await _prepare();
        if (!self) co_return;
        if (_valid(scope)) {
          auto refreshing = refresh();
          co_await refreshing;
          if (!self) co_return;
        }
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  if (failure && _valid(scope)) {
    if (!newId.isEmpty() && _callId() == newId) {
      if (!_error) _error = _mediaErrorOr(failure);
      _notify();
      auto ending = end(QStringLiteral("failed"));
      co_await ending;
      if (!self) co_return;
    } else {
      if (_valid(scope)) {
        _starting = false;
        _notify();
      }
      std::rethrow_exception(failure);
    }
  }
  if (_valid(scope)) {
    _starting = false;
    _notify();
  }
}

// ---- accept ----

QCoro::Task<void> CallController::accept() {
  if (!_call || terminal() || !incoming() || _call->value(kStatus).toString() != kRinging || _acting || answeredHere())
    co_return;
  QPointer<CallController> self(this);
  _acting = true;
  _answering = true;
  _notify();
  const int generation = _generation;
  const QString id = _callId();
  const Scope scope{_callBackend, _callUserId.value_or(QString()), generation};
  std::exception_ptr failure;
  try {
    co_await _prepare();
    if (!self) co_return;
    if (_generation == generation && _call && !terminal()) {
      QJsonObject reply;
      bool refused = false;
      try {
        reply = co_await _callBackend->call(callPath(id, QStringLiteral("/accept")), kPost, QJsonObject());
      } catch (const ApiException& e) {
        // No answer at all (a lost reply, a time-out, a server error) may mean the server took this
        // computer's answer: it then speaks for the call, and the failure below ends it for both
        // sides instead of forgetting it here while the caller waits in silence.
        if (self && _generation == generation && transientStatus(e.status())) _answeredHere = true;
        if (e.status() != kConflict) throw;
        refused = true;
      }
      if (!self) co_return;
      if (_generation == generation) _answering = false;
      if (refused) {
        // The call no longer rings for this device: another one of the account answered it a moment
        // ago, or it ended. It is not ours to end: this device only forgets it, or it would hang up
        // the call taken elsewhere.
        if (_generation == generation) {
          auto forgetting = reset();
          co_await forgetting;
        }
        co_return;
      }
      if (_generation == generation) _answeredHere = true;
      if (_valid(scope)) {
        co_await _apply(reply.value(QStringLiteral("call")).toObject());
        if (!self) co_return;
        auto refreshing = refresh();
        co_await refreshing;
        if (!self) co_return;
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  if (_generation == generation) _answering = false;
  if (failure && _generation == generation) {
    if (!_error) _error = _mediaErrorOr(failure);
    _notify();
    auto ending = end(QStringLiteral("failed"));
    co_await ending;
    if (!self) co_return;
  }
  if (_generation == generation) {
    _acting = false;
    _notify();
  }
}

// ---- end ----

QCoro::Task<void> CallController::end(std::optional<QString> reason) {
  if (!_call || terminal() || _ending) co_return;
  QPointer<CallController> self(this);
  _ending = true;
  _acting = true;
  _notify();
  const QString id = _callId();
  const int generation = _generation;
  auto closing = _closeMedia();
  QString chosen;
  if (reason) {
    chosen = *reason;
  } else if (ringsHere()) {
    chosen = incoming() ? QStringLiteral("reject") : QStringLiteral("cancel");
  } else {
    chosen = QStringLiteral("hangup");
  }
  // A computer of the callee that never won the answer speaks for the call only while it still rings: a
  // decline (or a failure) from a stale ringing state would end the call taken on another computer.
  if (incoming() && !_answeredHere && _callBackend) {
    const bool ringing = co_await _stillRingingHere(id, generation);
    if (!self) co_return;
    if (_generation != generation) co_return;
    if (!ringing) {
      auto forgetting = reset();
      co_await forgetting;
      if (!self) co_return;
      co_await closing;
      co_return;
    }
  }
  bool failed = false;
  try {
    if (!_callBackend) throw ApiException(kEndFailedText, 0);
    QJsonObject body;
    body.insert(kReason, chosen);
    QJsonObject reply;
    bool refused = false;
    try {
      reply =
          co_await limitedRequest(_callBackend, callPath(id, QStringLiteral("/end")), kPost, body, _clock, kEndTimeout);
    } catch (const ApiException& e) {
      // Answered on another computer a moment ago: not this one's to end.
      if (e.status() != kConflict || !incoming() || _answeredHere) throw;
      refused = true;
    }
    if (!self) co_return;
    if (refused) {
      if (_generation == generation) {
        auto forgetting = reset();
        co_await forgetting;
        if (!self) co_return;
      }
      co_await closing;
      co_return;
    }
    if (_generation == generation) {
      co_await _apply(reply.value(QStringLiteral("call")).toObject());
      // The call is over on this side whatever the server answered: a reply that keeps it live would
      // leave the page up with its devices gone.
      if (self && _generation == generation && _call && !terminal()) throw ApiException(kEndFailedText, 0);
    }
  } catch (...) {
    failed = true;
  }
  if (!self) co_return;
  if (failed && _generation == generation && _call) {
    if (!_error) _error = kEndFailedText;
    QJsonObject local = *_call;
    local.insert(kStatus, QStringLiteral("failed"));
    local.insert(QStringLiteral("endedReason"), QStringLiteral("connection-lost"));
    try {
      co_await _apply(local);
    } catch (...) {
    }
    if (!self) co_return;
  }
  co_await closing;
  if (!self) co_return;
  if (_generation == generation) {
    _ending = false;
    _acting = false;
    _notify();
  }
}

void CallController::_startEnd(QString reason) { spawn(end(std::move(reason))); }

QCoro::Task<bool> CallController::_stillRingingHere(QString id, int generation) {
  QPointer<CallController> self(this);
  try {
    const QJsonObject reply = co_await limitedRequest(_callBackend, callPath(id), kGet,
                                                      QJsonValue(QJsonValue::Undefined), _clock, kEndTimeout);
    if (!self || _generation != generation) co_return false;
    const QJsonObject record = reply.value(QStringLiteral("call")).toObject();
    if (record.value(kId).toString() != id) co_return true;  // nothing said about the call
    co_return record.value(kStatus).toString() == kRinging;
  } catch (...) {
    // Unknown: the end request below decides, as it did before.
    co_return true;
  }
}

// ---- refresh ----

QCoro::Task<void> CallController::refresh() {
  if (_disposed || _ending || _refreshMark != 0) co_return;
  QPointer<CallController> self(this);
  const std::shared_ptr<Backend> backend = _hooks.backend ? _hooks.backend() : nullptr;
  const QString userId = _userId();
  if (!backend || userId.isEmpty()) {
    if (_call || _media) {
      auto resetting = reset();
      co_await resetting;
    }
    co_return;
  }
  if (_callBackend && (_callBackend != backend || _callUserId.value_or(QString()) != userId)) {
    auto resetting = reset();
    co_await resetting;
    if (!self) co_return;
  }
  if (terminal()) co_return;
  const Scope scope{backend, userId, _generation};
  if (!_valid(scope) || _refreshMark != 0) co_return;
  const int mark = ++_nextMark;
  _refreshMark = mark;
  co_await _refreshSteps(scope);
  if (!self) co_return;
  if (_refreshMark == mark) _refreshMark = 0;
}

QCoro::Task<void> CallController::_refreshSteps(Scope scope) {
  QPointer<CallController> self(this);
  std::exception_ptr failure;
  try {
    co_await _refreshBody(scope);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  bool unreachable = false;
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const PollUnreachable&) {
    unreachable = true;
  } catch (...) {
  }
  if (!failure || !unreachable) _unreachableSince.reset();
  // A failed idle poll (no call held) changes nothing; the next tick tries again.
  if (!failure || !_valid(scope) || !_call || terminal()) co_return;
  if (unreachable) {
    // One lost request or a server hiccup says nothing about the call, whose media may be fine: it
    // ends only when the server stays out of reach for the disconnect grace.
    const qint64 now = _clock->elapsedMs();
    if (!_unreachableSince) _unreachableSince = now;
    qCDebug(lcCalls) << "call poll failed; unreachable for" << now - *_unreachableSince << "ms";
    if (now - *_unreachableSince < kDisconnectGrace.count()) co_return;
  }
  qCDebug(lcCalls) << "call refresh failed";
  // An error the media reported first (and that started the end) stays the one shown.
  if (!_error) _error = _mediaErrorOr(failure);
  _notify();
  auto ending = end(QStringLiteral("failed"));
  co_await ending;
}

QCoro::Task<void> CallController::_refreshBody(Scope scope) {
  QPointer<CallController> self(this);
  {
    if (!_call) {
      const QJsonObject list = co_await scope.backend->call(QStringLiteral("/calls"), kGet);
      if (!self || !_valid(scope)) co_return;
      std::optional<QJsonObject> ringing;
      for (const QJsonObject& row : rows(list.value(QStringLiteral("calls")))) {
        if (_ringsForUs(row, scope.userId)) {
          ringing = row;
          break;
        }
      }
      if (!ringing) co_return;
      _callBackend = scope.backend;
      _callUserId = scope.userId;
      _call = ringing;
      _notify();
    }
    const QString id = _callId();
    const QJsonObject reply = co_await _poll(scope, callPath(id));
    if (!self || !_valid(scope)) co_return;
    co_await _apply(reply.value(QStringLiteral("call")).toObject());
    if (!self || !_valid(scope) || _ending || _callId() != id || terminal()) co_return;
    if (_call->value(kStatus).toString() == kRinging) {
      // Both people pressed call at once: each side's call rings for the other, and neither would be
      // answered. One survives by a rule both sides apply alike.
      if (!incoming()) {
        const std::optional<QJsonObject> theirs = co_await _crossedCall(scope);
        if (!self || !_valid(scope) || _ending || _callId() != id || terminal()) co_return;
        if (theirs) co_await _giveWayTo(scope, *theirs);
      }
      co_return;
    }
    if (incoming() && !_answeredHere) {
      // This computer's answer is still on its way: the answer's reply decides, and until then this
      // computer neither opens its devices for the call nor answers its offer.
      if (_answering) co_return;
      // Another computer of this account answered: this one never opens its devices for the call.
      auto forgetting = reset();
      co_await forgetting;
      co_return;
    }
    co_await _prepare();
    if (!self || !_valid(scope) || _ending || terminal()) co_return;
    if (!incoming() && !_offerSent) {
      _offerSent = true;
      auto media = _media;
      if (media) {
        co_await media->createOffer();
        if (!self || !_valid(scope) || _ending || terminal()) co_return;
      }
    }
    const QString signalsPath = callPath(id, QStringLiteral("/signals?after=")) + QString::number(_cursor);
    const QJsonObject page = co_await _poll(scope, signalsPath);
    if (!self || !_valid(scope) || _ending || terminal()) co_return;
    const QString expected = _call->value(incoming() ? kCallerId : kCalleeId).toString();
    const QString chatId = _call->value(kChatId).toString();
    const QList<QJsonObject> listed = rows(page.value(QStringLiteral("signals")));
    // A signal is known by its type and sealed payload: the same one listed again (a page fetched again,
    // a relay repeating it) was handed on once already and is passed over unopened.
    QList<QByteArray> digests;
    QSet<QByteArray> fresh;
    for (const QJsonObject& signal : listed) {
      const QJsonObject known{{QStringLiteral("type"), signal.value(QStringLiteral("type"))},
                              {QStringLiteral("payload"), signal.value(QStringLiteral("payload"))}};
      const QByteArray text = QJsonDocument(known).toJson(QJsonDocument::Compact);
      if (text.size() > kMaxSealedSignalBytes) throw ApiException(CallMedia::kOversizedText, 0);
      digests << QCryptographicHash::hash(text, QCryptographicHash::Sha256);
      if (!_signalsHandled.contains(digests.last())) fresh.insert(digests.last());
    }
    // Counted before any of them is opened: every open costs the device requests and engine work.
    if (_signalsTaken + fresh.size() > kMaxSignals) {
      qCInfo(lcCalls) << "the call's signals passed their bound";
      throw ApiException(CallMedia::kOversizedText, 0);
    }
    for (qsizetype i = 0; i < listed.size(); ++i) {
      const QJsonObject& signal = listed[i];
      const QString sender = signal.value(QStringLiteral("senderId")).toString();
      if (sender != expected) throw ApiException(kForeignSignalText, 0);
      if (_signalsHandled.contains(digests[i])) continue;
      ++_signalsTaken;
      const QString type = signal.value(QStringLiteral("type")).toString();
      const QJsonObject sealed = signal.value(QStringLiteral("payload")).toObject();
      const QJsonObject payload = co_await _hooks.open(chatId, id, type, sealed, sender, _followId);
      if (!self || !_valid(scope) || _ending || terminal()) co_return;
      auto media = _media;
      if (!media) co_return;
      co_await media->receiveSignal(type, payload);
      if (!self || !_valid(scope) || _ending || terminal()) co_return;
      _signalsHandled.insert(digests[i]);
    }
    // Only a page handled to its end counts as read; one broken off is fetched again from here.
    const QJsonValue next = page.value(QStringLiteral("cursor"));
    if (next.isDouble()) _cursor = next.toInteger(_cursor);
  }
}

QCoro::Task<QJsonObject> CallController::_poll(const Scope& scope, QString path) {
  auto backend = scope.backend;
  try {
    co_return co_await backend->call(std::move(path), kGet);
  } catch (const ApiException& e) {
    if (transientStatus(e.status())) throw PollUnreachable(e.message(), e.status());
    throw;
  }
}

QCoro::Task<std::optional<QJsonObject>> CallController::_crossedCall(Scope scope) {
  QPointer<CallController> self(this);
  QJsonObject list;
  try {
    list = co_await scope.backend->call(QStringLiteral("/calls"), kGet);
  } catch (const std::exception& e) {
    // The own call just rings on; the next poll looks again.
    qCDebug(lcCalls) << "call list not read:" << e.what();
    co_return std::nullopt;
  }
  if (!self || !_valid(scope) || !_call) co_return std::nullopt;
  const QString calleeId = _call->value(kCalleeId).toString();
  for (const QJsonObject& row : rows(list.value(QStringLiteral("calls")))) {
    if (row.value(kId).toString() != _callId() && row.value(kCallerId).toString() == calleeId &&
        _ringsForUs(row, scope.userId))
      co_return row;
  }
  co_return std::nullopt;
}

QCoro::Task<void> CallController::_giveWayTo(Scope scope, QJsonObject theirs) {
  const QString mine = _callId();
  const bool placedVideo = video();
  const QString other = theirs.value(kId).toString();
  // The call whose id sorts first survives, as seen from either side.
  if (QString::compare(mine, other, Qt::CaseSensitive) < 0) co_return;
  QPointer<CallController> self(this);
  qCInfo(lcCalls) << "crossed calls: this side's call gives way";
  QJsonObject body;
  body.insert(kReason, QStringLiteral("cancel"));
  auto withdrawing =
      limitedRequest(scope.backend, callPath(mine, QStringLiteral("/end")), kPost, body, _clock, kResetEndTimeout);
  auto forgetting = reset();
  co_await forgetting;
  if (!self) co_return;
  try {
    co_await withdrawing;
  } catch (...) {
    // The server ends an unanswered call by itself.
  }
  if (!self || _disposed || _call || !_hooks.backend || _hooks.backend() != scope.backend || _userId() != scope.userId)
    co_return;
  _callBackend = scope.backend;
  _callUserId = scope.userId;
  _call = theirs;
  _notify();
  // This side asked for the call too: the two people who asked connect without a second answer, but
  // only as far as this side asked. A video call met by a voice call placed here rings for an answer,
  // or the camera would be turned on by the other person's choice.
  if (video() && !placedVideo) co_return;
  auto answering = accept();
  co_await answering;
}

// ---- apply ----

QCoro::Task<void> CallController::_apply(QJsonObject record) {
  if (!_call || record.value(kId).toString() != _callId()) co_return;
  for (const QString& key : kIdentityKeys) {
    if (record.value(key) != _call->value(key)) throw ApiException(kIdentityChangedText, 0);
  }
  _call = record;
  _notify();
  if (!isTerminal(record)) {
    _watchConnecting();
    _watchRinging();
    co_return;
  }
  QPointer<CallController> self(this);
  const int generation = _generation;
  const QString id = record.value(kId).toString();
  co_await _closeMedia();
  if (!self) co_return;
  if (_generation == generation && _callId() == id && !_disposed && !_dismissTimer) {
    _dismissTimer = _clock->singleShot(kDismissDelay, [self] {
      if (self) self->dismiss();
    });
  }
}

// ---- media ----

QCoro::Task<void> CallController::_prepare() {
  if (!_prepareTask) {
    _prepareTask = std::make_shared<SharedCompletion>();
    const Scope scope{_callBackend, _callUserId.value_or(QString()), _generation};
    spawn(_prepareSteps(scope, _callId(), _prepareTask));
  }
  auto task = _prepareTask;
  co_await task->wait();
}

QCoro::Task<void> CallController::_prepareSteps(Scope scope, QString callId, std::shared_ptr<SharedCompletion> done) {
  QPointer<CallController> self(this);
  try {
    if (_pendingClose) {
      auto pending = _pendingClose;
      co_await pending->wait();
      if (!self) {
        done->finish();
        co_return;
      }
    }
    if (_valid(scope) && !_ending && !terminal()) {
      std::shared_ptr<CallMedia> media;
      try {
        media = _hooks.media();
      } catch (const std::exception& e) {
        // No media layer on this computer (GStreamer or one of its elements missing).
        qCWarning(lcCalls) << "call media unavailable:" << e.what();
        throw ApiException(kNoMediaText, 0);
      }
      connect(media.get(), &CallMedia::changed, this, &CallController::_mediaChanged);
      _media = media;
      _watchDevices();
      _notify();
      const QJsonObject config = co_await scope.backend->call(QStringLiteral("/calls/config"), kGet);
      if (!self) {
        done->finish();
        co_return;
      }
      if (_valid(scope) && !_ending && !terminal() && _media == media) {
        QJsonArray servers;
        for (const QJsonObject& row : rows(config.value(QStringLiteral("iceServers")))) servers.append(row);
        CallMedia::SendCallback send = [self, scope, callId](QString type, QJsonObject payload) -> QCoro::Task<void> {
          if (!self) return []() -> QCoro::Task<void> { co_return; }();
          return self->_sendSignal(scope, callId, std::move(type), std::move(payload));
        };
        co_await media->initialize(!incoming(), servers, send, video());
      }
    }
    done->finish();
  } catch (...) {
    done->finish(std::current_exception());
  }
}

QCoro::Task<void> CallController::_sendSignal(Scope scope, QString callId, QString type, QJsonObject payload) {
  if (!_valid(scope) || _callId() != callId || terminal()) co_return;
  QPointer<CallController> self(this);
  const QString chatId = _call->value(kChatId).toString();
  const QJsonObject sealed = co_await _hooks.seal(chatId, callId, type, payload);
  if (!self || !_valid(scope) || _callId() != callId || terminal()) co_return;
  QJsonObject body;
  body.insert(QStringLiteral("type"), type);
  body.insert(QStringLiteral("payload"), sealed);
  co_await scope.backend->call(callPath(callId, QStringLiteral("/signals")), kPost, body);
}

void CallController::_mediaChanged() {
  if (_disposed || terminal() || !_media || sender() != _media.get()) return;
  if (_media->connected()) {
    if (!_connectedAt) _connectedAt = _clock->now();
    _disconnectTimer.reset();
    _connectTimer.reset();
    _devicesTimer.reset();
  } else if (_media->error()) {
    _error = _media->error();
    _notify();
    _startEnd(QStringLiteral("failed"));
    return;
  } else if ((_connectedAt || _media->connectionState() == QLatin1String("disconnected")) && !_disconnectTimer) {
    // Once connected, any state short of connected is a lost connection, whatever the far side made of
    // it: a restart or a new negotiation falls back to connecting, not through disconnected, and the
    // connect deadlines no longer run.
    QPointer<CallController> self(this);
    _disconnectTimer = _clock->singleShot(kDisconnectGrace, [self] {
      if (!self) return;
      // The handle is still ours while it fires; drop it only after reading the state.
      auto fired = std::move(self->_disconnectTimer);
      if ((self->_media && self->_media->connected()) || self->terminal() || !self->_call) return;
      self->_error = kLostText;
      self->_notify();
      self->_startEnd(QStringLiteral("failed"));
    });
  }
  _notify();
}

void CallController::_watchConnecting() {
  if (_connectTimer || _connectedAt || !_call || terminal() || _call->value(kStatus).toString() == kRinging) return;
  QPointer<CallController> self(this);
  const QString id = _callId();
  const int generation = _generation;
  _connectTimer = _clock->singleShot(kConnectDeadline, [self, id, generation] {
    if (!self) return;
    auto fired = std::move(self->_connectTimer);
    if (self->_generation != generation || self->_callId() != id || self->terminal() || self->_connectedAt) return;
    qCInfo(lcCalls) << "the answered call's media did not connect in time";
    if (!self->_error) self->_error = kNeverConnectedText;
    self->_notify();
    self->_startEnd(QStringLiteral("failed"));
  });
}

void CallController::_watchRinging() {
  // A call that connected was answered, whatever the server's record says now.
  if (_ringTimer || _connectedAt || !_call || terminal() || incoming() || _call->value(kStatus).toString() != kRinging)
    return;
  QPointer<CallController> self(this);
  const QString id = _callId();
  const int generation = _generation;
  _ringTimer = _clock->singleShot(kRingDeadline, [self, id, generation] {
    if (!self) return;
    auto fired = std::move(self->_ringTimer);
    if (self->_generation != generation || self->_callId() != id || self->terminal() || self->_connectedAt ||
        self->_call->value(kStatus).toString() != kRinging)
      return;
    qCInfo(lcCalls) << "the outgoing call rang past its deadline";
    if (!self->_error) self->_error = kNoAnswerText;
    self->_notify();
    self->_startEnd(QStringLiteral("cancel"));
  });
}

void CallController::_watchDevices() {
  if (_devicesTimer || _connectedAt || !_call || terminal()) return;
  QPointer<CallController> self(this);
  const QString id = _callId();
  const int generation = _generation;
  _devicesTimer = _clock->singleShot(unconnectedLimit(incoming()), [self, id, generation] {
    if (!self) return;
    auto fired = std::move(self->_devicesTimer);
    if (self->_generation != generation || self->_callId() != id || self->terminal() || self->_connectedAt) return;
    // Still ringing by the last word of the server: nobody answered the call placed here.
    const bool unanswered = !self->incoming() && self->_call->value(kStatus).toString() == kRinging;
    qCInfo(lcCalls) << "the call did not connect within this computer's bound";
    if (!self->_error) self->_error = unanswered ? kNoAnswerText : kNeverConnectedText;
    self->_notify();
    self->_startEnd(unanswered ? QStringLiteral("cancel") : QStringLiteral("failed"));
  });
}

QCoro::Task<void> CallController::_closeMedia() {
  _disconnectTimer.reset();
  _devicesTimer.reset();
  std::shared_ptr<CallMedia> media = std::exchange(_media, nullptr);
  if (media) disconnect(media.get(), nullptr, this, nullptr);
  _notify();
  QPointer<CallController> self(this);
  if (!media) {
    if (_pendingClose) {
      auto pending = _pendingClose;
      co_await pending->wait();
    }
    co_return;
  }
  auto close = std::make_shared<SharedCompletion>();
  _pendingClose = close;
  spawn(closeAndDispose(media, close));
  co_await close->wait();
  if (self && _pendingClose == close) _pendingClose.reset();
}

// ---- reset, dismiss, polling ----

QCoro::Task<void> CallController::reset(bool endRemote, bool keepStarting) {
  QPointer<CallController> self(this);
  const std::optional<QJsonObject> kept = _call;
  const std::shared_ptr<Backend> keptBackend = _callBackend;
  // Only a call this computer placed or answered is its to hang up: one that only rang here (or was
  // taken on another computer of the account before the poll saw it) goes on for the computer that
  // holds it, as a decline from here would leave it.
  const bool speaksForCall =
      kept && (kept->value(kCalleeId).toString() != _callUserId.value_or(QString()) || _answering || _answeredHere);
  ++_generation;
  _refreshMark = 0;
  _dismissTimer.reset();
  _connectTimer.reset();
  _ringTimer.reset();
  _devicesTimer.reset();
  _followId = newFollowId();
  _call.reset();
  _starting = keepStarting;
  _acting = false;
  _ending = false;
  _offerSent = false;
  _answering = false;
  _answeredHere = false;
  _unreachableSince.reset();
  _cursor = 0;
  _signalsTaken = 0;
  _signalsHandled.clear();
  _prepareTask.reset();
  _connectedAt.reset();
  _error.reset();
  _callBackend.reset();
  _callUserId.reset();
  _notify();
  // The hang-up leaves before anything else of the call is closed.
  std::optional<QCoro::Task<QJsonObject>> ending;
  std::shared_ptr<SharedCompletion> hangUp;
  if (endRemote && speaksForCall && !isTerminal(kept) && keptBackend) {
    QJsonObject body;
    body.insert(kReason, QStringLiteral("hangup"));
    hangUp = std::make_shared<SharedCompletion>();
    _hangUp = hangUp;
    ending.emplace(limitedRequest(keptBackend, callPath(kept->value(kId).toString(), QStringLiteral("/end")), kPost,
                                  body, _clock, kResetEndTimeout));
  }
  auto closing = _closeMedia();
  co_await closing;
  if (ending) {
    try {
      co_await *ending;
    } catch (...) {
      // Best effort: the server ends a call nobody answers for by itself.
    }
    hangUp->finish();
    if (self && _hangUp == hangUp) _hangUp.reset();
  }
}

QCoro::Task<void> CallController::hangUpSent() {
  if (auto hangUp = _hangUp) co_await hangUp->wait();
}

void CallController::dismiss() {
  if (!terminal()) return;
  spawn(reset());
}

void CallController::enablePolling() {
  if (_pollTimer) return;
  QPointer<CallController> self(this);
  _pollTimer = _clock->periodic(kPollInterval, [self] {
    if (self) self->_pollTick();
  });
}

// The 1 s poll asks nothing in the background while no call is held; events still refresh.
void CallController::_pollTick() {
  if (!foreground && !_call) return;
  spawn(refresh());
}

void CallController::stopPolling() { _pollTimer.reset(); }

void CallController::setForeground(bool value) {
  foreground = value;
  if (!value) return;
  spawn(refresh());
}

void CallController::dispose() {
  if (_disposed) return;
  _disposed = true;
  _pollTimer.reset();
  _dismissTimer.reset();
  spawn(reset());
}

}  // namespace veko
