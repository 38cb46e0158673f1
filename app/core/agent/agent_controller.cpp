// AgentController: state, connection, provider, permission mode and workspace.

#include "app/core/agent/agent_controller.h"

#include "app/core/agent/agent_module_catalog.h"

#include "app/core/agent/agent_tools.h"
#include "app/core/agent/agent_transport.h"
#include "app/core/ai/official_api_host.h"
#include "app/core/backend/api.h"
#include "app/core/session/account_scope.h"
#include "app/platform/clock.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>

namespace veko {

// Connects the application to the local agent host and keeps the provider, permission mode and
// workspace in step between that host and the tool executor. connect() clears the old connection,
// then runs _connectSteps(), which creates the tools, starts the transport, shakes hands,
// configures the provider and lists the sessions. Later operations send requests over the same
// transport, mostly inside guard(), which turns exceptions into the stored error code. Since
// coroutines can outlive the controller or the connection, code looks again at a QPointer to the
// controller, and often at _tools and _transport, after a wait. Flags such as _connecting,
// _switching and _selecting keep overlapping operations out.
const QString AgentController::kDefaultOfficialApiHost = QString(kBuiltInOfficialApiHost);

QString AgentController::accountScope(const QString& serverUrl, const QString& userId) {
  return ::veko::accountScope(serverUrl, userId);
}

AgentController::AgentController(QString accountScope, TaskModules taskModules, TaskPersona taskPersona,
                                 AgentControllerOptions options, QObject* parent)
    : QObject(parent),
      _accountScope(std::move(accountScope)),
      _taskModules(std::move(taskModules)),
      _taskPersona(std::move(taskPersona)),
      _clock(options.clock ? options.clock : &Clock::system()),
      _appSupportFolder(options.appSupportFolder),
      _documentsFolder(options.documentsFolder),
      _runtimeFolder(options.runtimeFolder),
      _officialApiHost(options.officialApiHost),
      _toolsFactory(std::move(options.toolsFactory)) {
  if (_appSupportFolder.isEmpty())
    _appSupportFolder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  if (_documentsFolder.isEmpty())
    _documentsFolder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  if (_runtimeFolder.isEmpty())
    _runtimeFolder = QCoreApplication::applicationDirPath() + QStringLiteral("/agent-runtime");
  if (_officialApiHost.isEmpty()) _officialApiHost = officialApiHost();
  // Lower case is needed because _connectSteps() compares this value with a lower-cased URL host.
  _officialApiHost = _officialApiHost.toLower();
  if (!_toolsFactory) {
    _toolsFactory = [](const AgentToolExecutor::Context& context) {
      auto tools = std::make_unique<AgentTools>(context.runtimeFolder, context.dataFolder, context.recordChange,
                                                context.deniedRoots, context.accountScope, context.clock);
      // The module library's checks and text analyses serve the module capability tools.
      tools->setModuleTextTools({validateModuleTools, moduleEvidenceExtract, moduleCodeMap, moduleTestCommand});
      return tools;
    };
  }
}

AgentController::~AgentController() {
  if (!_disposed) dispose();
}

QString AgentController::dataFolder() const { return _appSupportFolder + QStringLiteral("/agent/") + _accountScope; }

// Stays silent once _disposed is set, so a coroutine that finishes late may call it without
// checking first.
void AgentController::_notify() {
  if (!_disposed) emit changed();
}

// An empty detail clears the stored one, so text from an earlier failure cannot stay beside a new
// code.
void AgentController::_setError(const QString& code, const QString& detail) {
  _errorCode = code;
  _errorDetail = detail.isEmpty() ? std::nullopt : std::optional<QString>(detail);
}

bool AgentController::anyBusy() const {
  for (const auto& conversation : _conversations) {
    if (conversation->busy()) return true;
  }
  return false;
}

// Compares workspace ids instead of path text. The answer is false until a workspace is open and
// _defaultDirectory() has worked out the default folder.
bool AgentController::usingDefaultWorkspace() const {
  return _workspacePath && _defaultFolder &&
         AgentToolExecutor::workspaceId(*_workspacePath) == AgentToolExecutor::workspaceId(*_defaultFolder);
}

// The operation is taken by value so that it lives in this coroutine's frame. The lambdas passed
// in are often coroutines themselves, and their captures must stay alive while they are suspended.
// Listeners are notified after success as well as failure.
QCoro::Task<void> AgentController::guard(std::function<QCoro::Task<void>()> operation) {
  QPointer<AgentController> self(this);
  try {
    co_await operation();
  } catch (const AgentFailure& failure) {
    if (self) self->_setError(failure.code(), failure.detail());
  } catch (const ApiException& failure) {
    if (self) self->_setError(QStringLiteral("agent_operation_failed"), failure.message());
  } catch (...) {
    if (self) self->_setError(QStringLiteral("agent_operation_failed"));
  }
  if (self) self->_notify();
}

// ---- connecting -------------------------------------------------------------------------------------

QCoro::Task<void> AgentController::connect(AiProvider provider, std::optional<QString> wireFormat) {
  if (_disposed || _connecting || _connected) co_return;
  QPointer<AgentController> self(this);
  // Set before the first wait, so a second connect() that arrives while disconnect() is running
  // returns at once.
  _connecting = true;
  co_await disconnect();
  if (!self) co_return;
  _errorCode.reset();
  _errorDetail.reset();
  _notify();
  // dispose() may have run during the wait above; starting a host now would leave it without an
  // owner to close it.
  if (_disposed) {
    _connecting = false;
    co_return;
  }
  try {
    co_await _connectSteps(std::move(provider), std::move(wireFormat));
  } catch (const AgentFailure& failure) {
    if (!self) co_return;
    _setError(failure.code(), failure.detail());
  } catch (...) {
    if (!self) co_return;
    _setError(QStringLiteral("runtime_start_failed"));
  }
  if (!self) co_return;
  // Covers each way _connectSteps() can end early, by exception or by plain return. Events are cut
  // first so that none reaches a half-closed controller. The transport is moved to a local
  // variable, which leaves _transport null for other code during the wait while the object stays
  // alive until close() ends.
  if (!_connected) {
    QObject::disconnect(_subscription);
    _closeTools();
    if (_transport) {
      auto transport = std::move(_transport);
      co_await transport->close();
      if (!self) co_return;
    }
  }
  _connecting = false;
  _notify();
}

QCoro::Task<void> AgentController::_connectSteps(AiProvider provider, std::optional<QString> wireFormat) {
  QPointer<AgentController> self(this);
  const QUrl url(provider.baseUrl, QUrl::StrictMode);
  const QString scheme = url.scheme().toLower();
  const QString host = url.host().toLower();
  // QUrl returns an IPv6 host without its brackets, hence the bare "::1".
  const bool loopback =
      host == QLatin1String("127.0.0.1") || host == QLatin1String("localhost") || host == QLatin1String("::1");
  if (!url.isValid() || host.isEmpty() || !url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment() ||
      !(scheme == QLatin1String("https") || (scheme == QLatin1String("http") && loopback)))
    throw AgentFailure(QStringLiteral("provider_endpoint_unsupported"));
  // A wire format given by the caller wins; otherwise the official host selects "deepseek" and
  // other hosts select "openai".
  QString wire =
      wireFormat ? *wireFormat : (host == _officialApiHost ? QStringLiteral("deepseek") : QStringLiteral("openai"));
  if (wire != QLatin1String("deepseek") && wire != QLatin1String("openai"))
    throw AgentFailure(QStringLiteral("provider_endpoint_unsupported"));
  const QString providerId =
      wire == QLatin1String("deepseek") ? QStringLiteral("deepseek-official") : QStringLiteral("veko-openai");
  QString baseUrl = provider.baseUrl;
  const QString path = url.path();
  // Only a bare official address is rewritten. The path "/v1/" becomes "/anthropic", while a path
  // such as "/v1/chat" matches none of the four forms and keeps the URL as entered. The rewritten
  // URL is built from the host alone, so a port in the original is dropped.
  if (wire == QLatin1String("deepseek") && host == _officialApiHost &&
      (path.isEmpty() || path == QLatin1String("/") || path == QLatin1String("/v1") || path == QLatin1String("/v1/")))
    baseUrl = QStringLiteral("https://") + _officialApiHost + QStringLiteral("/anthropic");

  const QString data = dataFolder();
  // The application support folder is passed as a denied root, and dataFolder() lies inside it.
  // The callback holds a plain pointer to the controller, which owns the tools and closes them in
  // _closeTools().
  AgentToolExecutor::Context context{
      _runtimeFolder,      data,          [this](const AgentChange& change) { _recordChange(change); },
      {_appSupportFolder}, _accountScope, _clock};
  _tools = _toolsFactory(context);

  LocalAgentTransport::StartOptions start{_runtimeFolder, data, provider.model, baseUrl, wire, _accountScope, _clock};
  auto transport = co_await LocalAgentTransport::start(start);
  if (!self) co_return;
  // The new transport is still a local variable here, so a dispose() that ran during the start
  // could not have closed it. It has to be closed on this path.
  if (_disposed) {
    _closeTools();
    co_await transport->close();
    co_return;
  }
  _transport = std::move(transport);
  _subscription = QObject::connect(_transport.get(), &LocalAgentTransport::event, this,
                                   [this](const QJsonObject& event) { _event(event); });

  const QJsonObject params1 = {{QStringLiteral("accountScope"), _accountScope},
                               {QStringLiteral("clientVersion"), QString::fromLatin1(kClientVersion)},
                               {QStringLiteral("capabilities"), QJsonObject{{QStringLiteral("execute"), true}}}};
  const QJsonObject initialized = co_await _transport->request(QStringLiteral("initialize"), params1);
  if (!self) co_return;
  // The host must answer with the number 1 and repeat the same account scope. QJsonValue compares
  // types as well, so the string "1" would fail.
  if (initialized.value(QStringLiteral("protocolVersion")) != QJsonValue(1) ||
      initialized.value(QStringLiteral("accountScope")) != QJsonValue(_accountScope))
    throw AgentFailure(QStringLiteral("protocol_mismatch"));
  const QJsonObject capabilities = initialized.value(QStringLiteral("capabilities")).toObject();
  // A capability counts only when it is the JSON value true; a missing entry or the string "true"
  // leaves it off.
  _permissionsCapability = capabilities.value(QStringLiteral("permissions")) == QJsonValue(true);
  _sessionConfigureCapability = capabilities.value(QStringLiteral("sessionConfigure")) == QJsonValue(true);
  _personaCapability = capabilities.value(QStringLiteral("persona")) == QJsonValue(true);
  _wireFormat = wire;

  // The executor gets the mode whatever the host supports; the host is told only if it announced
  // the capability.
  _tools->setPermission(_permissionMode);
  if (_permissionsCapability) {
    const QJsonObject params2 = {{QStringLiteral("mode"), agentPermissionWire(_permissionMode)}};
    co_await _transport->request(QStringLiteral("permissions.configure"), params2);
    // A disconnect() during the wait moves _transport away, so the pointer is tested again before
    // its next use. The exception takes connect() to its clean-up, or straight out if the
    // controller is gone.
    if (!self || !_transport) throw AgentFailure(QStringLiteral("runtime_disconnected"));
  }
  _tools->setOutputHandler([this](const QString& taskId, const QString& callId, const QString& channel,
                                  const QString& text) { _output(taskId, callId, channel, text); });
  // Installed before the old stages are cleaned up, so a report made during that step already has
  // a receiver.
  _tools->setStageLeftHandler([this](const QString&) {
    if (_disposed) return;
    _setError(QStringLiteral("stage_not_removed"));
    _notify();
  });
  co_await _tools->cleanupOldStages();
  if (!self || !_tools) throw AgentFailure(QStringLiteral("runtime_disconnected"));
  co_await _tools->loadSkillImports();
  if (!self || !_tools || !_transport) throw AgentFailure(QStringLiteral("runtime_disconnected"));

  // The key goes to the host in this one request and nowhere else.
  const QJsonObject params3 = {{QStringLiteral("providerId"), providerId},
                               {QStringLiteral("baseUrl"), baseUrl},
                               {QStringLiteral("model"), provider.model},
                               {QStringLiteral("apiKey"), provider.apiKey},
                               {QStringLiteral("configId"), provider.id}};
  const QJsonObject configured = co_await _transport->request(QStringLiteral("provider.configure"), params3);
  if (!self || !_transport) throw AgentFailure(QStringLiteral("runtime_disconnected"));
  // Only an explicit false counts as a refusal; an answer without this field is taken as accepted.
  if (configured.value(QStringLiteral("baseUrlApplied")) == QJsonValue(false))
    throw AgentFailure(QStringLiteral("provider_endpoint_unsupported"));
  const QJsonValue reasoning = configured.value(QStringLiteral("reasoning"));
  // A host that describes reasoning replaces the list of efforts, possibly with an empty one.
  // Without such a description the three standard levels apply and there is no default.
  if (reasoning.isObject()) {
    _efforts.clear();
    for (const auto& effort : reasoning.toObject().value(QStringLiteral("efforts")).toArray()) {
      if (effort.isString()) _efforts << effort.toString();
    }
    const QJsonValue fallback = reasoning.toObject().value(QStringLiteral("defaultEffort"));
    _defaultEffort = fallback.isString() ? std::optional<QString>(fallback.toString()) : std::nullopt;
  } else {
    _efforts = {QStringLiteral("low"), QStringLiteral("medium"), QStringLiteral("high")};
    _defaultEffort.reset();
  }
  // An effort chosen under an earlier provider is dropped if the new list lacks it: "medium" does
  // not survive a list of "low" and "high".
  if (_reasoningEffort && !_efforts.contains(*_reasoningEffort)) _reasoningEffort.reset();
  _providerId = providerId;
  _provider = provider;

  const QJsonObject listed = co_await _transport->request(QStringLiteral("session.list"));
  if (!self || !_transport) throw AgentFailure(QStringLiteral("runtime_disconnected"));
  _conversations.clear();
  for (const auto& value : listed.value(QStringLiteral("sessions")).toArray()) {
    const QJsonObject session = value.toObject();
    const QJsonValue title = session.value(QStringLiteral("title"));
    const QJsonValue path = session.value(QStringLiteral("workspacePath"));
    // Going through QVariant turns a numeric id into text, so 42 becomes "42"; a plain toString()
    // on the JSON value would give an empty string.
    auto conversation =
        std::make_shared<AgentConversation>(session.value(QStringLiteral("id")).toVariant().toString(),
                                            title.isString() ? title.toString() : QStringLiteral("任务"),
                                            session.value(QStringLiteral("workspaceId")).toVariant().toString(),
                                            path.isString() ? std::optional<QString>(path.toString()) : std::nullopt);
    _restoreSessionConfig(*conversation, session);
    _conversations.append(conversation);
  }
  // Must remain the last step. Until it runs, an exception or early return leaves the flag false,
  // and connect() takes that as the signal to undo everything.
  _connected = true;
}

// Model and provider id change only when the host sends a string. For configId and reasoningEffort
// a present null clears the field, while an absent key leaves the old value in place.
void AgentController::_restoreSessionConfig(AgentConversation& conversation, const QJsonObject& session) {
  const auto optionalText = [](const QJsonValue& value) {
    return value.isString() ? std::optional<QString>(value.toString()) : std::nullopt;
  };
  if (session.value(QStringLiteral("model")).isString())
    conversation.model = session.value(QStringLiteral("model")).toString();
  if (session.value(QStringLiteral("providerId")).isString())
    conversation.providerId = session.value(QStringLiteral("providerId")).toString();
  if (session.contains(QStringLiteral("configId")))
    conversation.configId = optionalText(session.value(QStringLiteral("configId")));
  if (session.contains(QStringLiteral("reasoningEffort")))
    conversation.reasoningEffort = optionalText(session.value(QStringLiteral("reasoningEffort")));
}

void AgentController::_closeTools() {
  if (_tools) {
    _tools->close();
    _tools.reset();
  }
}

// Keeps the provider, permission mode, efforts and error code, which a later connect() or
// switchProvider() builds on. _connected turns false only after the transport has closed, so code
// running during that wait must also test _transport or _tools.
QCoro::Task<void> AgentController::disconnect() {
  QPointer<AgentController> self(this);
  _outputNotifyTimer.reset();
  QObject::disconnect(_subscription);
  _taskTimers.clear();
  _taskTokens.clear();
  _closeTools();
  if (_transport) {
    auto transport = std::move(_transport);
    co_await transport->close();
    if (!self) co_return;
  }
  _connected = false;
  _selected.reset();
  _workspacePath.reset();
  _reviews.clear();
  _activities.clear();
  _changes.clear();
  _conversations.clear();
  _allowedOnce.clear();
  _userAllowedOnce.clear();
  _approvedReviews.clear();
  _notify();
}

void AgentController::dispose() {
  _outputNotifyTimer.reset();
  _disposed = true;
  // Each flag is set through its pointer before the map is cleared, so a running check that shares
  // the flag still sees the stop.
  for (const AgentCheckStop& stop : std::as_const(_checkStops)) *stop = true;
  _checkStops.clear();
  _closeTools();
  _taskTimers.clear();
  QObject::disconnect(_subscription);
  if (_transport) {
    // Closing is not awaited: the transport object lives on until its host is gone.
    LocalAgentTransport* transport = _transport.release();
    // Detached from any QObject parent, so the controller's destruction cannot delete the
    // transport while it is still closing.
    transport->setParent(nullptr);
    // The transport is a parameter, not a capture: parameters are copied into the coroutine frame,
    // while captures would vanish with this local closure when dispose() returns. QCoro tasks
    // start at once and run on after the returned task is dropped.
    auto closing = [](LocalAgentTransport* t) -> QCoro::Task<void> {
      co_await t->close();
      t->deleteLater();
    };
    closing(transport);
  }
}

QCoro::Task<void> AgentController::switchProvider(AiProvider provider, std::optional<QString> wireFormat) {
  if (_disposed || _connecting || _changingPermission || _switching || _selecting) co_return;
  // While a conversation is busy the change is only stored, and a newer request replaces an older
  // one. Nothing in this method applies it later.
  if (anyBusy()) {
    _pendingProvider = provider;
    _pendingWireFormat = wireFormat;
    _notify();
    co_return;
  }
  QPointer<AgentController> self(this);
  _pendingProvider.reset();
  _pendingWireFormat.reset();
  _switching = true;
  _notify();
  // Both are copied because disconnect() resets them. The shared pointer keeps the old
  // conversation readable after the list is emptied.
  const auto workspace = _workspacePath;
  const auto remembered = _selected;
  // A wire format chosen earlier carries over when the base URL is unchanged, so changing only the
  // model or key does not fall back to guessing it from the host.
  if (!wireFormat && _provider && _provider->baseUrl == provider.baseUrl) wireFormat = _wireFormat;
  co_await disconnect();
  if (!self) co_return;
  co_await connect(provider, wireFormat);
  if (!self) co_return;
  if (_connected) {
    const std::function<QCoro::Task<void>()> reopen = [this, workspace, remembered]() -> QCoro::Task<void> {
      // The workspace comes first because _authorizeWorkspace() resets _selected and would undo a
      // selection made before it.
      if (workspace) co_await _authorizeWorkspace(*workspace, std::nullopt);
      if (!remembered) co_return;
      for (const auto& conversation : _conversations) {
        // Connecting builds new conversation objects, so the old selection is found by session id.
        // Fields the host did not report are filled from the remembered object before
        // modelMatches() decides whether the new provider has to be applied.
        if (conversation->sessionId != remembered->sessionId) continue;
        if (!conversation->model) conversation->model = remembered->model;
        if (!conversation->configId) conversation->configId = remembered->configId;
        if (!conversation->providerId) conversation->providerId = remembered->providerId;
        const bool apply = !modelMatches(*conversation);
        co_await select(conversation, apply);
        // Leaving right after the wait also means the loop never steps on through a list that may
        // have changed meanwhile.
        break;
      }
    };
    co_await guard(reopen);
    if (!self) co_return;
  }
  _switching = false;
  _notify();
}

// ---- permission, approval style, effort ---------------------------------------------------------------

QCoro::Task<void> AgentController::setPermissionMode(AgentPermissionMode mode) {
  if (mode == _permissionMode || _changingPermission || _disposed) co_return;
  QPointer<AgentController> self(this);
  _changingPermission = true;
  // The epoch goes up and old approvals are dropped before the first wait, so permission given
  // under the previous mode is not reused under the new one. The executor also gets the new mode
  // before busy conversations are cancelled.
  ++_permissionEpoch;
  _permissionMode = mode;
  _allowedOnce.clear();
  _userAllowedOnce.clear();
  _approvedReviews.clear();
  _notify();
  if (_tools) _tools->setPermission(mode);
  // A copy is walked because the list may change while a cancellation is awaited.
  const auto conversations = _conversations;
  for (const auto& conversation : conversations) {
    if (!conversation->busy()) continue;
    co_await _cancelConversation(conversation);
    if (!self) co_return;
  }
  _reviews.clear();
  if (_permissionsCapability && _connected && _transport) {
    // C++ does not allow co_await inside a catch block, so the failure is noted here and handled
    // after it. If the host did not take the mode, the connection is closed rather than left with
    // host and executor under different modes.
    bool failed = false;
    try {
      const QJsonObject params4 = {{QStringLiteral("mode"), agentPermissionWire(mode)}};
      co_await _transport->request(QStringLiteral("permissions.configure"), params4);
    } catch (...) {
      failed = true;
    }
    if (!self) co_return;
    if (failed) {
      co_await disconnect();
      if (!self) co_return;
      _setError(QStringLiteral("runtime_disconnected"));
    }
  }
  _changingPermission = false;
  _notify();
}

void AgentController::setApprovalStyle(AgentApprovalStyle style) {
  _approvalStyle = style;
  _notify();
}

QCoro::Task<void> AgentController::setReasoningEffort(std::optional<QString> effort) {
  // No effort at all is valid and skips this test. A given one must be both a known level and in
  // the current provider's list.
  if (effort && (!agentReasoningKnown(*effort) || !_efforts.contains(*effort))) {
    _setError(QStringLiteral("reasoning_unsupported"));
  } else if (anyBusy() || _switching) {
    _setError(QStringLiteral("model_busy"));
  } else {
    QPointer<AgentController> self(this);
    _switching = true;
    const std::function<QCoro::Task<void>()> change = [this, effort]() -> QCoro::Task<void> {
      if (_selected && !modelMatches(*_selected)) throw AgentFailure(QStringLiteral("session_model_mismatch"));
      const auto old = _reasoningEffort;
      // Changed before the request because _configureSelected() reads this field. On failure the
      // old value returns, and the rethrow lets guard() record the error.
      _reasoningEffort = effort;
      try {
        co_await _configureSelected();
      } catch (...) {
        _reasoningEffort = old;
        throw;
      }
    };
    co_await guard(change);
    if (!self) co_return;
    _switching = false;
  }
  _notify();
}

// Returns quietly when there is nothing to configure, for instance with no selection or a host
// without the capability; a chosen effort is then held only by the controller.
QCoro::Task<void> AgentController::_configureSelected() {
  if (!_sessionConfigureCapability || !_selected || !_provider || !_transport || _selected->busy()) co_return;
  // Holds the conversation itself, since _selected may point to another one by the time the answer
  // arrives.
  const auto conversation = _selected;
  const QJsonObject params5 = {
      {QStringLiteral("sessionId"), conversation->sessionId},
      {QStringLiteral("providerId"), _providerId ? QJsonValue(*_providerId) : QJsonValue()},
      {QStringLiteral("model"), _provider->model},
      {QStringLiteral("configId"), _provider->id},
      {QStringLiteral("reasoningEffort"), _reasoningEffort ? QJsonValue(*_reasoningEffort) : QJsonValue()}};
  const QJsonObject answer = co_await _transport->request(QStringLiteral("session.configure"), params5);
  // The conversation takes the new values only after an explicit confirmation, so a refused change
  // leaves its record as it was.
  if (answer.value(QStringLiteral("applied")) != QJsonValue(true))
    throw AgentFailure(QStringLiteral("model_switch_failed"));
  conversation->model = _provider->model;
  conversation->configId = _provider->id;
  conversation->providerId = _providerId;
  conversation->reasoningEffort = _reasoningEffort;
}

// A field the conversation does not have matches anything: with only a model recorded, the same
// model under another configuration still matches. With no provider set, a conversation that names
// a model or configuration does not match.
bool AgentController::modelMatches(const AgentConversation& conversation) const {
  if (!_provider)
    return !conversation.model && !conversation.configId &&
           (!conversation.providerId || conversation.providerId == _providerId);
  if (conversation.model && *conversation.model != _provider->model) return false;
  if (conversation.configId && *conversation.configId != _provider->id) return false;
  if (conversation.providerId && conversation.providerId != _providerId) return false;
  return true;
}

bool AgentController::workspaceMatches(const AgentConversation& conversation) const {
  return _workspacePath && conversation.workspaceId == AgentToolExecutor::workspaceId(*_workspacePath);
}

// ---- workspace ----------------------------------------------------------------------------------------

QString AgentController::_defaultDirectory() {
  if (_defaultFolder) return *_defaultFolder;
  // The folder must exist before canonicalFilePath() can resolve it; otherwise the result is empty
  // and the unresolved path is used below.
  QDir().mkpath(_documentsFolder);
  const QString documents = QFileInfo(_documentsFolder).canonicalFilePath();
  // The first 24 of SHA-256's 64 hex digits give each account scope its own folder name, free of
  // characters a path could not hold.
  const QString hash = QString::fromLatin1(
      QCryptographicHash::hash(_accountScope.toUtf8(), QCryptographicHash::Sha256).toHex().left(24));
  _defaultFolder = (documents.isEmpty() ? _documentsFolder : documents) + QStringLiteral("/VEKO Agent/") + hash;
  return *_defaultFolder;
}

QCoro::Task<void> AgentController::_openDefaultWorkspace() {
  if (!_connected || _disposed) throw AgentFailure(QStringLiteral("runtime_disconnected"));
  const QString folder = _defaultDirectory();
  const QString parent = QFileInfo(folder).path();
  if (!QDir().mkpath(parent)) throw AgentFailure(QStringLiteral("default_workspace_unavailable"));
  // The documents part is already resolved, so a difference here means the folder below it leads
  // elsewhere, for example through a symbolic link. This is tested before the last folder is
  // created, so nothing is made at the other place.
  if (AgentToolExecutor::workspaceId(QFileInfo(parent).canonicalFilePath()) != AgentToolExecutor::workspaceId(parent))
    throw AgentFailure(QStringLiteral("workspace_denied"));
  if (!QDir().mkpath(folder)) throw AgentFailure(QStringLiteral("default_workspace_unavailable"));
  // The folder is also the expected root, so a last folder that resolves elsewhere is refused as
  // well.
  co_await _authorizeWorkspace(folder, folder);
}

// Moves the executor first, then the host, and the controller's own path last, so _workspacePath
// changes only when both have accepted. If a step fails, the executor returns to its previous root
// and the exception goes on to the caller.
QCoro::Task<void> AgentController::_authorizeWorkspace(QString folder, std::optional<QString> expectedRoot) {
  if (!_connected || _disposed || !_tools || !_transport) throw AgentFailure(QStringLiteral("runtime_disconnected"));
  QPointer<AgentController> self(this);
  const auto previous = _tools->workspaceRoot();
  try {
    co_await _tools->selectWorkspace(folder, expectedRoot);
    if (!self || !_tools || !_transport) throw AgentFailure(QStringLiteral("runtime_disconnected"));
    QString root = _tools->workspaceRoot().value_or(QString());
    if (root.isEmpty()) root = expectedRoot ? QFileInfo(folder).canonicalFilePath() : folder;
    if (expectedRoot && AgentToolExecutor::workspaceId(root) != AgentToolExecutor::workspaceId(*expectedRoot))
      throw AgentFailure(QStringLiteral("workspace_denied"));
    const QJsonObject params6 = {{QStringLiteral("workspaceId"), AgentToolExecutor::workspaceId(root)},
                                 {QStringLiteral("path"), root},
                                 {QStringLiteral("readOnly"), false}};
    co_await _transport->request(QStringLiteral("workspace.open"), params6);
    if (!self) co_return;
    _workspacePath = root;
    // The selection belonged to the previous workspace; callers that want one must select again
    // afterwards.
    _selected.reset();
  } catch (...) {
    if (self && _tools) _tools->restoreWorkspaceRoot(previous);
    throw;
  }
}

QCoro::Task<void> AgentController::openWorkspace(QString folder) {
  if (!_connected || _selecting) co_return;
  if (anyBusy()) {
    _setError(QStringLiteral("workspace_busy"));
    _notify();
    co_return;
  }
  QPointer<AgentController> self(this);
  _errorCode.reset();
  // Set before waiting, which keeps out a second workspace change and also switchProvider().
  _selecting = true;
  _notify();
  const std::function<QCoro::Task<void>()> open = [this, folder]() {
    return _authorizeWorkspace(folder, std::nullopt);
  };
  co_await guard(open);
  if (!self) co_return;
  _selecting = false;
  _notify();
}

QCoro::Task<void> AgentController::useDefaultWorkspace() {
  if (!_connected || _selecting) co_return;
  if (anyBusy()) {
    _setError(QStringLiteral("workspace_busy"));
    _notify();
    co_return;
  }
  QPointer<AgentController> self(this);
  _errorCode.reset();
  _selecting = true;
  _notify();
  const std::function<QCoro::Task<void>()> open = [this]() { return _openDefaultWorkspace(); };
  co_await guard(open);
  if (!self) co_return;
  _selecting = false;
  _notify();
}

QCoro::Task<void> AgentController::openArtifact(AgentChange change, bool reveal) {
  const std::function<QCoro::Task<void>()> open = [this, change, reveal]() -> QCoro::Task<void> {
    if (!_tools) throw AgentFailure(QStringLiteral("runtime_disconnected"));
    // A recorded change opens only while its own workspace is the open one. The recorded SHA-256
    // goes along with the path as the content the executor is to expect.
    if (!_workspacePath || change.workspace != *_workspacePath)
      throw AgentFailure(QStringLiteral("select_original_workspace"));
    const QJsonObject params7 = {{QStringLiteral("path"), change.path},
                                 {QStringLiteral("expectedSha256"), change.sha256}};
    co_await _tools->files(reveal ? QStringLiteral("reveal") : QStringLiteral("open"), params7,
                           QStringLiteral("user-open-artifact"));
  };
  co_await guard(open);
}

QCoro::Task<void> AgentController::importSkills(QString folder) {
  if (anyBusy()) {
    _setError(QStringLiteral("workspace_busy"));
    _notify();
    co_return;
  }
  if (!_tools) co_return;
  const std::function<QCoro::Task<void>()> run = [this, folder]() -> QCoro::Task<void> {
    if (_tools) co_await _tools->importSkills(folder);
  };
  co_await guard(run);
}

QCoro::Task<QJsonObject> AgentController::skillCatalog() {
  if (!_tools) {
    // Without tools the answer still holds an empty "skills" array, so a caller can read the same
    // key in both cases.
    QJsonObject empty;
    empty.insert(QStringLiteral("skills"), QJsonArray());
    co_return empty;
  }
  const std::optional<QString> workspace = _workspacePath;
  co_return co_await _tools->skillCatalog(workspace);
}

QCoro::Task<AgentAttachment> AgentController::inspectAttachment(QString path) {
  // Not run through guard(): a failure reaches the caller as an exception, and no error code is
  // set here.
  if (!_tools) throw AgentFailure(QStringLiteral("tool_unavailable"));
  co_return co_await _tools->inspectAttachment(path);
}

void AgentController::_recordChange(const AgentChange& change) {
  _changes.append(change);
  _notify();
}

void AgentController::_output(const QString& taskId, const QString& callId, const QString& channel,
                              const QString& text) {
  if (_disposed) return;
  ActivityPtr activity;
  // Searches from the newest call backwards, so if a call id occurs twice the latest running one
  // gets the text.
  for (auto it = _activities.rbegin(); it != _activities.rend(); ++it) {
    if ((*it)->callId == callId && (*it)->state == agent_state::kRunning) {
      activity = *it;
      break;
    }
  }
  if (!activity) return;
  const auto conversation = _conversation(activity->sessionId);
  // Late output is dropped when the conversation has moved on to another task or is no longer
  // busy.
  if (!conversation || conversation->taskId != taskId || !conversation->busy()) return;
  const QString piece = (channel == QLatin1String("stderr") ? QStringLiteral("[stderr] ") : QString()) + text;
  // A command may print without end; the application keeps a bounded head and tail of it.
  if (activity->outputCut == 0 && activity->output.size() + piece.size() <= kOutputHeadChars + kOutputTailChars) {
    activity->output += piece;
  } else {
    // outputCut is zero while output is still complete. The first overflow splits the text: 65000
    // stored characters plus a piece of 1000 make 66000, so the head takes 32768, the tail 33232,
    // and 464 are cut below. From then on new text goes to the tail only.
    if (activity->outputCut == 0) {
      const QString all = activity->output + piece;
      qsizetype head = kOutputHeadChars;
      // A character stored as a surrogate pair must not be split. If the cut falls between its
      // halves, the head ends one unit earlier and the whole pair starts the tail.
      if (all.at(head - 1).isHighSurrogate()) --head;
      activity->outputHead = all.left(head);
      activity->outputTail = all.mid(head);
    } else {
      activity->outputTail += piece;
    }
    if (activity->outputTail.size() > kOutputTailChars) {
      qsizetype drop = activity->outputTail.size() - kOutputTailChars;
      // When the first unit to keep is the second half of a pair, it goes too, since its first
      // half is being removed. The tail may then be one unit under its limit.
      if (activity->outputTail.at(drop).isLowSurrogate()) ++drop;
      activity->outputCut += drop;
      activity->outputTail.remove(0, drop);
    }
    // Rebuilt from the stored parts each time, so the notice appears once with the current total
    // instead of piling up in the text.
    activity->output =
        activity->outputHead +
        QStringLiteral("\n[已省略中间的 %1 个字符；完整输出保存在本次运行的加密存档中]\n").arg(activity->outputCut) +
        activity->outputTail;
  }
  // A waiting notification will cover this piece too. Fast output therefore causes about one
  // refresh per 60 ms instead of one for each piece.
  if (_outputNotifyTimer && _outputNotifyTimer->active()) return;
  _outputNotifyTimer = _clock->singleShot(std::chrono::milliseconds(kOutputNotifyMs), [this] { _notify(); });
}

void AgentController::dismissError() {
  _errorCode.reset();
  _errorDetail.reset();
  _notify();
}

}  // namespace veko
