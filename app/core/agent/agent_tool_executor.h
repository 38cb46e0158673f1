#pragma once
// The seam between the agent controller and whatever runs the tools the host asks for. The controller
// owns one executor per connection and talks to it only through this interface; the workspace
// bookkeeping below is shared by every executor, the tools themselves are the executor's.

#include "app/core/agent/agent_records.h"

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

namespace veko {

class Clock;

class AgentToolExecutor {
 public:
  using ChangeRecorder = std::function<void(const AgentChange&)>;
  // (task id, call id, channel "stdout" or "stderr", text) while a command runs.
  using OutputHandler =
      std::function<void(const QString& taskId, const QString& callId, const QString& channel, const QString& text)>;

  struct Context {
    QString runtimeFolder;
    QString dataFolder;
    ChangeRecorder recordChange;
    QStringList deniedRoots;
    QString accountScope;
    // The clock a host command's waits run on (a command's yield to the model); null: the system's.
    Clock* clock = nullptr;
  };

  virtual ~AgentToolExecutor() = default;

  // Lower-case hexadecimal SHA-256 of the path's UTF-8 bytes. POSIX paths are case-sensitive, so the
  // path is taken as it is spelled.
  static QString workspaceId(const QString& path);

  virtual void setPermission(AgentPermissionMode mode) { _mode = mode; }
  AgentPermissionMode permission() const { return _mode; }
  virtual void setOutputHandler(OutputHandler handler) { _output = std::move(handler); }
  // Called with a job stage's path when the stage could not be removed.
  void setStageLeftHandler(std::function<void(const QString& stage)> handler) { _stageLeft = std::move(handler); }
  virtual QCoro::Task<void> cleanupOldStages();
  virtual QCoro::Task<void> loadSkillImports();

  const std::optional<QString>& workspaceRoot() const { return _root; }
  void restoreWorkspaceRoot(std::optional<QString> root) { _root = std::move(root); }
  // Makes the folder the workspace: it must exist; the root is its resolved path. With an expected
  // root, a folder that resolves elsewhere is refused with "workspace_denied".
  virtual QCoro::Task<void> selectWorkspace(QString folder, std::optional<QString> expectedRoot);

  // Runs one tool call and answers {"ok": true, "content": ...} or {"ok": false, "error": code}; it may
  // also fail with AgentFailure.
  virtual QCoro::Task<QJsonObject> execute(QString name, QJsonObject args, QString taskId) = 0;
  // Stops the task's running work; completes when it has stopped.
  virtual QCoro::Task<void> cancel(QString taskId) = 0;

  virtual void authorizeModuleTools(const QString& taskId, const QStringList& tools);
  virtual void revokeModuleTools(const QString& taskId);
  virtual void authorizeAttachmentReads(const QString& taskId, const QList<AgentAttachment>& attachments);
  virtual void revokeAttachmentReads(const QString& taskId);

  // The files helper: "read", "open", "reveal" on a workspace file.
  virtual QCoro::Task<QJsonObject> files(QString operation, QJsonObject args, QString requester);
  // A workspace file's whole text, as far as the files helper reads one (16 MiB), for the controller's own
  // approval previews; the model reads in pages of at most 32,000 characters through "read".
  virtual QCoro::Task<QJsonObject> readWhole(QString path, QString requester);
  virtual QCoro::Task<void> importSkills(QString folder);
  virtual QCoro::Task<QJsonObject> skillCatalog(std::optional<QString> workspace);
  virtual QCoro::Task<AgentAttachment> inspectAttachment(QString path);

  virtual void close() {}

 protected:
  AgentPermissionMode _mode = AgentPermissionMode::workspaceWrite;
  OutputHandler _output;
  std::function<void(const QString& stage)> _stageLeft;
  std::optional<QString> _root;
};

using AgentToolsFactory = std::function<std::unique_ptr<AgentToolExecutor>(const AgentToolExecutor::Context&)>;

}  // namespace veko
