#pragma once
// One streamed model request to the user's base URL: chat completions ("openai" wire format) with
// text, reasoning and tool-call deltas and a final usage chunk. The API key lives only in memory and
// only in the Authorization header; nothing here logs it.

#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <functional>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;

namespace veko::host {

struct ModelToolCall {
  QString id;
  QString name;
  QString arguments;
};

struct ModelOutcome {
  bool ok = false;
  QString error;          // snake_case code when not ok
  bool retryable = false;  // a dropped stream or a server error; a new attempt may succeed
  int status = 0;
  QString text;
  QString reasoning;
  QList<ModelToolCall> calls;
  std::optional<qint64> inputTokens;
  std::optional<qint64> outputTokens;
};

class ModelCall : public QObject {
  Q_OBJECT
 public:
  static constexpr qsizetype kReplyLimit = 16 * 1024 * 1024;

  ModelCall(QNetworkAccessManager* network, const QString& baseUrl, const QString& apiKey, const QJsonObject& body,
            QObject* parent = nullptr);
  ~ModelCall() override;

  // Called for every text ("text") or reasoning ("reasoning") piece as it arrives.
  std::function<void(const QString& kind, const QString& text)> onDelta;
  // Called once, unless aborted.
  std::function<void(const ModelOutcome&)> onDone;

  void abort();

 private:
  void _read();
  void _finished();
  void _chunk(const QJsonObject& chunk);
  void _line(const QByteArray& line);

  QPointer<QNetworkReply> _reply;
  QByteArray _pending;
  qsizetype _received = 0;
  bool _sawDone = false;
  bool _streamed = false;
  bool _aborted = false;
  ModelOutcome _outcome;
  QMap<int, ModelToolCall> _calls;
};

}  // namespace veko::host
