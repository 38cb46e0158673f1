#include "agent-runtime/host/host_model.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

namespace veko::host {

ModelCall::ModelCall(QNetworkAccessManager* network, const QString& baseUrl, const QString& apiKey,
                     const QJsonObject& body, QObject* parent)
    : QObject(parent) {
  QString url = baseUrl;
  while (url.endsWith(QLatin1Char('/'))) url.chop(1);
  QNetworkRequest request(QUrl(url + QStringLiteral("/chat/completions")));
  request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
  request.setRawHeader("Accept", "text/event-stream");
  request.setRawHeader("Authorization", "Bearer " + apiKey.toUtf8());
  // A model endpoint that redirects could hand the key to another host.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  _reply = network->post(request, QJsonDocument(body).toJson(QJsonDocument::Compact));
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
  if (document.isObject()) _chunk(document.object());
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
    if (document.isObject()) {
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
