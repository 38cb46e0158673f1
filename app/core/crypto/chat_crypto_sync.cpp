// The device's sync: what it still owes the server (admin controls, group commits, messages) is posted
// again, then its sync log is applied event by event, each applied event saved with the cursor behind it.
// Receipts of own messages become stored, readable messages here too.

#include "app/core/crypto/chat_crypto.h"
#include "app/core/crypto/chat_crypto_detail.h"
#include "app/core/store/chat_store.h"

#include <QLoggingCategory>
#include <algorithm>
#include <utility>

Q_DECLARE_LOGGING_CATEGORY(lcCrypto)

namespace veko {

using namespace crypto_detail;

namespace {

const QString kPost = QStringLiteral("POST");
// The `encryption` of a message's file record that names a sealed attachment.
const QString kSealedFileTag = QStringLiteral("tink-stream-v1");

bool isOneOf(int status, std::initializer_list<int> statuses) {
  return std::find(statuses.begin(), statuses.end(), status) != statuses.end();
}

qint64 nextOrder(const QJsonObject& map) {
  qint64 highest = 0;
  for (auto it = map.begin(); it != map.end(); ++it) {
    highest = std::max(highest, integer(it.value().toObject().value(QLatin1String("order")), 0));
  }
  return highest + 1;
}

// Whether two attachment records open the same object the same way: the same object of the same chat,
// sealed under the same keys.
bool opensAlike(const QJsonObject& a, const QJsonObject& b) {
  for (const char* key : {"id", "chatId", "aad", "keyset", "cipherHash", "plainHash", "size", "cipherSize"}) {
    if (a.value(QLatin1String(key)) != b.value(QLatin1String(key))) return false;
  }
  return true;
}

// When the first waiting event from `from` on cannot be applied under the group's policy yet (a control
// made after a policy version this device has not reached, or a message of an epoch opened under a later
// policy), the position of the waiting control that leads on from the group's version (the server may log
// them out of order); -1 otherwise.
qsizetype missingControl(const QJsonArray& events, qsizetype from, const QJsonObject& group) {
  const auto previousOf = [](const QJsonValue& event) -> QJsonValue {
    const QJsonObject object = event.toObject();
    if (object.value(QLatin1String("kind")) != QJsonValue(QLatin1String("control"))) return QJsonValue();
    return decodePacket(object.value(QLatin1String("packet")))
        .value_or(QJsonObject())
        .value(QLatin1String("previousVersion"));
  };
  const QJsonValue version = group.value(QLatin1String("policy")).toObject().value(QLatin1String("version"));
  if (from >= events.size() || !version.isDouble()) return -1;
  const QJsonValue first = previousOf(events.at(from));
  const bool messageWaits =
      events.at(from).toObject().value(QLatin1String("kind")) == QJsonValue(QLatin1String("message")) &&
      behindEpochPolicy(group);
  if (!messageWaits && (!first.isDouble() || first.toDouble() <= version.toDouble())) return -1;
  for (qsizetype i = from + 1; i < events.size(); ++i) {
    if (previousOf(events.at(i)) == version) return i;
  }
  return -1;
}

// Where an event that came in behind a waiting chat is kept until its list takes it in: the chat, then
// its place among the chat's arrivals (padded, so that the keys sort in arrival order).
QString heldArrivalKey(const QString& chatId, qsizetype place) {
  return chatId + QLatin1Char('\n') + QStringLiteral("%1").arg(place, 12, 10, QLatin1Char('0'));
}

// The keys of a chat's arrivals, in arrival order.
QStringList heldArrivalKeys(const QJsonObject& arrivals, const QString& chatId) {
  const QString prefix = chatId + QLatin1Char('\n');
  QStringList out;
  for (auto it = arrivals.constBegin(); it != arrivals.constEnd(); ++it) {
    if (it.key().startsWith(prefix) && !it.key().mid(prefix.size()).contains(QLatin1Char('\n'))) out << it.key();
  }
  return out;
}

// The events after the first `count`.
QJsonArray without(const QJsonArray& events, qint64 count) {
  QJsonArray rest;
  for (qsizetype i = qsizetype(count); i < events.size(); ++i) rest.append(events.at(i));
  return rest;
}

// Whether a log event is the echo of this device's own commit still waiting to be merged.
bool echoesPendingCommit(const QJsonObject& event, const QJsonObject& pending, const QString& deviceId) {
  return !pending.isEmpty() && event.value(QLatin1String("kind")) == QJsonValue(QLatin1String("commit")) &&
         event.value(QLatin1String("deviceId")) == QJsonValue(deviceId) &&
         event.value(QLatin1String("packet")) ==
             pending.value(QLatin1String("request")).toObject().value(QLatin1String("packet"));
}

}  // namespace

QCoro::Task<void> ChatCrypto::sync() {
  std::function<QCoro::Task<void>()> operation = [this]() -> QCoro::Task<void> {
    co_await _bind();
    if (!_ready) co_return;
    co_await _sync();
    // Every other chat has been brought up to date; the event that keeps its own chat waiting is told.
    if (_syncFailure) std::rethrow_exception(std::exchange(_syncFailure, nullptr));
  };
  return _serial<void>(std::move(operation));
}

QCoro::Task<void> ChatCrypto::_sync(bool reportOwed) {
  _heldTried.clear();
  _syncFailure = nullptr;
  co_await _deviceCheck();
  // One outgoing record that the server keeps refusing must not stop this device from receiving: its
  // failure is kept, the log is applied, and only then is the failure passed on.
  std::exception_ptr deferred;
  for (int step = 0; step < 3; ++step) {
    std::exception_ptr failure;
    try {
      if (step == 0) co_await _flushControls();
      if (step == 1) co_await _flushCommits();
      if (step == 2) co_await _flushMessages();
    } catch (const ApiException& e) {
      if (e.message() == kAccountChangedText) throw;
      failure = std::current_exception();
    } catch (const TransportException&) {
      failure = std::current_exception();
    }
    if (failure) {
      // Whatever the failed step changed in memory and did not save is dropped.
      co_await _restoreStored();
      if (!deferred) deferred = failure;
    }
  }
  co_await _retryHeld();
  // A commit set aside leaves the group behind only if the log holds nothing further for it: the commit
  // the server holds for the next epoch may be further on than one read goes.
  const bool more = co_await _applyLog();
  if (!_syncFailure && !more) {
    const QJsonObject groups = _groups();
    for (auto it = groups.constBegin(); it != groups.constEnd(); ++it) {
      if (it.value().toObject().value(QLatin1String("missedCommit")) != QJsonValue(true)) continue;
      _syncFailure = std::make_exception_ptr(ApiException(kGroupBehindText, 0));
      break;
    }
  }
  if (!more) co_await _takeOutRevoked();
  co_await _afterSync();
  if (deferred && reportOwed) std::rethrow_exception(deferred);
}

QCoro::Task<void> ChatCrypto::_flushControls() {
  const QStringList chats = _stateMap(QStringLiteral("pendingControls")).keys();
  for (const QString& chatId : chats) {
    const QJsonValue envelope = _stateMap(QStringLiteral("pendingControls")).value(chatId);
    if (!envelope.isObject()) continue;
    // Confirmed, or refused for good: either way it is not posted again.
    try {
      co_await _raw(chatPath(chatId) + QStringLiteral("/controls"), kPost, envelope);
    } catch (const ApiException& e) {
      if (!isOneOf(e.status(), {400, 403, 404, 409, 410, 413, 415, 422})) throw;
    }
    QJsonObject controls = _stateMap(QStringLiteral("pendingControls"));
    controls.remove(chatId);
    _stateRef().insert(QStringLiteral("pendingControls"), controls);
    co_await _save();
  }
}

QCoro::Task<void> ChatCrypto::_flushCommits() {
  const QStringList chats = _stateMap(QStringLiteral("pendingCommits")).keys();
  for (const QString& chatId : chats) {
    // Messages waiting in the chat are of the epoch this commit ends: it is merged in its place among
    // them (_retryHeld), never ahead of them. Posted again meanwhile, a refusal could not be told from
    // the server holding it, since its echo may already wait behind the cursor.
    if (_stateMap(QStringLiteral("heldEvents")).contains(chatId)) continue;
    const QJsonObject entry = _stateMap(QStringLiteral("pendingCommits")).value(chatId).toObject();
    const QJsonObject request = entry.value(QLatin1String("request")).toObject();
    const QString clientId = decodePacket(request.value(QLatin1String("packet")))
                                 .value_or(QJsonObject())
                                 .value(QLatin1String("clientId"))
                                 .toString();
    // A device revoked since the commit was made must not reach the group through it: members that know
    // of the revocation would refuse the roster.
    bool refused = false;
    for (const QString& id : texts(entry.value(QLatin1String("devices"))))
      refused = refused || _revokedUnderEveryKey(id);
    if (!refused) {
      try {
        co_await _raw(chatPath(chatId) + QStringLiteral("/commits"), kPost, request);
      } catch (const ApiException& e) {
        // A server that refused it for good will refuse it every time; anything else may pass later.
        if (!isOneOf(e.status(), {403, 404, 409, 410, 422})) throw;
        refused = true;
      }
    }
    // After a crash the first post may have reached the server: a refusal of the re-post then means the
    // server holds it, and discarding it would fork this device off the group.
    if (refused && !(co_await _serverHoldsCommit(chatId, clientId))) {
      co_await _dropPendingCommit(chatId);
      continue;
    }
    co_await _applyLog(chatId);
    if (_stateMap(QStringLiteral("heldEvents")).contains(chatId)) continue;
    co_await _mergeCommit(chatId);
  }
}

QCoro::Task<void> ChatCrypto::_dropPendingCommit(QString chatId) {
  const bool published = _groups().contains(chatId);
  QJsonObject fields;
  fields.insert(QStringLiteral("groupId"), groupIdOf(chatId));
  co_await _protocol(published ? QStringLiteral("discard_pending") : QStringLiteral("delete_unpublished_group"),
                     fields);
  QJsonObject commits = _stateMap(QStringLiteral("pendingCommits"));
  commits.remove(chatId);
  _stateRef().insert(QStringLiteral("pendingCommits"), commits);
  co_await _save();
}

QCoro::Task<void> ChatCrypto::_flushMessages() {
  const QStringList clientIds = recordedOrder(_stateMap(QStringLiteral("pending")));
  for (const QString& clientId : clientIds) {
    const QJsonObject entry = _stateMap(QStringLiteral("pending")).value(clientId).toObject();
    const QJsonObject envelope = entry.value(QLatin1String("packet")).toObject();
    const QJsonObject content = entry.value(QLatin1String("content")).toObject();
    const QString chatId = content.value(QLatin1String("chatId")).toString();
    QJsonObject reply;
    int refused = 0;
    bool unreachable = false;
    try {
      reply = co_await _raw(chatPath(chatId) + QStringLiteral("/messages"), kPost, envelope);
    } catch (const ApiException& e) {
      // Status 0 is the backend's "no reply"; the account-change refusal shares it and must end the sync.
      if (e.status() == 0 && e.message() != kAccountChangedText) {
        unreachable = true;
      } else if (!isOneOf(e.status(), {400, 403, 404, 409, 426})) {
        throw;
      }
      refused = e.status();
    } catch (const TransportException&) {
      unreachable = true;
    }
    // Unreachable: this and every later message stay pending, and the log is still applied.
    if (unreachable) co_return;
    if (refused) {
      keepFailedDraft(_stateRef(), clientId, content);
      QJsonObject pending = _stateMap(QStringLiteral("pending"));
      pending.remove(clientId);
      _stateRef().insert(QStringLiteral("pending"), pending);
      co_await _save();
      continue;
    }
    const QJsonObject row = reply.value(QLatin1String("message")).toObject();
    const auto packet = decodePacket(envelope.value(QLatin1String("packet")));
    const QJsonValue sent = packet ? packet->value(QLatin1String("ciphertext")) : QJsonValue();
    if (!sent.isString() ||
        row.value(QLatin1String("encryption")).toObject().value(QLatin1String("ciphertext")) != sent) {
      throw ApiException(kPendingReceiptText, 0);
    }
    bool taken = false;
    try {
      co_await _acknowledge(row, content, entry.value(QLatin1String("contentHash")).toString());
    } catch (const ApiException& e) {
      if (e.message() != ChatStore::kMessageIdTakenText) throw;
      taken = true;
    }
    // The server gave it the row of an older message and will answer the same way every time: it comes
    // back as a draft instead of failing every later sync.
    if (taken) {
      keepFailedDraft(_stateRef(), clientId, content);
      QJsonObject pending = _stateMap(QStringLiteral("pending"));
      pending.remove(clientId);
      _stateRef().insert(QStringLiteral("pending"), pending);
      co_await _save();
    }
  }
}

QCoro::Task<ChatCrypto::EventResult> ChatCrypto::_tryApply(QJsonObject event) {
  _eventVerified = false;
  _eventRefused = false;
  _eventSaved = false;
  _walkNotes.clear();
  EventResult result;
  try {
    co_await _apply(event);
    _keepWalkNotes();
    co_return result;
  } catch (const ApiException& e) {
    // The server failing or the account changing is no fault of this event: the sync ends here and the
    // cursor stays, so nothing is lost.
    if (e.status() != 0 || e.message() == kAccountChangedText) throw;
    result.failure = std::current_exception();
    result.error = e.message();
  }
  result.outcome = _eventRefused    ? EventOutcome::Refused
                   : _eventVerified ? EventOutcome::FailedVerified
                                    : EventOutcome::FailedUnverified;
  // The half-applied event is dropped before anything about it is recorded; how far its walks of the log
  // got is kept (saved with the record of its failure).
  co_await _restoreStored();
  _keepWalkNotes();
  if (!_syncFailure) _syncFailure = result.failure;
  co_return result;
}

void ChatCrypto::_setAside(const QJsonObject& event, const QString& error) {
  const qint64 sequence = integer(event.value(QLatin1String("sequence")));
  qCWarning(lcCrypto) << "log event" << sequence << "set aside:" << error;
  QJsonObject quarantined = _stateMap(QStringLiteral("quarantined"));
  QJsonObject record;
  record.insert(QStringLiteral("chatId"), event.value(QLatin1String("chatId")));
  record.insert(QStringLiteral("kind"), event.value(QLatin1String("kind")));
  record.insert(QStringLiteral("deviceId"), event.value(QLatin1String("deviceId")));
  record.insert(QStringLiteral("clientId"), event.value(QLatin1String("clientId")));
  record.insert(QStringLiteral("messageId"),
                event.value(QLatin1String("message")).toObject().value(QLatin1String("id")));
  record.insert(QStringLiteral("error"), error);
  record.insert(QStringLiteral("order"), nextOrder(quarantined));
  if (event.value(QLatin1String("kind")) == QJsonValue(QLatin1String("commit"))) {
    // Which epoch it would have opened: only a commit the group has not passed can keep it behind.
    const QJsonValue epoch =
        decodePacket(event.value(QLatin1String("packet"))).value_or(QJsonObject()).value(QLatin1String("epoch"));
    if (epoch.isDouble()) record.insert(QStringLiteral("epoch"), epoch);
  }
  quarantined.insert(QString::number(sequence), record);
  while (quarantined.size() > kQuarantineLimit) quarantined.remove(recordedOrder(quarantined).first());
  _stateRef().insert(QStringLiteral("quarantined"), quarantined);
  // A group change passed over leaves the chat's group behind for good: said by the sync that gives it up
  // (unless that sync tells why it was refused) and by every sync after, with the way to recover, rather
  // than by the first send (_sync).
  const QString chatId = event.value(QLatin1String("chatId")).toString();
  QJsonObject groups = _groups();
  QJsonObject group = groups.value(chatId).toObject();
  const qint64 epoch =
      integer(decodePacket(event.value(QLatin1String("packet"))).value_or(QJsonObject()).value(QLatin1String("epoch")));
  if (event.value(QLatin1String("kind")) == QJsonValue(QLatin1String("commit")) && groups.contains(chatId) &&
      epoch > integer(group.value(QLatin1String("epoch")))) {
    group.insert(QStringLiteral("missedCommit"), true);
    groups.insert(chatId, group);
    _stateRef().insert(QStringLiteral("groups"), groups);
  }
}

QJsonArray ChatCrypto::_heldArrivals(const QString& chatId) {
  const QJsonObject arrivals = _stateMap(QStringLiteral("heldArrivals"));
  QJsonArray out;
  for (const QString& key : heldArrivalKeys(arrivals, chatId)) out.append(arrivals.value(key));
  return out;
}

bool ChatCrypto::_foldHeldArrivals(const QString& chatId) {
  QJsonObject arrivals = _stateMap(QStringLiteral("heldArrivals"));
  const QStringList keys = heldArrivalKeys(arrivals, chatId);
  if (keys.isEmpty()) return false;
  QJsonObject held = _stateMap(QStringLiteral("heldEvents"));
  QJsonObject record = held.value(chatId).toObject();
  QJsonArray events = record.value(QLatin1String("events")).toArray();
  for (const QString& key : keys) {
    events.append(arrivals.value(key));
    arrivals.remove(key);
  }
  record.insert(QStringLiteral("events"), events);
  held.insert(chatId, record);
  _stateRef().insert(QStringLiteral("heldEvents"), held);
  if (arrivals.isEmpty()) {
    _stateRef().remove(QStringLiteral("heldArrivals"));
  } else {
    _stateRef().insert(QStringLiteral("heldArrivals"), arrivals);
  }
  return true;
}

bool ChatCrypto::_missedCommit(const QString& chatId) {
  const QJsonObject group = _groups().value(chatId).toObject();
  if (group.value(QLatin1String("missedCommit")) == QJsonValue(true)) return true;
  // Set aside before groups noted it: a commit the group has since passed keeps nothing behind (one kept
  // before commits noted their epoch counts, as it always did).
  const qint64 epoch = integer(group.value(QLatin1String("epoch")));
  const QJsonObject quarantined = _stateMap(QStringLiteral("quarantined"));
  for (auto it = quarantined.constBegin(); it != quarantined.constEnd(); ++it) {
    const QJsonObject record = it.value().toObject();
    if (record.value(QLatin1String("chatId")) == QJsonValue(chatId) &&
        record.value(QLatin1String("kind")) == QJsonValue(QLatin1String("commit")) &&
        (!record.contains(QLatin1String("epoch")) || integer(record.value(QLatin1String("epoch"))) > epoch)) {
      return true;
    }
  }
  return false;
}

// A chat whose event failed waits: that event and every later one of the chat are kept in heldEvents, in
// log order, while the cursor moves on for the other chats. Each sync tries the chat again from its first
// waiting event. An event whose signature checked out is set aside after kQuarantineTries syncs; one that
// could not even be checked (its chat's devices cannot be verified) waits until they can, since nothing
// about it may be trusted, not even that it is bad.
QCoro::Task<void> ChatCrypto::_retryHeld() {
  const QStringList chats = recordedOrder(_stateMap(QStringLiteral("heldEvents")));
  for (const QString& chatId : chats) {
    if (_heldTried.contains(chatId)) continue;
    _heldTried.insert(chatId);
    for (;;) {
      QJsonObject record = _stateMap(QStringLiteral("heldEvents")).value(chatId).toObject();
      const QJsonArray events = record.value(QLatin1String("events")).toArray();
      const qint64 done = integer(record.value(QLatin1String("done")));
      // The list has passed: the events that came in behind it are next, before any refill (they were
      // logged before the refill's place).
      if (done >= events.size() && _foldHeldArrivals(chatId)) {
        co_await _save();
        continue;
      }
      if (done >= events.size() && record.contains(QLatin1String("resumeAt"))) {
        if (done > 0) {
          record.insert(QStringLiteral("events"), QJsonArray());
          record.remove(QStringLiteral("done"));
          QJsonObject held = _stateMap(QStringLiteral("heldEvents"));
          held.insert(chatId, record);
          _stateRef().insert(QStringLiteral("heldEvents"), held);
        }
        const QJsonValue resumedAt = record.value(QLatin1String("resumeAt"));
        co_await _refillHeld(chatId);
        // A server whose pages never get further brings nothing and leaves the place where it was: the
        // chat waits for the next sync rather than reading the same pages for ever.
        const QJsonObject refilled = _stateMap(QStringLiteral("heldEvents")).value(chatId).toObject();
        if (refilled.value(QLatin1String("events")).toArray().isEmpty() &&
            refilled.value(QLatin1String("resumeAt")) == resumedAt) {
          break;
        }
        continue;
      }
      if (done >= events.size()) {
        QJsonObject held = _stateMap(QStringLiteral("heldEvents"));
        held.remove(chatId);
        _stateRef().insert(QStringLiteral("heldEvents"), held);
        co_await _save();
        break;
      }
      // A run of waiting events is applied as one page of the log is: its saves are gathered and
      // committed together, and the waiting list is written once at the end of the run, not after every
      // event (it is sealed whole each time it is written).
      _batch.emplace();
      _batch->state = _stateRef();
      std::exception_ptr failure;
      bool stopped = false;
      try {
        stopped = co_await _retryHeldRun(chatId);
      } catch (...) {
        failure = std::current_exception();
      }
      // Cut short, the run keeps what its events' own saves kept.
      if (failure && _state) {
        _state = _batch->state;
        _forgetKeptGroups();
      }
      // What has passed leaves the list.
      if (_state && !_closed) {
        QJsonObject held = _stateMap(QStringLiteral("heldEvents"));
        QJsonObject ran = held.value(chatId).toObject();
        const qint64 passed = integer(ran.value(QLatin1String("done")));
        if (passed > 0) {
          ran.insert(QStringLiteral("events"), without(ran.value(QLatin1String("events")).toArray(), passed));
          ran.remove(QStringLiteral("done"));
          held.insert(chatId, ran);
          _stateRef().insert(QStringLiteral("heldEvents"), held);
          _batch->state = _stateRef();
          _batch->saved = true;
        }
      }
      co_await _commitBatch(failure != nullptr);
      if (failure) std::rethrow_exception(failure);
      if (stopped) break;
    }
  }
}

// Applies the chat's waiting events, counting those that passed in the record's `done` (a count saved with
// each event, so that a run cut short leaves a list that says what passed); whether an event keeps the
// chat waiting. One run takes the whole list (bounded by what a list may hold): the rest of the list is
// written again at the end of each run, so a run of a fixed length would cost each event a share of the
// whole list, more the more wait.
QCoro::Task<bool> ChatCrypto::_retryHeldRun(QString chatId) {
  const int steps = std::max(kSyncPageLimit, _heldEventsLimit);
  for (int step = 0; step < steps; ++step) {
    QJsonObject record = _stateMap(QStringLiteral("heldEvents")).value(chatId).toObject();
    QJsonArray events = record.value(QLatin1String("events")).toArray();
    const qint64 done = integer(record.value(QLatin1String("done")));
    if (done >= events.size()) co_return false;
    // A control that overtook the one before it waits for that one, which is tried first: set aside
    // after its tries instead, it would leave this device's policy behind every other member's. So does a
    // record of an epoch opened under a policy the waiting controls lead to. The one it waits for may have
    // come in behind the list: the list takes those in first.
    const QJsonObject group = _groups().value(chatId).toObject();
    if (!heldArrivalKeys(_stateMap(QStringLiteral("heldArrivals")), chatId).isEmpty()) {
      QJsonArray all = events;
      for (const QJsonValue& event : _heldArrivals(chatId)) all.append(event);
      if (missingControl(all, done, group) >= events.size() && _foldHeldArrivals(chatId)) {
        co_await _save();
        continue;
      }
    }
    const qsizetype missing = missingControl(events, done, group);
    if (missing >= 0) {
      const QJsonValue earlier = events.takeAt(missing);
      events.insert(done, earlier);
      record.insert(QStringLiteral("events"), events);
      QJsonObject held = _stateMap(QStringLiteral("heldEvents"));
      held.insert(chatId, record);
      _stateRef().insert(QStringLiteral("heldEvents"), held);
      co_await _save();
    }
    const QJsonObject event = events.at(done).toObject();
    const QJsonObject unmerged = _stateMap(QStringLiteral("pendingCommits")).value(chatId).toObject();
    EventResult result;
    if (echoesPendingCommit(event, unmerged, _stateRef().value(QLatin1String("deviceId")).toString())) {
      // Everything of the old epoch before it has been read: the own commit takes effect here.
      co_await _mergeCommit(chatId);
    } else {
      const qint64 epochBefore = integer(_groups().value(chatId).toObject().value(QLatin1String("epoch")));
      result = co_await _tryApply(event);
      // Another commit, checked and applied, took the epoch this device's commit was made for: the
      // server refuses ours, and the engine let it go when it merged the other.
      if (!unmerged.isEmpty() && result.outcome == EventOutcome::Applied &&
          integer(_groups().value(chatId).toObject().value(QLatin1String("epoch"))) > epochBefore) {
        co_await _dropPendingCommit(chatId);
      }
    }
    record = _stateMap(QStringLiteral("heldEvents")).value(chatId).toObject();
    const qint64 tries =
        integer(record.value(QLatin1String("tries"))) + (result.outcome == EventOutcome::FailedVerified ? 1 : 0);
    const bool passes = result.outcome == EventOutcome::Applied || result.outcome == EventOutcome::Refused ||
                        (result.outcome == EventOutcome::FailedVerified && tries >= kQuarantineTries);
    if (passes) {
      if (result.outcome != EventOutcome::Applied) _setAside(event, result.error);
      // Given up after its tries, as reported by the syncs before: this sync has nothing more to tell.
      if (result.outcome == EventOutcome::FailedVerified && _syncFailure == result.failure) _syncFailure = nullptr;
      record.insert(QStringLiteral("done"), double(done + 1));
      record.insert(QStringLiteral("tries"), 0);
      record.remove(QStringLiteral("error"));
    } else {
      record.insert(QStringLiteral("tries"), tries);
      record.insert(QStringLiteral("error"), result.error);
    }
    QJsonObject held = _stateMap(QStringLiteral("heldEvents"));
    held.insert(chatId, record);
    _stateRef().insert(QStringLiteral("heldEvents"), held);
    co_await _save();
    if (!passes) co_return true;
  }
  co_return false;
}

ChatCrypto::LogWalk::LogWalk(ChatCrypto& crypto, qint64 after)
    : _crypto(crypto), _deviceId(crypto._stateRef().value(QLatin1String("deviceId")).toString()), _after(after) {}

QCoro::Task<std::optional<QJsonObject>> ChatCrypto::LogWalk::next() {
  while (_next >= _page.size()) {
    if (_reachedEnd || _pages >= kSyncPageLimit) co_return std::nullopt;
    const QString path = QStringLiteral("/e2ee/sync?deviceId=") + encodeQueryValue(_deviceId) +
                         QStringLiteral("&after=") + QString::number(_after);
    const QJsonObject reply = co_await _crypto._raw(path);
    ++_pages;
    _page = reply.value(QLatin1String("events")).toArray();
    _next = 0;
    if (reply.value(QLatin1String("hasMore")) != QJsonValue(true) || _page.isEmpty()) _reachedEnd = true;
  }
  const QJsonObject event = _page.at(_next++).toObject();
  _after = std::max(_after, integer(event.value(QLatin1String("sequence"))));
  co_return event;
}

QCoro::Task<void> ChatCrypto::_refillHeld(QString chatId) {
  QJsonObject record = _stateMap(QStringLiteral("heldEvents")).value(chatId).toObject();
  const qint64 upTo = integer(_stateRef().value(QLatin1String("cursor")));
  LogWalk walk(*this, integer(record.value(QLatin1String("resumeAt"))) - 1);
  QJsonArray events;
  std::optional<qint64> resumeAt;
  bool stopped = false;
  while (const auto event = co_await walk.next()) {
    const qint64 sequence = integer(event->value(QLatin1String("sequence")));
    // Only what the cursor has passed: the rest is read by the log as usual.
    if (sequence > upTo) {
      stopped = true;
      break;
    }
    if (event->value(QLatin1String("chatId")) != QJsonValue(chatId)) continue;
    if (events.size() >= _heldEventsLimit) {
      resumeAt = sequence;
      stopped = true;
      break;
    }
    events.append(*event);
  }
  // The page limit ended the walk before the cursor: the rest is read again next time.
  if (!stopped && !walk.reachedEnd() && walk.after() < upTo) resumeAt = walk.after() + 1;
  record.insert(QStringLiteral("events"), events);
  if (resumeAt) {
    record.insert(QStringLiteral("resumeAt"), double(*resumeAt));
  } else {
    record.remove(QStringLiteral("resumeAt"));
  }
  QJsonObject held = _stateMap(QStringLiteral("heldEvents"));
  held.insert(chatId, record);
  _stateRef().insert(QStringLiteral("heldEvents"), held);
  co_await _save();
}

QCoro::Task<bool> ChatCrypto::_applyLog(QString stopBeforeCommitOf) {
  const QString deviceId = _stateRef().value(QLatin1String("deviceId")).toString();
  bool more = false;
  for (int page = 0; page < kSyncPageLimit; ++page) {
    const qint64 cursor = integer(_stateRef().value(QLatin1String("cursor")));
    const QString path = QStringLiteral("/e2ee/sync?deviceId=") + encodeQueryValue(deviceId) +
                         QStringLiteral("&after=") + QString::number(cursor);
    const QJsonObject reply = co_await _raw(path);
    // The page's saves are gathered and committed together at its end: one commit, with every message
    // the page decrypted, instead of one per event. A failure that ends the sync keeps what the events
    // before it applied, as their own saves did.
    _batch.emplace();
    _batch->state = _stateRef();
    std::exception_ptr failure;
    more = false;
    try {
      more = co_await _applyPage(reply, deviceId, stopBeforeCommitOf);
    } catch (...) {
      failure = std::current_exception();
    }
    co_await _commitBatch(failure != nullptr);
    if (failure) std::rethrow_exception(failure);
    if (!more) break;
  }
  co_return more;
}

QCoro::Task<bool> ChatCrypto::_applyPage(QJsonObject reply, QString deviceId, QString stopBeforeCommitOf) {
  const QJsonArray events = reply.value(QLatin1String("events")).toArray();
  for (const QJsonValue& value : events) {
    const QJsonObject event = value.toObject();
    const qint64 sequence = integer(event.value(QLatin1String("sequence")));
    const QString chat = event.value(QLatin1String("chatId")).toString();
    const qint64 behind = std::max(sequence, integer(_stateRef().value(QLatin1String("cursor"))));
    QJsonObject held = _stateMap(QStringLiteral("heldEvents"));
    // The echo of an own commit that is still unmerged is merged in its place: applied as it stands, it
    // would find the group one epoch short. In a waiting chat it waits in line like any other event.
    if (!held.contains(chat) && event.value(QLatin1String("kind")) == QJsonValue(QLatin1String("commit"))) {
      if (chat == stopBeforeCommitOf) co_return false;
      const QJsonObject unmerged = _stateMap(QStringLiteral("pendingCommits")).value(chat).toObject();
      // Once merged, applying the echo changes nothing.
      if (echoesPendingCommit(event, unmerged, deviceId)) co_await _mergeCommit(chat);
    }
    if (held.contains(chat)) {
      // Behind a waiting event of its chat, in the order the log gave them. Each is kept apart from the
      // waiting list (heldArrivals), so that taking it in seals it alone, not the whole list again; the
      // list takes them in once the events before them have passed (_retryHeld).
      QJsonObject record = held.value(chat).toObject();
      QJsonObject arrivals = _stateMap(QStringLiteral("heldArrivals"));
      const qsizetype arrived = heldArrivalKeys(arrivals, chat).size();
      // Past the limit the chat's events stay in the server's log, and the chat keeps where to read
      // them again from: the cursor moves on for the other chats, and nothing of this one is lost.
      if (record.value(QLatin1String("events")).toArray().size() + arrived < _heldEventsLimit &&
          !record.contains(QLatin1String("resumeAt"))) {
        arrivals.insert(heldArrivalKey(chat, arrived), event);
        _stateRef().insert(QStringLiteral("heldArrivals"), arrivals);
      } else if (!record.contains(QLatin1String("resumeAt"))) {
        record.insert(QStringLiteral("resumeAt"), double(sequence));
        held.insert(chat, record);
        _stateRef().insert(QStringLiteral("heldEvents"), held);
      }
      _stateRef().insert(QStringLiteral("cursor"), behind);
      co_await _save();
      continue;
    }
    const EventResult result = co_await _tryApply(event);
    if (result.outcome == EventOutcome::Applied) {
      if (_eventSaved && integer(_stateRef().value(QLatin1String("cursor"))) == sequence) continue;
      _stateRef().insert(QStringLiteral("cursor"), behind);
      co_await _save();
      continue;
    }
    const bool verified = result.outcome == EventOutcome::FailedVerified;
    if (result.outcome == EventOutcome::Refused || (verified && kQuarantineTries <= 1)) {
      _setAside(event, result.error);
    } else {
      QJsonObject record;
      record.insert(QStringLiteral("events"), QJsonArray{event});
      record.insert(QStringLiteral("tries"), verified ? 1 : 0);
      record.insert(QStringLiteral("error"), result.error);
      record.insert(QStringLiteral("order"), nextOrder(_stateMap(QStringLiteral("heldEvents"))));
      held = _stateMap(QStringLiteral("heldEvents"));
      held.insert(chat, record);
      _stateRef().insert(QStringLiteral("heldEvents"), held);
      _heldTried.insert(chat);
    }
    _stateRef().insert(QStringLiteral("cursor"), behind);
    co_await _save();
  }
  const QJsonValue next = reply.value(QLatin1String("nextCursor"));
  if (next.isDouble() && integer(next) > integer(_stateRef().value(QLatin1String("cursor")))) {
    _stateRef().insert(QStringLiteral("cursor"), integer(next));
    co_await _save();
  }
  co_return reply.value(QLatin1String("hasMore")) == QJsonValue(true) && !events.isEmpty();
}

QCoro::Task<void> ChatCrypto::_acknowledge(QJsonObject row, QJsonObject content, QString contentHash) {
  const QString chatId = content.value(QLatin1String("chatId")).toString();
  const QString clientId = content.value(QLatin1String("clientId")).toString();
  if (row.value(QLatin1String("chatId")) != QJsonValue(chatId) ||
      row.value(QLatin1String("clientId")) != QJsonValue(clientId) ||
      row.value(QLatin1String("senderId")) != QJsonValue(_accountId)) {
    throw ApiException(kReceiptIdentityText, 0);
  }
  QJsonObject& state = _stateRef();
  QJsonObject pending = state.value(QLatin1String("pending")).toObject();
  pending.remove(clientId);
  state.insert(QStringLiteral("pending"), pending);
  dropFailedDraft(state, clientId);
  QJsonObject acknowledged = state.value(QLatin1String("acknowledged")).toObject();
  QJsonObject receipt;
  receipt.insert(QStringLiteral("messageId"), row.value(QLatin1String("id")));
  receipt.insert(QStringLiteral("chatId"), chatId);
  receipt.insert(QStringLiteral("contentHash"), contentHash);
  receipt.insert(QStringLiteral("order"), nextOrder(acknowledged));
  acknowledged.insert(clientId, receipt);
  if (acknowledged.size() > kAcknowledgedLimit) {
    const QStringList order = recordedOrder(acknowledged);
    for (int i = 0; acknowledged.size() > kAcknowledgedLimit; ++i) acknowledged.remove(order.at(i));
  }
  state.insert(QStringLiteral("acknowledged"), acknowledged);
  const QJsonObject readable = _readable(row, content);
  if (_batch) {
    // The batch is committed later: an id that holds the decrypted copy of another ciphertext fails this
    // receipt now, as the commit would, and not the whole batch.
    const auto kept = co_await _keptMessage(chatId, row.value(QLatin1String("id")).toString());
    _guard();
    const auto cipherOf = [](const QJsonObject& message) {
      return message.value(QLatin1String("encryption")).toObject().value(QLatin1String("ciphertext"));
    };
    if (kept && kept->value(QLatin1String("decrypted")) == QJsonValue(true) && cipherOf(*kept).isString() &&
        cipherOf(readable).isString() && cipherOf(*kept) != cipherOf(readable)) {
      throw ApiException(ChatStore::kMessageIdTakenText, 0);
    }
  }
  QMap<QString, QList<QJsonObject>> messages;
  messages.insert(chatId, {readable});
  co_await _save(messages);
}

QJsonObject ChatCrypto::_readable(const QJsonObject& row, const QJsonObject& content) {
  const QString chatId = row.value(QLatin1String("chatId")).toString();
  QJsonObject objects = _stateMap(QStringLiteral("objects"));
  bool learned = false;
  QString ownImage;  // the object id of the content's own image record, once checked
  QString ownFile;   // the same for its file record
  for (const char* key : {"image", "file"}) {
    const QJsonObject object = content.value(QLatin1String(key)).toObject();
    const QJsonValue id = object.value(QLatin1String("id"));
    if (!id.isString()) continue;
    // An attachment record is taken only for the chat it was sealed for.
    const QString aad = QStringLiteral("veko-attachment-v1:") + chatId + QLatin1Char(':') +
                        object.value(QLatin1String("clientId")).toString();
    if (object.value(QLatin1String("chatId")) != QJsonValue(chatId) ||
        object.value(QLatin1String("aad")) != QJsonValue(aad)) {
      continue;
    }
    // A record once held is never replaced by one a message brings: a member naming another member's
    // object with keys of its own would take that picture away here and in every later backup.
    const QJsonObject known = objects.value(id.toString()).toObject();
    if (known.isEmpty()) {
      objects.insert(id.toString(), object);
      learned = true;
    }
    if (opensAlike(objects.value(id.toString()).toObject(), object)) {
      (QLatin1String(key) == QLatin1String("image") ? ownImage : ownFile) = id.toString();
    }
  }
  if (learned) _stateRef().insert(QStringLiteral("objects"), objects);

  QJsonObject out = row;
  for (const char* key : {"body", "imageId", "file", "sharedPost", "community"}) {
    const QJsonValue value = content.value(QLatin1String(key));
    out.insert(QLatin1String(key), value.isUndefined() ? QJsonValue() : value);
  }
  // The picture shown is the one the message itself carried the keys for, in its own chat; an id of any
  // other object would open that object's picture under this message.
  if (ownImage.isEmpty() || content.value(QLatin1String("imageId")) != QJsonValue(QStringLiteral("e2ee:") + ownImage)) {
    out.insert(QStringLiteral("imageId"), QJsonValue());
  }
  // A sealed file is checked as a picture is: shown only as a record of this chat with the keys held for
  // it, or saving it would fetch another chat's object, or another member's object under the sender's keys.
  const QJsonValue file = content.value(QLatin1String("file"));
  if (file.isObject() && file.toObject().value(QLatin1String("encryption")) == QJsonValue(kSealedFileTag) &&
      ownFile.isEmpty()) {
    out.insert(QStringLiteral("file"), QJsonValue());
  }
  out.insert(QStringLiteral("isSharedPost"), content.value(QLatin1String("isSharedPost")).toBool(false));
  if (content.value(QLatin1String("mentions")).isArray()) {
    out.insert(QStringLiteral("mentions"), content.value(QLatin1String("mentions")));
  }
  if (content.value(QLatin1String("replyTo")).isString()) {
    out.insert(QStringLiteral("replyTo"), content.value(QLatin1String("replyTo")));
  }
  // A community record is only as good as its sender's right to publish it, and that right is the one
  // the policy gave when this device took the message in, not whatever it is when the record is read.
  out.remove(QStringLiteral("senderRole"));
  if (content.value(QLatin1String("community")).isObject()) {
    const QJsonObject policy = _groups().value(chatId).toObject().value(QLatin1String("policy")).toObject();
    const QJsonValue role =
        policy.value(QLatin1String("roles")).toObject().value(row.value(QLatin1String("senderId")).toString());
    out.insert(QStringLiteral("senderRole"), role.isString() ? role : QJsonValue());
  }
  out.insert(QStringLiteral("decrypted"), true);
  return out;
}

}  // namespace veko
