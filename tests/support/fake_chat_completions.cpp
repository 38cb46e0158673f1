/*
 * Serves scripted chat-completions answers over HTTP on a loopback port, one request per
 * connection. The Reply builders store finished JSON events; _accept hands each socket to _read,
 * which gathers bytes in _buffers until a request is whole, logs it and calls _answer, and _answer
 * refuses, holds or leaves the bytes to _write. For the messages format _messagesEvents parses the
 * stored events back, so what a builder writes must stay readable by deltaOf and errorOf. That
 * translation also fills _thinkingOf, which _refusal consults on later requests. Everything runs
 * from Qt signals and timers, so the event loop must be running.
 */
#include "tests/support/fake_chat_completions.h"

#include "tests/support/manual_clock.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>

namespace veko::test {

namespace {

QByteArray compact(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

QByteArray delta(const QJsonObject& delta) {
  return compact({{QStringLiteral("id"), QStringLiteral("chatcmpl-test")},
                  {QStringLiteral("object"), QStringLiteral("chat.completion.chunk")},
                  {QStringLiteral("choices"),
                   QJsonArray{QJsonObject{{QStringLiteral("index"), 0}, {QStringLiteral("delta"), delta}}}}});
}

// Frames bytes for chunked transfer encoding, with the size in hexadecimal: 26 bytes are announced
// as "1a". Empty input gives "0\r\n\r\n", which is the end of the whole body, so an empty piece
// would cut the stream short.
QByteArray chunk(const QByteArray& bytes) { return QByteArray::number(bytes.size(), 16) + "\r\n" + bytes + "\r\n"; }

// Qt's JSON accessors give empty values for whatever is absent, so a usage or error event, which
// has no first choice, yields an empty object here and the callers need no checks of their own.
QJsonObject deltaOf(const QByteArray& event) {
  return QJsonDocument::fromJson(event)
      .object()
      .value(QStringLiteral("choices"))
      .toArray()
      .at(0)
      .toObject()
      .value(QStringLiteral("delta"))
      .toObject();
}

QJsonObject errorOf(const QByteArray& event) {
  return QJsonDocument::fromJson(event).object().value(QStringLiteral("error")).toObject();
}

// Both conditions count: the empty choices array is what tells the closing usage event from a
// delta that happens to carry usage as well.
bool isUsage(const QByteArray& event) {
  const QJsonObject object = QJsonDocument::fromJson(event).object();
  return object.contains(QStringLiteral("usage")) && object.value(QStringLiteral("choices")).toArray().isEmpty();
}

// A reason set by finish() wins. Otherwise one tool-call delta anywhere in the script is enough
// for "tool_calls", even when text follows it.
QString finishOf(const FakeChatCompletions::Reply& reply) {
  if (!reply.finishReason.isEmpty()) return reply.finishReason;
  for (const QByteArray& event : reply.events) {
    if (deltaOf(event).contains(QStringLiteral("tool_calls"))) return QStringLiteral("tool_calls");
  }
  return QStringLiteral("stop");
}

// The messages format's word for a chat-completions finish reason.
QString stopReasonOf(const QString& finish) {
  if (finish == QLatin1String("length")) return QStringLiteral("max_tokens");
  if (finish == QLatin1String("tool_calls")) return QStringLiteral("tool_use");
  if (finish == QLatin1String("stop")) return QStringLiteral("end_turn");
  // Other words pass through unchanged, so a test can script a stop reason that has no
  // chat-completions counterpart.
  return finish;
}

// What a provider signs a thinking text with: opaque, and only its sender can tell it is right.
QString signatureOf(const QString& thinking) {
  // The same text gives the same signature in every run: the SHA-256 of a fixed prefix and the
  // text, 44 characters in base64.
  return QString::fromLatin1(
      QCryptographicHash::hash("fake-provider|" + thinking.toUtf8(), QCryptographicHash::Sha256).toBase64());
}

}  // namespace

// Parses the body anew on each call; a body that is not a JSON object gives an empty one.
QJsonObject FakeChatCompletions::Request::json() const { return QJsonDocument::fromJson(body).object(); }

FakeChatCompletions::Reply& FakeChatCompletions::Reply::text(const QString& piece) {
  events.append(delta({{QStringLiteral("content"), piece}}));
  return *this;
}

FakeChatCompletions::Reply& FakeChatCompletions::Reply::reasoning(const QString& piece) {
  events.append(delta({{QStringLiteral("reasoning_content"), piece}}));
  return *this;
}

FakeChatCompletions::Reply& FakeChatCompletions::Reply::toolCall(const QString& id, const QString& name,
                                                                 const QString& arguments, int index) {
  events.append(delta({{QStringLiteral("tool_calls"),
                        QJsonArray{QJsonObject{
                            {QStringLiteral("index"), index},
                            {QStringLiteral("id"), id},
                            {QStringLiteral("type"), QStringLiteral("function")},
                            {QStringLiteral("function"), QJsonObject{{QStringLiteral("name"), name},
                                                                     {QStringLiteral("arguments"), arguments}}}}}}}));
  return *this;
}

FakeChatCompletions::Reply& FakeChatCompletions::Reply::splitToolCall(const QString& id, const QString& name,
                                                                      const QString& arguments, int index) {
  // Cuts the arguments in the middle whatever stands there: {"a":1} has 7 characters, so half is 3
  // and the pieces are {"a and ":1}, neither of them valid JSON alone. The client has to join them
  // before parsing.
  const qsizetype half = arguments.size() / 2;
  events.append(delta({{QStringLiteral("tool_calls"),
                        QJsonArray{QJsonObject{
                            {QStringLiteral("index"), index},
                            {QStringLiteral("id"), id},
                            {QStringLiteral("function"), QJsonObject{{QStringLiteral("name"), name},
                                                                     {QStringLiteral("arguments"), QString()}}}}}}}));
  // These deltas carry only the index, without id or name. _messagesEvents relies on that, since
  // it takes a delta with an id for the start of a new call.
  for (const QString& piece : {arguments.left(half), arguments.mid(half)}) {
    events.append(delta(
        {{QStringLiteral("tool_calls"),
          QJsonArray{QJsonObject{{QStringLiteral("index"), index},
                                 {QStringLiteral("function"), QJsonObject{{QStringLiteral("arguments"), piece}}}}}}}));
  }
  return *this;
}

FakeChatCompletions::Reply& FakeChatCompletions::Reply::usage(qint64 promptTokens, qint64 completionTokens) {
  // The empty choices array is what isUsage looks for, so that _write can put the finish reason
  // ahead of this event.
  events.append(compact(
      {{QStringLiteral("choices"), QJsonArray()},
       {QStringLiteral("usage"), QJsonObject{{QStringLiteral("prompt_tokens"), promptTokens},
                                             {QStringLiteral("completion_tokens"), completionTokens},
                                             {QStringLiteral("total_tokens"), promptTokens + completionTokens}}}}));
  return *this;
}

FakeChatCompletions::Reply& FakeChatCompletions::Reply::redactedThinking(const QString& data) {
  events.append(delta({{QStringLiteral("redacted_thinking"), data}}));
  return *this;
}

FakeChatCompletions::Reply& FakeChatCompletions::Reply::finish(const QString& reason) {
  finishReason = reason;
  return *this;
}

FakeChatCompletions::Reply& FakeChatCompletions::Reply::streamError(const QString& type, const QString& message) {
  events.append(compact({{QStringLiteral("error"), QJsonObject{{QStringLiteral("type"), type},
                                                               {QStringLiteral("message"), message},
                                                               {QStringLiteral("code"), type}}}}));
  // Keeps the end marker from following the error. It is set at the moment of the call, so a test
  // that wants the marker after all must set `done` after this call and not before.
  done = false;
  return *this;
}

FakeChatCompletions::Reply& FakeChatCompletions::Reply::dropped() {
  drop = true;
  return *this;
}

// The body is sent only for a status other than 200, because `whole` stays false; with 200 _write
// would start an event stream and ignore it. Use plain() for a 200 with a body.
FakeChatCompletions::Reply FakeChatCompletions::Reply::error(int status, QByteArray body) {
  Reply reply;
  reply.status = status;
  reply.errorBody = std::move(body);
  return reply;
}

FakeChatCompletions::Reply FakeChatCompletions::Reply::plain(int status, QByteArray body,
                                                             QList<std::pair<QByteArray, QByteArray>> headers) {
  Reply reply;
  reply.status = status;
  reply.whole = true;
  reply.errorBody = std::move(body);
  reply.headers = std::move(headers);
  return reply;
}

FakeChatCompletions::Reply FakeChatCompletions::Reply::completion(const QString& content) {
  return plain(200, compact({{QStringLiteral("choices"),
                              QJsonArray{QJsonObject{{QStringLiteral("message"),
                                                      QJsonObject{{QStringLiteral("role"), QStringLiteral("assistant")},
                                                                  {QStringLiteral("content"), content}}}}}}}));
}

FakeChatCompletions::Reply FakeChatCompletions::Reply::held() {
  Reply reply;
  reply.hold = true;
  return reply;
}

// An empty list does not give an empty body: _write tests whether `raw` has pieces, and without
// them sends an ordinary stream holding just the finish reason and the end marker.
FakeChatCompletions::Reply FakeChatCompletions::Reply::rawStream(QList<QByteArray> pieces) {
  Reply reply;
  reply.raw = std::move(pieces);
  return reply;
}

int FakeChatCompletions::heldCount() const {
  int count = 0;
  // _held keeps its entries until releaseHeld, also for clients that have gone, so the deleted
  // sockets (null pointers) and the closed ones are left out of the count here.
  for (const auto& socket : _held) count += socket && socket->state() == QAbstractSocket::ConnectedState;
  return count;
}

void FakeChatCompletions::releaseHeld(const Reply& reply) {
  // Takes the whole list out first, so that _held is already empty while the answers are written.
  for (const auto& socket : std::exchange(_held, {})) {
    if (!socket) continue;
    // Drops the handler that counts an aborted hold; without this the close that follows our own
    // answer would raise _abortedHeld. The call removes every disconnected handler this object has
    // on the socket, including the clean-up from _accept, which is why that one is connected again
    // below.
    disconnect(socket, &QTcpSocket::disconnected, this, nullptr);
    connect(socket, &QTcpSocket::disconnected, this, [this, s = socket.data()] {
      _buffers.remove(s);
      s->deleteLater();
    });
    _write(socket, reply, false);
  }
}

FakeChatCompletions::FakeChatCompletions(QObject* parent) : QObject(parent), _server(new QTcpServer(this)) {
  // Port 0 lets the system pick a free port, so several servers or test programs can run side by
  // side. baseUrl() reads the port actually given.
  _server->listen(QHostAddress(QStringLiteral("127.0.0.1")), 0);
  connect(_server, &QTcpServer::newConnection, this, &FakeChatCompletions::_accept);
}

FakeChatCompletions::~FakeChatCompletions() = default;

QString FakeChatCompletions::baseUrl() const {
  return QStringLiteral("http://127.0.0.1:%1/v1").arg(_server->serverPort());
}

void FakeChatCompletions::script(Reply reply) { _script.append(std::move(reply)); }

// Counts all requests logged since construction, not those arriving after the call: to wait for
// one more, pass the present size of requests() plus one.
bool FakeChatCompletions::waitForRequests(int count, int timeoutMs) {
  return waitUntil([&] { return _requests.size() >= count; }, timeoutMs);
}

void FakeChatCompletions::_accept() {
  // One signal may stand for several waiting connections, so the loop takes them until none is
  // left.
  while (QTcpSocket* socket = _server->nextPendingConnection()) {
    socket->setParent(this);
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { _read(socket); });
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
      _buffers.remove(socket);
      // Deleted later and not at once, because this runs inside a signal of the socket itself.
      socket->deleteLater();
    });
  }
}

void FakeChatCompletions::_read(QTcpSocket* socket) {
  // A request may arrive in several reads, so the bytes stay here between calls, and the head is
  // parsed afresh each time until the body is complete.
  QByteArray& buffer = _buffers[socket];
  buffer += socket->readAll();
  for (;;) {
    const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
    if (headEnd < 0) return;
    Request request;
    const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
    // Splitting at '\n' leaves a '\r' on each line, which trimmed() removes. value() gives an
    // empty array for a missing part, so a malformed first line ends in the 500 of _answer.
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    request.method = first.value(0);
    request.path = first.value(1);
    qsizetype length = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
      const qsizetype colon = lines[i].indexOf(':');
      if (colon < 0) continue;
      const QByteArray name = lines[i].left(colon).trimmed().toLower();
      const QByteArray value = lines[i].mid(colon + 1).trimmed();
      request.headers.insert(name, value);
      if (name == "content-length") length = value.toLongLong();
    }
    // With a blank line found at 120 and a content-length of 50, nothing happens before 120 + 4 +
    // 50 = 174 bytes are there. Without the header the length is 0 and the request ends with its
    // head.
    if (buffer.size() < headEnd + 4 + length) return;
    request.body = buffer.mid(headEnd + 4, length);
    // The last use of `buffer`: answering can close the socket at once, and the disconnected
    // handler then removes this entry from _buffers, leaving the reference dangling.
    buffer.remove(0, headEnd + 4 + length);
    _requests.append(request);
    // One request per connection: every answer closes it.
    _answer(socket, request);
    return;
  }
}

void FakeChatCompletions::_answer(QTcpSocket* socket, const Request& request) {
  const bool messages = request.path.endsWith("/messages");
  // The request is logged by now, so even one that ends in this 500 counts for waitForRequests.
  if (request.method != "POST" || !(request.path.endsWith("/chat/completions") || messages) ||
      (_script.isEmpty() && !fallback)) {
    const QByteArray body = "{\"error\":{\"message\":\"no scripted reply\"}}";
    socket->write(
        "HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/json\r\nConnection: close\r\n"
        "Content-Length: " +
        QByteArray::number(body.size()) + "\r\n\r\n" + body);
    socket->disconnectFromHost();
    return;
  }
  if (messages) {
    // A strict provider refuses the request before it spends anything on it: the script stays.
    const QString refusal = _refusal(request);
    if (!refusal.isEmpty()) {
      const QByteArray body = compact(
          {{QStringLiteral("type"), QStringLiteral("error")},
           {QStringLiteral("error"), QJsonObject{{QStringLiteral("type"), QStringLiteral("invalid_request_error")},
                                                 {QStringLiteral("message"), refusal}}}});
      socket->write(
          "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nConnection: close\r\n"
          "Content-Length: " +
          QByteArray::number(body.size()) + "\r\n\r\n" + body);
      socket->disconnectFromHost();
      return;
    }
  }
  // The script goes first and each of its replies serves once; `fallback` is copied and stays for
  // the next request.
  const Reply reply = _script.isEmpty() ? *fallback : _script.takeFirst();
  if (reply.hold) {
    _held.append(socket);
    // Counts a client that gives up while it waits. releaseHeld removes this handler before it
    // answers.
    connect(socket, &QTcpSocket::disconnected, this, [this] { ++_abortedHeld; });
    return;
  }
  _write(socket, reply, messages);
}

void FakeChatCompletions::_write(QTcpSocket* socket, const Reply& reply, bool messages) {
  // Tested before the status, so that a plain reply keeps its extra headers and is sent unstreamed
  // with a 200 as well as with an error status.
  if (reply.whole) {
    QByteArray head =
        "HTTP/1.1 " + QByteArray::number(reply.status) + " Scripted\r\nContent-Type: application/json\r\n";
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    socket->write(head + "Connection: close\r\nContent-Length: " + QByteArray::number(reply.errorBody.size()) +
                  "\r\n\r\n");
    socket->write(reply.errorBody);
    socket->disconnectFromHost();
    return;
  }
  if (reply.status != 200) {
    socket->write("HTTP/1.1 " + QByteArray::number(reply.status) +
                  " Scripted\r\nContent-Type: application/json\r\n"
                  "Connection: close\r\nContent-Length: " +
                  QByteArray::number(reply.errorBody.size()) + "\r\n\r\n" + reply.errorBody);
    socket->disconnectFromHost();
    return;
  }
  socket->write(
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
      "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n");
  // Raw pieces go out on either path just as given; the events, `done` and `drop` play no part.
  if (!reply.raw.isEmpty()) {
    _writeRaw(socket, reply.raw);
    return;
  }
  if (messages) {
    for (const QByteArray& event : _messagesEvents(reply)) socket->write(chunk(event));
  } else {
    QList<QByteArray> events = reply.events;
    const bool failed =
        std::any_of(events.begin(), events.end(), [](const QByteArray& e) { return !errorOf(e).isEmpty(); });
    // A stream that failed or is cut off must not claim a regular finish. Otherwise the reason is
    // inserted before the trailing usage events: for text then usage, `at` goes from 2 to 1 and
    // the order becomes text, finish, usage.
    if (!failed && !reply.drop) {
      // The finish reason comes with the last choice, before the usage chunk.
      qsizetype at = events.size();
      while (at > 0 && isUsage(events[at - 1])) --at;
      events.insert(at, compact({{QStringLiteral("id"), QStringLiteral("chatcmpl-test")},
                                 {QStringLiteral("object"), QStringLiteral("chat.completion.chunk")},
                                 {QStringLiteral("choices"),
                                  QJsonArray{QJsonObject{{QStringLiteral("index"), 0},
                                                         {QStringLiteral("delta"), QJsonObject()},
                                                         {QStringLiteral("finish_reason"), finishOf(reply)}}}}}));
    }
    for (const QByteArray& event : std::as_const(events)) socket->write(chunk("data: " + event + "\n\n"));
  }
  socket->flush();
  if (reply.drop) {
    // abort() throws away what is still unsent, so the events get up to a second to leave first.
    // The client then reads them and finds the chunked body without its closing chunk.
    socket->waitForBytesWritten(1000);
    socket->abort();
    return;
  }
  if (reply.done && !messages) socket->write(chunk("data: [DONE]\n\n"));
  // Sent even when `done` is false: the HTTP body is then complete and only the end marker of the
  // event stream is absent, unlike a dropped reply.
  socket->write("0\r\n\r\n");
  socket->disconnectFromHost();
}

void FakeChatCompletions::_writeRaw(QPointer<QTcpSocket> socket, QList<QByteArray> pieces) {
  // The client may close during the pause and the socket be deleted, which makes the guarded
  // pointer null and ends the chain. Three pieces go out at about 0, 40 and 80 ms, and the closing
  // chunk at about 120 ms.
  if (!socket) return;
  if (pieces.isEmpty()) {
    socket->write("0\r\n\r\n");
    socket->disconnectFromHost();
    return;
  }
  socket->write(chunk(pieces.takeFirst()));
  socket->flush();
  // A pause, so that the client reads each piece on its own.
  QTimer::singleShot(40, this, [this, socket, pieces] { _writeRaw(socket, pieces); });
}

QString FakeChatCompletions::_refusal(const Request& request) const {
  const QJsonArray messages = request.messages();
  // Walks back to the last assistant message. For each tool call in it, the blocks stored under
  // the call's id must stand at the start of the content, in the same order. Ids with nothing
  // stored pass, and so does content given as a plain string, which reads as an empty array.
  for (qsizetype i = messages.size() - 1; i >= 0; --i) {
    const QJsonObject message = messages[i].toObject();
    if (message.value(QStringLiteral("role")).toString() != QLatin1String("assistant")) continue;
    const QJsonArray content = message.value(QStringLiteral("content")).toArray();
    for (const auto& value : content) {
      const QJsonObject block = value.toObject();
      if (block.value(QStringLiteral("type")).toString() != QLatin1String("tool_use")) continue;
      const QJsonArray sent = _thinkingOf.value(block.value(QStringLiteral("id")).toString());
      for (qsizetype k = 0; k < sent.size(); ++k) {
        // Compared as JSON values, so key order does not matter, but a changed text or signature
        // does. Past the end of a short content at() gives an undefined value, which differs from
        // any stored block.
        if (content.at(k) != sent.at(k))
          return QStringLiteral(
                     "messages.%1.content.%2: the assistant turn must begin with the thinking blocks sent "
                     "with its tool_use blocks, unchanged")
              .arg(i)
              .arg(k);
      }
    }
    break;  // only the last assistant turn must carry its thinking
  }
  return {};
}

// Rebuilds the scripted events as numbered content blocks. Reasoning "a", reasoning "b", text "c"
// and a tool call become block 0 (thinking "ab", signed), block 1 (text) and block 2 (tool use),
// and the signed thinking is stored under the call's id for _refusal.
QList<QByteArray> FakeChatCompletions::_messagesEvents(const Reply& reply) {
  const auto event = [](const char* type, QJsonObject body) {
    body.insert(QStringLiteral("type"), QLatin1String(type));
    return QByteArray("event: ") + type + "\ndata: " + compact(body) + "\n\n";
  };
  qint64 input = 0;
  qint64 output = 0;
  // Usage is usually scripted last, yet the input tokens belong in message_start, the first event,
  // so the script is searched for it beforehand. With several usage events the last one counts.
  for (const QByteArray& raw : reply.events) {
    const QJsonObject usage = QJsonDocument::fromJson(raw).object().value(QStringLiteral("usage")).toObject();
    if (!usage.isEmpty()) {
      input = usage.value(QStringLiteral("prompt_tokens")).toInteger();
      output = usage.value(QStringLiteral("completion_tokens")).toInteger();
    }
  }
  QList<QByteArray> out{
      event("message_start",
            {{QStringLiteral("message"),
              QJsonObject{{QStringLiteral("usage"), QJsonObject{{QStringLiteral("input_tokens"), input}}}}}})};
  int index = -1;
  QString open;             // the kind of the open block
  QString thinking;         // the text of the open thinking block
  QJsonArray sentThinking;  // the thinking blocks of this answer so far, as a strict provider wants them back
  // Ends the open block, if there is one. A thinking block gets its signature just before the
  // stop, and only then joins sentThinking, since its text is not complete earlier. It does not
  // reset `index` or `open`, so it may run only before a new block or at the very end.
  const auto close = [&] {
    if (index < 0) return;
    if (open == QLatin1String("thinking")) {
      const QString signature = signatureOf(thinking);
      out << event("content_block_delta",
                   {{QStringLiteral("index"), index},
                    {QStringLiteral("delta"), QJsonObject{{QStringLiteral("type"), QStringLiteral("signature_delta")},
                                                          {QStringLiteral("signature"), signature}}}});
      sentThinking.append(QJsonObject{{QStringLiteral("type"), QStringLiteral("thinking")},
                                      {QStringLiteral("thinking"), thinking},
                                      {QStringLiteral("signature"), signature}});
    }
    out << event("content_block_stop", {{QStringLiteral("index"), index}});
  };
  const auto start = [&](const QString& kind, QJsonObject block) {
    // Must come before the index and `thinking` change, because closing still needs the old
    // block's number and text.
    close();
    ++index;
    open = kind;
    thinking.clear();
    block.insert(QStringLiteral("type"), kind);
    out << event("content_block_start", {{QStringLiteral("index"), index}, {QStringLiteral("content_block"), block}});
  };
  const auto deltaEvent = [&](QJsonObject delta) {
    out << event("content_block_delta", {{QStringLiteral("index"), index}, {QStringLiteral("delta"), delta}});
  };
  for (const QByteArray& raw : reply.events) {
    const QJsonObject error = errorOf(raw);
    if (!error.isEmpty()) {
      out << event("error", {{QStringLiteral("error"),
                              QJsonObject{{QStringLiteral("type"), error.value(QStringLiteral("type"))},
                                          {QStringLiteral("message"), error.value(QStringLiteral("message"))}}}});
      // An error leaves the open block unclosed and skips the rest of the script, the stop reason
      // included.
      if (reply.done) out << event("message_stop", {});
      return out;
    }
    const QJsonObject delta = deltaOf(raw);
    if (delta.contains(QStringLiteral("reasoning_content"))) {
      // Successive pieces of one kind extend the open block; a piece of another kind closes it and
      // opens the next.
      if (open != QLatin1String("thinking"))
        start(QStringLiteral("thinking"), {{QStringLiteral("thinking"), QString()}});
      thinking += delta.value(QStringLiteral("reasoning_content")).toString();
      deltaEvent({{QStringLiteral("type"), QStringLiteral("thinking_delta")},
                  {QStringLiteral("thinking"), delta.value(QStringLiteral("reasoning_content"))}});
    }
    if (delta.contains(QStringLiteral("redacted_thinking"))) {
      start(QStringLiteral("redacted_thinking"),
            {{QStringLiteral("data"), delta.value(QStringLiteral("redacted_thinking"))}});
      // Appended after start(), which may itself add the thinking block it closes; the other way
      // round the two would be stored in the wrong order and a faithful client refused.
      sentThinking.append(QJsonObject{{QStringLiteral("type"), QStringLiteral("redacted_thinking")},
                                      {QStringLiteral("data"), delta.value(QStringLiteral("redacted_thinking"))}});
    }
    if (delta.contains(QStringLiteral("content"))) {
      if (open != QLatin1String("text")) start(QStringLiteral("text"), {{QStringLiteral("text"), QString()}});
      deltaEvent({{QStringLiteral("type"), QStringLiteral("text_delta")},
                  {QStringLiteral("text"), delta.value(QStringLiteral("content"))}});
    }
    for (const auto& value : delta.value(QStringLiteral("tool_calls")).toArray()) {
      const QJsonObject call = value.toObject();
      const QJsonObject function = call.value(QStringLiteral("function")).toObject();
      // Only a delta with an id opens a block. Argument pieces without one go to whichever block
      // is open, so they must directly follow their call; the call's own index is not used.
      if (call.contains(QStringLiteral("id"))) {
        start(QStringLiteral("tool_use"), {{QStringLiteral("id"), call.value(QStringLiteral("id"))},
                                           {QStringLiteral("name"), function.value(QStringLiteral("name"))},
                                           {QStringLiteral("input"), QJsonObject()}});
        // start() has just closed any thinking block, so the list is complete here. Calls in one
        // answer with no new thinking between them store the same list.
        if (!sentThinking.isEmpty()) _thinkingOf.insert(call.value(QStringLiteral("id")).toString(), sentThinking);
      }
      const QString arguments = function.value(QStringLiteral("arguments")).toString();
      if (!arguments.isEmpty())
        deltaEvent({{QStringLiteral("type"), QStringLiteral("input_json_delta")},
                    {QStringLiteral("partial_json"), arguments}});
    }
  }
  // A dropped answer ends in the middle of its block, without block stop, stop reason or
  // message_stop.
  if (reply.drop) return out;
  close();
  out << event("message_delta",
               {{QStringLiteral("delta"), QJsonObject{{QStringLiteral("stop_reason"), stopReasonOf(finishOf(reply))},
                                                      {QStringLiteral("stop_sequence"), QJsonValue::Null}}},
                {QStringLiteral("usage"), QJsonObject{{QStringLiteral("output_tokens"), output}}}});
  if (reply.done) out << event("message_stop", {});
  return out;
}

}  // namespace veko::test
