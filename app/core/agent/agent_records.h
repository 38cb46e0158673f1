#pragma once
// The plain records the agent controller mirrors from the agent host, and the small enumerations the
// Agent tab shows. Nothing here is stored by the application: after a restart everything is rebuilt
// from the host's durable history.

#include "app/core/agent/agent_attachment.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace veko {

// The one exception of the agent feature: a snake_case code. `detail` keeps the text of an
// ApiException that became a code, so a banner can still show the designed message.
class AgentFailure : public std::exception {
 public:
  explicit AgentFailure(QString code, QString detail = QString())
      : _code(std::move(code)), _detail(std::move(detail)), _utf8(_code.toUtf8()) {}
  const QString& code() const noexcept { return _code; }
  const QString& detail() const noexcept { return _detail; }
  const char* what() const noexcept override { return _utf8.constData(); }

 private:
  QString _code;
  QString _detail;
  QByteArray _utf8;
};

namespace agent_state {
inline const QString kIdle = QStringLiteral("idle");
inline const QString kQueued = QStringLiteral("queued");
inline const QString kRunning = QStringLiteral("running");
inline const QString kReviewing = QStringLiteral("reviewing");
inline const QString kCancelling = QStringLiteral("cancelling");
inline const QString kCompleted = QStringLiteral("completed");
inline const QString kAnswered = QStringLiteral("answered");
inline const QString kUnverified = QStringLiteral("unverified");
inline const QString kFailed = QStringLiteral("failed");
inline const QString kCancelled = QStringLiteral("cancelled");
inline const QString kInterrupted = QStringLiteral("interrupted");
bool busy(const QString& state);
bool canResume(const QString& state);
}  // namespace agent_state

struct AgentMessage {
  QString id;
  QString role;
  QString text;
  QString reasoning;
  bool streaming = false;
  std::optional<QString> configId;
  std::optional<QString> model;
  int turn = 0;
  int sequence = 0;
  bool hasToolCalls = false;
};

struct AgentActivity {
  QString callId;
  QString toolName;
  QString sessionId;
  QJsonObject arguments;
  int turn = 0;
  int sequence = 0;
  QString state = QStringLiteral("running");
  std::optional<QString> result;
  // What a running command printed, as shown: its head, and once it grew past what is kept, a note of
  // how much was left out followed by its tail (the executor's archive keeps all of it).
  QString output;
  QString outputHead;
  QString outputTail;
  qint64 outputCut = 0;
  QDateTime startedAt = QDateTime::currentDateTime();
  std::optional<QDateTime> endedAt;
};

// The controller's records of one kind in the order they came, for readers that walk them at every redraw: a
// record is only ever added at the end, and anything else that drops or moves records starts a new epoch. A
// reader that keeps the epoch and how far it read walks only the records added since (what each record shows
// may still change in place: a reader looks at those it shows).
template <typename T>
class AgentRecordList {
 public:
  const QList<T>& items() const { return _items; }
  quint64 epoch() const { return _epoch; }
  qsizetype size() const { return _items.size(); }
  bool isEmpty() const { return _items.isEmpty(); }
  auto begin() const { return _items.cbegin(); }
  auto end() const { return _items.cend(); }
  auto rbegin() const { return _items.crbegin(); }
  auto rend() const { return _items.crend(); }
  void append(T item) { _items.append(std::move(item)); }
  AgentRecordList& operator<<(T item) {
    append(std::move(item));
    return *this;
  }
  template <typename Predicate>
  qsizetype removeIf(Predicate predicate) {
    const qsizetype removed = _items.removeIf(predicate);
    if (removed) ++_epoch;
    return removed;
  }
  void clear() {
    if (!_items.isEmpty()) ++_epoch;
    _items.clear();
  }

 private:
  QList<T> _items;
  quint64 _epoch = 0;
};

struct AgentReview {
  QString requestId;
  QString sessionId;
  QString taskId;
  QString toolName;
  QJsonObject arguments;
  bool responding = false;
  std::optional<QString> preview;
  // Set when the call is the user's to decide whatever the approval style (agentWriteNeedsUser, or
  // "no_preview": a write whose change cannot be shown in the changes list); the card says why. Until
  // `checked`, nothing approves the call by itself.
  std::optional<QString> userOnly;
  bool checked = false;
};

struct AgentChange {
  QString path;
  QString backupId;
  QString sha256;
  bool created = false;
  QString workspace;
  // The line-diff preview of the review that allowed the write, when it had one.
  std::optional<QString> preview;
};

struct AgentConversation {
  AgentConversation(QString sessionId, QString title, QString workspaceId, std::optional<QString> workspacePath)
      : sessionId(std::move(sessionId)),
        title(std::move(title)),
        workspaceId(std::move(workspaceId)),
        workspacePath(std::move(workspacePath)) {}

  QString sessionId;
  QString title;
  QString workspaceId;
  std::optional<QString> workspacePath;
  QList<AgentMessage> messages;
  QSet<QString> appliedRecordKeys;
  QHash<QString, qint64> deltaPositions;
  std::optional<QString> taskId;
  bool promptInFlight = false;
  QSet<QString> staleTaskIds;
  QString state = agent_state::kIdle;
  QMap<int, QString> turnStates;
  std::optional<qint64> inputTokens;
  std::optional<qint64> outputTokens;
  int toolSteps = 0;
  int turn = 0;
  int sequence = 0;
  std::optional<QString> model;
  std::optional<QString> configId;
  std::optional<QString> providerId;
  std::optional<QString> reasoningEffort;
  std::optional<QString> goal;
  QList<AgentAttachment> attachments;

  bool busy() const { return agent_state::busy(state); }
  bool canResume() const { return agent_state::canResume(state); }
};

enum class AgentPermissionMode { readOnly, workspaceWrite, fullAccess };

QString agentPermissionWire(AgentPermissionMode mode);
QString agentPermissionLabel(AgentPermissionMode mode);
QString agentPermissionDescription(AgentPermissionMode mode);
QString agentPermissionText(AgentPermissionMode mode);
// Whether the mode lets the agent use the tool at all; the finer limits are the tools' own.
bool agentPermissionAllows(AgentPermissionMode mode, const QString& toolName);
// The tools that change files or run programs; read-only refuses exactly these.
bool agentToolActs(const QString& toolName);
// The tools that write a file of the workspace (each such write is listed in the changes).
bool agentToolWritesFiles(const QString& toolName);
// Why a call of the tool must be approved by the user, even where approvals are otherwise given
// automatically, or nothing: the write rule of platform::writeWaitsForUser. "outside_workspace" (full
// access only), "host_runs_later" (a repository's own folder, or the settings by which this computer's
// programs run commands on their own), "ignored_by_git" (what git ignores there: dependencies,
// environments, build output), "too_much_to_check" (more for the check to read than it may per write).
// `workspace` is the workspace root. It reads the file system: the controller runs it off the window's
// thread (agentWriteNeedsUserOffThread).
// `stop`, when it answers true, ends the check at once with "too_much_to_check".
std::optional<QString> agentWriteNeedsUser(const QString& toolName, const QJsonObject& args,
                                           const std::optional<QString>& workspace,
                                           const std::function<bool()>& stop = {});
// Set by whoever started a write check that no longer needs its answer (its task cancelled, the controller
// gone); the check then ends within a few thousand steps.
using AgentCheckStop = std::shared_ptr<std::atomic<bool>>;
// Runs the check on threads of its own, never the ones the rest of the program shares (the encryption
// engine's work among them), at most two at a time; a check still running as the program quits is stopped
// rather than waited for.
QCoro::Task<std::optional<QString>> agentWriteNeedsUserOffThread(QString toolName, QJsonObject args,
                                                                 std::optional<QString> workspace,
                                                                 AgentCheckStop stop = {});

enum class AgentApprovalStyle { everyAction, grantedScope };
QString agentApprovalStyleText(AgentApprovalStyle style);

// The efforts the application knows, in menu order, with their menu labels.
const QList<std::pair<QString, QString>>& agentReasoningEfforts();
bool agentReasoningKnown(const QString& effort);
QString agentReasoningLabel(const std::optional<QString>& effort);

}  // namespace veko
