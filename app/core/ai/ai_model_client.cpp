#include "app/core/ai/ai_model_client.h"

#include "app/core/backend/api.h"
#include "app/core/base/reply_done.h"
#include "app/platform/clock.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <coroutine>

namespace veko {

namespace {

const QString kUnreachableText = QStringLiteral("无法连接模型服务");
const QString kTooLargeText = QStringLiteral("模型回复过大");

}  // namespace

AiModelClient::AiModelClient(Clock* clock) : _clock(clock ? clock : &Clock::system()) {}

AiModelClient::~AiModelClient() { close(); }

void AiModelClient::close() {
  _closed = true;
  if (!_manager) return;
  QNetworkAccessManager* old = std::exchange(_manager, nullptr);
  for (QNetworkReply* reply : old->findChildren<QNetworkReply*>()) {
    if (!reply->isFinished()) reply->abort();
  }
  old->deleteLater();
}

QCoro::Task<AiModelClient::Reply> AiModelClient::post(QUrl url, QString apiKey, QByteArray body) {
  if (_closed) throw ApiException(kUnreachableText, 0);
  if (!_manager) _manager = new QNetworkAccessManager;
  QNetworkRequest request(url);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  request.setRawHeader("Content-Type", "application/json");
  request.setRawHeader("Authorization", "Bearer " + apiKey.toUtf8());
  QPointer<QNetworkReply> reply(_manager->post(request, body));
  auto buffer = std::make_shared<QByteArray>();
  auto tooLarge = std::make_shared<bool>(false);
  auto timedOut = std::make_shared<bool>(false);
  QObject::connect(reply.data(), &QIODevice::readyRead, reply.data(), [reply, buffer, tooLarge] {
    if (!reply) return;
    buffer->append(reply->readAll());
    if (buffer->size() > kMaxReplyBytes && !*tooLarge) {
      *tooLarge = true;
      buffer->clear();
      reply->abort();
    }
  });
  auto timer = _clock->singleShot(std::chrono::milliseconds(kTimeoutMs), [reply, timedOut] {
    *timedOut = true;
    if (reply && !reply->isFinished()) reply->abort();
  });
  ReplyDone done{reply};
  co_await done;
  timer.reset();
  if (!reply) throw ApiException(kUnreachableText, 0);
  reply->deleteLater();
  if (*tooLarge) throw AiModelFailure(kTooLargeText, true);
  buffer->append(reply->readAll());
  if (buffer->size() > kMaxReplyBytes) throw AiModelFailure(kTooLargeText, true);
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (*timedOut || !status.isValid()) throw ApiException(kUnreachableText, 0);
  co_return Reply{status.toInt(), *buffer};
}

}  // namespace veko
