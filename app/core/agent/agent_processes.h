#pragma once
// Host process sessions: full-access commands run by the executor helper outside any isolated copy.
// A session is started for a task, answers after a short wait with its status, and is then polled,
// waited for, cancelled or read back by its process id. Each session's output folder (with owner.json)
// outlives the session and the program, so a later instance still knows whose session an id was.

#include "app/core/agent/agent_records.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>
#include <functional>
#include <memory>

class QProcess;

namespace veko {

class Clock;
class SharedCompletion;

class AgentProcesses {
 public:
  static constexpr int kRunningLimit = 8;
  static constexpr int kHeldLimit = 64;
  static constexpr int kExitGraceMs = 15000;
  static constexpr int kDrainMs = 10000;
  static constexpr int kReadTimeoutMs = 30000;
  static constexpr int kStartWaitMs = 10000;
  static constexpr int kCancelWaitMs = 5000;
  static const QString kOutputHint;
  static const QString kRestartedMessage;

  using OutputListener =
      std::function<void(const QString& taskId, const QString& callId, const QString& channel, const QString& text)>;
  // Fingerprint of a source folder: {"complete": bool, "sha256": text, ...}.
  using SourceSnapshot = std::function<QJsonObject(const QString& root, const QStringList& deniedRoots)>;

  AgentProcesses(QString runtimeFolder, QString dataFolder, QString accountScope, Clock* clock = nullptr);
  ~AgentProcesses();

  static QString executorProgram(const QString& runtimeFolder);
  // A plain fingerprint of every file under the root (links not followed), used unless replaced.
  static QJsonObject plainSourceSnapshot(const QString& root, const QStringList& deniedRoots);

  void setOutputListener(OutputListener listener) { _listener = std::move(listener); }
  void setSourceSnapshot(SourceSnapshot snapshot) { _snapshot = std::move(snapshot); }

  QCoro::Task<QJsonObject> start(QJsonObject request, QJsonObject args, QString taskId);
  QCoro::Task<QJsonObject> operate(QString toolName, QJsonObject args, QString taskId);
  QCoro::Task<void> cancel(QString taskId);
  void close();

  int running() const;

 private:
  struct Session;
  using SessionPtr = std::shared_ptr<Session>;

  static qint64 _integer(const QJsonObject& args, const QString& key, qint64 fallback, qint64 min, qint64 max);
  QString _outputFolder(const QString& processId) const;
  QJsonObject _status(const Session& session) const;
  QCoro::Task<void> _run(SessionPtr session, QJsonObject request);
  QCoro::Task<bool> _waitDone(SessionPtr session, qint64 ms);
  QCoro::Task<QJsonObject> _readOutput(QString processId, QString owner, QString channel, qint64 offset, qint64 limit);
  void _stop(const SessionPtr& session);
  QProcess* _executor() const;

  QString _runtimeFolder;
  QString _dataFolder;
  QString _accountScope;
  Clock* _clock;
  QList<SessionPtr> _sessions;  // in order of creation
  QSet<QString> _cancelledTasks;
  bool _closed = false;
  OutputListener _listener;
  SourceSnapshot _snapshot;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace veko
