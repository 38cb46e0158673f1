#pragma once
// One streamed model request to the user's base URL, in either wire format: chat completions
// ("openai": text, reasoning and tool-call deltas, a final usage chunk) or messages ("deepseek", the
// official host's compatible messages endpoint: content blocks of text, thinking and tool use). The
// body is always built in the chat-completions shape and converted here. The API key lives only in
// memory and only in the request's key header; nothing here logs it.
//
// The chat-completions body may carry, on an assistant message, "thinking_blocks": the messages
// format's thinking blocks of that answer as they came (text and signature, or redacted data). Only
// the messages format sends them back; the chat-completions request leaves them out.

#include "agent-runtime/host/host_event_stream.h"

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
  QString error;           // snake_case code when not ok
  QString message;         // the provider's own words about a failure, when it gave any
  bool retryable = false;  // a dropped stream or a server error; a new attempt may succeed
  int status = 0;
  QString text;
  QString reasoning;
  // Messages format: its thinking and redacted_thinking blocks in order, as the provider sent them; a
  // follow-up that answers this turn's tool calls must carry them back unchanged.
  QJsonArray thinking;
  QString stopReason;  // finish_reason or stop_reason, as given
  QList<ModelToolCall> calls;
  std::optional<qint64> inputTokens;
  std::optional<qint64> outputTokens;
};

class ModelCall : public QObject {
  Q_OBJECT
 public:
  static constexpr qsizetype kReplyLimit = 16 * 1024 * 1024;

  static constexpr int kMessagesMaxTokens = 8192;
  static constexpr qsizetype kMessageLimit = 500;  // characters of a provider's error message kept

  ModelCall(QNetworkAccessManager* network, const QString& wireFormat, const QString& baseUrl, const QString& apiKey,
            const QJsonObject& body, QObject* parent = nullptr);

  // The chat-completions body as a messages-format body.
  static QJsonObject messagesBody(const QJsonObject& chatBody);
  // The body as the chat-completions endpoint takes it.
  static QJsonObject chatBody(const QJsonObject& body);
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
  void _event(const QByteArray& name, const QByteArray& data);
  // The provider said the answer failed: that stands, whatever the stream does next.
  void _providerFailed(const QJsonValue& error);
  // A whole (unstreamed) messages answer, fed through as the events a stream would have brought.
  void _replayMessages(const QJsonObject& whole);

  QPointer<QNetworkReply> _reply;
  QString _apiKey;
  QByteArray _pending;
  EventStreamReader _stream;
  qsizetype _received = 0;
  bool _sawDone = false;
  bool _streamed = false;
  bool _aborted = false;
  bool _messages = false;  // the "deepseek" wire format
  bool _failed = false;    // an error event arrived
  ModelOutcome _outcome;
  QMap<int, ModelToolCall> _calls;
  QMap<int, QJsonObject> _thinking;  // messages format: thinking blocks by their index
};

}  // namespace veko::host
