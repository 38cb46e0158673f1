/*
 * Serves a JSON request protocol: handle checks a request, picks a handler by its method name and
 * sends the result or an error code through the write callback. Handlers refuse bad input by
 * throwing HostRequestError, which handle turns into the error reply. Sessions and their numbered
 * records live in the store, while the provider settings, the key and the permission mode are
 * members that provider.configure and permissions.configure change. Running work reports through
 * events, and a record is announced only after the store has taken it. load should run before
 * requests are handled, since it closes tasks that an earlier host left busy.
 */
#include "agent-runtime/host/host_service.h"
#include "app/platform/common/text_cut.h"

#include "agent-runtime/host/host_task.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QUrl>
#include <cmath>

namespace veko::host {

namespace {

// Gives two lowercase hex digits per byte, so 12 bytes make 24 characters. The system generator
// needs no seed, so ids don't repeat a sequence from one start to the next.
QString randomHex(int bytes) {
  QByteArray raw(bytes, Qt::Uninitialized);
  for (int i = 0; i < bytes; ++i) raw[i] = char(QRandomGenerator::system()->bounded(256));
  return QString::fromLatin1(raw.toHex());
}

// JSON has a single number type, so 3 and 3.0 both pass while 3.5 and the string "3" do not.
bool isInteger(const QJsonValue& value) {
  if (!value.isDouble()) return false;
  const double d = value.toDouble();
  return std::isfinite(d) && d == std::floor(d);
}

// The same rule as the application's: https anywhere, plain http only on this machine.
bool endpointAllowed(const QString& text) {
  // Strict parsing refuses a malformed address instead of repairing it. User info, a query or a
  // fragment rules the address out whatever its scheme.
  const QUrl url(text, QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment())
    return false;
  const QString scheme = url.scheme().toLower();
  if (scheme == QLatin1String("https")) return true;
  const QString host = url.host().toLower();
  // QUrl gives an IPv6 host without its brackets, hence the bare ::1. The match is on the whole
  // host, so a longer name that merely begins with localhost is refused.
  return scheme == QLatin1String("http") &&
         (host == QLatin1String("127.0.0.1") || host == QLatin1String("localhost") || host == QLatin1String("::1"));
}

}  // namespace

// The store reads the directory from _options because the options parameter has already been moved
// from. This needs _options to be declared before _store in the class, as members are built in
// that order.
HostService::HostService(HostOptions options, std::function<void(const QJsonObject&)> write, QObject* parent)
    : QObject(parent), _options(std::move(options)), _write(std::move(write)), _store(_options.dataDir) {
  // endpointAllowed vets only the configured address. If Qt followed redirects by itself, a
  // request could end up at a host that never passed that check.
  _network.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

HostService::~HostService() = default;

// Leftover tasks are looked for only once the store has loaded; on failure nothing is appended and
// the store's error goes to the caller.
bool HostService::load(QString* error) {
  if (!_store.load(error)) return false;
  _interruptLeftovers();
  return true;
}

void HostService::_interruptLeftovers() {
  // A task that was busy when the previous host ended can never finish: record it as interrupted.
  for (const auto& session : _store.sessions()) {
    // Later records overwrite earlier ones, leaving each task's newest state. The separate list
    // keeps the order of first appearance, which a hash would lose, and nothing is appended while
    // the records are being walked.
    QHash<QString, QJsonObject> last;
    QStringList order;
    for (const auto& record : _store.records(session.id)) {
      if (record.value(QStringLiteral("type")).toString() != QLatin1String("task/state")) continue;
      const QString taskId = record.value(QStringLiteral("taskId")).toString();
      if (!last.contains(taskId)) order << taskId;
      last.insert(taskId, record.value(QStringLiteral("data")).toObject());
    }
    for (const auto& taskId : order) {
      QJsonObject data = last.value(taskId);
      const QString state = data.value(QStringLiteral("state")).toString();
      // Only the busy states are closed. "interrupted" is not among them, so a second restart
      // finds the task settled and adds no further record.
      if (state != QLatin1String("queued") && state != QLatin1String("running") &&
          state != QLatin1String("reviewing") && state != QLatin1String("cancelling"))
        continue;
      // The newest data is edited rather than replaced, so fields such as goal and run survive
      // into the record that history and diagnostics will read as the latest.
      data.insert(QStringLiteral("state"), QStringLiteral("interrupted"));
      data.insert(QStringLiteral("error"), QStringLiteral("host_restarted"));
      _store.append(session.id, QStringLiteral("task/state"), taskId, data);
    }
  }
}

void HostService::_answer(const QJsonValue& id, const QJsonObject& result) {
  _write(QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("result"), result}});
}

void HostService::_fail(const QJsonValue& id, const QString& code) {
  _write(
      QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("error"), QJsonObject{{QStringLiteral("code"), code}}}});
}

void HostService::_event(const QString& type, const QString& sessionId, const QString& taskId, const QJsonObject& data,
                         const QJsonObject& extra) {
  QJsonObject event{{QStringLiteral("type"), type},
                    {QStringLiteral("sessionId"), sessionId},
                    {QStringLiteral("taskId"), taskId},
                    {QStringLiteral("data"), data}};
  // Extra fields go in last, so one that shares a name with a standard field replaces it.
  for (auto it = extra.begin(); it != extra.end(); ++it) event.insert(it.key(), it.value());
  _write(QJsonObject{{QStringLiteral("event"), event}});
}

// Stores first and announces second. On false nothing was announced as history, and a known task
// has already been ended as failed, so the caller must not carry on with it.
bool HostService::_durable(const QString& sessionId, const QString& type, const QString& taskId,
                           const QJsonObject& data) {
  // The limit is measured on the compact JSON of the data alone, before the store is touched; an
  // oversized record is never handed to it.
  const bool fits = QJsonDocument(data).toJson(QJsonDocument::Compact).size() <= kRecordBytesMax;
  const auto record = fits ? _store.append(sessionId, type, taskId, data) : std::nullopt;
  if (!record) {
    // Announcing a record that is not on disk would show the user history the next start has lost.
    const QString code = fits ? QStringLiteral("history_write_failed") : QStringLiteral("record_too_large");
    if (const auto task = _tasks.value(taskId)) {
      _event(QStringLiteral("error"), sessionId, taskId, {{QStringLiteral("code"), code}});
      _end(*task, QStringLiteral("failed"), code);
    }
    return false;
  }
  _event(QStringLiteral("session.event"), sessionId, taskId, *record);
  return true;
}

// A required value must be a string but may be empty, so callers that need content test for it
// themselves, as workspace.open does. An optional value of the wrong type counts as absent.
QString HostService::text(const QJsonObject& params, const char* key, bool required) {
  const QJsonValue value = params.value(QLatin1String(key));
  if (value.isString()) return value.toString();
  if (required) throw HostRequestError{};
  return {};
}

void HostService::handle(const QJsonObject& request) {
  const QJsonValue id = request.value(QStringLiteral("id"));
  if (!id.isString() || id.toString().isEmpty() || !request.value(QStringLiteral("method")).isString()) {
    // The id is echoed only when it is a string, even an empty one; a numeric id such as 7 is
    // answered with a null id.
    _fail(id.isString() ? id : QJsonValue(), QStringLiteral("invalid_request"));
    return;
  }
  const QString method = request.value(QStringLiteral("method")).toString();
  const QJsonValue paramsValue = request.value(QStringLiteral("params"));
  // Leaving params out is the same as sending an empty object, but an explicit null is refused.
  if (!paramsValue.isObject() && !paramsValue.isUndefined()) {
    _fail(id, QStringLiteral("invalid_params"));
    return;
  }
  const QJsonObject params = paramsValue.toObject();
  // Once shutdown has been accepted, every later request gets this answer, a second shutdown
  // included.
  if (_shutdown) {
    _fail(id, QStringLiteral("shutting_down"));
    return;
  }
  // This comes before the method lookup, so an unknown method sent too early is reported as
  // not_initialized, not as method_not_found.
  if (!_initialized && method != QLatin1String("initialize") && method != QLatin1String("shutdown")) {
    _fail(id, QStringLiteral("not_initialized"));
    return;
  }
  // Each handler finishes before _answer is called with its result, so a HostRequestError thrown
  // inside it leads to the error reply alone.
  try {
    if (method == QLatin1String("initialize")) {
      _answer(id, _initialize(params));
    } else if (method == QLatin1String("permissions.configure")) {
      const QString mode = text(params, "mode");
      if (mode != QLatin1String("read-only") && mode != QLatin1String("workspace-write") &&
          mode != QLatin1String("full-access"))
        throw HostRequestError{};
      _permission = mode;
      _answer(id, {});
    } else if (method == QLatin1String("provider.configure")) {
      _answer(id, _configureProvider(params));
    } else if (method == QLatin1String("session.list")) {
      QJsonArray sessions;
      for (const auto& session : _store.sessions()) sessions.append(session.toJson());
      _answer(id, {{QStringLiteral("sessions"), sessions}});
    } else if (method == QLatin1String("workspace.open")) {
      const QString workspaceId = text(params, "workspaceId");
      const QString path = text(params, "path");
      if (workspaceId.isEmpty() || path.isEmpty()) throw HostRequestError{};
      _store.putWorkspace(workspaceId, path);
      _answer(id, {});
    } else if (method == QLatin1String("session.create")) {
      const QString workspaceId = text(params, "workspaceId");
      const auto path = _store.workspacePath(workspaceId);
      if (!path) throw HostRequestError{QStringLiteral("workspace_not_open")};
      HostSession session;
      session.id = QStringLiteral("session-") + randomHex(12);
      session.title = veko::platform::leftBetweenCharacters(text(params, "title", false), 200);
      // A title that is missing or only spaces gets the default; otherwise its spaces are kept as
      // sent.
      if (session.title.trimmed().isEmpty()) session.title = QStringLiteral("任务");
      session.workspaceId = workspaceId;
      session.workspacePath = *path;
      // Copied from the settings in force now. A later provider.configure leaves this session's
      // model alone; session.configure is what changes it.
      session.model = _options.model;
      session.providerId = params.value(QStringLiteral("providerId")).isString()
                               ? params.value(QStringLiteral("providerId"))
                               : QJsonValue(_options.providerId);
      session.configId = params.value(QStringLiteral("configId")).isString() ? params.value(QStringLiteral("configId"))
                                                                             : QJsonValue(QJsonValue::Null);
      session.reasoningEffort = QJsonValue::Null;
      session.createdAt = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
      _store.putSession(session);
      _answer(id, {{QStringLiteral("session"), session.toJson()}});
    } else if (method == QLatin1String("session.resume")) {
      auto* session = _store.session(text(params, "sessionId"));
      if (!session) throw HostRequestError{QStringLiteral("session_not_found")};
      _answer(id, {{QStringLiteral("session"), session->toJson()}});
    } else if (method == QLatin1String("session.configure")) {
      auto* session = _store.session(text(params, "sessionId"));
      if (!session) throw HostRequestError{QStringLiteral("session_not_found")};
      HostSession changed = *session;
      // The settings are replaced as a set: a field left out of the request does not keep its
      // former value. The work is done on a copy that reaches the store through putSession.
      changed.providerId = params.value(QStringLiteral("providerId"));
      changed.model = params.value(QStringLiteral("model"));
      changed.configId = params.value(QStringLiteral("configId"));
      const QJsonValue effort = params.value(QStringLiteral("reasoningEffort"));
      changed.reasoningEffort = effort.isString() ? effort : QJsonValue(QJsonValue::Null);
      _store.putSession(changed);
      _answer(id, {{QStringLiteral("applied"), true}});
    } else if (method == QLatin1String("session.history")) {
      _answer(id, _history(params));
    } else if (method == QLatin1String("session.prompt")) {
      _answer(id, _prompt(params));
    } else if (method == QLatin1String("session.cancel")) {
      _answer(id, _cancel(params));
    } else if (method == QLatin1String("session.diagnostics")) {
      _answer(id, _diagnostics(params));
    } else if (method == QLatin1String("approval.respond")) {
      _answer(id, _approval(params));
    } else if (method == QLatin1String("tool.resolve")) {
      _answer(id, _resolve(params));
    } else if (method == QLatin1String("shutdown")) {
      _shutdown = true;
      // An aborted call does not report through onDone, so no outcome arrives here. Tasks whose
      // last stored state is still a busy one are marked interrupted by the next load.
      for (const auto& task : std::as_const(_tasks)) {
        if (task->call) task->call->abort();
      }
      // The reply is written before the signal, so the client has its answer before anything
      // reacts to the shutdown.
      _answer(id, {});
      emit shutdownRequested();
    } else {
      _fail(id, QStringLiteral("method_not_found"));
    }
  } catch (const HostRequestError& bad) {
    _fail(id, bad.code);
  }
}

QJsonObject HostService::_initialize(const QJsonObject& params) {
  // A mismatch throws before the flag is set, so other methods stay closed and the client may try
  // again.
  if (text(params, "accountScope") != _options.account) throw HostRequestError{QStringLiteral("account_mismatch")};
  _initialized = true;
  return {{QStringLiteral("protocolVersion"), 1},
          {QStringLiteral("accountScope"), _options.account},
          {QStringLiteral("capabilities"), QJsonObject{{QStringLiteral("permissions"), true},
                                                       {QStringLiteral("sessionConfigure"), true},
                                                       {QStringLiteral("persona"), true}}}};
}

QJsonObject HostService::_configureProvider(const QJsonObject& params) {
  const QString baseUrl = text(params, "baseUrl");
  const QString model = text(params, "model");
  const QString key = text(params, "apiKey");
  const QString providerId = text(params, "providerId");
  if (providerId != QLatin1String("veko-openai") && providerId != QLatin1String("deepseek-official"))
    throw HostRequestError{};
  // A refused address is not an error: the reply says baseUrlApplied false and all earlier
  // settings stay. Address, model and key change together, so a new key is never paired with the
  // old address.
  const bool applied = endpointAllowed(baseUrl);
  if (applied) {
    // The provider names the wire format: the official provider speaks messages, the others chat completions.
    _options.wireFormat =
        providerId == QLatin1String("deepseek-official") ? QStringLiteral("deepseek") : QStringLiteral("openai");
    _options.baseUrl = baseUrl;
    _options.model = model;
    _options.providerId = providerId;
    _apiKey = key;
    _configId = params.value(QStringLiteral("configId")).toString();
  }
  return {{QStringLiteral("baseUrlApplied"), applied},
          {QStringLiteral("reasoning"),
           QJsonObject{{QStringLiteral("efforts"),
                        QJsonArray{QStringLiteral("low"), QStringLiteral("medium"), QStringLiteral("high")}},
                       {QStringLiteral("defaultEffort"), QStringLiteral("medium")}}}};
}

QJsonObject HostService::_history(const QJsonObject& params) {
  const QString sessionId = text(params, "sessionId");
  if (!_store.session(sessionId)) throw HostRequestError{QStringLiteral("session_not_found")};
  const QJsonValue afterValue = params.value(QStringLiteral("afterSeq"));
  const QJsonValue limitValue = params.value(QStringLiteral("limit"));
  const QJsonValue throughValue = params.value(QStringLiteral("throughSeq"));
  // A null afterSeq or limit is refused here, whereas a null throughSeq is treated as not given.
  if ((!afterValue.isUndefined() && !isInteger(afterValue)) || (!limitValue.isUndefined() && !isInteger(limitValue)))
    throw HostRequestError{};
  const qint64 after = afterValue.isUndefined() ? -1 : afterValue.toInteger();
  const qint64 limit = limitValue.isUndefined() ? 250 : limitValue.toInteger();
  if (limit < 1 || limit > kHistoryLimitMax || after < -1) throw HostRequestError{};
  const qint64 last = _store.lastSeq(sessionId);
  // Sending back the returned throughSeq with each page fixes the upper end, so records appended
  // in the meantime do not lengthen the listing. A cursor beyond the last record is refused.
  qint64 through = last;
  if (!throughValue.isUndefined() && !throughValue.isNull()) {
    if (!isInteger(throughValue) || throughValue.toInteger() < 0 || throughValue.toInteger() > last)
      throw HostRequestError{QStringLiteral("history_cursor_invalid")};
    through = throughValue.toInteger();
  }
  // Records are numbered 1, 2, ... in their file order, so the page is a slice.
  const auto& records = _store.records(sessionId);
  QJsonArray events;
  qint64 next = after;
  qint64 bytes = 0;
  // With 600 small records and the defaults, the first page holds 1 to 250 and returns 250 as the
  // next cursor; the pages after 250 and 500 end at 500 and 600, where hasMore turns false. Both
  // -1 and 0 start at record 1.
  for (qint64 seq = std::max<qint64>(after + 1, 1); seq <= through && events.size() < limit; ++seq) {
    const QJsonObject& record = records.at(seq - 1);
    const qint64 size = QJsonDocument(record).toJson(QJsonDocument::Compact).size();
    // The first record is taken whatever its size. Otherwise one larger than the page limit would
    // give an empty page with an unmoved cursor, and the client could never get past it.
    if (!events.isEmpty() && bytes + size > kHistoryPageBytes) break;
    bytes += size;
    events.append(record);
    next = seq;
  }
  QJsonValue lastTask = QJsonValue::Null;
  // The search starts from the upper end rather than the end of this page, so every page of one
  // listing names the same latest task.
  for (qint64 seq = through; seq >= 1; --seq) {
    const QJsonObject& record = records.at(seq - 1);
    if (record.value(QStringLiteral("type")).toString() != QLatin1String("task/state")) continue;
    const QJsonObject data = record.value(QStringLiteral("data")).toObject();
    lastTask = QJsonObject{{QStringLiteral("id"), record.value(QStringLiteral("taskId"))},
                           {QStringLiteral("goal"), data.value(QStringLiteral("goal"))},
                           {QStringLiteral("state"), data.value(QStringLiteral("state"))}};
    break;
  }
  return {{QStringLiteral("events"), events},
          {QStringLiteral("hasMore"), next < through},
          {QStringLiteral("nextAfterSeq"), next},
          {QStringLiteral("throughSeq"), through},
          {QStringLiteral("lastTask"), lastTask}};
}

// Reduces the session's records to one entry per task, in order of first appearance and with its
// newest state, plus the model receipts in stored order.
QJsonObject HostService::_diagnostics(const QJsonObject& params) {
  const QString sessionId = text(params, "sessionId");
  if (!_store.session(sessionId)) throw HostRequestError{QStringLiteral("session_not_found")};
  QHash<QString, QJsonObject> runs;
  QStringList order;
  QJsonArray receipts;
  for (const auto& record : _store.records(sessionId)) {
    const QString type = record.value(QStringLiteral("type")).toString();
    const QString taskId = record.value(QStringLiteral("taskId")).toString();
    if (type == QLatin1String("model/receipt")) {
      receipts.append(record.value(QStringLiteral("data")));
    } else if (type == QLatin1String("task/state")) {
      if (!runs.contains(taskId)) order << taskId;
      runs.insert(taskId, record.value(QStringLiteral("data")).toObject());
    }
  }
  QJsonArray taskRuns;
  for (const auto& taskId : order) {
    const QJsonObject data = runs.value(taskId);
    // A task whose newest state carries no run object still gets an entry, holding just its id and
    // state.
    QJsonObject run = data.value(QStringLiteral("run")).toObject();
    run.insert(QStringLiteral("taskId"), taskId);
    run.insert(QStringLiteral("state"), data.value(QStringLiteral("state")));
    taskRuns.append(run);
  }
  return {{QStringLiteral("taskRuns"), taskRuns}, {QStringLiteral("receipts"), receipts}};
}

}  // namespace veko::host
