// AgentController: conversations, durable history, prompts, cancelling and the task limits.

#include "app/core/agent/agent_controller.h"

#include "app/core/agent/agent_transport.h"
#include "app/platform/clock.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

namespace veko {

// Drives conversations on a host reached through _transport: it creates and selects sessions,
// rebuilds them from stored records, sends prompts and cancels tasks. The entry points
// newConversation, select and send first check the state flags, then run a private coroutine
// through guard, which receives the AgentFailure codes thrown below it. A prompt starts as a
// placeholder message in _send, and _durable later swaps it for the recorded one. _durable also
// replays history for _select, so it must give the same result for old records as for new ones.
// Token and time limits both end in _cancelConversation. Coroutines here can outlive the
// controller while suspended, so they test a QPointer to it before using members again.
const QString AgentController::kResumeInstruction = QStringLiteral(
    "继续上一轮未完成的任务。先核对原目标、已完成事项和实际文件状态，再从未完成处继续。结果不明的命令或写入必须先核实，"
    "不能直接重复执行。只使用当前权限；旧附件需重新添加后才能读取。");
// Becomes the result of a tool call that has no recorded outcome after a history replay, see the
// end of _select.
const QString AgentController::kUnconfirmedResult = QStringLiteral("上次工具结果尚未确认；未自动重试。");

namespace {

// Stream items come either bare or wrapped as type "chunk" with the real item inside. Both readers
// of the stream go through here, so they see one shape; an item without a wrapped object is
// returned unchanged.
QJsonObject unwrapChunk(const QJsonObject& item) {
  if (item.value(QStringLiteral("type")).toString() == QLatin1String("chunk") &&
      item.value(QStringLiteral("chunk")).isObject())
    return item.value(QStringLiteral("chunk")).toObject();
  return item;
}

// Returns input and output tokens of one record. A "usage" object directly in the data wins;
// otherwise the stream is scanned and the last usage item counts, not the sum. With items of
// 100/20 and then 150/40 the result is 150/40. If either count is not a number there is no result
// at all, so a half-filled report never enters the totals.
std::optional<std::pair<qint64, qint64>> recordUsage(const QJsonObject& data) {
  QJsonValue usage = data.value(QStringLiteral("usage"));
  if (!usage.isObject()) {
    usage = QJsonValue();
    for (const auto& value : data.value(QStringLiteral("stream")).toArray()) {
      const QJsonObject item = unwrapChunk(value.toObject());
      if (item.value(QStringLiteral("type")).toString() == QLatin1String("usage"))
        usage = item.value(QStringLiteral("usage"));
    }
  }
  const QJsonObject object = usage.toObject();
  const QJsonValue in = object.value(QStringLiteral("inputTokens"));
  const QJsonValue out = object.value(QStringLiteral("outputTokens"));
  if (!in.isDouble() || !out.isDouble()) return std::nullopt;
  return std::make_pair(qint64(in.toDouble()), qint64(out.toDouble()));
}

// Turns any JSON value into text, so ids and sequence numbers can be compared whether they were
// sent as strings or numbers: both "12" and 12 give 12. Seventeen significant digits are enough to
// tell any two doubles apart. Null and absent values both become the word null, not an empty
// string.
QString jsonText(const QJsonValue& value) {
  if (value.isString()) return value.toString();
  if (value.isObject()) return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
  if (value.isArray()) return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
  if (value.isDouble()) return QString::number(value.toDouble(), 'g', 17);
  if (value.isBool()) return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
  return QStringLiteral("null");
}

// Text that is not valid JSON, or whose top level is not an object, yields an empty object, so
// callers can look up keys without checking first.
QJsonObject parseObject(const QString& text) {
  const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
  return document.isObject() ? document.object() : QJsonObject();
}

}  // namespace

// Content may be a plain string or an array of typed parts. From an array only "text" parts are
// taken, joined by line breaks, so tool calls and reasoning do not leak into the visible text.
QString AgentController::messageText(const QJsonObject& message) {
  const QJsonValue content = message.value(QStringLiteral("content"));
  if (content.isString()) return content.toString();
  if (!content.isArray()) return {};
  QStringList parts;
  for (const auto& value : content.toArray()) {
    const QJsonObject part = value.toObject();
    if (part.value(QStringLiteral("type")).toString() == QLatin1String("text"))
      parts << part.value(QStringLiteral("text")).toString();
  }
  return parts.join(QLatin1Char('\n'));
}

// Prefers the finished reasoning parts in the message content and falls back to the stream only
// when they give nothing. Parts are separate blocks and are joined by line breaks; deltas are
// fragments of one text, so they are appended with nothing in between.
QString AgentController::messageReasoning(const QJsonObject& message, const QJsonObject& data) {
  QStringList parts;
  for (const auto& value : message.value(QStringLiteral("content")).toArray()) {
    const QJsonObject part = value.toObject();
    const QString type = part.value(QStringLiteral("type")).toString();
    if (type != QLatin1String("reasoning") && type != QLatin1String("thinking")) continue;
    parts << (part.contains(QStringLiteral("text")) ? part.value(QStringLiteral("text")).toString()
                                                    : part.value(QStringLiteral("thinking")).toString());
  }
  QString joined = parts.join(QLatin1Char('\n'));
  if (!joined.isEmpty()) return joined;
  for (const auto& value : data.value(QStringLiteral("stream")).toArray()) {
    const QJsonObject item = unwrapChunk(value.toObject());
    if (item.value(QStringLiteral("type")).toString() == QLatin1String("reasoning-delta"))
      joined += item.value(QStringLiteral("text")).toString();
  }
  return joined;
}

// Also serves to get the owning pointer back from a session id where only a reference is at hand,
// as in _durable. Returns null for an unknown id.
AgentController::ConversationPtr AgentController::_conversation(const QString& sessionId) const {
  for (const auto& conversation : _conversations) {
    if (conversation->sessionId == sessionId) return conversation;
  }
  return nullptr;
}

// ---- new conversation and selection ---------------------------------------------------------------------

QCoro::Task<void> AgentController::newConversation(std::optional<QString> title) {
  if (_selecting) co_return;
  const std::function<QCoro::Task<void>()> create = [this, title]() { return _newConversation(title); };
  co_await guard(create);
}

// Needs a workspace and opens the default one if none is set. It makes the new conversation the
// selected one, which _send relies on when it is called with nothing selected.
QCoro::Task<void> AgentController::_newConversation(std::optional<QString> title) {
  QPointer<AgentController> self(this);
  if (!_workspacePath) co_await _openDefaultWorkspace();
  // The pointer test must come first: if the controller was destroyed during the wait above, the
  // short circuit keeps the other members from being read.
  if (!self || !_transport || !_workspacePath) throw AgentFailure(QStringLiteral("runtime_disconnected"));
  QString name;
  if (title) {
    const QString flat = QString(*title).replace(QLatin1Char('\n'), QLatin1Char(' '));
    // The cut to 30 is made in code points, not in UTF-16 units, so a character stored as a
    // surrogate pair, such as an emoji, is not split in half.
    const auto codePoints = flat.toUcs4();
    name = QString::fromUcs4(reinterpret_cast<const char32_t*>(codePoints.constData()),
                             std::min<qsizetype>(codePoints.size(), 30));
  } else {
    // Numbered from the present list size: with three conversations listed, the new one gets
    // number 4.
    name = QStringLiteral("新任务 ") + QString::number(_conversations.size() + 1);
  }
  const QString workspace = *_workspacePath;
  // An unset provider or configuration is sent as an explicit JSON null, so the keys are present
  // in every request.
  const QJsonObject params1 = {{QStringLiteral("workspaceId"), AgentToolExecutor::workspaceId(workspace)},
                               {QStringLiteral("providerId"), _providerId ? QJsonValue(*_providerId) : QJsonValue()},
                               {QStringLiteral("configId"), _provider ? QJsonValue(_provider->id) : QJsonValue()},
                               {QStringLiteral("title"), name}};
  const QJsonObject answer = co_await _transport->request(QStringLiteral("session.create"), params1);
  if (!self) co_return;
  const QJsonObject session = answer.value(QStringLiteral("session")).toObject();
  // Going through QVariant accepts ids that arrive as numbers as well as strings; a plain
  // toString() on a JSON number would give an empty string.
  auto conversation = std::make_shared<AgentConversation>(
      session.value(QStringLiteral("id")).toVariant().toString(),
      session.value(QStringLiteral("title")).toVariant().toString(),
      session.value(QStringLiteral("workspaceId")).toVariant().toString(), workspace);
  if (_provider) {
    conversation->model = _provider->model;
    conversation->configId = _provider->id;
  }
  conversation->providerId = _providerId;
  // Listed before the effort is configured: the host has made the session either way, and a selected
  // conversation missing from the list would have every event of its tasks ignored.
  _conversations.prepend(conversation);
  _selected = conversation;
  if (_reasoningEffort) co_await _configureSelected();
}

// While _selecting is set, further calls to select, send and newConversation return without doing
// anything, so two selections cannot interleave at their suspension points. The flag is cleared
// only after the guarded work has ended.
QCoro::Task<void> AgentController::select(ConversationPtr conversation, bool applyCurrentModel, bool reopenWorkspace) {
  if (!_connected || _selecting || !conversation) co_return;
  QPointer<AgentController> self(this);
  _selecting = true;
  _errorCode.reset();
  _errorDetail.reset();
  _notify();
  const std::function<QCoro::Task<void>()> run = [this, conversation, applyCurrentModel, reopenWorkspace]() {
    return _select(conversation, applyCurrentModel, reopenWorkspace);
  };
  co_await guard(run);
  if (!self) co_return;
  _selecting = false;
  _notify();
}

// Works in three stages: bring the workspace in line with the conversation, resume the session on
// the host if the model fits, then load the whole history and replay it. Failure in the last two
// stages puts the former selection back.
QCoro::Task<void> AgentController::_select(ConversationPtr conversation, bool applyCurrentModel, bool reopenWorkspace) {
  QPointer<AgentController> self(this);
  if (!workspaceMatches(*conversation)) {
    const QString defaultFolder = _defaultDirectory();
    // Switching the workspace affects more than this conversation, so it is refused while any task
    // is running.
    if (anyBusy()) throw AgentFailure(QStringLiteral("workspace_busy"));
    if (conversation->workspaceId == AgentToolExecutor::workspaceId(defaultFolder)) {
      co_await _openDefaultWorkspace();
    } else {
      // A folder other than the default is reopened only if the caller asked for it and the stored
      // path still maps to the conversation's workspace id. Otherwise a conversation could end up
      // working on another folder's files.
      if (!reopenWorkspace || !conversation->workspacePath ||
          AgentToolExecutor::workspaceId(*conversation->workspacePath) != conversation->workspaceId)
        throw AgentFailure(QStringLiteral("select_original_workspace"));
      if (!QFileInfo(*conversation->workspacePath).isDir())
        throw AgentFailure(QStringLiteral("original_workspace_unavailable"));
      co_await _authorizeWorkspace(*conversation->workspacePath, *conversation->workspacePath);
    }
    if (!self) co_return;
  }
  const auto remembered = _selected;
  // Set before the requests because _configureSelected takes no conversation argument. The former
  // selection is kept for the catch block.
  _selected = conversation;
  try {
    if (applyCurrentModel) co_await _configureSelected();
    if (!self) co_return;
    if (!_transport) throw AgentFailure(QStringLiteral("runtime_disconnected"));
    // With a different model the session is not resumed, but the history below is still loaded, so
    // the conversation can be read; the mismatch is reported at the end.
    if (modelMatches(*conversation)) {
      const QJsonObject params2 = {{QStringLiteral("sessionId"), conversation->sessionId}};
      const QJsonObject resumed = co_await _transport->request(QStringLiteral("session.resume"), params2);
      if (!self) co_return;
      if (resumed.value(QStringLiteral("session")).isObject())
        _restoreSessionConfig(*conversation, resumed.value(QStringLiteral("session")).toObject());
    }
    QList<QJsonObject> records;
    // Paging cursor: each request asks for events after this sequence number, and -1 puts event 0
    // on the first page. The upper bound is taken from the first page that announces more and sent
    // with later requests, so events added meanwhile do not move the end. For example, a first
    // page with nextAfterSeq 249 and throughSeq 600 leads to a request for events after 249 up to
    // 600.
    qint64 after = -1;
    std::optional<qint64> through;
    QJsonObject page;
    for (;;) {
      if (!_transport) throw AgentFailure(QStringLiteral("runtime_disconnected"));
      QJsonObject params{{QStringLiteral("sessionId"), conversation->sessionId},
                         {QStringLiteral("afterSeq"), after},
                         {QStringLiteral("limit"), 250}};
      if (through) params.insert(QStringLiteral("throughSeq"), *through);
      page = co_await _transport->request(QStringLiteral("session.history"), params);
      if (!self) co_return;
      for (const auto& value : page.value(QStringLiteral("events")).toArray()) {
        if (value.isObject()) records.append(value.toObject());
      }
      // Only a real boolean true continues the loop; a missing or differently typed value ends it.
      if (page.value(QStringLiteral("hasMore")) != QJsonValue(true)) break;
      const QJsonValue next = page.value(QStringLiteral("nextAfterSeq"));
      const QJsonValue pageThrough = page.value(QStringLiteral("throughSeq"));
      const auto isInteger = [](const QJsonValue& v) {
        return v.isDouble() && v.toDouble() == std::floor(v.toDouble());
      };
      // The cursor must grow with every page and the upper bound must stay the same. Without the
      // first check, a host repeating nextAfterSeq 249 would keep this loop running forever.
      if (!isInteger(next) || qint64(next.toDouble()) <= after || !isInteger(pageThrough) ||
          (through && qint64(pageThrough.toDouble()) != *through))
        throw AgentFailure(QStringLiteral("history_cursor_invalid"));
      through = qint64(pageThrough.toDouble());
      after = qint64(next.toDouble());
    }
    // A busy conversation keeps its state in memory, since a rebuild would wipe the placeholder
    // and streaming messages of the running task. The records just loaded are then not used.
    if (!conversation->busy()) {
      const QString sessionId = conversation->sessionId;
      _activities.removeIf([&](const ActivityPtr& a) { return a->sessionId == sessionId; });
      conversation->messages.clear();
      // The keys have to be cleared together with the messages: _durable skips records whose key
      // it knows, so the replay would otherwise leave the conversation empty. Counters restart as
      // well, because _durable counts them up again from zero.
      conversation->appliedRecordKeys.clear();
      conversation->turn = 0;
      conversation->sequence = 0;
      conversation->inputTokens.reset();
      conversation->outputTokens.reset();
      for (const auto& record : std::as_const(records)) _durable(*conversation, record);
      // Taken from the last page read, after the replay has set the turn number that the state is
      // stored under.
      const QJsonValue lastTask = page.value(QStringLiteral("lastTask"));
      if (lastTask.isObject()) {
        const QJsonObject task = lastTask.toObject();
        const QJsonValue goal = task.value(QStringLiteral("goal"));
        conversation->goal = goal.isString() ? std::optional<QString>(goal.toString()) : std::nullopt;
        static const QSet<QString> finals = {agent_state::kInterrupted, agent_state::kFailed,
                                             agent_state::kCancelled,   agent_state::kCompleted,
                                             agent_state::kAnswered,    agent_state::kUnverified};
        const QString state = task.value(QStringLiteral("state")).toString();
        // Only end states are taken over. Any other state reported for the last task leaves the
        // conversation's own state untouched, so a replay does not make it look as if it were
        // running.
        if (finals.contains(state)) conversation->state = state;
        const QJsonValue id = task.value(QStringLiteral("id"));
        conversation->taskId = id.isString() ? std::optional<QString>(id.toString()) : std::nullopt;
        conversation->turnStates.insert(conversation->turn, conversation->state);
      }
      // A call still pending after the replay has no recorded result. It may or may not have taken
      // effect, so it is shown as interrupted and is not run again.
      for (const auto& activity : std::as_const(_activities)) {
        if (activity->sessionId != sessionId || activity->state != QLatin1String("pending")) continue;
        activity->state = agent_state::kInterrupted;
        activity->result = kUnconfirmedResult;
      }
    }
  } catch (...) {
    // Undoes the selection so the view does not stay on a conversation whose history was only
    // partly fetched; the failure then goes on to the caller.
    if (self) _selected = remembered;
    throw;
  }
  if (!self) co_return;
  // A mismatch is reported, not thrown: the conversation stays selected for reading, while _send
  // refuses to prompt in it.
  if (modelMatches(*conversation)) {
    _reasoningEffort = conversation->reasoningEffort;
  } else {
    _setError(QStringLiteral("session_model_mismatch"));
  }
}

// ---- durable records ------------------------------------------------------------------------------------

void AgentController::_durable(AgentConversation& conversation, const QJsonObject& record) {
  const QString type = record.value(QStringLiteral("type")).toString();
  if (record.value(QStringLiteral("surfaceOp")).toObject().value(QStringLiteral("op")).toString() ==
      QLatin1String("replace"))
    return;
  if (type != QLatin1String("user/message") && type != QLatin1String("assistant/message") &&
      type != QLatin1String("tool/result"))
    return;
  if (!record.value(QStringLiteral("data")).isObject()) return;
  // Type and sequence number together identify a record, for example "tool/result:12". One that
  // arrives a second time is dropped here, before it can raise counters or add tokens twice.
  const QString key = type + QLatin1Char(':') + jsonText(record.value(QStringLiteral("seq")));
  if (conversation.appliedRecordKeys.contains(key)) return;
  conversation.appliedRecordKeys.insert(key);
  // Messages and activities share one counter, which gives them a common order. An assistant
  // message numbered 5 with two tool calls is followed by activities 6 and 7. The value is kept in
  // a local because the calls below advance the counter before the message is stored.
  const int sequence = ++conversation.sequence;
  const QJsonObject data = record.value(QStringLiteral("data")).toObject();
  // The message is either nested under "message" or is the data object itself.
  const QJsonValue messageValue =
      data.contains(QStringLiteral("message")) ? data.value(QStringLiteral("message")) : QJsonValue(data);
  const QJsonObject message = messageValue.toObject();
  const QJsonValue source = message.value(QStringLiteral("source"));
  // A message without a source object counts as typed by the user. Others, under type
  // "user/message" but from another source, neither open a turn nor appear in the list.
  const bool fromUser =
      !source.isObject() || source.toObject().value(QStringLiteral("kind")).toString() == QLatin1String("user");

  if (type == QLatin1String("user/message") && fromUser) {
    // _send has already raised the turn for a prompt whose placeholder is present. If it went from
    // 2 to 3 there, the record keeps 3; in a replay there is no placeholder, so each user message
    // adds one.
    const bool pending = std::any_of(conversation.messages.begin(), conversation.messages.end(),
                                     [](const AgentMessage& m) { return m.id == QLatin1String("pending-user"); });
    if (!pending) ++conversation.turn;
  }
  bool hasToolCalls = false;
  for (const auto& part : message.value(QStringLiteral("content")).toArray()) {
    if (part.toObject().value(QStringLiteral("type")).toString() == QLatin1String("tool-call")) hasToolCalls = true;
  }
  if (type == QLatin1String("assistant/message") && message.value(QStringLiteral("content")).isArray()) {
    for (const auto& value : message.value(QStringLiteral("content")).toArray()) {
      const QJsonObject part = value.toObject();
      if (part.value(QStringLiteral("type")).toString() != QLatin1String("tool-call")) continue;
      auto activity = std::make_shared<AgentActivity>();
      activity->callId = jsonText(part.value(QStringLiteral("id")));
      activity->toolName = jsonText(part.value(QStringLiteral("name")));
      activity->sessionId = conversation.sessionId;
      const QJsonValue arguments = part.value(QStringLiteral("arguments"));
      // Arguments may be a JSON object or a string holding JSON; both end up as an object, and
      // unparsable text as an empty one.
      activity->arguments = parseObject(arguments.isString() ? arguments.toString() : jsonText(arguments));
      activity->turn = conversation.turn;
      activity->sequence = ++conversation.sequence;
      activity->state = QStringLiteral("pending");
      _activities.append(activity);
    }
  }
  if (type == QLatin1String("tool/result") && messageValue.isObject()) {
    QString callId = message.value(QStringLiteral("toolCallId")).toString();
    if (!message.contains(QStringLiteral("toolCallId")))
      callId = source.toObject().value(QStringLiteral("callId")).toString();
    ActivityPtr activity;
    // Searched from the newest back, so if a call id occurs twice in a session the result goes to
    // the latest call.
    for (auto it = _activities.rbegin(); it != _activities.rend(); ++it) {
      if ((*it)->sessionId == conversation.sessionId && (*it)->callId == callId) {
        activity = *it;
        break;
      }
    }
    if (!activity) return;
    activity->state =
        message.value(QStringLiteral("isError")) == QJsonValue(true) ? agent_state::kFailed : agent_state::kCompleted;
    activity->endedAt = QDateTime::currentDateTime();
    activity->result = messageText(message);
    static const QSet<QString> processTools = {QStringLiteral("execute"), QStringLiteral("process_status"),
                                               QStringLiteral("process_wait"), QStringLiteral("process_cancel")};
    static const QSet<QString> writeTools = {QStringLiteral("workspace_write"), QStringLiteral("workspace_edit"),
                                             QStringLiteral("document_create")};
    // A process tool can succeed as a call while its command did not. Its JSON result therefore
    // corrects the state: "running" is tested first, then any exitCode other than 0 or a timedOut
    // of true marks failure. Results that are not JSON objects leave it completed.
    if (activity->state == agent_state::kCompleted && processTools.contains(activity->toolName)) {
      const QJsonDocument document = QJsonDocument::fromJson(activity->result->toUtf8());
      if (document.isObject()) {
        const QJsonObject result = document.object();
        if (result.value(QStringLiteral("state")).toString() == QLatin1String("running")) {
          activity->state = agent_state::kRunning;
        } else if (result.contains(QStringLiteral("exitCode")) &&
                   result.value(QStringLiteral("exitCode")) != QJsonValue(0)) {
          activity->state = agent_state::kFailed;
        } else if (result.value(QStringLiteral("timedOut")) == QJsonValue(true)) {
          activity->state = agent_state::kFailed;
        }
      }
    }
    if (activity->state == agent_state::kCompleted && writeTools.contains(activity->toolName)) {
      const QJsonDocument document = QJsonDocument::fromJson(activity->result->toUtf8());
      const QJsonObject result = document.object();
      const QJsonValue backup = result.value(QStringLiteral("backupId"));
      const QJsonValue sha = result.value(QStringLiteral("sha256"));
      // _changes is not cleared before a replay, so the same write result comes by again whenever
      // its conversation is selected. The backup id keeps one entry per change.
      const bool listed = std::any_of(_changes.begin(), _changes.end(),
                                      [&](const AgentChange& c) { return c.backupId == backup.toString(); });
      if (document.isObject() && _workspacePath && backup.isString() && sha.isString() && !listed) {
        AgentChange change;
        change.path = result.contains(QStringLiteral("path"))
                          ? jsonText(result.value(QStringLiteral("path")))
                          : jsonText(activity->arguments.value(QStringLiteral("path")));
        change.backupId = backup.toString();
        change.sha256 = sha.toString();
        // Anything but an explicit true for "existed", including a missing key, counts as a newly
        // created file.
        change.created = result.value(QStringLiteral("existed")) != QJsonValue(true);
        change.workspace = *_workspacePath;
        _changes.append(change);
      }
    }
    return;
  }

  if (type == QLatin1String("user/message") && !fromUser) return;
  // Usage of 1200 in and 300 out adds 1500 to the task's sum, which _send sets back to zero for
  // each prompt. The limit is reached at equality. The busy test keeps replayed records from
  // cancelling anything, because _select replays only into idle conversations.
  if (const auto usage = recordUsage(data)) {
    conversation.inputTokens = conversation.inputTokens.value_or(0) + usage->first;
    conversation.outputTokens = conversation.outputTokens.value_or(0) + usage->second;
    const qint64 tokens = (_taskTokens[conversation.sessionId] += usage->first + usage->second);
    if (tokenLimit > 0 && tokens >= tokenLimit && conversation.busy()) {
      _setError(QStringLiteral("task_token_limit"));
      // Cancelling needs shared ownership, as it goes on after this method has returned. QCoro
      // tasks start at once, so the state is already cancelling when the call comes back.
      if (auto shared = _conversation(conversation.sessionId)) _cancelConversation(shared);
    }
  }
  const bool user = type == QLatin1String("user/message");
  // Points into the message list, so everything needed from it must be copied before removeIf
  // below changes that list. The streamed message's model and configuration win over the
  // conversation's.
  const AgentMessage* streaming = nullptr;
  for (auto it = conversation.messages.crbegin(); it != conversation.messages.crend(); ++it) {
    if (it->streaming) {
      streaming = &*it;
      break;
    }
  }
  QString reasoning;
  std::optional<QString> configId = conversation.configId;
  std::optional<QString> model = conversation.model;
  if (streaming) {
    configId = streaming->configId;
    model = streaming->model;
  }
  if (!user) {
    reasoning = messageReasoning(message, data);
    if (reasoning.isEmpty() && streaming) reasoning = streaming->reasoning;
  }
  const QString text = messageText(message);
  if (user) {
    conversation.messages.removeIf([](const AgentMessage& m) { return m.id == QLatin1String("pending-user"); });
  } else {
    conversation.messages.removeIf([](const AgentMessage& m) { return m.streaming; });
  }
  if (text.isEmpty() && reasoning.isEmpty()) return;
  AgentMessage out;
  out.id = key;
  out.role = user ? QStringLiteral("user") : QStringLiteral("assistant");
  out.text = text;
  out.reasoning = reasoning;
  out.configId = configId;
  out.model = model;
  out.turn = conversation.turn;
  out.sequence = sequence;
  out.hasToolCalls = hasToolCalls;
  conversation.messages.append(out);
}

// ---- prompts --------------------------------------------------------------------------------------------

QCoro::Task<void> AgentController::send(QString text, QList<AgentAttachment> attachments,
                                        std::optional<QString> resumeTaskId) {
  // Blank text and calls during a running task, a selection or a change of connection or
  // permission are ignored without an error, and an earlier error stays in place.
  if (text.trimmed().isEmpty() || (_selected && _selected->busy()) || _selecting || _switching || _connecting ||
      _changingPermission)
    co_return;
  _errorCode.reset();
  _errorDetail.reset();
  const std::function<QCoro::Task<void>()> run = [this, text, attachments, resumeTaskId]() {
    return _send(text, attachments, resumeTaskId);
  };
  co_await guard(run);
}

// Does all checks and loading before it changes the conversation, so a refusal leaves no trace in
// it. The parameters are taken by value because the coroutine needs them after its first
// suspension.
QCoro::Task<void> AgentController::_send(QString text, QList<AgentAttachment> attachments,
                                         std::optional<QString> resumeTaskId) {
  QPointer<AgentController> self(this);
  if (!_selected) {
    co_await _newConversation(text.trimmed());
    if (!self || !_selected) co_return;
  }
  const auto conversation = _selected;
  if (!workspaceMatches(*conversation)) throw AgentFailure(QStringLiteral("select_original_workspace"));
  if (!modelMatches(*conversation)) throw AgentFailure(QStringLiteral("session_model_mismatch"));
  if (attachments.size() > kMaxAttachments) throw AgentFailure(QStringLiteral("too_many_attachments"));
  QStringList modules;
  std::optional<QJsonObject> persona;
  // A resumed task is sent with an empty module list and no persona; they are loaded only for a
  // new task.
  if (!resumeTaskId) {
    if (_taskModules) {
      const auto model = _provider ? std::optional<QString>(_provider->model) : std::nullopt;
      auto loaded = co_await _taskModules(conversation->sessionId, model);
      if (!self) co_return;
      if (loaded) modules = *loaded;
    }
    if (_taskPersona) {
      persona = co_await _taskPersona();
      if (!self) co_return;
    }
    if (persona && !_personaCapability) throw AgentFailure(QStringLiteral("persona_unsupported"));
  }
  // The waits above give the user time to pick another conversation. The prompt is then dropped,
  // as it was meant for the one selected at the start.
  if (_disposed || _selected != conversation) co_return;
  if (!_transport) throw AgentFailure(QStringLiteral("runtime_disconnected"));

  conversation->attachments = attachments;
  const QString prompt = AgentAttachment::prompt(text, attachments);
  conversation->goal = text;
  conversation->state = agent_state::kQueued;
  // Until the host answers, taskId still holds the previous task, so that id is marked stale and
  // promptInFlight shows that a new one is on its way.
  if (conversation->taskId) conversation->staleTaskIds.insert(*conversation->taskId);
  conversation->promptInFlight = true;
  conversation->toolSteps = 0;
  _taskTokens[conversation->sessionId] = 0;
  ++conversation->turn;
  ++conversation->sequence;
  AgentMessage pending;
  pending.id = QStringLiteral("pending-user");
  pending.role = QStringLiteral("user");
  pending.text = prompt;
  pending.turn = conversation->turn;
  pending.sequence = conversation->sequence;
  conversation->messages.append(pending);
  _notify();

  QJsonObject params{{QStringLiteral("sessionId"), conversation->sessionId},
                     {QStringLiteral("text"), prompt},
                     {QStringLiteral("modules"), QJsonArray::fromStringList(modules)}};
  if (persona) params.insert(QStringLiteral("persona"), *persona);
  if (resumeTaskId) params.insert(QStringLiteral("resumeTaskId"), *resumeTaskId);
  // The host serves some calls itself (reads of earlier outputs) and holds them to the same limit.
  if (stepLimit > 0) params.insert(QStringLiteral("stepLimit"), stepLimit);
  try {
    const QJsonObject answer = co_await _transport->request(QStringLiteral("session.prompt"), params);
    if (!self) co_return;
    const QJsonObject task = answer.value(QStringLiteral("task")).toObject();
    const QString taskId = jsonText(task.value(QStringLiteral("id")));
    conversation->taskId = taskId;
    conversation->promptInFlight = false;
    _dropTaskTimer(conversation->sessionId);
    if (conversation->busy() && minuteLimit > 0) _armTaskTimer(conversation);
    // Events can arrive before this answer does. The state from the answer is used only if nothing
    // has moved the conversation on from queued, so newer news is not overwritten.
    if (conversation->state == agent_state::kQueued)
      conversation->state = task.value(QStringLiteral("state")).toVariant().toString();
  } catch (...) {
    if (self) {
      // Leaves the conversation idle and removes the placeholder, which would otherwise make the
      // next user record look like the echo of this prompt and skip its turn.
      conversation->state = agent_state::kFailed;
      conversation->promptInFlight = false;
      conversation->messages.removeIf([](const AgentMessage& m) { return m.id == QLatin1String("pending-user"); });
      conversation->attachments.clear();
    }
    throw;
  }
}

// Must run after taskId is set, since the callback compares against the id captured here: a timer
// left from an earlier task cannot cancel a later one. The weak pointer lets the conversation go
// while the timer is waiting.
void AgentController::_armTaskTimer(const ConversationPtr& conversation) {
  const auto taskId = conversation->taskId;
  std::weak_ptr<AgentConversation> weak = conversation;
  // 64-bit milliseconds: a limit of many minutes must not wrap.
  const std::chrono::milliseconds delay(qint64(minuteLimit) * 60000);
  _taskTimers.insert(conversation->sessionId,
                     std::shared_ptr<TimerHandle>(_clock->singleShot(delay, [this, weak, taskId] {
                       const auto c = weak.lock();
                       if (!c || _disposed || c->taskId != taskId || !c->busy()) return;
                       _setError(QStringLiteral("task_time_limit"));
                       _cancelConversation(c);
                       _notify();
                     })));
}

// Hands out the same flag for a session until _cancelConversation takes it from the map and sets
// it. Holders of the old flag then see true, while the next call here creates a fresh one starting
// at false.
AgentCheckStop AgentController::_checkStop(const QString& sessionId) {
  AgentCheckStop& stop = _checkStops[sessionId];
  if (!stop) stop = std::make_shared<std::atomic<bool>>(false);
  return stop;
}

// Taking the entry out before cancelling means a second call finds nothing and does no harm.
void AgentController::_dropTaskTimer(const QString& sessionId) {
  if (auto timer = _taskTimers.take(sessionId)) timer->cancel();
}

// Sends the fixed instruction plus the last goal as an ordinary prompt, with the old task id as
// the link to the earlier work. Attachments are not carried over, which the instruction tells the
// model.
QCoro::Task<void> AgentController::continueTask() {
  if (!_selected || !_selected->canResume() || anyBusy()) co_return;
  QString text = kResumeInstruction;
  if (_selected->goal) text += QStringLiteral("\n\n上一轮目标：\n") + *_selected->goal;
  const QList<AgentAttachment> none;
  const auto taskId = _selected->taskId;
  co_await send(text, none, taskId);
}

QCoro::Task<void> AgentController::cancel() {
  if (!_selected || !_selected->busy()) co_return;
  co_await _cancelConversation(_selected);
}

// Stops local work first and then tells the host: timer, check flag, reviews and tools go before
// "session.cancel". The state turns to cancelling before the first suspension, so callers that do
// not wait see it too.
QCoro::Task<void> AgentController::_cancelConversation(ConversationPtr conversation) {
  QPointer<AgentController> self(this);
  // Remembered because a new task may have taken over by the time the waits end; the final state
  // is written only if the id is still the same.
  const auto taskId = conversation->taskId;
  _dropTaskTimer(conversation->sessionId);
  if (const AgentCheckStop stop = _checkStops.take(conversation->sessionId)) *stop = true;
  _reviews.removeIf([&](const ReviewPtr& r) { return r->sessionId == conversation->sessionId && r->taskId == taskId; });
  conversation->state = agent_state::kCancelling;
  if (taskId && _tools) {
    co_await _tools->cancel(*taskId);
    if (!self) co_return;
    _notify();
  }
  // The outcome is carried out of the try block in a flag because C++ does not allow co_await
  // inside a catch handler, and a failed cancel has to wait for the transport to close.
  bool cancelled = false;
  if (_transport) {
    try {
      const QJsonObject params3 = {{QStringLiteral("sessionId"), conversation->sessionId},
                                   {QStringLiteral("taskId"), taskId ? QJsonValue(*taskId) : QJsonValue()}};
      co_await _transport->request(QStringLiteral("session.cancel"), params3);
      cancelled = true;
    } catch (...) {
    }
    if (!self) co_return;
  }
  if (cancelled) {
    if (conversation->taskId == taskId) conversation->state = agent_state::kCancelled;
  } else {
    // Without the host's confirmation it is unknown whether the task stopped, so it is called
    // interrupted, not cancelled, and the connection is closed.
    if (conversation->taskId == taskId) conversation->state = agent_state::kInterrupted;
    _setError(QStringLiteral("cancel_interrupted"));
    if (_transport) {
      // The loss reaches the event handler as "transport.closed", which sets "runtime_disconnected".
      co_await _transport->close();
      if (!self) co_return;
    }
  }
  _notify();
}

// Not run through guard, unlike send and select, so the caller has to handle the exception for a
// missing transport or selection as well as a failed request.
QCoro::Task<QJsonObject> AgentController::diagnostics() {
  if (!_transport || !_selected) throw AgentFailure(QStringLiteral("runtime_disconnected"));
  const QString sessionId = _selected->sessionId;
  const QJsonObject params4 = {{QStringLiteral("sessionId"), sessionId}};
  co_return co_await _transport->request(QStringLiteral("session.diagnostics"), params4);
}

}  // namespace veko
