/*
 * Turns permission modes, approval styles and reasoning efforts into wire names and labels, sorts
 * tools by what they may do, and decides whether a file write must wait for the user. The write
 * check first judges the path by its text and then asks platform::writeWaitsForUser about the file
 * system. The off-thread variant runs that check on a small pool and hands the answer to the
 * awaiting coroutine, with the quitting flag and the caller's stop flag joined in one callback.
 * Tools are matched by exact name, so a new one must be entered in the tables or it counts as
 * neither acting nor writing.
 */
#include "app/core/agent/agent_records.h"

#include "app/platform/common/runs_later.h"

#include <QCoreApplication>
#include <QCoro/QCoroFuture>
#include <QPointer>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

namespace veko {

namespace agent_state {
// No state is both busy and resumable. Idle, completed and answered are neither, and so is any
// unknown text.
bool busy(const QString& state) {
  return state == kQueued || state == kRunning || state == kReviewing || state == kCancelling;
}
bool canResume(const QString& state) {
  return state == kInterrupted || state == kFailed || state == kCancelled || state == kUnverified;
}
}  // namespace agent_state

QString agentPermissionWire(AgentPermissionMode mode) {
  switch (mode) {
    case AgentPermissionMode::readOnly:
      return QStringLiteral("read-only");
    case AgentPermissionMode::workspaceWrite:
      return QStringLiteral("workspace-write");
    case AgentPermissionMode::fullAccess:
      return QStringLiteral("full-access");
  }
  // Reached only by a value outside the enumerators. The wire name then falls back to
  // workspace-write, while the label, description and text functions return an empty string.
  return QStringLiteral("workspace-write");
}

QString agentPermissionLabel(AgentPermissionMode mode) {
  switch (mode) {
    case AgentPermissionMode::readOnly:
      return QStringLiteral("仅可查看");
    case AgentPermissionMode::workspaceWrite:
      return QStringLiteral("工作区内修改");
    case AgentPermissionMode::fullAccess:
      return QStringLiteral("完全权限");
  }
  return {};
}

QString agentPermissionDescription(AgentPermissionMode mode) {
  switch (mode) {
    case AgentPermissionMode::readOnly:
      return QStringLiteral("读取所选工作区和公开资料，不修改文件或运行命令。");
    case AgentPermissionMode::workspaceWrite:
      return QStringLiteral("可修改所选工作区；命令在无网络的临时副本中运行。");
    case AgentPermissionMode::fullAccess:
      return QStringLiteral("以当前 Linux 用户权限运行本机命令、联网和访问工作区外文件。");
  }
  return {};
}

QString agentPermissionText(AgentPermissionMode mode) {
  switch (mode) {
    case AgentPermissionMode::readOnly:
      return QStringLiteral("AgentPermissionMode.readOnly");
    case AgentPermissionMode::workspaceWrite:
      return QStringLiteral("AgentPermissionMode.workspaceWrite");
    case AgentPermissionMode::fullAccess:
      return QStringLiteral("AgentPermissionMode.fullAccess");
  }
  return {};
}

// Every tool in agentToolWritesFiles must be listed here as well, or read-only mode would let it
// write.
bool agentToolActs(const QString& toolName) {
  static const QSet<QString> acting = {QStringLiteral("workspace_write"),     QStringLiteral("workspace_edit"),
                                       QStringLiteral("document_create"),     QStringLiteral("execute"),
                                       QStringLiteral("module_test_run"),     QStringLiteral("module_web_preview"),
                                       QStringLiteral("module_compile_check")};
  return acting.contains(toolName);
}

bool agentToolWritesFiles(const QString& toolName) {
  static const QSet<QString> writing = {QStringLiteral("workspace_write"), QStringLiteral("workspace_edit"),
                                        QStringLiteral("document_create")};
  return writing.contains(toolName);
}

// An empty answer means only that the user need not be asked; it does not say that the write will
// succeed. The cheap tests on the text come first, so the file system is read only for a path that
// has passed them.
std::optional<QString> agentWriteNeedsUser(const QString& toolName, const QJsonObject& args,
                                           const std::optional<QString>& workspace, const std::function<bool()>& stop) {
  if (!agentToolWritesFiles(toolName)) return std::nullopt;
  const QJsonValue pathValue = args.value(QStringLiteral("path"));
  if (!pathValue.isString()) return std::nullopt;  // the tool refuses it anyway
  QString root = workspace.value_or(QString());
  while (root.size() > 1 && root.endsWith(QLatin1Char('/'))) root.chop(1);
  if (root.isEmpty()) return std::nullopt;  // no workspace: the tool refuses it
  QString path = pathValue.toString();
  // Before it is taken apart: that costs with its length, and past the bound the write waits anyway.
  if (path.size() > platform::kWriteCheckPathLimit) return QStringLiteral("too_much_to_check");
  if (path.startsWith(QLatin1Char('/'))) {
    // The added slash keeps a neighbour apart: with root "/work/app", "/work/app2/x" is outside,
    // while "/work/app/src/a" is cut after ten characters to "src/a". The root itself, without a
    // closing slash, also counts as outside.
    if (!path.startsWith(root + QLatin1Char('/'))) return QStringLiteral("outside_workspace");
    path = path.mid(root.size() + 1);
  }
  // Empty and "." parts carry no meaning, so "src//./a" becomes "src" and "a".
  QStringList segments = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
  segments.removeAll(QStringLiteral("."));
  // Any ".." goes to the user without being resolved, even in "a/../b", which would stay inside.
  if (segments.contains(QStringLiteral(".."))) return QStringLiteral("outside_workspace");
  if (segments.isEmpty()) return std::nullopt;  // the tool refuses it
  // The files helper asks the same question of the folder it really opens.
  switch (platform::writeWaitsForUser(root, segments, root, stop)) {
    case platform::WriteWait::none:
      return std::nullopt;
    case platform::WriteWait::outside:
      return QStringLiteral("outside_workspace");
    case platform::WriteWait::ignored:
      return QStringLiteral("ignored_by_git");
    case platform::WriteWait::unchecked:
      return QStringLiteral("too_much_to_check");
    // Both kinds give the same reason. A result not named in this switch would also end there, and
    // so wait for the user.
    case platform::WriteWait::repository:
    case platform::WriteWait::settings:
      break;
  }
  return QStringLiteral("host_runs_later");
}

namespace {
// Set as the program's application object goes (its threads with it): a check still running then ends at
// its next step instead of holding the exit.
std::atomic<bool> writeChecksQuitting{false};

class WriteCheckThreads : public QThreadPool {
 public:
  explicit WriteCheckThreads(QObject* parent) : QThreadPool(parent) {}
  ~WriteCheckThreads() override {
    // Must come before the wait, otherwise the exit would last as long as the running checks. It
    // is not set back, so a check started later stops as well.
    writeChecksQuitting = true;
    waitForDone();
  }
};

// Created at first use as a child of the application object, which destroys it, and the QPointer
// then reads null. The first call has to come from that object's thread, since Qt does not accept
// a parent living in another one.
QThreadPool* writeCheckThreads() {
  static QPointer<QThreadPool> pool;
  if (!pool) {
    pool = new WriteCheckThreads(QCoreApplication::instance());
    pool->setObjectName(QStringLiteral("agent-write-checks"));
    pool->setMaxThreadCount(2);
  }
  return pool;
}
}  // namespace

QCoro::Task<std::optional<QString>> agentWriteNeedsUserOffThread(QString toolName, QJsonObject args,
                                                                 std::optional<QString> workspace,
                                                                 AgentCheckStop stop) {
  // Other tools get their answer without touching the pool.
  if (!agentToolWritesFiles(toolName)) co_return std::nullopt;
  // Named first: a closure built inside the co_await expression is destroyed twice by g++ 12.
  const auto work = [toolName, args, workspace, stop] {
    // The closure holds copies, so the worker thread reads nothing of the caller's, and its share
    // in the stop flag keeps that alive. Relaxed loads are enough because the flags guard no other
    // data.
    return agentWriteNeedsUser(toolName, args, workspace, [&stop] {
      return writeChecksQuitting.load(std::memory_order_relaxed) || (stop && stop->load(std::memory_order_relaxed));
    });
  };
  QFuture<std::optional<QString>> future = QtConcurrent::run(writeCheckThreads(), work);
  co_return co_await future;
}

// The two other modes let every name through, unknown ones included.
bool agentPermissionAllows(AgentPermissionMode mode, const QString& toolName) {
  if (mode == AgentPermissionMode::readOnly) return !agentToolActs(toolName);
  return true;
}

QString agentApprovalStyleText(AgentApprovalStyle style) {
  return style == AgentApprovalStyle::everyAction ? QStringLiteral("AgentApprovalStyle.everyAction")
                                                  : QStringLiteral("AgentApprovalStyle.grantedScope");
}

// Built once, so the returned reference stays valid. The keys are repeated in agentReasoningLabel,
// and a new effort needs an entry in both.
const QList<std::pair<QString, QString>>& agentReasoningEfforts() {
  static const QList<std::pair<QString, QString>> table = {
      {QStringLiteral("low"), QStringLiteral("Low · 低")},
      {QStringLiteral("medium"), QStringLiteral("Medium · 标准")},
      {QStringLiteral("high"), QStringLiteral("High · 高")},
      {QStringLiteral("xhigh"), QStringLiteral("Extra High · 更高")},
      {QStringLiteral("max"), QStringLiteral("Max · 最高")}};
  return table;
}

bool agentReasoningKnown(const QString& effort) {
  for (const auto& [key, label] : agentReasoningEfforts()) {
    if (key == effort) return true;
  }
  return false;
}

// Has a label for "off" too, which the table above lacks, so agentReasoningKnown denies it. An
// unknown effort gets the same label as none at all.
QString agentReasoningLabel(const std::optional<QString>& effort) {
  if (!effort) return QStringLiteral("模型默认");
  if (*effort == QLatin1String("low")) return QStringLiteral("Low");
  if (*effort == QLatin1String("medium")) return QStringLiteral("Medium");
  if (*effort == QLatin1String("high")) return QStringLiteral("High");
  if (*effort == QLatin1String("xhigh")) return QStringLiteral("Extra High");
  if (*effort == QLatin1String("max")) return QStringLiteral("Max");
  if (*effort == QLatin1String("off")) return QStringLiteral("关闭");
  return QStringLiteral("模型默认");
}

}  // namespace veko
