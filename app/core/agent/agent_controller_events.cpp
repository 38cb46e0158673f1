// AgentController: the live events of the host, the tool calls it asks for, and approvals.

#include "app/core/agent/agent_controller.h"

#include "app/core/agent/agent_transport.h"
#include "app/platform/clock.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTimer>
#include <algorithm>

namespace veko {

namespace {

QString valueText(const QJsonValue& value) {
  if (value.isString()) return value.toString();
  if (value.isDouble()) return QString::number(value.toDouble(), 'g', 17);
  if (value.isBool()) return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
  return QString();
}

const QString kPreviewUnavailable = QStringLiteral("暂无法预览；操作仍会校验文件哈希，文件变化时将拒绝覆盖。");

}  // namespace

QString AgentController::_approvalKey(const QString& taskId, const QString& tool, const QJsonObject& args) {
  // QJsonObject keeps its keys sorted, so equal arguments give equal text.
  return taskId + QLatin1Char('\n') + tool + QLatin1Char('\n') +
         QString::fromUtf8(QJsonDocument(args).toJson(QJsonDocument::Compact));
}

void AgentController::_event(const QJsonObject& event) {
  if (_disposed) return;
  const QString type = event.value(QStringLiteral("type")).toString();
  if (type == QLatin1String("transport.closed")) {
    _taskTimers.clear();
    _connected = false;
    _setError(QStringLiteral("runtime_disconnected"));
    for (const auto& conversation : std::as_const(_conversations)) {
      if (conversation->busy()) conversation->state = agent_state::kInterrupted;
    }
    _reviews.clear();
    _allowedOnce.clear();
    _userAllowedOnce.clear();
    _approvedReviews.clear();
    _closeTools();
    _notify();
    return;
  }
  const auto conversation = _conversation(event.value(QStringLiteral("sessionId")).toString());
  if (!conversation) return;
  const QJsonValue taskValue = event.value(QStringLiteral("taskId"));
  const std::optional<QString> taskId =
      taskValue.isUndefined() || taskValue.isNull() ? std::nullopt : std::optional<QString>(valueText(taskValue));
  const QJsonObject data = event.value(QStringLiteral("data")).toObject();
  const QString state = data.value(QStringLiteral("state")).toString();

  if (type == QLatin1String("task.status") && conversation->promptInFlight && taskId &&
      !conversation->staleTaskIds.contains(*taskId) &&
      (state == agent_state::kQueued || state == agent_state::kRunning)) {
    conversation->taskId = taskId;
    conversation->promptInFlight = false;
  }
  if (taskId && (taskId != conversation->taskId || conversation->staleTaskIds.contains(*taskId))) return;
  if ((type == QLatin1String("assistant.delta") || type == QLatin1String("approval.request") ||
       type == QLatin1String("tool.execute")) &&
      !conversation->busy())
    return;

  if (type == QLatin1String("task.status")) {
    conversation->taskId = taskId;
    conversation->state = data.value(QStringLiteral("state")).toVariant().toString();
    conversation->turnStates.insert(conversation->turn, conversation->state);
    if (data.value(QStringLiteral("error")).toString() == QLatin1String("task_step_limit"))
      _setError(QStringLiteral("task_step_limit"));
    if (conversation->state == agent_state::kQueued && taskId && _tools &&
        data.value(QStringLiteral("moduleTools")).isArray()) {
      QStringList tools;
      for (const auto& tool : data.value(QStringLiteral("moduleTools")).toArray()) tools << valueText(tool);
      _tools->authorizeModuleTools(*taskId, tools);
    }
    if (!conversation->busy()) _taskEnded(*conversation);
  } else if (type == QLatin1String("session.event")) {
    _durable(*conversation, data);
    // The host answers reads of earlier outputs itself, so they never pass through _tool; they are
    // steps of the task all the same, counted when their result is recorded.
    const QJsonObject message =
        data.value(QStringLiteral("data")).toObject().value(QStringLiteral("message")).toObject();
    if (data.value(QStringLiteral("type")).toString() == QLatin1String("tool/result") &&
        message.value(QStringLiteral("toolName")).toString() == QLatin1String("tool_output_read") &&
        conversation->busy() && conversation->state != agent_state::kCancelling) {
      ++conversation->toolSteps;
      if (stepLimit > 0 && conversation->toolSteps > stepLimit) {
        _setError(QStringLiteral("task_step_limit"));
        _cancelConversation(conversation);
      }
    }
  } else if (type == QLatin1String("assistant.delta")) {
    const QString attemptId = valueText(event.value(QStringLiteral("attemptId")));
    const qint64 index = qint64(event.value(QStringLiteral("index")).toDouble(0));
    if (conversation->deltaPositions.value(attemptId, -1) >= index) return;
    conversation->deltaPositions.insert(attemptId, index);
    const QString id = QStringLiteral("stream:") + attemptId;
    AgentMessage* message = nullptr;
    for (auto& m : conversation->messages) {
      if (m.id == id) message = &m;
    }
    if (!message) {
      AgentMessage fresh;
      fresh.id = id;
      fresh.role = QStringLiteral("assistant");
      fresh.streaming = true;
      if (_provider) {
        fresh.configId = _provider->id;
        fresh.model = _provider->model;
      }
      fresh.turn = conversation->turn;
      fresh.sequence = ++conversation->sequence;
      conversation->messages.append(fresh);
      message = &conversation->messages.last();
    }
    const QString piece = data.value(QStringLiteral("text")).toString();
    if (data.value(QStringLiteral("kind")).toString() == QLatin1String("reasoning")) {
      message->reasoning += piece;
    } else {
      message->text += piece;
    }
  } else if (type == QLatin1String("approval.request")) {
    auto review = std::make_shared<AgentReview>();
    review->requestId = valueText(data.value(QStringLiteral("requestId")));
    review->sessionId = conversation->sessionId;
    review->taskId = valueText(taskValue);
    review->toolName = valueText(data.value(QStringLiteral("toolName")));
    review->arguments = data.value(QStringLiteral("args")).toObject();
    _reviews.append(review);
    if (!agentPermissionAllows(_permissionMode, review->toolName)) {
      _preview(review);
      review->checked = true;
      _respond(review, false, false);
    } else {
      _checkReview(review, _permissionEpoch);
    }
  } else if (type == QLatin1String("tool.execute")) {
    _tool(conversation, event);
  } else if (type == QLatin1String("tool.cancel")) {
    if (taskId && _tools) _tools->cancel(*taskId);
  } else if (type == QLatin1String("error")) {
    _dropTaskTimer(conversation->sessionId);
    _setError(QStringLiteral("task_failed"));
    conversation->state = agent_state::kFailed;
  }
  _notify();
}

void AgentController::_taskEnded(AgentConversation& conversation) {
  const QString taskId = conversation.taskId.value_or(QString());
  if (_tools) {
    _tools->cancel(taskId);
    _tools->revokeAttachmentReads(taskId);
    _tools->revokeModuleTools(taskId);
  }
  conversation.attachments.clear();
  _dropTaskTimer(conversation.sessionId);
  _reviews.removeIf([&](const ReviewPtr& r) { return r->sessionId == conversation.sessionId; });
  const QString prefix = taskId + QLatin1Char('\n');
  _allowedOnce.removeIf([&](const QString& key) { return key.startsWith(prefix); });
  _userAllowedOnce.removeIf([&](const QString& key) { return key.startsWith(prefix); });
  _approvedReviews.removeIf([&](const auto& entry) { return entry.key().startsWith(prefix); });
  for (auto& message : conversation.messages) message.streaming = false;
  if (!anyBusy() && _pendingProvider) {
    QPointer<AgentController> self(this);
    const AiProvider pending = *_pendingProvider;
    const auto wire = _pendingWireFormat;
    QTimer::singleShot(0, this, [self, pending, wire] {
      if (!self || self->_disposed || self->anyBusy() || !self->_pendingProvider ||
          self->_pendingProvider->id != pending.id || self->_pendingProvider->baseUrl != pending.baseUrl ||
          self->_pendingProvider->model != pending.model)
        return;
      self->switchProvider(pending, wire);
    });
  }
}

QCoro::Task<void> AgentController::_tool(ConversationPtr conversation, QJsonObject event) {
  QPointer<AgentController> self(this);
  const QString taskId = valueText(event.value(QStringLiteral("taskId")));
  const QJsonObject data = event.value(QStringLiteral("data")).toObject();
  const QString callId = valueText(data.value(QStringLiteral("callId")));
  const QString name = valueText(data.value(QStringLiteral("name")));
  const QJsonObject args = data.value(QStringLiteral("args")).toObject();

  ActivityPtr activity;
  for (auto it = _activities.rbegin(); it != _activities.rend(); ++it) {
    if ((*it)->sessionId == conversation->sessionId && (*it)->callId == callId &&
        (*it)->state == QLatin1String("pending")) {
      activity = *it;
      break;
    }
  }
  if (!activity) {
    activity = std::make_shared<AgentActivity>();
    activity->callId = callId;
    activity->toolName = name;
    activity->sessionId = conversation->sessionId;
    activity->arguments = args;
    activity->turn = conversation->turn;
    activity->sequence = ++conversation->sequence;
    _activities.append(activity);
  }
  activity->state = agent_state::kRunning;
  // The host's acceptance snapshot after the model's last call is its own check, not a step the model
  // took: counting it would cancel a task that stayed within its limit just as it finished.
  if (!(name == QLatin1String("workspace_snapshot") && callId.startsWith(QStringLiteral("acceptance-"))))
    ++conversation->toolSteps;
  _notify();

  QJsonObject result;
  try {
    if (!_tools) throw AgentFailure(QStringLiteral("tool_unavailable"));
    if (stepLimit > 0 && conversation->toolSteps > stepLimit) {
      _setError(QStringLiteral("task_step_limit"));
      _cancelConversation(conversation);
      throw AgentFailure(QStringLiteral("task_step_limit"));
    }
    if (conversation->taskId != taskId || !conversation->busy()) throw AgentFailure(QStringLiteral("cancelled"));
    // Under everyAction the user's own "allowed-once" for exactly this call is the only way an acting
    // tool runs; a host that skipped the approval request gets nothing done. Every run uses up the
    // approval it had, whatever the style, so one "allowed-once" never lets a repeat through later.
    const QString key = _approvalKey(taskId, name, args);
    const bool approved = _allowedOnce.remove(key);
    const bool byUser = _userAllowedOnce.remove(key);
    const ReviewPtr approvedBy = _approvedReviews.take(key);
    if (_approvalStyle == AgentApprovalStyle::everyAction && agentToolActs(name) && !approved)
      throw AgentFailure(QStringLiteral("approval_required"));
    // A write that this computer would act on later runs only on the user's own approval, whatever the
    // style and whatever the host asked.
    if (!byUser) {
      const std::optional<QString> needsUser =
          co_await agentWriteNeedsUserOffThread(name, args, _writeRoot(), _checkStop(conversation->sessionId));
      if (!self || _disposed) co_return;
      if (needsUser) throw AgentFailure(QStringLiteral("approval_required"));
      if (conversation->taskId != taskId || !conversation->busy()) throw AgentFailure(QStringLiteral("cancelled"));
    }
    _tools->authorizeAttachmentReads(taskId, conversation->attachments);
    QJsonObject marked = args;
    marked.insert(QStringLiteral("_vekoCallId"), callId);
    marked.insert(QStringLiteral("_vekoSessionId"), conversation->sessionId);
    // Always set, so a model's own key of that name never stands in for the user.
    marked.insert(QStringLiteral("_vekoUserApproved"), byUser);
    const qsizetype changesBefore = _changes.size();
    result = co_await _tools->execute(name, marked, taskId);
    if (!self) co_return;
    // The changes this write made carry the preview its review showed, so the list shows what was approved.
    if (approvedBy && approvedBy->preview) {
      const QJsonValue path = args.value(QStringLiteral("path"));
      for (qsizetype i = std::min(changesBefore, _changes.size()); i < _changes.size(); ++i) {
        if (path.isString() && _changes[i].path == path.toString() && !_changes[i].preview)
          _changes[i].preview = approvedBy->preview;
      }
    }
    activity->state =
        result.value(QStringLiteral("ok")) == QJsonValue(false) ? agent_state::kFailed : agent_state::kCompleted;
    static const QSet<QString> processTools = {QStringLiteral("execute"), QStringLiteral("module_test_run"),
                                               QStringLiteral("process_status"), QStringLiteral("process_wait"),
                                               QStringLiteral("process_cancel")};
    if (processTools.contains(name) && result.value(QStringLiteral("ok")) != QJsonValue(false)) {
      const QJsonValue content = result.value(QStringLiteral("content"));
      QJsonObject state;
      if (content.isObject()) {
        state = content.toObject();
      } else {
        const QJsonDocument document = QJsonDocument::fromJson(content.toString().toUtf8());
        if (!content.isString() || !document.isObject()) throw AgentFailure(QStringLiteral("tool_failed"));
        state = document.object();
      }
      if (state.value(QStringLiteral("state")).toString() == QLatin1String("running")) {
        activity->state = agent_state::kRunning;
      } else if (state.contains(QStringLiteral("exitCode")) &&
                 state.value(QStringLiteral("exitCode")) != QJsonValue(0)) {
        activity->state = agent_state::kFailed;
      } else if (state.value(QStringLiteral("timedOut")) == QJsonValue(true)) {
        activity->state = agent_state::kFailed;
      }
    }
    const QJsonValue content = result.value(QStringLiteral("content"));
    activity->result = content.isString() ? content.toString()
                       : content.isObject()
                           ? QString::fromUtf8(QJsonDocument(content.toObject()).toJson(QJsonDocument::Compact))
                           : QString();
  } catch (const AgentFailure& failure) {
    if (!self) co_return;
    result = {{QStringLiteral("ok"), false}, {QStringLiteral("error"), failure.code()}};
    activity->state = failure.code() == QLatin1String("cancelled") ? agent_state::kCancelled : agent_state::kFailed;
    activity->result = failure.code();
  } catch (...) {
    if (!self) co_return;
    result = {{QStringLiteral("ok"), false}, {QStringLiteral("error"), QStringLiteral("tool_failed")}};
    activity->state = agent_state::kFailed;
    activity->result = QStringLiteral("tool_failed");
  }
  if (!self || _disposed) co_return;
  activity->endedAt = _clock->now();
  if (_transport) {
    QJsonObject params{{QStringLiteral("callId"), callId},
                       {QStringLiteral("sessionId"), conversation->sessionId},
                       {QStringLiteral("taskId"), taskId},
                       {QStringLiteral("result"), result}};
    // The host drops a line over the cap unread, so a result that large would leave its task waiting
    // for good; it gets an answer it can take instead. (Bytes are never fewer than characters.)
    if (QJsonDocument(params).toJson(QJsonDocument::Compact).size() > LocalAgentTransport::kLineLimit - 1024) {
      params.insert(QStringLiteral("result"),
                    QJsonObject{{QStringLiteral("ok"), false},
                                {QStringLiteral("error"), QStringLiteral("tool_output_too_large")}});
      activity->state = agent_state::kFailed;
      activity->result = QStringLiteral("tool_output_too_large");
    }
    try {
      co_await _transport->request(QStringLiteral("tool.resolve"), params);
    } catch (...) {
    }
    if (!self) co_return;
  }
  _notify();
}

namespace {
// What "document_create" writes for a text format, as the office worker lays it out, or none where the file
// is not text (or its arguments are not plain texts, which the worker would spell in its own way).
std::optional<QString> documentText(const QJsonObject& args) {
  const QString path = valueText(args.value(QStringLiteral("path")));
  const QString format = (args.contains(QStringLiteral("format")) ? valueText(args.value(QStringLiteral("format")))
                                                                  : path.section(QLatin1Char('.'), -1))
                             .toLower();
  const QJsonValue title = args.value(QStringLiteral("title"));
  const QJsonValue content = args.value(QStringLiteral("content"));
  const QJsonValue rows = args.value(QStringLiteral("rows"));
  const auto plain = [](const QJsonValue& v) { return v.isUndefined() || v.isNull() || v.isString(); };
  if (!plain(title) || !plain(content)) return std::nullopt;
  const QString heading = title.toString();
  if (format == QLatin1String("txt"))
    return (heading.isEmpty() ? QString() : heading + QStringLiteral("\n\n")) + content.toString();
  if (format == QLatin1String("md"))
    return (heading.isEmpty() ? QString() : QStringLiteral("# ") + heading + QStringLiteral("\n\n")) +
           content.toString();
  const bool noRows = rows.isUndefined() || rows.isNull() || (rows.isArray() && rows.toArray().isEmpty());
  if (format == QLatin1String("csv") && noRows) return content.toString();
  return std::nullopt;
}
}  // namespace

QCoro::Task<void> AgentController::_preview(ReviewPtr review) {
  const bool document = review->toolName == QLatin1String("document_create");
  if (review->toolName != QLatin1String("workspace_write") && review->toolName != QLatin1String("workspace_edit") &&
      !document)
    co_return;
  if (!_tools) co_return;
  QPointer<AgentController> self(this);
  try {
    const std::optional<QString> documentNext = document ? documentText(review->arguments) : std::nullopt;
    if (document && !documentNext) throw AgentFailure(QStringLiteral("file_not_text"));
    QString current;
    try {
      // The whole file, as far as the files helper reads one: a page of it would leave an edit past the
      // page out of the preview, and a write's preview would show the old file cut.
      const QJsonValue path = review->arguments.value(QStringLiteral("path"));
      if (!path.isString()) throw AgentFailure(QStringLiteral("path_denied"));
      const QJsonObject read = co_await _tools->readWhole(path.toString(), review->taskId);
      if (read.value(QStringLiteral("truncated")).toBool()) throw AgentFailure(QStringLiteral("file_too_large"));
      current = read.value(QStringLiteral("content")).toString();
    } catch (const AgentFailure& failure) {
      if (failure.code() != QLatin1String("file_unavailable")) throw;
    }
    if (!self) co_return;
    QString next;
    if (document) {
      next = *documentNext;
    } else if (review->toolName == QLatin1String("workspace_write")) {
      next = review->arguments.value(QStringLiteral("content")).toString();
    } else {
      next = current;
      const QString oldText = valueText(review->arguments.value(QStringLiteral("oldText")));
      const qsizetype at = next.indexOf(oldText);
      if (at >= 0) next.replace(at, oldText.size(), valueText(review->arguments.value(QStringLiteral("newText"))));
    }
    const QStringList before = current.split(QLatin1Char('\n'));
    const QStringList after = next.split(QLatin1Char('\n'));
    qsizetype first = 0;
    while (first < before.size() && first < after.size() && before[first] == after[first]) ++first;
    qsizetype endBefore = before.size();
    qsizetype endAfter = after.size();
    while (endBefore > first && endAfter > first && before[endBefore - 1] == after[endAfter - 1]) {
      --endBefore;
      --endAfter;
    }
    QStringList lines{QStringLiteral("@@ 第 ") + QString::number(first + 1) + QStringLiteral(" 行 @@")};
    for (qsizetype i = first; i < endBefore && i - first < 150; ++i) lines << QStringLiteral("- ") + before[i];
    for (qsizetype i = first; i < endAfter && i - first < 150; ++i) lines << QStringLiteral("+ ") + after[i];
    // Lines past those listed are part of what is approved all the same: the preview says how many it left
    // out rather than look complete.
    const qsizetype unlisted =
        std::max<qsizetype>(0, endBefore - first - 150) + std::max<qsizetype>(0, endAfter - first - 150);
    if (unlisted > 0)
      lines << QStringLiteral("（另有 ") + QString::number(unlisted) +
                   QStringLiteral(" 行修改未列出，请查看上方参数）");
    review->preview = lines.join(QLatin1Char('\n'));
  } catch (...) {
    if (!self) co_return;
    review->preview = kPreviewUnavailable;
  }
  _notify();
}

QCoro::Task<void> AgentController::respond(ReviewPtr review, bool allow) {
  co_await _respond(std::move(review), allow, true);
}

QCoro::Task<void> AgentController::_checkReview(ReviewPtr review, int epoch) {
  QPointer<AgentController> self(this);
  // The preview is made first, so a write approved by itself is listed with the preview its review had. The
  // write check reads the workspace's files (git's settings, ignore files): off the window's thread, and
  // nothing approves the review by itself until it has answered.
  QCoro::Task<void> preview = _preview(review);
  const std::optional<QString> userOnly = co_await agentWriteNeedsUserOffThread(
      review->toolName, review->arguments, _writeRoot(), _checkStop(review->sessionId));
  if (!self || _disposed) co_return;
  co_await preview;
  if (!self || _disposed) co_return;
  review->userOnly = userOnly;
  // A write approved by itself is the user's to see in the changes list: one whose change cannot be shown
  // there (a file too large or not text, a document that is not text) is theirs to approve.
  if (!review->userOnly && agentToolWritesFiles(review->toolName) &&
      (!review->preview || *review->preview == kPreviewUnavailable))
    review->userOnly = QStringLiteral("no_preview");
  review->checked = true;
  _notify();
  if (review->userOnly || _approvalStyle != AgentApprovalStyle::grantedScope) co_return;
  // On a later turn of the event loop, and only while nothing changed: a switch to everyAction meanwhile
  // leaves the review to the user, who now asks to see each action.
  QTimer::singleShot(0, this, [self, review, epoch] {
    if (!self || self->_disposed || self->_permissionEpoch != epoch || !self->_reviews.contains(review)) return;
    if (self->_approvalStyle != AgentApprovalStyle::grantedScope) return;
    self->_respond(review, true, false);
  });
}

std::optional<QString> AgentController::_writeRoot() const {
  if (_tools && _tools->workspaceRoot()) return _tools->workspaceRoot();
  return _workspacePath;
}

QCoro::Task<void> AgentController::_respond(ReviewPtr review, bool allow, bool byUser) {
  if (!review || review->responding || !_reviews.contains(review)) co_return;
  QPointer<AgentController> self(this);
  review->responding = true;
  _notify();
  const std::function<QCoro::Task<void>()> answer = [this, review, allow, byUser]() -> QCoro::Task<void> {
    if (!_transport) throw AgentFailure(QStringLiteral("runtime_disconnected"));
    const QString key = _approvalKey(review->taskId, review->toolName, review->arguments);
    // Noted before the answer leaves, so the tool call it unlocks finds it however fast it comes.
    if (allow) _allowedOnce.insert(key);
    if (allow && byUser) _userAllowedOnce.insert(key);
    if (allow) _approvedReviews.insert(key, review);
    const QJsonObject params{
        {QStringLiteral("requestId"), review->requestId},
        {QStringLiteral("sessionId"), review->sessionId},
        {QStringLiteral("taskId"), review->taskId},
        {QStringLiteral("outcome"), allow ? QStringLiteral("allowed-once") : QStringLiteral("rejected")}};
    try {
      co_await _transport->request(QStringLiteral("approval.respond"), params);
    } catch (...) {
      _allowedOnce.remove(key);
      _userAllowedOnce.remove(key);
      _approvedReviews.remove(key);
      throw;
    }
    _reviews.removeAll(review);
  };
  co_await guard(answer);
  if (!self) co_return;
  review->responding = false;
  _notify();
}

}  // namespace veko
