#include "agent-runtime/host/host_model.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

namespace veko::host {

ModelCall::ModelCall(QNetworkAccessManager* network, const QString& wireFormat, const QString& baseUrl,
                     const QString& apiKey, const QJsonObject& body, QObject* parent)
    : QObject(parent), _messages(wireFormat == QLatin1String("deepseek")) {
  QString url = baseUrl;
  while (url.endsWith(QLatin1Char('/'))) url.chop(1);
  QNetworkRequest request(QUrl(url + (_messages ? QStringLiteral("/v1/messages") : QStringLiteral("/chat/completions"))));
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
  const QJsonObject sent = _messages ? messagesBody(body) : body;
  _reply = network->post(request, QJsonDocument(sent).toJson(QJsonDocument::Compact));
  connect(_reply, &QNetworkReply::readyRead, this, &ModelCall::_read);
  connect(_reply, &QNetworkReply::finished, this, &ModelCall::_finished);
}

ModelCall::~ModelCall() {
  if (_reply) {
    _reply->disconnect(this);
    _reply->abort();
    _reply->deleteLater();
  }
}

void ModelCall::abort() {
  _aborted = true;
  if (_reply) {
    _reply->disconnect(this);
    _reply->abort();
    _reply->deleteLater();
    _reply = nullptr;
  }
}

void ModelCall::_read() {
  if (!_reply) return;
  const int status = _reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  const QByteArray type = _reply->header(QNetworkRequest::ContentTypeHeader).toByteArray();
  const QByteArray bytes = _reply->readAll();
  _received += bytes.size();
  if (_received > kReplyLimit) {
    _outcome.error = QStringLiteral("model_reply_too_large");
    abort();
    if (onDone) onDone(_outcome);
    return;
  }
  _pending += bytes;
  if (status >= 300 || !type.startsWith("text/event-stream")) return;  // read whole in _finished
  _streamed = true;
  qsizetype start = 0;
  for (qsizetype i = 0; i < _pending.size(); ++i) {
    if (_pending.at(i) != '\n') continue;
    QByteArray line = _pending.mid(start, i - start);
    if (line.endsWith('\r')) line.chop(1);
    start = i + 1;
    _line(line);
  }
  _pending.remove(0, start);
}

void ModelCall::_line(const QByteArray& line) {
  if (!line.startsWith("data:")) return;
  const QByteArray data = line.mid(5).trimmed();
  if (data == "[DONE]") {
    _sawDone = true;
    return;
  }
  const QJsonDocument document = QJsonDocument::fromJson(data);
  if (!document.isObject()) return;
  if (_messages) {
    _messagesEvent(document.object());
  } else {
    _chunk(document.object());
  }
}

QJsonObject ModelCall::messagesBody(const QJsonObject& chatBody) {
  QString system;
  QJsonArray messages;
  // Consecutive tool results travel together in one user turn of the messages format.
  QJsonArray results;
  const auto flushResults = [&] {
    if (results.isEmpty()) return;
    messages.append(QJsonObject{{QStringLiteral("role"), QStringLiteral("user")}, {QStringLiteral("content"), results}});
    results = QJsonArray();
  };
  for (const auto& value : chatBody.value(QStringLiteral("messages")).toArray()) {
    const QJsonObject message = value.toObject();
    const QString role = message.value(QStringLiteral("role")).toString();
    if (role == QLatin1String("system")) {
      system += message.value(QStringLiteral("content")).toString();
    } else if (role == QLatin1String("tool")) {
      results.append(QJsonObject{{QStringLiteral("type"), QStringLiteral("tool_result")},
                                 {QStringLiteral("tool_use_id"), message.value(QStringLiteral("tool_call_id"))},
                                 {QStringLiteral("content"), message.value(QStringLiteral("content")).toString()}});
    } else {
      flushResults();
      QJsonArray blocks;
      const QString text = message.value(QStringLiteral("content")).toString();
      if (!text.isEmpty())
        blocks.append(QJsonObject{{QStringLiteral("type"), QStringLiteral("text")}, {QStringLiteral("text"), text}});
      for (const auto& callValue : message.value(QStringLiteral("tool_calls")).toArray()) {
        const QJsonObject function = callValue.toObject().value(QStringLiteral("function")).toObject();
        const QJsonDocument input = QJsonDocument::fromJson(function.value(QStringLiteral("arguments")).toString().toUtf8());
        blocks.append(QJsonObject{{QStringLiteral("type"), QStringLiteral("tool_use")},
                                  {QStringLiteral("id"), callValue.toObject().value(QStringLiteral("id"))},
                                  {QStringLiteral("name"), function.value(QStringLiteral("name"))},
                                  {QStringLiteral("input"), input.isObject() ? input.object() : QJsonObject()}});
      }
      messages.append(QJsonObject{{QStringLiteral("role"), role}, {QStringLiteral("content"), blocks}});
    }
  }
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

void ModelCall::_messagesEvent(const QJsonObject& event) {
  const QString type = event.value(QStringLiteral("type")).toString();
  if (type == QLatin1String("error")) {
    _outcome.error = QStringLiteral("provider_error");
  } else if (type == QLatin1String("message_start")) {
    const QJsonObject usage =
        event.value(QStringLiteral("message")).toObject().value(QStringLiteral("usage")).toObject();
    if (usage.value(QStringLiteral("input_tokens")).isDouble())
      _outcome.inputTokens = usage.value(QStringLiteral("input_tokens")).toInteger();
  } else if (type == QLatin1String("content_block_start")) {
    const QJsonObject block = event.value(QStringLiteral("content_block")).toObject();
    if (block.value(QStringLiteral("type")).toString() == QLatin1String("tool_use")) {
      auto& call = _calls[event.value(QStringLiteral("index")).toInt()];
      call.id = block.value(QStringLiteral("id")).toString();
      call.name = block.value(QStringLiteral("name")).toString();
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
      if (onDelta && !text.isEmpty()) onDelta(QStringLiteral("reasoning"), text);
    } else if (kind == QLatin1String("input_json_delta")) {
      _calls[event.value(QStringLiteral("index")).toInt()].arguments += delta.value(QStringLiteral("partial_json")).toString();
    }
  } else if (type == QLatin1String("message_delta")) {
    const QJsonObject usage = event.value(QStringLiteral("usage")).toObject();
    if (usage.value(QStringLiteral("output_tokens")).isDouble()) {
      _outcome.outputTokens = usage.value(QStringLiteral("output_tokens")).toInteger();
      if (!_outcome.inputTokens) _outcome.inputTokens = 0;
    }
  } else if (type == QLatin1String("message_stop")) {
    _sawDone = true;
  }
}

void ModelCall::_chunk(const QJsonObject& chunk) {
  if (chunk.value(QStringLiteral("error")).isObject()) {
    _outcome.error = QStringLiteral("provider_error");
    return;
  }
  const QJsonObject usage = chunk.value(QStringLiteral("usage")).toObject();
  if (usage.value(QStringLiteral("prompt_tokens")).isDouble()) {
    _outcome.inputTokens = usage.value(QStringLiteral("prompt_tokens")).toInteger();
    _outcome.outputTokens = usage.value(QStringLiteral("completion_tokens")).toInteger();
  }
  const QJsonArray choices = chunk.value(QStringLiteral("choices")).toArray();
  if (choices.isEmpty()) return;
  const QJsonObject choice = choices.first().toObject();
  // A whole (unstreamed) answer carries "message" where a stream carries "delta".
  const QJsonObject delta = choice.contains(QStringLiteral("delta")) ? choice.value(QStringLiteral("delta")).toObject()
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
    const int index = call.contains(QStringLiteral("index")) ? call.value(QStringLiteral("index")).toInt() : int(i);
    auto& target = _calls[index];
    if (call.value(QStringLiteral("id")).isString()) target.id = call.value(QStringLiteral("id")).toString();
    const QJsonObject function = call.value(QStringLiteral("function")).toObject();
    target.name += function.value(QStringLiteral("name")).toString();
    target.arguments += function.value(QStringLiteral("arguments")).toString();
  }
}

void ModelCall::_finished() {
  if (!_reply || _aborted) return;
  _read();
  const int status = _reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  const auto networkError = _reply->error();
  _outcome.status = status;
  _reply->deleteLater();
  _reply = nullptr;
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
  } else if (!_streamed) {
    const QJsonDocument document = QJsonDocument::fromJson(_pending);
    if (document.isObject() && _messages) {
      // A whole messages answer: replay its blocks as the stream would have brought them.
      const QJsonObject whole = document.object();
      _messagesEvent({{QStringLiteral("type"), QStringLiteral("message_start")},
                      {QStringLiteral("message"), QJsonObject{{QStringLiteral("usage"), whole.value(QStringLiteral("usage"))}}}});
      const QJsonArray blocks = whole.value(QStringLiteral("content")).toArray();
      for (qsizetype i = 0; i < blocks.size(); ++i) {
        const QJsonObject block = blocks[i].toObject();
        const QString type = block.value(QStringLiteral("type")).toString();
        _messagesEvent({{QStringLiteral("type"), QStringLiteral("content_block_start")},
                        {QStringLiteral("index"), int(i)},
                        {QStringLiteral("content_block"), block}});
        QJsonObject delta;
        if (type == QLatin1String("text")) {
          delta = {{QStringLiteral("type"), QStringLiteral("text_delta")}, {QStringLiteral("text"), block.value(QStringLiteral("text"))}};
        } else if (type == QLatin1String("thinking")) {
          delta = {{QStringLiteral("type"), QStringLiteral("thinking_delta")},
                   {QStringLiteral("thinking"), block.value(QStringLiteral("thinking"))}};
        } else if (type == QLatin1String("tool_use")) {
          delta = {{QStringLiteral("type"), QStringLiteral("input_json_delta")},
                   {QStringLiteral("partial_json"),
                    QString::fromUtf8(QJsonDocument(block.value(QStringLiteral("input")).toObject()).toJson(QJsonDocument::Compact))}};
        }
        _messagesEvent({{QStringLiteral("type"), QStringLiteral("content_block_delta")}, {QStringLiteral("index"), int(i)}, {QStringLiteral("delta"), delta}});
      }
      _messagesEvent({{QStringLiteral("type"), QStringLiteral("message_delta")}, {QStringLiteral("usage"), whole.value(QStringLiteral("usage"))}});
      _outcome.ok = _outcome.error.isEmpty();
    } else if (document.isObject()) {
      _chunk(document.object());
      _outcome.ok = _outcome.error.isEmpty();
    } else {
      _outcome.error = QStringLiteral("provider_reply_invalid");
    }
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
    if (call.id.isEmpty()) call.id = QStringLiteral("call_%1").arg(n);
    _outcome.calls.append(call);
  }
  if (onDone) onDone(_outcome);
}

}  // namespace veko::host
