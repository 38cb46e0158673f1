/*
 * Posts a JSON body with the bearer key through the shared HTTP client and sorts the outcome into
 * a reply or an exception.
 */
#include "app/core/ai/ai_model_client.h"

#include "app/core/backend/api.h"

#include <QNetworkRequest>
#include <coroutine>

namespace veko {

namespace {

const QString kUnreachableText = QStringLiteral("无法连接模型服务");
const QString kTooLargeText = QStringLiteral("模型回复过大");

}  // namespace

AiModelClient::AiModelClient(Clock* clock) : _http(clock, kTimeoutMs, kMaxReplyBytes) {}

QCoro::Task<AiModelClient::Reply> AiModelClient::post(QUrl url, QString apiKey, QByteArray body) {
  if (_http.closed()) throw ApiException(kUnreachableText, 0);
  QNetworkRequest request(url);
  request.setRawHeader("Content-Type", "application/json");
  request.setRawHeader("Authorization", "Bearer " + apiKey.toUtf8());
  auto posting = _http.post(std::move(request), std::move(body));
  const AiHttpClient::Exchange reply = co_await posting;
  if (!reply.answered) throw ApiException(kUnreachableText, 0);
  // Tested before the status: an oversized reply was cut off too, but counts as a definite
  // failure, not as an unreachable service.
  if (reply.tooLarge) throw AiModelFailure(kTooLargeText, true);
  if (reply.timedOut || !reply.status.isValid()) throw ApiException(kUnreachableText, 0);
  // An HTTP error such as 401 is returned like a success; the caller must look at the status.
  co_return Reply{reply.status.toInt(), reply.body};
}

}  // namespace veko
