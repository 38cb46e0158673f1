/*
 * Base behaviour for a tool executor, used wherever a subclass does not override it. Workspace
 * selection works in full: it resolves the folder, compares it with an expected root and stores it
 * in the shared _root. The grant calls and start-up coroutines do nothing and the skill catalog is
 * empty, while files, skill import and attachment inspection fail with "tool_unavailable".
 */
#include "app/core/agent/agent_tool_executor.h"

#include <QCryptographicHash>
#include <QFileInfo>

namespace veko {

QString AgentToolExecutor::workspaceId(const QString& path) {
  return QString::fromLatin1(QCryptographicHash::hash(path.toUtf8(), QCryptographicHash::Sha256).toHex());
}

QCoro::Task<void> AgentToolExecutor::cleanupOldStages() { co_return; }
QCoro::Task<void> AgentToolExecutor::loadSkillImports() { co_return; }

QCoro::Task<void> AgentToolExecutor::selectWorkspace(QString folder, std::optional<QString> expectedRoot) {
  const QFileInfo info(folder);
  if (!info.isDir()) throw AgentFailure(QStringLiteral("workspace_unavailable"));
  const QString resolved = info.canonicalFilePath();
  // The folder is compared after links are resolved, but the expected root is hashed as spelled,
  // so it must already be a resolved path to match.
  if (expectedRoot && workspaceId(resolved) != workspaceId(*expectedRoot))
    throw AgentFailure(QStringLiteral("workspace_denied"));
  _root = resolved;
  co_return;
}

void AgentToolExecutor::authorizeModuleTools(const QString&, const QStringList&) {}
void AgentToolExecutor::revokeModuleTools(const QString&) {}
void AgentToolExecutor::authorizeAttachmentReads(const QString&, const QList<AgentAttachment>&) {}
void AgentToolExecutor::revokeAttachmentReads(const QString&) {}

QCoro::Task<QJsonObject> AgentToolExecutor::files(QString, QJsonObject, QString) {
  // The co_return below cannot be reached, but it makes this a coroutine: the failure is kept in
  // the task and thrown at co_await.
  throw AgentFailure(QStringLiteral("tool_unavailable"));
  co_return QJsonObject();
}

QCoro::Task<QJsonObject> AgentToolExecutor::readWhole(QString path, QString requester) {
  const QString method = QStringLiteral("read");
  const QJsonObject args{{QStringLiteral("path"), path}};
  co_return co_await files(method, args, std::move(requester));
}

QCoro::Task<void> AgentToolExecutor::importSkills(QString) {
  throw AgentFailure(QStringLiteral("tool_unavailable"));
  co_return;
}

QCoro::Task<QJsonObject> AgentToolExecutor::skillCatalog(std::optional<QString>) {
  QJsonObject empty;
  empty.insert(QStringLiteral("skills"), QJsonArray());
  co_return empty;
}

QCoro::Task<AgentAttachment> AgentToolExecutor::inspectAttachment(QString) {
  throw AgentFailure(QStringLiteral("tool_unavailable"));
  co_return AgentAttachment(QString(), 0);
}

}  // namespace veko
