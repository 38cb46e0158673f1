/*
 * Posts one chat request to a model service and gathers the answer into _outcome, which goes to
 * onDone at most once. _read sends an event stream through _stream to _event, and keeps any other
 * reply in _pending until _finished parses it. _messages, fixed at construction, picks the wire
 * format both ways: messagesBody and _messagesEvent for one, chatBody and _chunk for the other.
 * Both parsers fill the same _outcome, _calls and _thinking, and _finished turns these into the
 * final verdict. After abort the caller gets no onDone.
 */
#include "agent-runtime/host/host_model.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

namespace veko::host {

namespace {

// What the provider said about a failure: an error object's message (its type when it gave no
// words), or a bare text. Some services quote the key they refused, so the key never passes.
QString providerMessage(const QJsonValue& error, const QString& apiKey) {
  QString message;
  if (error.isString()) {
    message = error.toString();
  } else if (error.isObject()) {
    message = error.toObject().value(QStringLiteral("message")).toString();
    if (message.isEmpty()) message = error.toObject().value(QStringLiteral("type")).toString();
  }
  // The key is replaced before the text is shortened, since a cut through the middle of the key
  // would leave a part that no longer matches. An empty key is skipped because replacing an empty
  // string would insert "[key]" around every character.
  if (!apiKey.isEmpty()) message.replace(apiKey, QStringLiteral("[key]"));
  message = message.trimmed();
  if (message.size() > ModelCall::kMessageLimit) {
    message.truncate(ModelCall::kMessageLimit);
    // The cut counts UTF-16 units, so it can fall inside a surrogate pair; the lone first half is
    // dropped too.
    if (message.back().isHighSurrogate()) message.chop(1);
  }
  return message;
}

}  // namespace

// Sends the request at once. One wireFormat value selects the messages format; every other string,
// an unknown one included, falls back to chat completions.
ModelCall::ModelCall(QNetworkAccessManager* network, const QString& wireFormat, const QString& baseUrl,
                     const QString& apiKey, const QJsonObject& body, QObject* parent)
    : QObject(parent),
      _apiKey(apiKey),
      _stream([this](const QByteArray& name, const QByteArray& data) { _event(name, data); }),
      _messages(wireFormat == QLatin1String("deepseek")) {
  // Trailing slashes go so that a base ending in "/v1/" gives "/v1/chat/completions" and not
  // "/v1//chat/completions".
  QString url = baseUrl;
  while (url.endsWith(QLatin1Char('/'))) url.chop(1);
  QNetworkRequest request(
      QUrl(url + (_messages ? QStringLiteral("/v1/messages") : QStringLiteral("/chat/completions"))));
  request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
  request.setRawHeader("Accept", "text/event-stream");
  if (_messages) {
    request.setRawHeader("x-api-key", apiKey.toUtf8());
    request.setRawHeader("anthropic-version", "2023-06-01");
  } else {
    request.setRawHeader("Authorization", "Bearer " + apiKey.toUtf8());
  }
  // A model endpoint that redirects could hand the key to another host.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  const QJsonObject sent = _messages ? messagesBody(body) : chatBody(body);
  _reply = network->post(request, QJsonDocument(sent).toJson(QJsonDocument::Compact));
  // The reply reports through the event loop, so connecting after post misses no signal.
  connect(_reply, &QNetworkReply::readyRead, this, &ModelCall::_read);
  connect(_reply, &QNetworkReply::finished, this, &ModelCall::_finished);
}

ModelCall::~ModelCall() {
  if (_reply) {
    // Disconnecting comes first because abort makes the reply emit finished, which would run
    // _finished on an object being destroyed.
    _reply->disconnect(this);
    _reply->abort();
    _reply->deleteLater();
  }
}

// Cancels without calling onDone; _read does that itself when it aborts an oversized reply.
// _aborted stays set so that _finished, which calls _read, can tell that the reply went away
// underneath it.
void ModelCall::abort() {
  _aborted = true;
  if (_reply) {
    _reply->disconnect(this);
    _reply->abort();
    _reply->deleteLater();
    _reply = nullptr;
  }
}

// Runs on each readyRead and once more from _finished, to take whatever is still unread.
void ModelCall::_read() {
  if (!_reply) return;
  const int status = _reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  const QByteArray type = _reply->header(QNetworkRequest::ContentTypeHeader).toByteArray();
  const QByteArray bytes = _reply->readAll();
  // The limit covers the streamed and the whole path together and is checked before the bytes are
  // stored or parsed. A reply of exactly kReplyLimit bytes still passes.
  _received += bytes.size();
  if (_received > kReplyLimit) {
    _outcome.error = QStringLiteral("model_reply_too_large");
    abort();
    if (onDone) onDone(_outcome);
    return;
  }
  // Error bodies stay out of the event parser even when they are labelled as an event stream.
  // Redirects land here as well, since they are not followed.
  if (status >= 300 || !type.startsWith("text/event-stream")) {
    _pending += bytes;  // read whole in _finished
    return;
  }
  _streamed = true;
  _stream.feed(bytes);
}

// Handles one event from _stream. "[DONE]" is not JSON, so it has to be recognised before parsing.
void ModelCall::_event(const QByteArray& name, const QByteArray& data) {
  if (_failed) return;  // nothing after the provider's error changes the outcome
  const QByteArray text = data.trimmed();
  if (text == "[DONE]") {
    _sawDone = true;
    return;
  }
  const QJsonDocument document = QJsonDocument::fromJson(text);
  if (name == "error") {
    // A named error event carries the error object, a body holding it, or bare words.
    if (!document.isObject()) {
      _providerFailed(QString::fromUtf8(text));
    } else if (document.object().contains(QStringLiteral("error"))) {
      _providerFailed(document.object().value(QStringLiteral("error")));
    } else {
      // Without an "error" member the object is itself the error: {"error":{"message":"x"}} passes
      // on its inner object, {"message":"x"} passes on whole.
      _providerFailed(document.object());
    }
    return;
  }
  // Data that doesn't parse as a JSON object is skipped and leaves the outcome as it was.
  if (!document.isObject()) return;
  if (_messages) {
    _messagesEvent(document.object());
  } else {
    _chunk(document.object());
  }
}

// Records the failure and makes _event ignore the rest of the stream. Text gathered before it
// stays in _outcome.
void ModelCall::_providerFailed(const QJsonValue& error) {
  _failed = true;
  _outcome.error = QStringLiteral("provider_error");
  _outcome.message = providerMessage(error, _apiKey);
}

// Returns the body without the thinking_blocks member, which only messagesBody uses. The array is
// a copy, so the caller's body keeps its blocks.
QJsonObject ModelCall::chatBody(const QJsonObject& body) {
  QJsonArray messages = body.value(QStringLiteral("messages")).toArray();
  for (auto it = messages.begin(); it != messages.end(); ++it) {
    QJsonObject message = it->toObject();
    if (!message.contains(QStringLiteral("thinking_blocks"))) continue;
    message.remove(QStringLiteral("thinking_blocks"));
    *it = message;
  }
  QJsonObject out = body;
  out.insert(QStringLiteral("messages"), messages);
  return out;
}

// Rebuilds a chat completions body in the messages format. Only the model, messages and tools are
// taken over; the token limit and streaming are set here, and other members of chatBody are
// dropped.
QJsonObject ModelCall::messagesBody(const QJsonObject& chatBody) {
  QString system;
  QJsonArray messages;
  // Consecutive tool results travel together in one user turn of the messages format.
  QJsonArray results;
  const auto flushResults = [&] {
    if (results.isEmpty()) return;
    messages.append(
        QJsonObject{{QStringLiteral("role"), QStringLiteral("user")}, {QStringLiteral("content"), results}});
    results = QJsonArray();
  };
  for (const auto& value : chatBody.value(QStringLiteral("messages")).toArray()) {
    const QJsonObject message = value.toObject();
    const QString role = message.value(QStringLiteral("role")).toString();
    if (role == QLatin1String("system")) {
      // System text has no turn of its own here: it is joined, without a separator, into one
      // top-level member.
      system += message.value(QStringLiteral("content")).toString();
    } else if (role == QLatin1String("tool")) {
      // Results wait until the next message that is neither tool nor system. The roles assistant,
      // tool, tool, user become assistant, user with two results, user.
      results.append(QJsonObject{{QStringLiteral("type"), QStringLiteral("tool_result")},
                                 {QStringLiteral("tool_use_id"), message.value(QStringLiteral("tool_call_id"))},
                                 {QStringLiteral("content"), message.value(QStringLiteral("content")).toString()}});
    } else {
      flushResults();
      // The thinking that led to this turn's tool calls goes back first, exactly as it came.
      QJsonArray blocks = message.value(QStringLiteral("thinking_blocks")).toArray();
      const QString text = message.value(QStringLiteral("content")).toString();
      if (!text.isEmpty())
        blocks.append(QJsonObject{{QStringLiteral("type"), QStringLiteral("text")}, {QStringLiteral("text"), text}});
      for (const auto& callValue : message.value(QStringLiteral("tool_calls")).toArray()) {
        const QJsonObject function = callValue.toObject().value(QStringLiteral("function")).toObject();
        // Chat bodies carry arguments as a JSON string, while input has to be an object. Empty
        // arguments, which _finished accepts when the answer wasn't cut, become {} here, as does
        // anything that isn't an object.
        const QJsonDocument input =
            QJsonDocument::fromJson(function.value(QStringLiteral("arguments")).toString().toUtf8());
        blocks.append(QJsonObject{{QStringLiteral("type"), QStringLiteral("tool_use")},
                                  {QStringLiteral("id"), callValue.toObject().value(QStringLiteral("id"))},
                                  {QStringLiteral("name"), function.value(QStringLiteral("name"))},
                                  {QStringLiteral("input"), input.isObject() ? input.object() : QJsonObject()}});
      }
      messages.append(QJsonObject{{QStringLiteral("role"), role}, {QStringLiteral("content"), blocks}});
    }
  }
  // A conversation that ends in tool results has no later message to flush them, and they would be
  // lost without this call.
  flushResults();
  QJsonArray tools;
  for (const auto& value : chatBody.value(QStringLiteral("tools")).toArray()) {
    const QJsonObject function = value.toObject().value(QStringLiteral("function")).toObject();
    tools.append(QJsonObject{{QStringLiteral("name"), function.value(QStringLiteral("name"))},
                             {QStringLiteral("description"), function.value(QStringLiteral("description"))},
                             {QStringLiteral("input_schema"), function.value(QStringLiteral("parameters"))}});
  }
  return {{QStringLiteral("model"), chatBody.value(QStringLiteral("model"))},
          {QStringLiteral("max_tokens"), kMessagesMaxTokens},
          {QStringLiteral("stream"), true},
          {QStringLiteral("system"), system},
          {QStringLiteral("messages"), messages},
          {QStringLiteral("tools"), tools}};
}

// Applies one messages event, either from the stream or from _replayMessages. The index ties a
// block's deltas to its start: with text at 0 and a tool call at 1, the argument pieces for 1 are
// gathered in _calls[1].
void ModelCall::_messagesEvent(const QJsonObject& event) {
  const QString type = event.value(QStringLiteral("type")).toString();
  const int index = event.value(QStringLiteral("index")).toInt();
  if (type == QLatin1String("error")) {
    _providerFailed(event.value(QStringLiteral("error")));
  } else if (type == QLatin1String("message_start")) {
    const QJsonObject usage =
        event.value(QStringLiteral("message")).toObject().value(QStringLiteral("usage")).toObject();
    if (usage.value(QStringLiteral("input_tokens")).isDouble())
      _outcome.inputTokens = usage.value(QStringLiteral("input_tokens")).toInteger();
  } else if (type == QLatin1String("content_block_start")) {
    const QJsonObject block = event.value(QStringLiteral("content_block")).toObject();
    const QString kind = block.value(QStringLiteral("type")).toString();
    if (kind == QLatin1String("tool_use")) {
      // The input in the start block is not read; arguments come only from the input_json_delta
      // pieces.
      auto& call = _calls[index];
      call.id = block.value(QStringLiteral("id")).toString();
      call.name = block.value(QStringLiteral("name")).toString();
    } else if (kind == QLatin1String("thinking") || kind == QLatin1String("redacted_thinking")) {
      // The block is kept whole, with members this code doesn't know, so that it can be returned
      // as it came.
      _thinking[index] = block;
    }
  } else if (type == QLatin1String("content_block_delta")) {
    const QJsonObject delta = event.value(QStringLiteral("delta")).toObject();
    const QString kind = delta.value(QStringLiteral("type")).toString();
    if (kind == QLatin1String("text_delta")) {
      const QString text = delta.value(QStringLiteral("text")).toString();
      _outcome.text += text;
      if (onDelta && !text.isEmpty()) onDelta(QStringLiteral("text"), text);
    } else if (kind == QLatin1String("thinking_delta")) {
      const QString text = delta.value(QStringLiteral("thinking")).toString();
      _outcome.reasoning += text;
      // Reasoning is kept twice: as plain text for the caller and inside its block. The check
      // stops the lookup from creating a block that has no type when no start was seen.
      if (_thinking.contains(index)) {
        QJsonObject& block = _thinking[index];
        block.insert(QStringLiteral("thinking"), block.value(QStringLiteral("thinking")).toString() + text);
      }
      if (onDelta && !text.isEmpty()) onDelta(QStringLiteral("reasoning"), text);
    } else if (kind == QLatin1String("signature_delta")) {
      if (_thinking.contains(index)) {
        QJsonObject& block = _thinking[index];
        block.insert(QStringLiteral("signature"), block.value(QStringLiteral("signature")).toString() +
                                                      delta.value(QStringLiteral("signature")).toString());
      }
    } else if (kind == QLatin1String("input_json_delta")) {
      // The pieces need not be valid JSON on their own: {"pa and th":1} only parse once joined, so
      // parsing waits for _finished.
      _calls[index].arguments += delta.value(QStringLiteral("partial_json")).toString();
    }
  } else if (type == QLatin1String("message_delta")) {
    const QJsonValue stop = event.value(QStringLiteral("delta")).toObject().value(QStringLiteral("stop_reason"));
    // A null or absent stop_reason leaves the earlier value in place.
    if (stop.isString()) _outcome.stopReason = stop.toString();
    const QJsonObject usage = event.value(QStringLiteral("usage")).toObject();
    if (usage.value(QStringLiteral("output_tokens")).isDouble()) {
      // The count replaces the previous one and is not added to it, so the last one reported
      // stands. An input count that never came becomes 0, so both are set together.
      _outcome.outputTokens = usage.value(QStringLiteral("output_tokens")).toInteger();
      if (!_outcome.inputTokens) _outcome.inputTokens = 0;
    }
  } else if (type == QLatin1String("message_stop")) {
    // Plays the part "[DONE]" has in the other format; without either, _finished treats the stream
    // as interrupted.
    _sawDone = true;
  }
}

// Applies one chat completions chunk, or a whole answer when _finished passes one. In the latter
// case onDelta gets the full text in one call.
void ModelCall::_chunk(const QJsonObject& chunk) {
  if (chunk.value(QStringLiteral("error")).isObject()) {
    _providerFailed(chunk.value(QStringLiteral("error")));
    return;
  }
  // Usage is read before the check for empty choices, because a chunk may carry the token counts
  // and no choice at all.
  const QJsonObject usage = chunk.value(QStringLiteral("usage")).toObject();
  if (usage.value(QStringLiteral("prompt_tokens")).isDouble()) {
    _outcome.inputTokens = usage.value(QStringLiteral("prompt_tokens")).toInteger();
    _outcome.outputTokens = usage.value(QStringLiteral("completion_tokens")).toInteger();
  }
  const QJsonArray choices = chunk.value(QStringLiteral("choices")).toArray();
  if (choices.isEmpty()) return;
  const QJsonObject choice = choices.first().toObject();
  if (choice.value(QStringLiteral("finish_reason")).isString())
    _outcome.stopReason = choice.value(QStringLiteral("finish_reason")).toString();
  // A whole (unstreamed) answer carries "message" where a stream carries "delta".
  const QJsonObject delta = choice.contains(QStringLiteral("delta"))
                                ? choice.value(QStringLiteral("delta")).toObject()
                                : choice.value(QStringLiteral("message")).toObject();
  const QString reasoning = delta.value(QStringLiteral("reasoning_content")).toString();
  if (!reasoning.isEmpty()) {
    _outcome.reasoning += reasoning;
    if (onDelta) onDelta(QStringLiteral("reasoning"), reasoning);
  }
  const QString text = delta.value(QStringLiteral("content")).toString();
  if (!text.isEmpty()) {
    _outcome.text += text;
    if (onDelta) onDelta(QStringLiteral("text"), text);
  }
  const QJsonArray calls = delta.value(QStringLiteral("tool_calls")).toArray();
  for (qsizetype i = 0; i < calls.size(); ++i) {
    const QJsonObject call = calls.at(i).toObject();
    // Calls without an index, as in a whole answer, take their position in the array, so two of
    // them go to entries 0 and 1 and don't merge.
    const int index = call.contains(QStringLiteral("index")) ? call.value(QStringLiteral("index")).toInt() : int(i);
    auto& target = _calls[index];
    // An id replaces the old one, while name and arguments are appended. A chunk with id "a" and
    // name "read", then one with only arguments for the same index, build a single call.
    if (call.value(QStringLiteral("id")).isString()) target.id = call.value(QStringLiteral("id")).toString();
    const QJsonObject function = call.value(QStringLiteral("function")).toObject();
    target.name += function.value(QStringLiteral("name")).toString();
    target.arguments += function.value(QStringLiteral("arguments")).toString();
  }
}

// Drains the reply, decides between success and an error code, then collects the calls and
// thinking blocks and reports.
void ModelCall::_finished() {
  if (!_reply || _aborted) return;
  _read();
  if (_aborted) return;  // the reply outgrew its limit and has been answered
  // Status and network error are read while _reply is still set. Clearing it afterwards leaves
  // abort and the destructor nothing to cancel.
  const int status = _reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  const auto networkError = _reply->error();
  _outcome.status = status;
  _reply->deleteLater();
  _reply = nullptr;
  // Flushing has to come before the verdict: an end marker that lacks its closing empty line only
  // sets _sawDone here.
  if (_streamed) _stream.finish();
  // Status 0 means that no HTTP status arrived. Rate limits, 5xx and an unreachable host are
  // marked retryable; 400, 401 or an unfollowed 302 are not.
  if (status >= 300 || (status == 0 && networkError != QNetworkReply::NoError)) {
    _outcome.ok = false;
    if (status == 401 || status == 403) {
      _outcome.error = QStringLiteral("provider_auth_failed");
    } else if (status == 429) {
      _outcome.error = QStringLiteral("provider_rate_limited");
      _outcome.retryable = true;
    } else if (status >= 500 || status == 0) {
      _outcome.error = status == 0 ? QStringLiteral("provider_unreachable") : QStringLiteral("provider_error");
      _outcome.retryable = true;
    } else {
      _outcome.error = QStringLiteral("provider_error");
    }
    // A body that isn't JSON, such as an HTML error page, parses to an empty object and adds no
    // message.
    const QJsonObject body = QJsonDocument::fromJson(_pending).object();
    if (_outcome.error == QLatin1String("provider_error") && body.contains(QStringLiteral("error")))
      _outcome.message = providerMessage(body.value(QStringLiteral("error")), _apiKey);
  } else if (!_streamed) {
    // A whole reply is judged by whether it parses: a JSON object cut short does not, and ends as
    // provider_reply_invalid.
    const QJsonDocument document = QJsonDocument::fromJson(_pending);
    if (document.isObject() && _messages) {
      // A whole messages answer: replay its blocks as the stream would have brought them.
      const QJsonObject whole = document.object();
      if (whole.value(QStringLiteral("type")).toString() == QLatin1String("error")) {
        _messagesEvent(whole);
      } else {
        _replayMessages(whole);
      }
      // The parsers report a provider error only through _outcome.error, so success is read back
      // from it.
      _outcome.ok = _outcome.error.isEmpty();
    } else if (document.isObject()) {
      _chunk(document.object());
      _outcome.ok = _outcome.error.isEmpty();
    } else {
      _outcome.error = QStringLiteral("provider_reply_invalid");
    }
  } else if (_failed) {
    // The provider's error stands whether or not the stream was closed in order after it: it is the
    // provider's answer, not a dropped connection, and asking again would not change it.
    _outcome.ok = false;
  } else if (!_sawDone || networkError != QNetworkReply::NoError) {
    // The stream ended before its end marker: what arrived is not a whole answer.
    _outcome.error = QStringLiteral("model_stream_interrupted");
    _outcome.retryable = true;
  } else {
    _outcome.ok = _outcome.error.isEmpty();
  }
  int n = 0;
  for (auto it = _calls.begin(); it != _calls.end(); ++it, ++n) {
    ModelToolCall call = it.value();
    // The id is what a later tool result names to reach its call, so a call without one gets its
    // position: the second call becomes "call_1".
    if (call.id.isEmpty()) call.id = QStringLiteral("call_%1").arg(n);
    _outcome.calls.append(call);
  }
  for (const auto& block : std::as_const(_thinking)) _outcome.thinking.append(block);
  if (_outcome.ok) {
    // Arguments cut off at the output limit, or that are not an object at all, are not what the model
    // meant: such a call never runs, not even with empty arguments.
    const bool cut =
        _outcome.stopReason == QLatin1String("length") || _outcome.stopReason == QLatin1String("max_tokens");
    for (const auto& call : std::as_const(_outcome.calls)) {
      const QByteArray arguments = call.arguments.toUtf8().trimmed();
      // Empty arguments count as a call without parameters unless the answer was cut. Stopped by
      // "length", "" fails and {"a":1} passes; {"a":1 without its brace fails whatever the stop
      // reason. One bad call fails the whole answer.
      if (arguments.isEmpty() ? cut : !QJsonDocument::fromJson(arguments).isObject()) {
        _outcome.ok = false;
        _outcome.error = QStringLiteral("model_output_truncated");
        break;
      }
    }
  }
  if (onDone) onDone(_outcome);
}

// Feeds a whole answer through _messagesEvent as start, block and delta events, so both paths fill
// _outcome by the same code. No message_stop is sent, since _sawDone is consulted only for
// streamed replies.
void ModelCall::_replayMessages(const QJsonObject& whole) {
  _messagesEvent(
      {{QStringLiteral("type"), QStringLiteral("message_start")},
       {QStringLiteral("message"), QJsonObject{{QStringLiteral("usage"), whole.value(QStringLiteral("usage"))}}}});
  const QJsonArray blocks = whole.value(QStringLiteral("content")).toArray();
  for (qsizetype i = 0; i < blocks.size(); ++i) {
    const QJsonObject block = blocks[i].toObject();
    const QString type = block.value(QStringLiteral("type")).toString();
    // Fields that a delta brings are emptied in the start, because _messagesEvent appends to what
    // is there: thinking "ab" left in both would end up as "abab". Kinds without a branch below,
    // redacted_thinking among them, have no deltas and pass whole in their start.
    QJsonObject start = block;
    QJsonArray deltas;
    if (type == QLatin1String("text")) {
      start.insert(QStringLiteral("text"), QString());
      deltas.append(QJsonObject{{QStringLiteral("type"), QStringLiteral("text_delta")},
                                {QStringLiteral("text"), block.value(QStringLiteral("text"))}});
    } else if (type == QLatin1String("thinking")) {
      start.insert(QStringLiteral("thinking"), QString());
      start.remove(QStringLiteral("signature"));
      deltas.append(QJsonObject{{QStringLiteral("type"), QStringLiteral("thinking_delta")},
                                {QStringLiteral("thinking"), block.value(QStringLiteral("thinking"))}});
      // Without this check a block that came unsigned would gain an empty signature member.
      if (block.contains(QStringLiteral("signature")))
        deltas.append(QJsonObject{{QStringLiteral("type"), QStringLiteral("signature_delta")},
                                  {QStringLiteral("signature"), block.value(QStringLiteral("signature"))}});
    } else if (type == QLatin1String("tool_use")) {
      start.insert(QStringLiteral("input"), QJsonObject());
      // The input object is written back to JSON text because calls hold their arguments as a
      // string, which _finished parses again.
      deltas.append(QJsonObject{
          {QStringLiteral("type"), QStringLiteral("input_json_delta")},
          {QStringLiteral("partial_json"),
           QString::fromUtf8(
               QJsonDocument(block.value(QStringLiteral("input")).toObject()).toJson(QJsonDocument::Compact))}});
    }
    _messagesEvent({{QStringLiteral("type"), QStringLiteral("content_block_start")},
                    {QStringLiteral("index"), int(i)},
                    {QStringLiteral("content_block"), start}});
    for (const auto& delta : std::as_const(deltas))
      _messagesEvent({{QStringLiteral("type"), QStringLiteral("content_block_delta")},
                      {QStringLiteral("index"), int(i)},
                      {QStringLiteral("delta"), delta}});
  }
  // The same usage object serves twice: message_start took the input count from it, and this event
  // takes the output count.
  _messagesEvent({{QStringLiteral("type"), QStringLiteral("message_delta")},
                  {QStringLiteral("delta"),
                   QJsonObject{{QStringLiteral("stop_reason"), whole.value(QStringLiteral("stop_reason"))}}},
                  {QStringLiteral("usage"), whole.value(QStringLiteral("usage"))}});
}

}  // namespace veko::host
