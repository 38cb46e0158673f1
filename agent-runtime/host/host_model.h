#pragma once
// One streamed model request to the user's base URL, in either wire format: chat completions
// ("openai": text, reasoning and tool-call deltas, a final usage chunk) or messages ("deepseek", the
// official host's compatible messages endpoint: content blocks of text, thinking and tool use). The
// body is always built in the chat-completions shape and converted here. The API key lives only in
// memory and only in the request's key header; nothing here logs it.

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

  static constexpr int kMessagesMaxTokens = 8192;

  ModelCall(QNetworkAccessManager* network, const QString& wireFormat, const QString& baseUrl, const QString& apiKey,
            const QJsonObject& body, QObject* parent = nullptr);

  // The chat-completions body as a messages-format body.
  static QJsonObject messagesBody(const QJsonObject& chatBody);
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
  void _messagesEvent(const QJsonObject& event);
  void _line(const QByteArray& line);

  QPointer<QNetworkReply> _reply;
  QByteArray _pending;
  qsizetype _received = 0;
  bool _sawDone = false;
  bool _streamed = false;
  bool _aborted = false;
  bool _messages = false;  // the "deepseek" wire format
  ModelOutcome _outcome;
  QMap<int, ModelToolCall> _calls;
};

}  // namespace veko::host
