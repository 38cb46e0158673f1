#pragma once
// The HTTP client of the direct calls this computer makes to a user's own AI provider, under the model
// client and the voice client. Redirects are never followed (the request carries the user's key); a
// reply is read within a time limit on the given clock and up to a size bound, past which it is cut off
// while it arrives instead of being held in memory; close() aborts what is in flight and refuses every
// later request. It reports what happened; what that means for the call is each caller's to say.
//
//   AiHttpClient http(clock, 24000, 1048576);
//   const AiHttpClient::Exchange reply = co_await posting;   // posting = http.post(request, body)

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QNetworkRequest>
#include <QVariant>

class QHttpMultiPart;
class QNetworkAccessManager;

namespace veko {

class Clock;

class AiHttpClient {
 public:
  struct Exchange {
    bool answered = false;  // false: the client was closed before or during the request
    bool timedOut = false;
    bool tooLarge = false;  // the body went past the bound and is left empty
    QVariant status;        // the HTTP status; invalid when no response came
    QByteArray contentType;
    QByteArray body;
  };

  AiHttpClient(Clock* clock, int timeoutMs, qint64 maxReplyBytes);
  ~AiHttpClient();
  AiHttpClient(const AiHttpClient&) = delete;
  AiHttpClient& operator=(const AiHttpClient&) = delete;

  // POSTs either `body` or, when given, `multipart` (taken over). Sending and reading together are
  // bounded by the time limit. Nothing after the wait touches the client: its owner may close and drop
  // it meanwhile.
  QCoro::Task<Exchange> post(QNetworkRequest request, QByteArray body, QHttpMultiPart* multipart = nullptr);
  void close();
  bool closed() const { return _closed; }

 private:
  Clock* _clock;
  int _timeoutMs;
  qint64 _maxReplyBytes;
  QNetworkAccessManager* _manager = nullptr;
  bool _closed = false;
};

}  // namespace veko
