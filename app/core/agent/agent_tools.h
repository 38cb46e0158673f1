#pragma once
// The tool executor: every tool the agent host asks for passes the permission gate here and then runs
// in the selected workspace, mostly through the helper programs of the runtime folder, one process per
// request. Nothing here trusts the model's arguments: paths go to the files helper, which opens them
// below the workspace without following links; commands run in a sandboxed copy unless the user chose
// full access.
//
// One class, several files: agent_tools.cpp (gate, dispatch, workspace, grants, files helper),
// agent_tools_helper.cpp (running a helper program), agent_tools_execute.cpp (job stages, isolated and
// host commands), agent_tools_research.cpp (documents, git status, web).

#include "app/core/agent/agent_tool_executor.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QJsonObject>
#include <QPointer>
#include <QSet>
#include <QStringList>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QProcess;

namespace veko {

class AgentProcesses;
class AgentSkills;

// {"path": path}: built outside coroutines (g++ 12 mishandles braced temporaries inside co_await).
inline QJsonObject pathArgument(const QString& path) {
  QJsonObject object;
  object.insert(QStringLiteral("path"), path);
  return object;
}

class AgentTools final : public AgentToolExecutor {
 public:
  static constexpr qint64 kHelperOutputLimit = 33554432;
  static constexpr int kHelperTimeoutMs = 120000;
  static constexpr int kSkillFolderLimit = 32;
  static constexpr qint64 kStageEntryLimit = 1500;
  static constexpr qint64 kStageByteLimit = 31457280;
  static constexpr int kStdoutLimit = 60000;
  static constexpr int kStderrLimit = 20000;

  // Generated folders a stage copy skips, in the order results list them.
  static const QStringList kGeneratedFolders;

  AgentTools(QString runtimeFolder, QString dataFolder, ChangeRecorder recordChange, QStringList extraDeniedRoots,
             QString accountScope, Clock* clock = nullptr);
  ~AgentTools() override;

  // True when the path equals the root or lies below it; both are compared as spelled (resolved paths,
  // case-sensitive), the root without a trailing "/".
  static bool inside(const QString& path, const QString& root);
  // Whether a request path is a safe relative path: not empty, no leading "/", no "\" or ":", no empty,
  // "." or ".." segment.
  static bool safeRelative(const QString& path);
  static bool publicAddress(const QByteArray& address);
  // The search service "web_search" asks (the preference veko_agent_search_endpoint); none while unset,
  // and web search is then off.
  static std::optional<QString> searchEndpoint();

  void setPermission(AgentPermissionMode mode) override;
  void setOutputHandler(OutputHandler handler) override;
  QCoro::Task<void> cleanupOldStages() override;
  QCoro::Task<void> loadSkillImports() override;
  QCoro::Task<void> selectWorkspace(QString folder, std::optional<QString> expectedRoot) override;
  QCoro::Task<QJsonObject> execute(QString name, QJsonObject args, QString taskId) override;
  QCoro::Task<void> cancel(QString taskId) override;
  void authorizeModuleTools(const QString& taskId, const QStringList& tools) override;
  void revokeModuleTools(const QString& taskId) override;
  void authorizeAttachmentReads(const QString& taskId, const QList<AgentAttachment>& attachments) override;
  void revokeAttachmentReads(const QString& taskId) override;
  QCoro::Task<QJsonObject> files(QString method, QJsonObject args, QString requester) override;
  QCoro::Task<QJsonObject> readWhole(QString path, QString requester) override;
  QCoro::Task<void> importSkills(QString folder) override;
  QCoro::Task<QJsonObject> skillCatalog(std::optional<QString> workspace) override;
  QCoro::Task<AgentAttachment> inspectAttachment(QString path) override;
  void close() override;

  const QStringList& importedSkillFolders() const { return _skillFolders; }
  QStringList protectedRoots() const;
  QString jobsFolder() const { return _dataFolder + QStringLiteral("/jobs"); }
  int runningHelpers() const { return int(_running.size()); }
  // Answers the research worker only tests may point elsewhere: a resolver override and a CA file.
  struct ResearchOverride {
    QString host;  // this one name is answered by address:port instead of the resolver
    QString address;
    int port = 0;
    QString caFile;  // the only trusted root
  };
  void setResearchOverrideForTest(ResearchOverride value) { _researchOverride = std::move(value); }

  // The module library's checks and text analyses, which live with the modules; the adapters that need
  // one answer "tool_unavailable" until it is given.
  struct ModuleTextTools {
    std::function<QStringList(const QJsonValue&)> validateTools;
    std::function<QJsonObject(const QString& path, const QString& text, const QString& sha256, const QString& query)>
        evidence;
    std::function<QJsonObject(const QString& path, const QString& text, const QString& sha256)> codeMap;
    std::function<QString(const QString& runner, const QString& path, const QString& python, const QString& marker)>
        testCommand;
  };
  void setModuleTextTools(ModuleTextTools tools) { _moduleText = std::move(tools); }

  // Runs one helper program: one request line in, one JSON reply out. Public for the tests that feed
  // the helpers bad input through the same path the tools use.
  QCoro::Task<QJsonObject> helper(QString program, QJsonObject request, QString requester, QStringList arguments = {},
                                  qint64 maxOutput = kHelperOutputLimit, int timeoutMs = kHelperTimeoutMs);
  QCoro::Task<QJsonObject> skillFiles(QString root, QString method, QJsonObject args);

 private:
  bool _stopped(const QString& requester) const;
  bool workspaceRefused(const QString& candidate) const;
  QString _filesProgram() const;
  QString _executorProgram() const;
  AgentProcesses& _hostProcesses();
  std::shared_ptr<AgentSkills> _skills();
  QCoro::Task<QJsonObject> _skillFile(QString root, QString method, QJsonObject params);
  QCoro::Task<QJsonObject> _dispatch(QString name, QJsonObject args, QString taskId);
  QCoro::Task<QJsonObject> _write(QString method, QJsonObject args, QString taskId);
  QCoro::Task<QJsonObject> _review(QJsonObject args, QString taskId);

  // Commands and stages (agent_tools_execute.cpp).
  QCoro::Task<QJsonObject> _execute(QJsonObject args, QString taskId);
  QCoro::Task<QJsonObject> _hostExecute(QJsonObject args, QString taskId);
  QString _stage();
  QCoro::Task<void> _snapshotWorkspace(QString stage, QString requester);
  QCoro::Task<QJsonObject> _runStage(QString stage, QString program, QStringList arguments, QString requester,
                                     qint64 timeoutMs = 120000);
  QCoro::Task<void> _removeStage(QString stage);
  // The files helper request; "read" takes a page of at most `readLimit` characters.
  QCoro::Task<QJsonObject> _files(QString method, QJsonObject args, QString requester, qint64 readLimit);
  static constexpr qint64 kReadPageLimit = 32000;
  static constexpr qint64 kWholeReadLimit = 16 * 1024 * 1024;
  static bool _snapshotExcluded(const QString& relativePath);
  void _copyRuntime(const QString& source, const QString& target);

  // Module capability tools (agent_tools_capabilities.cpp).
  QCoro::Task<QJsonObject> _module(QString name, QJsonObject args, QString taskId);
  QCoro::Task<QJsonObject> _moduleSource(QJsonObject args, QString requester);
  QCoro::Task<QJsonObject> _modulePythonInspect(QJsonObject args, QString taskId);
  QCoro::Task<QJsonObject> _moduleTestRun(QJsonObject args, QString taskId);
  QCoro::Task<QJsonObject> _moduleResearchFetch(QJsonObject args, QString taskId);
  QCoro::Task<QJsonObject> _moduleCapability(QString kind, QJsonObject args, QString taskId);
  QCoro::Task<QJsonObject> _waitRunning(QJsonObject answer, QJsonObject args, QString taskId);
  QCoro::Task<QString> _hostStdout(QJsonObject answer, QJsonObject args, QString taskId);

  // Documents, git and web (agent_tools_research.cpp).
  QCoro::Task<QJsonObject> _document(QString name, QJsonObject args, QString taskId);
  QCoro::Task<QJsonObject> _gitStatus(QString taskId);
  QCoro::Task<QJsonObject> _fetch(QString url, QString requester);
  QCoro::Task<QJsonObject> _research(QJsonObject request, QString requester);

  QString _runtimeFolder;
  QString _dataFolder;
  QString _accountScope;
  QStringList _extraDenied;
  ChangeRecorder _recordChange;
  Clock* _clock;  // null: the system's
  int _epoch = 0;
  QHash<QString, QPointer<QProcess>> _running;
  std::unique_ptr<AgentProcesses> _processes;
  QSet<QString> _cancelled;
  // Task id -> lower-cased attachment reference -> the attachment's real path.
  QHash<QString, QHash<QString, QString>> _attachmentGrants;
  QSet<QString> _active;
  QHash<QString, QSet<QString>> _moduleGrants;
  bool _closed = false;
  QStringList _skillFolders;
  // Made at first use; reads the imported folders live, so later imports are seen.
  std::shared_ptr<AgentSkills> _skillIndex;
  ResearchOverride _researchOverride;
  ModuleTextTools _moduleText;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace veko
