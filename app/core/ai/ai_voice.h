#pragma once
// The realtime voice call with an AI model: which model names allow it, and the one HTTPS request that
// has the user's own provider answer our session description. The audio then flows straight between
// this computer and the provider; the application server takes no part.
//
//   AiVoiceClient client(&session->clock());
//   const QString answer = co_await AiVoice::answer(provider, offerSdp, &client);

#include "app/core/ai/ai_http_client.h"
#include "app/core/ai/ai_provider_store.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QNetworkRequest>
#include <QString>
#include <memory>
#include <stdexcept>

class QHttpMultiPart;

namespace veko {

class Clock;

// The answer request got no usable reply: refused connection, TLS failure, time-out, a closed client.
// Deliberately no ApiException: the call page shows its own general text for it, not this one.
class AiVoiceTransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The HTTP client of one voice call page. Redirects are never followed (the request carries the key);
// close() aborts the request in flight and refuses every later one (see AiHttpClient).
class AiVoiceClient {
 public:
  static constexpr int kTimeoutMs = 24000;
  // An answer is a few kilobytes; a reply past this is cut off instead of filling memory.
  static constexpr qint64 kMaxReplyBytes = 1048576;

  struct Reply {
    int status = 0;
    QByteArray contentType;
    QByteArray body;
    bool tooLarge = false;
  };

  explicit AiVoiceClient(Clock* clock = nullptr);
  AiVoiceClient(const AiVoiceClient&) = delete;
  AiVoiceClient& operator=(const AiVoiceClient&) = delete;

  // POSTs either `body` or, when given, `multipart` (taken over). Sending and reading together are
  // bounded by kTimeoutMs on the client's clock. Throws AiVoiceTransportError.
  QCoro::Task<Reply> post(QNetworkRequest request, QByteArray body, QHttpMultiPart* multipart = nullptr);
  void close() { _http.close(); }
  bool closed() const { return _http.closed(); }

 private:
  AiHttpClient _http;
};

class AiVoice {
 public:
  static inline const QString kUnsupportedText = QStringLiteral("当前模型不支持实时语音通话");
  static inline const QString kHttpsText = QStringLiteral("实时语音需要 HTTPS 服务地址");
  static inline const QString kKeyText = QStringLiteral("当前模型密钥没有语音通话权限");
  static inline const QString kRefusedText = QStringLiteral("当前模型或服务地址不支持实时语音通话");
  static inline const QString kUnavailableText = QStringLiteral("语音服务暂时无法连接，请稍后重试");
  static inline const QString kInvalidText = QStringLiteral("语音服务返回了无效的音频连接");

  // Whether the model name allows a realtime voice call (case ignored).
  static bool supported(const QString& model);
  // Whether the provider is spoken to in the live form (else the realtime-calls form).
  static bool liveForm(const QString& model);
  // The request URL for the provider's base URL, or none when the address is refused.
  static std::optional<QUrl> requestUrl(const QString& baseUrl, const QString& model);
  // Has the provider answer `offer`. Refusals are ApiExceptions with status 0 and the texts above;
  // a transport failure or the time-out is an AiVoiceTransportError, a live reply that is not JSON a
  // std::runtime_error.
  static QCoro::Task<QString> answer(AiProvider provider, QString offer, AiVoiceClient* client);
};

}  // namespace veko
