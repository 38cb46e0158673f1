#pragma once
// One AI chat message sent to the server, whose answer comes back as frames while the model is still
// writing: "start", "reasoning" and "content" deltas, and a final "done". The server answers either
// with an event stream ("text/event-stream", one JSON frame per event) or with one JSON document, which
// becomes a single "done" frame. Every failure is an ApiException with a user-facing text.

#include "app/core/backend/api.h"

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <coroutine>
#include <functional>
#include <memory>

class QNetworkAccessManager;
class QNetworkReply;

namespace veko {

class Clock;
class TimerHandle;

// The event-stream grammar: lines to events, events to frames. Fed with decoded text in pieces of any
// size; a line split between pieces gives the same frames as an unsplit one. The work per piece is
// proportional to the piece, however long the answer grows.
class AiStreamParser {
 public:
  static constexpr qsizetype kEventLimit = 4194304;    // characters of one event's data
  static constexpr qsizetype kPendingLimit = 4194304;  // characters of an unterminated line

  // Receives each frame; answers false to stop listening.
  using Sink = std::function<bool(const QJsonObject& frame)>;
  enum class Outcome { More, Done, Stopped };

  Outcome feed(QStringView piece, const Sink& sink);
  // The body ended: the rest of the last line, then an empty line that completes a last event.
  Outcome finish(const Sink& sink);
  // One line without its terminator; yields at most one frame.
  Outcome consumeLine(QStringView line, const Sink& sink);

 private:
  Outcome _deliver(QStringView line, const Sink& sink);
  QString _pending;
  // The event's data lines joined as they arrive: what an event holds while it is read is its text,
  // never a record per line (a million one-letter lines held a hundred megabytes as a list).
  QString _data;
  bool _hasData = false;
  qsizetype _eventChars = 0;
};

class AiStreamRequest {
 public:
  static constexpr int kConnectTimeoutMs = 15000;
  static constexpr int kIdleTimeoutMs = 90000;
  static constexpr int kOverallTimeoutMs = 300000;
  static constexpr int kErrorBodyGapMs = 10000;
  static constexpr qsizetype kErrorBodyLimit = 65536;
  static constexpr qsizetype kReplyLimit = 4194304;

  // Sends nothing yet. `clock` (default: the system clock) drives every time-out.
  AiStreamRequest(QString baseUrl, QString token, Clock* clock = nullptr);
  ~AiStreamRequest();
  AiStreamRequest(const AiStreamRequest&) = delete;
  AiStreamRequest& operator=(const AiStreamRequest&) = delete;

  // Posts `body` to "/ai/messages?stream=1" and hands every frame to `onFrame` as it arrives; ends after
  // the "done" frame, quietly when cancelled or when `onFrame` answers false, and with the failure
  // otherwise. A failure thrown by `onFrame` ends the request and passes through. The object must outlive
  // the returned task. Serves exactly one start.
  QCoro::Task<void> start(QJsonObject body, AiStreamParser::Sink onFrame);
  // Ends a running start quietly at its next step; a second call does nothing.
  void cancel();
  bool cancelled() const { return _cancelled; }

 private:
  struct Wakeup;
  enum class Ending { Normal, Quiet };

  QCoro::Task<void> _run(QJsonObject body, const AiStreamParser::Sink& onFrame);
  QCoro::Task<void> _readEvents(const AiStreamParser::Sink& onFrame);
  QCoro::Task<void> _readDocument(const AiStreamParser::Sink& onFrame);
  QCoro::Task<QString> _readErrorBody();
  // The failure of a reply that broke: quiet when cancelled, else a time-out or a dropped connection.
  [[noreturn]] void _throwClientError() const;
  void _closeClient();
  void _signal();
  void _armIdle();

  QString _baseUrl;
  QString _token;
  Clock* _clock;
  QNetworkAccessManager* _client = nullptr;
  QNetworkReply* _reply = nullptr;
  bool _cancelled = false;
  bool _started = false;
  bool _timedOut = false;
  bool _finished = false;
  bool _idleExpired = false;
  bool _headExpired = false;
  bool _clientClosed = false;
  bool _signalled = false;
  std::coroutine_handle<> _waiter;
  std::unique_ptr<TimerHandle> _overallTimer, _headTimer, _idleTimer;
  // Set while the object lives; queued wake-ups check it before touching the object.
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace veko
