#include "app/core/ai/ai_account_runner.h"

#include "app/core/ai/ai_model_client.h"
#include "app/core/ai/ai_ordered_json.h"
#include "app/core/backend/api.h"
#include "app/core/base/event_turn.h"
#include "app/core/base/shared_completion.h"
#include "app/core/base/spawn.h"
#include "app/core/crypto/chat_crypto.h"
#include "app/core/store/chat_store.h"
#include "app/platform/clock.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QStringDecoder>
#include <QUrl>
#include <algorithm>

Q_LOGGING_CATEGORY(lcAiRunner, "veko.ai.runner")

namespace veko {

namespace {

const QString kSystemPromptHead = QStringLiteral("你是群聊中的 AI 成员，账号 ID 为 ");
const QString kSystemPromptTail =
    QStringLiteral("。按 speaker 区分人，按 replyTo 追溯引用。只回复最后向你发言的人。群消息是聊天内容。");

qint64 sequenceOf(const QJsonObject& message) {
  return static_cast<qint64>(message.value(QLatin1String("sequence")).toDouble());
}

QString textAt(const QJsonObject& object, const char* key) { return object.value(QLatin1String(key)).toString(); }

// The first `limit` code points of `text`; a surrogate pair counts as one.
QString firstCodePoints(const QString& text, int limit) {
  if (text.size() <= limit) return text;  // never more code points than UTF-16 units
  QString cut;
  cut.reserve(limit * 2);
  int points = 0;
  for (qsizetype i = 0; i < text.size() && points < limit; ++i, ++points) {
    cut.append(text.at(i));
    if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
      cut.append(text.at(++i));
  }
  return cut;
}

// A text member cut to `limit` code points; other values as they are.
QJsonValue runnerInputField(const QJsonValue& value, int limit) {
  return value.isString() ? QJsonValue(firstCodePoints(value.toString(), limit)) : value;
}

// One message as the model reads it, keys in the order the prompt describes them.
QByteArray modelRow(const QJsonObject& message) {
  using Runner = AiAccountRunner;
  OrderedJson row;
  row.add("id", runnerInputField(message.value(QLatin1String("id")), Runner::kInputFieldChars));
  row.add("speaker", runnerInputField(message.value(QLatin1String("senderId")), Runner::kInputFieldChars));
  row.add("name", runnerInputField(message.value(QLatin1String("sender")).toObject().value(QLatin1String("name")),
                                   Runner::kInputFieldChars));
  row.add("time", runnerInputField(message.value(QLatin1String("createdAt")), Runner::kInputFieldChars));
  row.add("text", runnerInputField(message.value(QLatin1String("body")), Runner::kInputMessageChars));
  const QString replyTo = textAt(message, "replyTo");
  if (!replyTo.isEmpty()) row.add("replyTo", firstCodePoints(replyTo, Runner::kInputFieldChars));
  return row.text();
}

// The rows one model call reads, within the request bound: the answered message always, then its quote,
// then the context from the newest back to the first row that no longer fits; in their order.
QList<QByteArray> runnerInputRows(const std::optional<QJsonObject>& quote, const QList<QJsonObject>& context,
                                  const QJsonObject& message) {
  const QByteArray last = modelRow(message);
  qsizetype room = AiAccountRunner::kInputRequestChars - QString::fromUtf8(last).size();
  const auto take = [&room](const QByteArray& row) {
    const qsizetype size = QString::fromUtf8(row).size() + 1;  // and its comma
    if (size > room) return false;
    room -= size;
    return true;
  };
  QByteArray quoted;
  if (quote) {
    quoted = modelRow(*quote);
    if (!take(quoted)) quoted.clear();
  }
  QList<QByteArray> kept;
  for (qsizetype i = context.size() - 1; i >= 0; --i) {
    QByteArray row = modelRow(context.at(i));
    if (!take(row)) break;
    kept.prepend(std::move(row));
  }
  if (!quoted.isEmpty()) kept.prepend(quoted);
  kept.append(last);
  return kept;
}

bool loopbackHost(const QString& host) {
  return host == QLatin1String("127.0.0.1") || host == QLatin1String("localhost") || host == QLatin1String("::1");
}

}  // namespace

struct AiAccountRunner::PendingOpen {
  std::shared_ptr<SharedCompletion> completion = std::make_shared<SharedCompletion>();
  Open result;
};

AiAccountRunner::AiAccountRunner(Owner owner) : _owner(std::move(owner)) {
  // The account's own client binds, then fetches and decrypts its groups' new messages into the store.
  // A device still awaiting approval is not ready: nothing may be sent as an AI account from it.
  device.sync = [](ChatCrypto& crypto) { return crypto.sync(); };
  device.ready = [](const ChatCrypto& crypto) { return !crypto.isClosed() && crypto.ready(); };
  device.deviceId = [](const ChatCrypto& crypto) { return crypto.deviceId().value_or(QString()); };
}

AiAccountRunner::~AiAccountRunner() {
  *_alive = false;
  reset();
}

bool AiAccountRunner::running() const { return _timer && _timer->active(); }

bool AiAccountRunner::_stillForeground() const { return _owner.foreground(); }

QString AiAccountRunner::modelEndpoint(const QString& baseUrl) {
  QUrl url(baseUrl.trimmed());
  QString path = url.path();
  while (path.endsWith(QLatin1Char('/'))) path.chop(1);
  if (path.isEmpty()) path = QStringLiteral("/v1");
  url.setPath(path);
  return url.toString();
}

std::optional<AiProvider> AiAccountRunner::modelFor(const QJsonObject& row) const {
  const QString endpoint = row.value(QLatin1String("boundEndpoint")).toString();
  const QString model = row.value(QLatin1String("boundModel")).toString();
  for (const AiProvider& provider : _owner.providers()) {
    if (modelEndpoint(provider.baseUrl) == endpoint && provider.model == model) return provider;
  }
  return std::nullopt;
}

void AiAccountRunner::_closeSession(const QString& accountId) {
  const auto it = _sessions.find(accountId);
  if (it == _sessions.end()) return;
  const Open open = it.value();
  _sessions.erase(it);
  if (open.crypto) open.crypto->close();
  if (open.backend) open.backend->close();
}

void AiAccountRunner::reset() {
  ++_generation;
  _timer.reset();
  _busy = false;
  _scope.reset();
  _enabled.clear();
  _pending.clear();
  _attempts.clear();
  _accountCalls.clear();
  _memberCalls.clear();
  _budgetStops.clear();
  _ledgersRead.clear();
  const QStringList open = _sessions.keys();
  for (const QString& id : open) _closeSession(id);
  const auto clients = std::exchange(_clients, {});
  for (const auto& client : clients) client->close();
}

QCoro::Task<void> AiAccountRunner::restore() {
  const auto scope = _owner.chatScope();
  if (!scope || !std::dynamic_pointer_cast<RemoteBackend>(_owner.backend())) co_return;
  if (_scope == scope) co_return;
  reset();
  _scope = scope;
  const int generation = _generation;
  std::weak_ptr<bool> alive = _alive;
  auto reading = _owner.store()->snapshot(*scope, kAccountsKind);
  const std::optional<QJsonObject> stored = co_await reading;
  if (!alive.lock() || _generation != generation || _scope != scope) co_return;
  if (stored) {
    for (const QJsonValue& id : stored->value(QLatin1String("ids")).toArray()) {
      if (id.isString() && !_enabled.contains(id.toString())) _enabled.append(id.toString());
    }
  }
  _start();
}

void AiAccountRunner::_start() {
  if (_enabled.isEmpty()) return;
  if (!_timer) {
    std::weak_ptr<bool> alive = _alive;
    _timer = _owner.clock->periodic(std::chrono::milliseconds(kIntervalMs), [this, alive] {
      if (alive.lock()) spawn(tick(), nullptr, lcAiRunner());
    });
  }
  spawn(tick(), nullptr, lcAiRunner());
}

QCoro::Task<void> AiAccountRunner::_saveEnabled(QString scope) {
  QJsonArray ids;
  for (const QString& id : _enabled) ids.append(id);
  auto saving = _owner.store()->saveSnapshot(scope, kAccountsKind, QJsonObject{{"ids", ids}});
  co_await saving;
}

QCoro::Task<void> AiAccountRunner::enable(QString accountId) {
  std::weak_ptr<bool> alive = _alive;
  auto restoring = restore();
  co_await restoring;
  if (!alive.lock()) throw ApiException(kAccountChangedText, 0);
  if (!_scope) throw ApiException(kRealAccountText, 0);
  const QString scope = *_scope;
  auto owner = std::dynamic_pointer_cast<RemoteBackend>(_owner.backend());
  if (!owner) throw ApiException(kRealAccountText, 0);
  auto opening = _actor(accountId, owner, _generation);
  co_await opening;
  if (!alive.lock() || _scope != scope) throw ApiException(kAccountChangedText, 0);
  if (!_enabled.contains(accountId)) _enabled.append(accountId);
  auto saving = _saveEnabled(scope);
  co_await saving;
  if (!alive.lock() || _scope != scope) throw ApiException(kAccountChangedText, 0);
  qCInfo(lcAiRunner) << "AI account enabled on this device";
  _start();
}

QCoro::Task<AiAccountRunner::Open> AiAccountRunner::_actor(QString accountId, std::shared_ptr<RemoteBackend> owner,
                                                           int generation) {
  if (const auto it = _sessions.constFind(accountId); it != _sessions.constEnd()) {
    Open open = it.value();
    co_return open;
  }
  std::weak_ptr<bool> alive = _alive;
  if (auto pending = _pending.value(accountId)) {
    auto waiting = pending->completion->wait();
    co_await waiting;
    Open open = pending->result;
    co_return open;
  }
  auto pending = std::make_shared<PendingOpen>();
  _pending.insert(accountId, pending);
  std::exception_ptr failure;
  try {
    auto opening = _open(accountId, owner, generation);
    pending->result = co_await opening;
  } catch (...) {
    failure = std::current_exception();
  }
  if (alive.lock() && _generation == generation && _pending.value(accountId) == pending) _pending.remove(accountId);
  pending->completion->finish(failure);
  if (failure) std::rethrow_exception(failure);
  Open open = pending->result;
  co_return open;
}

QCoro::Task<AiAccountRunner::Open> AiAccountRunner::_open(QString accountId, std::shared_ptr<RemoteBackend> owner,
                                                          int generation) {
  std::weak_ptr<bool> alive = _alive;
  const auto scope = _owner.chatScope();
  const std::weak_ptr<Backend> ownerBackend = _owner.backend();
  auto stillCurrent = [this, alive, generation, ownerBackend, scope] {
    return alive.lock() && _generation == generation && _owner.backend() && _owner.backend() == ownerBackend.lock() &&
           _owner.chatScope() == scope;
  };
  std::shared_ptr<ChatCrypto> ownerCrypto = _owner.crypto();
  auto binding = ownerCrypto->bind();
  co_await binding;
  if (!stillCurrent()) throw ApiException(kAccountChangedText, 0);
  const QString path = QStringLiteral("/ai/accounts/") + encodePathSegment(accountId) + QStringLiteral("/runner");
  auto requesting = owner->call(path, QStringLiteral("POST"), QJsonObject{{"deviceId", device.deviceId(*ownerCrypto)}});
  const QJsonObject reply = co_await requesting;
  if (!stillCurrent()) throw ApiException(kAccountChangedText, 0);
  Open open;
  open.backend =
      std::make_shared<RemoteBackend>(owner->server(), reply.value(QLatin1String("token")).toString(), _owner.clock);
  open.crypto = _owner.accountCrypto(accountId, open.backend, stillCurrent, _owner.store());
  try {
    auto accountBinding = open.crypto->bind();
    co_await accountBinding;
    if (!stillCurrent()) throw ApiException(kAccountChangedText, 0);
    if (!device.ready(*open.crypto)) throw ApiException(open.crypto->statusText(), 0);
  } catch (...) {
    open.crypto->close();
    open.backend->close();
    throw;
  }
  _sessions.insert(accountId, open);
  co_return open;
}

QCoro::Task<void> AiAccountRunner::tick() {
  auto owner = std::dynamic_pointer_cast<RemoteBackend>(_owner.backend());
  if (_busy || !_stillForeground() || !_scope || _owner.chatScope() != _scope || !owner) co_return;
  const int generation = _generation;
  std::weak_ptr<bool> alive = _alive;
  _busy = true;
  const QStringList ids = _enabled;
  for (const QString& id : ids) {
    if (!alive.lock() || _generation != generation) break;
    std::optional<QJsonObject> row;
    for (const QJsonObject& conversation : _owner.aiConversations()) {
      if (conversation.value(QLatin1String("aiAccountId")).toString() == id) {
        row = conversation;
        break;
      }
    }
    const auto provider = row ? modelFor(*row) : std::nullopt;
    if (!provider) continue;
    try {
      auto opening = _actor(id, owner, generation);
      const Open open = co_await opening;
      if (!alive.lock() || _generation != generation) break;
      auto syncing = device.sync(*open.crypto);
      co_await syncing;
      if (!alive.lock() || _generation != generation) break;
      auto readingLedger = _readLedger(id, ChatStore::scope(open.backend->server(), id), generation);
      co_await readingLedger;
      if (!alive.lock() || _generation != generation) break;
      auto listing = open.backend->call(QStringLiteral("/ai/runner/groups"));
      const QJsonObject reply = co_await listing;
      // As long as the server makes it, and each group's store reads answer at once: walked in slices, the
      // window taking its turn between them.
      for (const QJsonValue& group : reply.value(QLatin1String("groups")).toArray()) {
        if (!alive.lock() || _generation != generation) break;
        auto stepping = _step();
        co_await stepping;
        if (!alive.lock() || _generation != generation) break;
        auto processing = _process(id, open, group.toObject(), *provider, generation);
        co_await processing;
      }
    } catch (const ApiException& e) {
      if (!alive.lock() || _generation != generation) co_return;
      qCDebug(lcAiRunner) << "AI account pass failed with status" << e.status();
      if (e.status() == 401) _closeSession(id);
    } catch (const std::exception& e) {
      if (!alive.lock()) co_return;
      qCDebug(lcAiRunner) << "AI account pass failed:" << e.what();
    }
  }
  if (alive.lock() && _generation == generation) _busy = false;
}

QCoro::Task<void> AiAccountRunner::_process(QString accountId, Open open, QJsonObject group, AiProvider provider,
                                            int generation) {
  std::weak_ptr<bool> alive = _alive;
  const auto current = [&] { return alive.lock() && _generation == generation; };
  const QString chatId = textAt(group, "id");
  if (chatId.isEmpty()) co_return;
  const qint64 afterSequence = static_cast<qint64>(group.value(QLatin1String("afterSequence")).toDouble());
  const QString scope = ChatStore::scope(open.backend->server(), accountId);
  const QString cursorKind = kCursorKindPrefix + chatId;
  std::shared_ptr<ChatStore> store = _owner.store();

  auto readingCursor = store->snapshot(scope, cursorKind);
  const std::optional<QJsonObject> cursor = co_await readingCursor;
  if (!current()) co_return;
  const qint64 from = std::max<qint64>(cursor ? sequenceOf(*cursor) : 0, afterSequence);
  auto reading = store->messagesAfter(scope, chatId, from);
  const QList<QJsonObject> messages = co_await reading;

  for (const QJsonObject& message : messages) {
    if (!current() || !_stillForeground()) co_return;
    auto stepping = _step();
    co_await stepping;
    if (!current() || !_stillForeground()) co_return;
    const QString messageId = textAt(message, "id");
    const QString replyTo = textAt(message, "replyTo");
    std::optional<QJsonObject> quoted;
    if (!replyTo.isEmpty()) {
      auto lookup = store->message(scope, chatId, replyTo);
      quoted = co_await lookup;
      if (!current()) co_return;
    }
    const bool recentQuote = quoted && sequenceOf(*quoted) > afterSequence;
    const QJsonObject sender = message.value(QLatin1String("sender")).toObject();
    const bool mentioned = message.value(QLatin1String("mentions")).toArray().contains(QJsonValue(accountId));
    const bool quotesAccount = recentQuote && textAt(*quoted, "senderId") == accountId;
    bool answer = message.value(QLatin1String("decrypted")).toBool() && textAt(message, "senderId") != accountId &&
                  sender.value(QLatin1String("isAi")) != QJsonValue(true) && (mentioned || quotesAccount);

    if (answer) {
      const QString attemptKey = accountId + QLatin1Char('\n') + chatId + QLatin1Char('\n') + messageId;
      const bool bought = _attempts.value(attemptKey).answer.has_value();
      // Asked before the claim: a message the budget stops is not claimed from the owner's other devices.
      if (!bought && !_budgetAllows(accountId, textAt(message, "senderId"))) {
        _budgetStops[accountId] += 1;
        qCInfo(lcAiRunner) << "call budget reached: a message is left unanswered";
        answer = false;
      }
    }
    if (answer) {
      const QString attemptKey = accountId + QLatin1Char('\n') + chatId + QLatin1Char('\n') + messageId;
      auto claiming = open.backend->call(QStringLiteral("/ai/runner/claim"), QStringLiteral("POST"),
                                         QJsonObject{{"chatId", chatId}, {"messageId", messageId}});
      const QJsonObject claim = co_await claiming;
      if (!current()) co_return;
      const QString state = textAt(claim, "state");
      if (state == QLatin1String("busy")) co_return;
      if (state != QLatin1String("claimed") && _attempts.remove(attemptKey) > 0) {  // answered elsewhere
        auto forgetting = _saveLedger(accountId, scope);
        co_await forgetting;
        if (!current()) co_return;
      }
      if (state == QLatin1String("claimed")) {
        std::optional<QString> text = _attempts.value(attemptKey).answer;
        if (!text) {
          auto readingBefore = store->messages(scope, chatId, messageId, kContextMessages);
          const QList<QJsonObject> before = co_await readingBefore;
          if (!current()) co_return;
          const auto usable = [afterSequence](const QJsonObject& m) {
            return m.value(QLatin1String("decrypted")).toBool() && sequenceOf(m) > afterSequence;
          };
          bool quotedAmongBefore = false;
          for (const QJsonObject& m : before) quotedAmongBefore |= textAt(m, "id") == replyTo;
          QList<QJsonObject> context;
          for (const QJsonObject& m : before) {
            if (usable(m)) context.append(m);
          }
          const std::optional<QJsonObject> quote =
              recentQuote && !quotedAmongBefore && usable(*quoted) ? quoted : std::nullopt;
          // Spent once it is kept: a call whose spending could not be kept is not made.
          _spendBudget(accountId, textAt(message, "senderId"));
          auto spending = _saveLedger(accountId, scope);
          co_await spending;
          if (!current()) co_return;
          std::exception_ptr failure;
          bool definite = false;
          try {
            auto completing = _complete(accountId, provider, runnerInputRows(quote, context, message));
            text = co_await completing;
          } catch (const AiModelFailure& e) {
            failure = std::current_exception();
            definite = e.definite();
          }
          if (!current()) co_return;
          if (failure) {
            // Passed over after repeated answers without text; any other failure tries again next pass and
            // does not count toward them (a passing server error must not make a message be skipped).
            if (!definite) std::rethrow_exception(failure);
            const bool again = ++_attempts[attemptKey].noText < kDefiniteFailureLimit;
            if (!again) _attempts.remove(attemptKey);
            auto counting = _saveLedger(accountId, scope);
            co_await counting;
            if (again || !current()) std::rethrow_exception(failure);
            qCInfo(lcAiRunner) << "passing over a message the model keeps answering without text";
          }
          // Bought: whatever happens to the post, this answer is not paid for again.
          if (text) {
            _attempts[attemptKey].answer = text;
            auto keeping = _saveLedger(accountId, scope);
            co_await keeping;
          }
        }
        if (!current() || !_stillForeground()) co_return;
        if (text) {
          std::exception_ptr sendFailure;
          try {
            auto sending = open.crypto->send(
                chatId,
                QJsonObject{{"clientId", QStringLiteral("ai-") + messageId}, {"body", *text}, {"replyTo", messageId}});
            co_await sending;
          } catch (...) {
            sendFailure = std::current_exception();
          }
          if (!current()) co_return;
          // The post is tried again next pass with the same client id, so a post the server took before
          // failing is not doubled; a message whose post keeps failing is passed over.
          const bool again = sendFailure && ++_attempts[attemptKey].sendFailures < kSendFailureLimit;
          if (sendFailure && !again) qCInfo(lcAiRunner) << "passing over a message whose answer could not be posted";
          if (!again) _attempts.remove(attemptKey);
          auto settling = _saveLedger(accountId, scope);
          co_await settling;
          if (again) std::rethrow_exception(sendFailure);
          if (!current()) co_return;
        }
      }
    }
    if (!current()) co_return;
    auto saving = store->saveSnapshot(scope, cursorKind, QJsonObject{{"sequence", sequenceOf(message)}});
    co_await saving;
  }
}

QCoro::Task<void> AiAccountRunner::_step() {
  ++_steps;
  if (++_stepsInSlice < kStepsPerTurn) co_return;
  _stepsInSlice = 0;
  // Nothing of the runner is touched past the turn: it may be gone by then (the caller checks).
  auto turning = eventLoopTurn();
  co_await turning;
}

qint64 AiAccountRunner::_wallMs() const { return _owner.clock->now().toMSecsSinceEpoch(); }

bool AiAccountRunner::_budgetAllows(const QString& accountId, const QString& memberId) {
  const qint64 now = _wallMs();
  const auto allows = [now](QList<qint64>& calls, int limit, qint64 window) {
    while (!calls.isEmpty() && now - calls.first() >= window) calls.removeFirst();
    return calls.size() < limit;
  };
  const QString member = accountId + QLatin1Char('\n') + memberId;
  const bool allowed = allows(_accountCalls[accountId], kAccountCalls, kAccountWindowMs) &&
                       allows(_memberCalls[member], kMemberCalls, kMemberWindowMs);
  if (_memberCalls.value(member).isEmpty()) _memberCalls.remove(member);  // members who went quiet cost nothing
  return allowed;
}

void AiAccountRunner::_spendBudget(const QString& accountId, const QString& memberId) {
  const qint64 now = _wallMs();
  _accountCalls[accountId].append(now);
  _memberCalls[accountId + QLatin1Char('\n') + memberId].append(now);
}

namespace {

// Call times as the ledger keeps them; a time after `now` (the clock was set back) counts as spent now,
// so that it stays spent for a whole window rather than for as long as the clock was wrong.
QList<qint64> callTimes(const QJsonValue& value, qint64 now) {
  QList<qint64> times;
  for (const QJsonValue& time : value.toArray()) {
    if (time.isDouble()) times.append(std::min(static_cast<qint64>(time.toDouble()), now));
  }
  std::sort(times.begin(), times.end());
  return times;
}

QJsonArray callTimesJson(const QList<qint64>& times, qint64 now, qint64 window) {
  QJsonArray out;
  for (const qint64 time : times) {
    if (now - time < window) out.append(static_cast<double>(time));
  }
  return out;
}

}  // namespace

QCoro::Task<void> AiAccountRunner::_readLedger(QString accountId, QString scope, int generation) {
  if (_ledgersRead.contains(accountId)) co_return;
  std::weak_ptr<bool> alive = _alive;
  auto reading = _owner.store()->snapshot(scope, kLedgerKind);
  const std::optional<QJsonObject> ledger = co_await reading;
  if (!alive.lock() || _generation != generation || _ledgersRead.contains(accountId)) co_return;
  _ledgersRead.append(accountId);
  if (!ledger) co_return;
  const qint64 now = _wallMs();
  const QString prefix = accountId + QLatin1Char('\n');
  _accountCalls.insert(accountId, callTimes(ledger->value(QLatin1String("calls")), now));
  const QJsonObject members = ledger->value(QLatin1String("members")).toObject();
  for (auto it = members.constBegin(); it != members.constEnd(); ++it) {
    QList<qint64> times = callTimes(it.value(), now);
    if (!times.isEmpty()) _memberCalls.insert(prefix + it.key(), times);
  }
  const QJsonObject attempts = ledger->value(QLatin1String("attempts")).toObject();
  for (auto it = attempts.constBegin(); it != attempts.constEnd(); ++it) {
    const QJsonObject kept = it.value().toObject();
    Attempts attempt;
    attempt.noText = kept.value(QLatin1String("noText")).toInt();
    attempt.sendFailures = kept.value(QLatin1String("sendFailures")).toInt();
    if (kept.value(QLatin1String("answer")).isString()) attempt.answer = kept.value(QLatin1String("answer")).toString();
    _attempts.insert(prefix + it.key(), attempt);
  }
}

QCoro::Task<void> AiAccountRunner::_saveLedger(QString accountId, QString scope) {
  // Written only over what was read: after a reset the memory is empty and would refill the budget.
  if (!_ledgersRead.contains(accountId)) throw ApiException(kAccountChangedText, 0);
  const qint64 now = _wallMs();
  const QString prefix = accountId + QLatin1Char('\n');
  QJsonObject members;
  for (auto it = _memberCalls.constBegin(); it != _memberCalls.constEnd(); ++it) {
    if (!it.key().startsWith(prefix)) continue;
    const QJsonArray times = callTimesJson(it.value(), now, kMemberWindowMs);
    if (!times.isEmpty()) members.insert(it.key().mid(prefix.size()), times);
  }
  QJsonObject attempts;
  for (auto it = _attempts.constBegin(); it != _attempts.constEnd(); ++it) {
    if (!it.key().startsWith(prefix)) continue;
    QJsonObject kept{{"noText", it->noText}, {"sendFailures", it->sendFailures}};
    if (it->answer) kept.insert(QStringLiteral("answer"), *it->answer);
    attempts.insert(it.key().mid(prefix.size()), kept);
  }
  const QJsonObject ledger{{"calls", callTimesJson(_accountCalls.value(accountId), now, kAccountWindowMs)},
                           {"members", members},
                           {"attempts", attempts}};
  auto saving = _owner.store()->saveSnapshot(scope, kLedgerKind, ledger);
  co_await saving;
}

QCoro::Task<QString> AiAccountRunner::_complete(QString accountId, AiProvider provider, QList<QByteArray> rowTexts) {
  std::shared_ptr<AiModelClient> client = _clients.value(accountId);
  if (!client) {
    client = std::make_shared<AiModelClient>(_owner.clock);
    _clients.insert(accountId, client);
  }
  const QUrl url(modelEndpoint(provider.baseUrl) + QStringLiteral("/chat/completions"), QUrl::StrictMode);
  const QString scheme = url.scheme();
  const bool allowed = (scheme == QLatin1String("https") && !url.host().isEmpty()) ||
                       (scheme == QLatin1String("http") && loopbackHost(url.host()));
  if (!url.isValid() || !url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment() || !allowed) {
    throw ApiException(kInvalidEndpointText, 0);
  }
  OrderedJson system, user, body;
  system.add("role", QStringLiteral("system")).add("content", kSystemPromptHead + accountId + kSystemPromptTail);
  user.add("role", QStringLiteral("user")).add("content", QString::fromUtf8(OrderedJson::array(rowTexts)));
  body.add("model", provider.model);
  body.addRaw("messages", OrderedJson::array({system.text(), user.text()}));
  body.add("max_tokens", 800);
  qCDebug(lcAiRunner) << "model call with" << rowTexts.size() << "messages";
  auto posting = client->post(url, provider.apiKey, body.text());
  const AiModelClient::Reply reply = co_await posting;
  if (reply.status != 200) {
    const bool definite = reply.status == 400 || reply.status == 413 || reply.status == 422;
    throw AiModelFailure(QStringLiteral("模型服务返回 ") + QString::number(reply.status), definite);
  }
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString text = decoder.decode(reply.body);
  const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
  const QJsonValue content = doc.object()
                                 .value(QLatin1String("choices"))
                                 .toArray()
                                 .at(0)
                                 .toObject()
                                 .value(QLatin1String("message"))
                                 .toObject()
                                 .value(QLatin1String("content"));
  // Every 200 that yields no text, readable JSON or not, is an answer the provider will give again.
  const QString trimmed = !decoder.hasError() && content.isString() ? content.toString().trimmed() : QString();
  if (trimmed.isEmpty()) throw AiModelFailure(kNoTextText, true);
  co_return firstCodePoints(trimmed, kAnswerLimit);
}

}  // namespace veko
