#pragma once
// A model provider for tests: plain HTTP on 127.0.0.1 answering POST .../chat/completions with
// scripted replies, streamed as server-sent events (text, reasoning and tool-call deltas, usage, a
// dropped stream) or as an error status. Every request is logged with its headers and JSON body.
// Replies are used in the order they were scripted; a request with none left gets a 500.
// POST .../messages gets the same scripted reply in the messages wire format (content blocks of
// thinking, text and tool use), so either format can be tested from one script.
// A reply may also be one whole JSON body (with extra headers, of any size), or be held open until
// the test releases it; `fallback`, when set, answers whatever finds the script empty.
// Like a strict provider, every streamed answer ends with its finish reason (stop_reason), thinking
// blocks in the messages format are signed, and a messages request whose last assistant turn does not
// begin with the thinking blocks sent with that turn's tool calls, unchanged, is refused with a 400.
// A reply may also be raw event-stream bytes, written in the pieces given with a pause between them.

#include <QByteArray>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <optional>
#include <utility>

class QTcpServer;
class QTcpSocket;

namespace veko::test {

class FakeChatCompletions : public QObject {
  Q_OBJECT
 public:
  struct Request {
    QByteArray method;
    QByteArray path;
    QHash<QByteArray, QByteArray> headers;  // names in lower case
    QByteArray body;
    QJsonObject json() const;
    QJsonArray messages() const { return json().value(QStringLiteral("messages")).toArray(); }
  };

  // One scripted answer. Build it with the helpers; each adds one streamed event in order.
  struct Reply {
    int status = 200;
    QByteArray errorBody;                              // for a status other than 200
    QList<QByteArray> events;                          // the "data:" payloads, in order
    bool drop = false;                                 // close the connection before the end marker
    bool done = true;                                  // send "data: [DONE]" at the end
    bool whole = false;                                // not streamed: `errorBody` is the body, whatever the status
    QList<std::pair<QByteArray, QByteArray>> headers;  // extra headers of a whole reply
    bool hold = false;                                 // keep the connection open without answering until released
    QString finishReason;   // chat-completions words; empty: "tool_calls" after a call, else "stop"
    QList<QByteArray> raw;  // when set: the event-stream body, piece by piece, sent as it is

    Reply& text(const QString& piece);
    Reply& reasoning(const QString& piece);
    // One whole tool call in one delta; `arguments` is the JSON text the model wrote.
    Reply& toolCall(const QString& id, const QString& name, const QString& arguments, int index = 0);
    // A tool call split over two deltas (name first, then the arguments in two pieces).
    Reply& splitToolCall(const QString& id, const QString& name, const QString& arguments, int index = 0);
    Reply& usage(qint64 promptTokens, qint64 completionTokens);
    // A redacted thinking block (messages format only; the chat-completions stream carries nothing).
    Reply& redactedThinking(const QString& data);
    // The answer stops for this reason ("length": at the output limit, "max_tokens" in messages).
    Reply& finish(const QString& reason);
    // An error in the stream: an "error" object in a chunk, or an "event: error" in messages. Nothing
    // follows it unless `done` is set again afterwards.
    Reply& streamError(const QString& type, const QString& message);
    Reply& dropped();
    static Reply error(int status, QByteArray body = QByteArrayLiteral("{\"error\":{\"message\":\"scripted\"}}"));
    // One whole JSON reply as a plain (not streamed) chat completions service sends it.
    static Reply plain(int status, QByteArray body, QList<std::pair<QByteArray, QByteArray>> headers = {});
    // A plain 200 reply whose first choice's message says `content`.
    static Reply completion(const QString& content);
    // A reply that is not written until releaseHeld().
    static Reply held();
    // A 200 event stream whose body is exactly these pieces.
    static Reply rawStream(QList<QByteArray> pieces);
  };

  explicit FakeChatCompletions(QObject* parent = nullptr);
  ~FakeChatCompletions() override;

  // "http://127.0.0.1:<port>/v1"
  QString baseUrl() const;
  void script(Reply reply);
  int scriptedLeft() const { return int(_script.size()); }
  void clearScript() { _script.clear(); }

  const QList<Request>& requests() const { return _requests; }
  bool waitForRequests(int count, int timeoutMs = 10000);
  std::optional<Reply> fallback;

  // Connections held open now, and those whose held reply the client closed before it was released.
  int heldCount() const;
  int abortedHeld() const { return _abortedHeld; }
  // Answers every held connection with `reply`.
  void releaseHeld(const Reply& reply);

 private:
  struct Connection;
  void _accept();
  void _read(QTcpSocket* socket);
  void _answer(QTcpSocket* socket, const Request& request);
  void _write(QTcpSocket* socket, const Reply& reply, bool messages);
  void _writeRaw(QPointer<QTcpSocket> socket, QList<QByteArray> pieces);
  QList<QByteArray> _messagesEvents(const Reply& reply);
  // Why a messages request would be refused, or nothing.
  QString _refusal(const Request& request) const;

  QTcpServer* _server;
  QList<Reply> _script;
  QList<Request> _requests;
  QHash<QTcpSocket*, QByteArray> _buffers;
  QList<QPointer<QTcpSocket>> _held;
  int _abortedHeld = 0;
  QHash<QString, QJsonArray> _thinkingOf;  // messages format: by tool_use id, the thinking sent before it
};

}  // namespace veko::test
