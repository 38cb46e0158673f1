#pragma once
// The live event stream of the signed-in account and the poll: one stream connection at a time, the
// watchdog that reconnects a silent stream, the reconnect backoff and the 5 s poll. Owned by the
// Session; each event line is handed to the session's handlers (Session::_onEvent).
//
// The stream is numbered by `_connection`; every callback carries the number it was made for and the
// backend it was opened on, and does nothing once either is stale. So a restart, an expiry or an
// account change makes all callbacks of the old connection inert without having to track them.

#include <QObject>
#include <QString>
#include <exception>
#include <memory>

namespace veko {

class Backend;
class Clock;
class EventStream;
class Session;
class TimerHandle;

class SessionEvents : public QObject {
 public:
  SessionEvents(Session& session, Clock& clock);
  ~SessionEvents() override;

  // Starts the stream over as a new connection (none in the demo, signed out, expired or disposed).
  void restart();
  // Makes every callback of the current connection inert and closes the stream.
  void stop();
  // Starts the 5 s poll (replacing a running one).
  void startPoll();
  void stopPoll();
  // The stream got as far as "ready": the next failure starts the backoff over.
  void resetBackoff() { _reconnectAttempts = 0; }

 private:
  friend struct SessionProbe;

  // Opens the stream for connection number `connection`; inert once a newer connection began.
  void connectStream(int connection);
  // Schedules the next attempt after the backoff delay (watchdog, end of stream, failure).
  void retry(int connection, const std::shared_ptr<Backend>& captured);
  void onLine(int connection, const std::shared_ptr<Backend>& captured, const QString& line);
  void onFinished(int connection, const std::shared_ptr<Backend>& captured, EventStream* stream,
                  std::exception_ptr error);
  void restartWatchdog(int connection, const std::shared_ptr<Backend>& captured);
  // Cancels and forgets the subscription; safe from inside one of its own signals.
  void drop();
  void pollTick();

  Session& _session;
  Clock& _clock;
  std::unique_ptr<TimerHandle> _pollTimer, _reconnectTimer, _watchdog;
  int _connection = 0, _reconnectAttempts = 0, _pollTicks = 0;
  std::unique_ptr<EventStream> _stream;
};

}  // namespace veko
