#pragma once
// The agent host's protocol: one answer per request line, events at any time. Sessions and their
// durable records live in HostStore; each running task drives the model loop: model request, streamed
// deltas, tool calls handed to the application ("tool.execute" / "tool.resolve"), approvals before the
// tools that act on the machine, and an acceptance snapshot when the task changed something.

#include "agent-runtime/host/host_model.h"
#include "agent-runtime/host/host_store.h"

#include <QHash>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>

namespace veko::host {

// Thrown by a request handler: the request is answered with this error code.
struct HostRequestError {
  QString code = QStringLiteral("invalid_params");
};

struct HostOptions {
  QString dataDir;
  QString account;
  QString wireFormat;
  QString providerId;
  QString baseUrl;
  QString model;
};

class HostService : public QObject {
  Q_OBJECT
 public:
  static constexpr int kHistoryLimitMax = 1000;
  // A history page travels as one line and the application ends the connection at 8 Mi characters,
  // so a page also stops once its records reach this many bytes of JSON (one record always goes).
  static constexpr qint64 kHistoryPageBytes = 4194304;
  // A record travels whole in one line, live and in history: one the application could not take would
  // end the connection each time its session is opened, so it is never kept.
  static constexpr qint64 kRecordBytesMax = 8388608 - 65536;
  static constexpr int kToolResultModelLimit = 16000;  // characters of a tool result the model sees inline
  static constexpr int kModelAttempts = 2;

  HostService(HostOptions options, std::function<void(const QJsonObject&)> write, QObject* parent = nullptr);
  ~HostService() override;

  bool load(QString* error);
  // One request line, already parsed; an answer (or an error) is written for every object with an id.
  void handle(const QJsonObject& request);
  bool shuttingDown() const { return _shutdown; }

  // The text member `key` of a request's params; a missing or non-text one fails the request.
  static QString text(const QJsonObject& params, const char* key, bool required = true);

 signals:
  void shutdownRequested();

 private:
  struct Task;
  struct PendingCall {
    QString callId;
    QString name;
    QJsonObject args;
    QString requestId;  // set while an approval is awaited
  };

  void _answer(const QJsonValue& id, const QJsonObject& result);
  void _fail(const QJsonValue& id, const QString& code);
  void _event(const QString& type, const QString& sessionId, const QString& taskId, const QJsonObject& data,
              const QJsonObject& extra = {});
  // Keeps a record, then announces it; a record that cannot be kept fails its task (which may end it:
  // a caller holding the task must look it up again). Answers whether the record was kept.
  bool _durable(const QString& sessionId, const QString& type, const QString& taskId, const QJsonObject& data);

  QJsonObject _initialize(const QJsonObject& params);
  QJsonObject _configureProvider(const QJsonObject& params);
  QJsonObject _history(const QJsonObject& params);
  QJsonObject _prompt(const QJsonObject& params);
  QJsonObject _cancel(const QJsonObject& params);
  QJsonObject _diagnostics(const QJsonObject& params);
  QJsonObject _approval(const QJsonObject& params);
  QJsonObject _resolve(const QJsonObject& params);

  // The task loop.
  void _setState(Task& task, const QString& state, const QJsonObject& extra = {});
  void _callModel(const QString& taskId);
  void _modelDone(const QString& taskId, const ModelOutcome& outcome);
  void _nextCall(const QString& taskId);
  void _runCall(Task& task);
  void _toolResult(Task& task, const QString& callId, const QString& name, const QJsonObject& result);
  void _finishAnswer(Task& task);
  void _end(Task& task, const QString& state, const QString& error = QString());
  QJsonArray _modelMessages(const Task& task) const;
  QJsonArray _toolsOffered(const Task& task) const;
  QJsonObject _readToolOutput(const Task& task, const QJsonObject& args) const;
  void _interruptLeftovers();

  HostOptions _options;
  std::function<void(const QJsonObject&)> _write;
  HostStore _store;
  QNetworkAccessManager _network;
  QString _permission = QStringLiteral("workspace-write");
  QString _apiKey;
  QString _configId;
  bool _initialized = false;
  bool _shutdown = false;
  QHash<QString, std::shared_ptr<Task>> _tasks;  // by task id, running ones only
  qint64 _counter = 0;
};

}  // namespace veko::host
