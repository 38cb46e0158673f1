/*
 * Sends one POST at a time limit and a size bound and reports the outcome as plain data rather
 * than throwing. The network manager is made at the first request and given up by close(). While
 * post() waits, the read handler, the timer or close() may abort the reply; the flags they share
 * with the coroutine tell it which bound was hit.
 */
#include "app/core/ai/ai_http_client.h"

#include "app/core/base/network_clients.h"
#include "app/core/base/reply_done.h"
#include "app/platform/clock.h"

#include <QHttpMultiPart>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <coroutine>
#include <memory>

namespace veko {

AiHttpClient::AiHttpClient(Clock* clock, int timeoutMs, qint64 maxReplyBytes)
    : _clock(clock ? clock : &Clock::system()), _timeoutMs(timeoutMs), _maxReplyBytes(maxReplyBytes) {}

AiHttpClient::~AiHttpClient() { close(); }

void AiHttpClient::close() {
  _closed = true;
  if (!_manager) return;
  // abort() emits finished() synchronously, so waiting code may run inside the loop below. With
  // _closed set and _manager already cleared, a nested close() returns early and a nested post()
  // is refused.
  QNetworkAccessManager* old = std::exchange(_manager, nullptr);
  for (QNetworkReply* reply : old->findChildren<QNetworkReply*>()) {
    if (!reply->isFinished()) reply->abort();
  }
  retireNetworkClient(old);
}

QCoro::Task<AiHttpClient::Exchange> AiHttpClient::post(QNetworkRequest request, QByteArray body,
                                                       QHttpMultiPart* multipart) {
  Exchange out;
  if (_closed) {
    delete multipart;
    co_return out;
  }
  if (!_manager) _manager = new QNetworkAccessManager;
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  QPointer<QNetworkReply> reply(multipart ? _manager->post(request, multipart) : _manager->post(request, body));
  // The request body is read from the multipart during the upload, so it must live as long as the
  // reply.
  if (multipart) multipart->setParent(reply.data());
  // Copied before the wait, since the client may be gone once the coroutine resumes; the buffer
  // and flags are shared for the same reason.
  const qint64 maxBytes = _maxReplyBytes;
  auto buffer = std::make_shared<QByteArray>();
  auto tooLarge = std::make_shared<bool>(false);
  auto timedOut = std::make_shared<bool>(false);
  QObject::connect(reply.data(), &QIODevice::readyRead, reply.data(), [reply, buffer, tooLarge, maxBytes] {
    if (!reply || *tooLarge) return;
    buffer->append(reply->readAll());
    if (buffer->size() > maxBytes) {
      *tooLarge = true;
      // The flag is already set when abort() ends the wait, so the resumed code skips reading the
      // rest.
      buffer->clear();
      reply->abort();
    }
  });
  auto timer = _clock->singleShot(std::chrono::milliseconds(_timeoutMs), [reply, timedOut] {
    *timedOut = true;
    if (reply && !reply->isFinished()) reply->abort();
  });
  ReplyDone done{reply};
  co_await done;
  timer.reset();
  if (!reply) co_return out;
  reply->deleteLater();
  out.answered = true;
  out.timedOut = *timedOut;
  // Bytes that arrived after the last readyRead are drained here and the bound is checked again; a
  // body of exactly maxBytes still passes.
  if (!*tooLarge) {
    buffer->append(reply->readAll());
    *tooLarge = buffer->size() > maxBytes;
  }
  out.tooLarge = *tooLarge;
  out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  out.contentType = reply->header(QNetworkRequest::ContentTypeHeader).toByteArray();
  if (out.contentType.isEmpty()) out.contentType = reply->rawHeader("Content-Type");
  if (!out.tooLarge) out.body = *buffer;
  co_return out;
}

}  // namespace veko
