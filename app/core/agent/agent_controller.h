#pragma once
// The application side of the local agent, one per opened Agent tab: it starts and owns the host
// connection and the tool executor, mirrors the host's sessions as conversations, and offers the
// operations the screens call. Operations never throw to the screen: a failure becomes the error code
// (with the text of an ApiException kept beside it) and listeners are told through changed().
//
// One class, several files: agent_controller.cpp (connection, provider, workspace),
// agent_controller_conversations.cpp (conversations, history, prompts, limits) and
// agent_controller_events.cpp (host events, tool calls, approvals).

#include "app/core/agent/agent_records.h"
#include "app/core/agent/agent_tool_executor.h"
#include "app/core/ai/ai_provider_store.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>
#include <optional>

namespace veko {

class Clock;
class LocalAgentTransport;
class TimerHandle;

struct AgentControllerOptions {
  Clock* clock = nullptr;    // default: the system clock
  QString appSupportFolder;  // default: the per-user application data folder
  QString documentsFolder;   // default: the user's documents folder
  QString runtimeFolder;     // default: "agent-runtime" beside the executable
  // The official API host whose providers speak the "deepseek" wire format. When empty: the
  // preference "veko_agent_official_api_host", else kDefaultOfficialApiHost.
  QString officialApiHost;
  AgentToolsFactory toolsFactory;  // default: AgentTools, the real executor
};

class AgentController : public QObject {
  Q_OBJECT
 public:
  using TaskModules =
      std::function<QCoro::Task<std::optional<QStringList>>(QString sessionId, std::optional<QString> model)>;
  using TaskPersona = std::function<QCoro::Task<std::optional<QJsonObject>>()>;
  using ConversationPtr = std::shared_ptr<AgentConversation>;
  using ActivityPtr = std::shared_ptr<AgentActivity>;
  using ReviewPtr = std::shared_ptr<AgentReview>;

  static constexpr const char* kClientVersion = "0.3.6-agent.1";
  static constexpr int kOutputNotifyMs = 60;
  // Characters of a command's output an activity keeps from its start and from its end.
  static constexpr qsizetype kOutputHeadChars = 32768;
  static constexpr qsizetype kOutputTailChars = 32768;
  static constexpr int kMaxAttachments = 8;
  static const QString kDefaultOfficialApiHost;
  static const QString kResumeInstruction;
  static const QString kUnconfirmedResult;

  static QString accountScope(const QString& serverUrl, const QString& userId);
  static QString messageText(const QJsonObject& message);
  static QString messageReasoning(const QJsonObject& message, const QJsonObject& data);

  AgentController(QString accountScope, TaskModules taskModules, TaskPersona taskPersona,
                  AgentControllerOptions options = {}, QObject* parent = nullptr);
  ~AgentController() override;

  // State the screens read.
  const QList<ConversationPtr>& conversations() const { return _conversations; }
  const QList<ReviewPtr>& reviews() const { return _reviews; }
  const QList<ActivityPtr>& activities() const { return _activities.items(); }
  // Changes when a call leaves the list (a history read again, a disconnect); calls are otherwise only added at
  // its end.
  quint64 activitiesEpoch() const { return _activities.epoch(); }
  const QList<AgentChange>& changes() const { return _changes; }
  ConversationPtr selected() const { return _selected; }
  const std::optional<QString>& workspacePath() const { return _workspacePath; }
  const std::optional<QString>& providerId() const { return _providerId; }
  const std::optional<AiProvider>& provider() const { return _provider; }
  const std::optional<AiProvider>& pendingProvider() const { return _pendingProvider; }
  const std::optional<QString>& reasoningEffort() const { return _reasoningEffort; }
  const QStringList& efforts() const { return _efforts; }
  const std::optional<QString>& defaultEffort() const { return _defaultEffort; }
  const std::optional<QString>& wireFormat() const { return _wireFormat; }
  AgentPermissionMode permissionMode() const { return _permissionMode; }
  AgentApprovalStyle approvalStyle() const { return _approvalStyle; }
  const std::optional<QString>& errorCode() const { return _errorCode; }
  // The message of the ApiException behind the error code, when there was one (module and profile
  // checks phrase their own messages).
  const std::optional<QString>& errorDetail() const { return _errorDetail; }
  bool connecting() const { return _connecting; }
  bool connected() const { return _connected; }
  bool disposed() const { return _disposed; }
  bool selecting() const { return _selecting; }
  bool switching() const { return _switching; }
  bool changingPermission() const { return _changingPermission; }
  bool busy() const { return _selected && _selected->busy(); }
  bool anyBusy() const;
  bool usingDefaultWorkspace() const;
  QString dataFolder() const;
  QString runtimeFolder() const { return _runtimeFolder; }
  LocalAgentTransport* transport() const { return _transport.get(); }
  AgentToolExecutor* tools() const { return _tools.get(); }

  int stepLimit = 0;
  int minuteLimit = 0;
  qint64 tokenLimit = 0;

  // Connection, provider, workspace.
  QCoro::Task<void> connect(AiProvider provider, std::optional<QString> wireFormat = std::nullopt);
  QCoro::Task<void> disconnect();
  void dispose();
  QCoro::Task<void> switchProvider(AiProvider provider, std::optional<QString> wireFormat = std::nullopt);
  QCoro::Task<void> setPermissionMode(AgentPermissionMode mode);
  void setApprovalStyle(AgentApprovalStyle style);
  QCoro::Task<void> setReasoningEffort(std::optional<QString> effort);
  bool modelMatches(const AgentConversation& conversation) const;
  bool workspaceMatches(const AgentConversation& conversation) const;
  QCoro::Task<void> openWorkspace(QString folder);
  QCoro::Task<void> useDefaultWorkspace();
  QCoro::Task<void> openArtifact(AgentChange change, bool reveal);
  QCoro::Task<void> importSkills(QString folder);
  QCoro::Task<QJsonObject> skillCatalog();
  QCoro::Task<AgentAttachment> inspectAttachment(QString path);
  QCoro::Task<void> guard(std::function<QCoro::Task<void>()> operation);

  // Conversations, history, prompts.
  QCoro::Task<void> newConversation(std::optional<QString> title = std::nullopt);
  QCoro::Task<void> select(ConversationPtr conversation, bool applyCurrentModel = false, bool reopenWorkspace = false);
  QCoro::Task<void> send(QString text, QList<AgentAttachment> attachments = {},
                         std::optional<QString> resumeTaskId = std::nullopt);
  QCoro::Task<void> continueTask();
  QCoro::Task<void> cancel();
  void dismissError();
  QCoro::Task<QJsonObject> diagnostics();

  // Approvals.
  QCoro::Task<void> respond(ReviewPtr review, bool allow);

 signals:
  void changed();

 private:
  friend class AgentControllerTestAccess;
  void _notify();
  void _setError(const QString& code, const QString& detail = QString());
  QCoro::Task<void> _connectSteps(AiProvider provider, std::optional<QString> wireFormat);
  void _restoreSessionConfig(AgentConversation& conversation, const QJsonObject& session);
  QString _defaultDirectory();
  QCoro::Task<void> _openDefaultWorkspace();
  QCoro::Task<void> _authorizeWorkspace(QString folder, std::optional<QString> expectedRoot);
  QCoro::Task<void> _configureSelected();
  void _recordChange(const AgentChange& change);
  void _output(const QString& taskId, const QString& callId, const QString& channel, const QString& text);
  void _closeTools();

  QCoro::Task<void> _newConversation(std::optional<QString> title);
  QCoro::Task<void> _select(ConversationPtr conversation, bool applyCurrentModel, bool reopenWorkspace);
  QCoro::Task<void> _send(QString text, QList<AgentAttachment> attachments, std::optional<QString> resumeTaskId);
  void _durable(AgentConversation& conversation, const QJsonObject& record);
  QCoro::Task<void> _cancelConversation(ConversationPtr conversation);
  void _armTaskTimer(const ConversationPtr& conversation);
  void _dropTaskTimer(const QString& sessionId);
  ConversationPtr _conversation(const QString& sessionId) const;

  void _event(const QJsonObject& event);
  QCoro::Task<void> _tool(ConversationPtr conversation, QJsonObject event);
  QCoro::Task<void> _preview(ReviewPtr review);
  QCoro::Task<void> _respond(ReviewPtr review, bool allow, bool byUser);
  void _taskEnded(AgentConversation& conversation);
  // The resolved workspace root the write checks compare absolute paths with.
  std::optional<QString> _writeRoot() const;
  QCoro::Task<void> _checkReview(ReviewPtr review, int epoch);
  static QString _approvalKey(const QString& taskId, const QString& tool, const QJsonObject& args);

  QString _accountScope;
  TaskModules _taskModules;
  TaskPersona _taskPersona;
  Clock* _clock;
  QString _appSupportFolder;
  QString _documentsFolder;
  QString _runtimeFolder;
  QString _officialApiHost;
  AgentToolsFactory _toolsFactory;

  std::optional<QString> _defaultFolder;
  QList<ConversationPtr> _conversations;
  QList<ReviewPtr> _reviews;
  AgentRecordList<ActivityPtr> _activities;
  QList<AgentChange> _changes;
  std::unique_ptr<LocalAgentTransport> _transport;
  std::unique_ptr<AgentToolExecutor> _tools;
  QMetaObject::Connection _subscription;
  ConversationPtr _selected;
  std::optional<QString> _workspacePath;
  std::optional<QString> _providerId;
  std::optional<AiProvider> _provider;
  std::optional<AiProvider> _pendingProvider;
  std::optional<QString> _reasoningEffort;
  QStringList _efforts{QStringLiteral("low"), QStringLiteral("medium"), QStringLiteral("high")};
  std::optional<QString> _defaultEffort;
  std::optional<QString> _wireFormat;
  std::optional<QString> _pendingWireFormat;
  bool _sessionConfigureCapability = false;
  bool _personaCapability = false;
  bool _changingPermission = false;
  bool _selecting = false;
  bool _switching = false;
  AgentPermissionMode _permissionMode = AgentPermissionMode::workspaceWrite;
  AgentApprovalStyle _approvalStyle = AgentApprovalStyle::grantedScope;
  bool _permissionsCapability = false;
  int _permissionEpoch = 0;
  std::unique_ptr<TimerHandle> _outputNotifyTimer;
  std::optional<QString> _errorCode;
  std::optional<QString> _errorDetail;
  bool _connecting = false;
  bool _connected = false;
  bool _disposed = false;
  QHash<QString, std::shared_ptr<TimerHandle>> _taskTimers;
  QHash<QString, qint64> _taskTokens;
  // Approvals answered "allowed-once", by task, tool and arguments: under everyAction an acting tool
  // runs only against one of these, whatever the host does.
  QSet<QString> _allowedOnce;
  // The subset the user gave by hand; a write that needs the user (agentWriteNeedsUser) runs only
  // against one of these.
  QSet<QString> _userAllowedOnce;
  // The review each approval answered, by the same key: a write it allowed is listed in the changes with
  // the preview that review showed.
  QHash<QString, ReviewPtr> _approvedReviews;
  // What stops the write checks running for each session: set as its task is cancelled (and replaced for
  // the next task) and, for every session, as the controller goes.
  QHash<QString, AgentCheckStop> _checkStops;
  AgentCheckStop _checkStop(const QString& sessionId);
};

}  // namespace veko
