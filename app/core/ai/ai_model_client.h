#pragma once
// The HTTP client of one AI account's direct calls to its model provider's chat completions. Redirects
// are never followed (the request carries the user's key), the reply is read whole within the time
// limit and up to a size bound, and close() aborts every request still in flight (see AiHttpClient).

#include "app/core/ai/ai_http_client.h"
#include "app/core/backend/api.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <QUrl>

namespace veko {

class Clock;

// A model call that the provider answered in a way that asking again will not change (no text, a
// refused request, an oversized reply). Status 0 like every local failure.
class AiModelFailure : public ApiException {
 public:
  AiModelFailure(QString message, bool definite) : ApiException(std::move(message), 0), _definite(definite) {}
  bool definite() const { return _definite; }

 private:
  bool _definite;
};

class AiModelClient {
 public:
  static constexpr int kTimeoutMs = 65000;
  // A reply larger than this is refused while it arrives instead of being held in memory.
  static constexpr qint64 kMaxReplyBytes = 4194304;

  struct Reply {
    int status = 0;
    QByteArray body;
  };

  explicit AiModelClient(Clock* clock);
  AiModelClient(const AiModelClient&) = delete;
  AiModelClient& operator=(const AiModelClient&) = delete;

  // POSTs `body` as JSON with the key as bearer credential. Fails with ApiException (status 0) on a
  // transport failure, the time-out, an oversized reply or a closed client.
  QCoro::Task<Reply> post(QUrl url, QString apiKey, QByteArray body);
  // Aborts what is in flight; later posts fail.
  void close() { _http.close(); }

 private:
  AiHttpClient _http;
};

}  // namespace veko
