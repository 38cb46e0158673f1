// AiStreamRequest: the streamed AI chat request over its own HTTPS client.

#include "app/core/ai/ai_stream_request.h"

#include "app/core/base/network_clients.h"
#include "app/platform/clock.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QTimer>
#include <QUrl>

namespace veko {

namespace {

// User-facing texts kept as UTF-8 bytes; fail() converts them to QString.
const char* const kMalformedText = "AI 流式响应格式不正确";
const char* const kTooLargeText = "AI 流式响应过大";
const char* const kIncompleteText = "AI 流式响应不完整，请重试";
const char* const kResponseTimeoutText = "AI 响应超时，请重试";
const char* const kDroppedText = "AI 连接已断开，请重试";
const char* const kFailedText = "AI 请求失败";

// Status 0 marks a failure that has no HTTP status of its own.
[[noreturn]] void fail(const char* text, int status = 0) { throw ApiException(QString::fromUtf8(text), status); }

// Any JSON value, not only the objects and lists QJsonDocument accepts at the top.
std::optional<QJsonValue> parseValue(const QString& text) {
  QJsonParseError error;
  // The text is wrapped in brackets and must then give exactly one element: "5" becomes [5] and
  // passes, while empty text gives [] and "1,2" gives two elements, so both are refused.
  const QJsonDocument document = QJsonDocument::fromJson(QByteArray("[") + text.toUtf8() + ']', &error);
  if (error.error != QJsonParseError::NoError || !document.isArray() || document.array().size() != 1) {
    return std::nullopt;
  }
  return document.array().first();
}

// Checks only that the fields exist with the right types. Empty lists pass, and their elements are
// not examined.
void validateDone(const QJsonObject& frame) {
  const QJsonValue id = frame.value(QLatin1String("conversationId"));
  if (!id.isString() || id.toString().isEmpty() || !frame.value(QLatin1String("messages")).isArray() ||
      !frame.value(QLatin1String("conversations")).isArray()) {
    fail(kIncompleteText);
  }
}

bool isTransportError(QNetworkReply::NetworkError error) {
  // Codes below 200 are connection, TLS, proxy failures and aborts; 200 and up describe an HTTP reply.
  return error != QNetworkReply::NoError && static_cast<int>(error) < 200;
}

}  // namespace

// ---- the event-stream grammar ----

AiStreamParser::Outcome AiStreamParser::feed(QStringView piece, const Sink& sink) {
  qsizetype from = 0;
  // Each newline completes one line. With "data: a" in one piece and "b\n" in the next, the first
  // waits in _pending and the second completes it as "data: ab".
  for (qsizetype at = piece.indexOf(u'\n'); at >= 0; at = piece.indexOf(u'\n', from)) {
    Outcome outcome;
    // A line lying wholly inside the piece is handed on as a view, without a copy.
    if (_pending.isEmpty()) {
      outcome = _deliver(piece.mid(from, at - from), sink);
    } else {
      _pending.append(piece.mid(from, at - from));
      // _pending is emptied before delivery, since _deliver may throw or end the stream.
      const QString line = std::exchange(_pending, QString());
      outcome = _deliver(line, sink);
    }
    from = at + 1;
    // The rest of the piece is dropped once a frame has ended the stream, so the parser must not
    // be fed again afterwards.
    if (outcome != Outcome::More) return outcome;
  }
  _pending.append(piece.mid(from));
  // Only the unterminated remainder is measured here; complete lines are bounded by kEventLimit as
  // they join an event.
  if (_pending.size() > kPendingLimit) fail(kTooLargeText);
  return Outcome::More;
}

AiStreamParser::Outcome AiStreamParser::finish(const Sink& sink) {
  if (!_pending.isEmpty()) {
    const QString line = std::exchange(_pending, QString());
    const Outcome outcome = _deliver(line, sink);
    if (outcome != Outcome::More) return outcome;
  }
  return consumeLine(QStringView(), sink);
}

AiStreamParser::Outcome AiStreamParser::_deliver(QStringView line, const Sink& sink) {
  // Lines may end in CRLF. The carriage return is removed here, after joining, so it may even
  // arrive in a different piece from its newline.
  if (line.endsWith(u'\r')) line.chop(1);
  return consumeLine(line, sink);
}

AiStreamParser::Outcome AiStreamParser::consumeLine(QStringView line, const Sink& sink) {
  if (line.isEmpty()) {
    // _hasData, not the text, tells whether an event is open, so repeated blank lines yield
    // nothing.
    if (!_hasData) return Outcome::More;
    // The event's state is reset before parsing, so no exit below leaves old data for the next
    // event.
    const QString joined = std::exchange(_data, QString()).trimmed();
    _hasData = false;
    _eventChars = 0;
    if (joined.isEmpty()) return Outcome::More;
    // This protocol ends with a "done" frame, so the "[DONE]" marker some streams use is refused.
    if (joined == QLatin1String("[DONE]")) fail(kMalformedText);
    const std::optional<QJsonValue> value = parseValue(joined);
    if (!value) fail(kMalformedText);
    // Valid JSON that is not an object is ignored, as are frames of unknown type further down;
    // neither reaches the sink.
    if (!value->isObject()) return Outcome::More;
    const QJsonObject frame = value->toObject();
    const QString type = frame.value(QLatin1String("type")).toString();
    if (type == QLatin1String("error")) {
      const QJsonValue message = frame.value(QLatin1String("error"));
      const QJsonValue status = frame.value(QLatin1String("status"));
      // A fractional status fails the comparison and is reported as 0, while 429 passes through as
      // 429.
      const bool integral = status.isDouble() && status.toDouble() == static_cast<double>(status.toInteger());
      throw ApiException(message.isString() ? message.toString() : QString::fromUtf8(kFailedText),
                         integral ? static_cast<int>(status.toInteger()) : 0);
    }
    const bool done = type == QLatin1String("done");
    // Validated before the sink sees it, so a listener does not receive an incomplete "done".
    if (done) validateDone(frame);
    if (!done && type != QLatin1String("start") && type != QLatin1String("reasoning") &&
        type != QLatin1String("content")) {
      return Outcome::More;
    }
    const bool listening = sink(frame);
    // A listener that declines wins over "done": the outcome is Stopped even on the last frame.
    if (!listening) return Outcome::Stopped;
    return done ? Outcome::Done : Outcome::More;
  }
  if (line.startsWith(u':')) return Outcome::More;
  // Other event-stream fields, such as "event:" or "id:", carry nothing used here.
  if (!line.startsWith(QLatin1String("data:"))) return Outcome::More;
  QStringView text = line.mid(5);
  // One leading space belongs to the field syntax; further spaces are data.
  if (text.startsWith(u' ')) text = text.mid(1);
  // The joining newline counts too: "data: ab" followed by "data: c" gives "ab\nc", four
  // characters.
  _eventChars += text.size() + (_hasData ? 1 : 0);
  if (_eventChars > kEventLimit) fail(kTooLargeText);
  if (_hasData) _data.append(QLatin1Char('\n'));
  _data.append(text);
  _hasData = true;
  return Outcome::More;
}

// ---- the request ----

struct AiStreamRequest::Wakeup {
  AiStreamRequest* request;
  // A signal that came while the coroutine was busy leaves _signalled set, so the next await
  // continues at once and the wake-up is not lost.
  bool await_ready() const noexcept { return request->_signalled; }
  // There is room for one waiter, so only one coroutine of a request may be suspended here at a
  // time.
  void await_suspend(std::coroutine_handle<> handle) noexcept { request->_waiter = handle; }
  void await_resume() noexcept { request->_signalled = false; }
};

AiStreamRequest::AiStreamRequest(QString baseUrl, QString token, Clock* clock)
    : _baseUrl(std::move(baseUrl)), _token(std::move(token)), _clock(clock ? clock : &Clock::system()) {
  // All trailing slashes go, because the path appended in _run begins with one.
  static const QRegularExpression trailingSlashes(QStringLiteral("/+$"));
  _baseUrl.remove(trailingSlashes);
}

AiStreamRequest::~AiStreamRequest() {
  *_alive = false;
  _closeClient();
}

void AiStreamRequest::_signal() {
  _signalled = true;
  // The handle is taken out before resuming, since the coroutine may suspend again and store a new
  // one. Resuming comes last because it can run the request to its end.
  if (_waiter) std::exchange(_waiter, {}).resume();
}

void AiStreamRequest::_armIdle() {
  _idleExpired = false;
  _idleTimer = _clock->singleShot(std::chrono::milliseconds(kIdleTimeoutMs), [this] {
    _idleExpired = true;
    _signal();
  });
}

void AiStreamRequest::_closeClient() {
  _clientClosed = true;
  if (_reply) {
    QNetworkReply* reply = std::exchange(_reply, nullptr);
    // Disconnected before abort(), which emits finished() at once and would otherwise resume the
    // coroutine from inside this call. A null _reply is how the reading loops learn that the
    // client was closed.
    QObject::disconnect(reply, nullptr, nullptr, nullptr);
    if (!reply->isFinished()) reply->abort();
    reply->deleteLater();
  }
  retireNetworkClient(std::exchange(_client, nullptr));
}

void AiStreamRequest::cancel() {
  if (_cancelled) return;
  _cancelled = true;
  _closeClient();
  // The running start wakes from the event loop, never inside the caller's own stack.
  std::weak_ptr<bool> alive = _alive;
  QTimer::singleShot(0, [alive, this] {
    if (auto still = alive.lock(); still && *still) _signal();
  });
}

// Does not look at _cancelled; the loops test that earlier in the same pass. The overall time-out
// closes the client itself, so its flag decides which text a missing reply gets.
void AiStreamRequest::_throwClientError() const {
  if (_timedOut) fail(kResponseTimeoutText);
  fail(kDroppedText);
}

QCoro::Task<void> AiStreamRequest::start(QJsonObject body, AiStreamParser::Sink onFrame) {
  if (_started) fail("AI 流式请求已开始，请重新发起");
  _started = true;
  // Cancelling before the start is a failure, unlike the quiet end of a running one.
  if (_cancelled) fail("AI 请求已取消");
  std::exception_ptr failure;
  try {
    // onFrame stays in this coroutine's frame, which outlives _run, so the inner coroutines can
    // hold it by reference.
    auto running = _run(std::move(body), onFrame);
    co_await running;
  } catch (...) {
    // The failure is held back so that timers and client are released on either path before the
    // caller sees it.
    failure = std::current_exception();
  }
  _finished = true;
  _overallTimer.reset();
  _headTimer.reset();
  _idleTimer.reset();
  _closeClient();
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> AiStreamRequest::_run(QJsonObject body, const AiStreamParser::Sink& onFrame) {
  const QUrl url(_baseUrl + utf8Text("/ai/messages?stream=1"));
  // The bearer token never travels in the clear.
  if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty()) {
    throw ApiException(kHttpsOnlyText, 0);
  }
  QNetworkRequest request(url);
  // Redirects are not followed, so the token is not sent on to another address; a 3xx reply ends
  // in the branch for statuses other than 200.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  request.setRawHeader("Authorization", "Bearer " + _token.toUtf8());
  request.setRawHeader("Content-Type", "application/json; charset=utf-8");

  std::weak_ptr<bool> alive = _alive;
  _overallTimer = _clock->singleShot(std::chrono::milliseconds(kOverallTimeoutMs), [this, alive] {
    _timedOut = true;
    if (_finished) return;
    // Closing disconnects the reply's signals, so nothing else would wake the coroutine; the
    // queued _signal does.
    _closeClient();
    QTimer::singleShot(0, [alive, this] {
      if (auto still = alive.lock(); still && *still) _signal();
    });
  });
  _client = new QNetworkAccessManager;
  _reply = _client->post(request, QJsonDocument(body).toJson(QJsonDocument::Compact));
  _clientClosed = false;
  const auto wake = [this] { _signal(); };
  // A wake-up carries no meaning of its own. Each loop examines the reply and flags again, so
  // extra signals do no harm.
  QObject::connect(_reply, &QNetworkReply::metaDataChanged, _reply, wake);
  QObject::connect(_reply, &QNetworkReply::readyRead, _reply, wake);
  QObject::connect(_reply, &QNetworkReply::finished, _reply, wake);
  _headTimer = _clock->singleShot(std::chrono::milliseconds(kConnectTimeoutMs), [this] {
    _headExpired = true;
    _signal();
  });

  // The response head.
  for (;;) {
    if (_cancelled) co_return;
    // Looked at before isFinished(), because a short reply can be complete by the time its head is
    // first seen and must still be read.
    if (_reply && _reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) break;
    if (!_reply || _reply->isFinished()) _throwClientError();
    if (_headExpired) {
      _closeClient();
      fail("AI 连接超时，请重试");
    }
    Wakeup wakeup{this};
    co_await wakeup;
  }
  _headTimer.reset();

  const int status = _reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  if (status != 200) {
    auto readingError = _readErrorBody();
    const QString text = co_await readingError;
    if (_cancelled) co_return;
    const std::optional<QJsonValue> parsed = parseValue(text);
    // A body of {"error":"quota"} with status 429 becomes that text with 429; any other shape gets
    // the general text with the same status.
    const QJsonValue error =
        parsed && parsed->isObject() ? parsed->toObject().value(QLatin1String("error")) : QJsonValue();
    throw ApiException(error.isString() ? error.toString() : QString::fromUtf8(kFailedText), status);
  }
  const QString type = QString::fromLatin1(_reply->rawHeader("content-type")).toLower();
  // Matched by containment because the header may add parameters such as a charset.
  if (type.contains(QLatin1String("text/event-stream"))) {
    auto readingEvents = _readEvents(onFrame);
    co_await readingEvents;
  } else if (type.contains(QLatin1String("application/json"))) {
    auto readingDocument = _readDocument(onFrame);
    co_await readingDocument;
  } else {
    fail(kMalformedText, 502);
  }
}

// Collects what it can and does not fail on a slow, broken or oversized body; the status alone is
// enough to report an error.
QCoro::Task<QString> AiStreamRequest::_readErrorBody() {
  QByteArray collected;
  bool gapExpired = false;
  auto gap = _clock->singleShot(std::chrono::milliseconds(kErrorBodyGapMs), [this, &gapExpired] {
    gapExpired = true;
    _signal();
  });
  for (;;) {
    const QByteArray chunk = _reply ? _reply->readAll() : QByteArray();
    if (!chunk.isEmpty()) {
      // The chunk that would pass the limit is dropped whole and the text so far is returned.
      if (collected.size() + chunk.size() > kErrorBodyLimit) break;
      collected += chunk;
      gapExpired = false;
      // Each chunk restarts the gap, so the limit applies to silence and not to the total time.
      gap = _clock->singleShot(std::chrono::milliseconds(kErrorBodyGapMs), [this, &gapExpired] {
        gapExpired = true;
        _signal();
      });
      continue;
    }
    if (!_reply || _reply->isFinished() || gapExpired || _cancelled) break;
    Wakeup wakeup{this};
    co_await wakeup;
  }
  co_return QString::fromUtf8(collected);
}

QCoro::Task<void> AiStreamRequest::_readEvents(const AiStreamParser::Sink& onFrame) {
  // The decoder keeps its state between chunks, so a multi-byte character split across two of them
  // decodes correctly.
  QStringDecoder decoder(QStringDecoder::Utf8);
  AiStreamParser parser;
  _armIdle();
  for (;;) {
    if (_cancelled) co_return;
    if (_timedOut) fail(kResponseTimeoutText);
    // Buffered bytes are drained before the idle flag or the end of the reply is considered, so
    // data that arrives along with either is still used.
    const QByteArray chunk = _reply ? _reply->readAll() : QByteArray();
    if (!chunk.isEmpty()) {
      _armIdle();
      const QString piece = decoder.decode(chunk);
      if (decoder.hasError()) fail(kMalformedText);
      // Done and Stopped both end the request without a failure.
      if (parser.feed(piece, onFrame) != AiStreamParser::Outcome::More) co_return;
      continue;
    }
    if (_idleExpired) fail(kResponseTimeoutText);
    if (!_reply || _reply->isFinished()) {
      if (!_reply || isTransportError(_reply->error())) _throwClientError();
      // The body ended without "done": a last unterminated line or event may still carry it.
      if (parser.finish(onFrame) != AiStreamParser::Outcome::More) co_return;
      _throwClientError();
    }
    Wakeup wakeup{this};
    co_await wakeup;
  }
}

QCoro::Task<void> AiStreamRequest::_readDocument(const AiStreamParser::Sink& onFrame) {
  QByteArray collected;
  _armIdle();
  for (;;) {
    const QByteArray chunk = _reply ? _reply->readAll() : QByteArray();
    if (!chunk.isEmpty()) {
      if (_cancelled) co_return;
      if (_timedOut) fail(kResponseTimeoutText);
      // Tested before appending, so the buffer stays within kReplyLimit.
      if (collected.size() + chunk.size() > kReplyLimit) fail(kTooLargeText);
      collected += chunk;
      _armIdle();
      continue;
    }
    if (_cancelled) co_return;
    if (_idleExpired || _timedOut) fail(kResponseTimeoutText);
    if (!_reply || _reply->isFinished()) {
      if (!_reply || isTransportError(_reply->error())) _throwClientError();
      break;
    }
    Wakeup wakeup{this};
    co_await wakeup;
  }
  // The whole body is decoded in one go, so a character cut off at the end is an error and not
  // something to be continued.
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString text = decoder.decode(collected);
  if (decoder.hasError()) fail(kMalformedText);
  const std::optional<QJsonValue> parsed = parseValue(text);
  if (!parsed) fail(kMalformedText);
  if (!parsed->isObject()) fail(kIncompleteText);
  const QJsonObject reply = parsed->toObject();
  const QJsonValue error = reply.value(QLatin1String("error"));
  if (!error.isUndefined() && !error.isNull()) fail(kFailedText, 502);
  const QJsonValue answer = reply.value(QLatin1String("answer"));
  // A blank answer counts as missing. The streamed form has no such test, as its text arrives in
  // "content" frames.
  if (!answer.isString() || answer.toString().trimmed().isEmpty()) fail(kIncompleteText);
  validateDone(reply);
  QJsonObject frame;
  frame.insert(QLatin1String("type"), QLatin1String("done"));
  for (auto it = reply.begin(); it != reply.end(); ++it) frame.insert(it.key(), it.value());
  // This is the only frame, so the sink's answer makes no difference.
  onFrame(frame);
}

}  // namespace veko
