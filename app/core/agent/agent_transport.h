#pragma once
// JSON lines with the local agent host over its standard input and output. One transport lives for one
// connection: when the host is lost it fails everything pending, reports the loss as a last
// "transport.closed" event and stays dead; a new connection makes a new transport.

#include "app/core/agent/agent_records.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QProcessEnvironment>
#include <QStringDecoder>
#include <memory>

class QProcess;

namespace veko {

class Clock;
class TimerHandle;

class LocalAgentTransport : public QObject {
  Q_OBJECT
 public:
  static constexpr qsizetype kLineLimit = 8388608;
  static constexpr int kInitializeTimeoutMs = 90000;
  static constexpr int kRequestTimeoutMs = 30000;
  static constexpr int kCloseWaitMs = 5000;
  static constexpr int kKillAfterLossMs = 5000;
  static constexpr int kStartWaitMs = 10000;

  struct StartOptions {
    QString runtimeFolder;
    QString dataFolder;
    QString model;
    QString baseUrl;
    QString wireFormat;
    QString accountScope;
    Clock* clock = nullptr;
  };

  // The host program inside the runtime folder.
  static QString hostProgram(const QString& runtimeFolder);
  // Starts the host and answers a connected transport once it runs. Fails with "runtime_missing"
  // (nothing created) when the program is not there, with a plain error when the data folder or the
  // process fails.
  static QCoro::Task<std::unique_ptr<LocalAgentTransport>> start(StartOptions options);
  // The fixed environment of every process of the agent feature; nothing else is inherited.
  static QProcessEnvironment environment();

  ~LocalAgentTransport() override;

  QCoro::Task<QJsonObject> request(QString method, QJsonObject params = {});
  // Ends the host politely, then by force.
  QCoro::Task<void> close();

  bool lost() const { return _isLost; }
  qint64 processId() const;

 signals:
  // Every event object, in arrival order, delivered after the line that carried it was handled.
  void event(const QJsonObject& event);

 private:
  struct Slot;
  LocalAgentTransport(QProcess* process, Clock* clock);
  QCoro::Task<QJsonObject> _request(QString method, QJsonObject params, int timeoutMs, Clock* clock);
  void _read();
  void _line(QStringView line);
  void _lost();
  void _post(QJsonObject event);

  QProcess* _process;
  Clock* _clock;
  qint64 _counter = 0;
  bool _isLost = false;
  bool _exited = false;
  QHash<QString, std::shared_ptr<Slot>> _pending;
  QStringDecoder _decoder{QStringConverter::Utf8};
  QString _buffer;
  std::unique_ptr<TimerHandle> _killTimer;
};

}  // namespace veko
