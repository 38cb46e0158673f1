#pragma once
// Time and timers behind one seam, so that tests can run a 45 s watchdog or a 70 s time-out in
// milliseconds by moving a manual clock forward instead of waiting.

#include <QDateTime>
#include <chrono>
#include <functional>
#include <memory>

namespace veko {

// A scheduled callback. Destroying the handle cancels it; a cancelled or finished single-shot handle
// stays valid and reports inactive. The callback may destroy its own handle.
class TimerHandle {
 public:
  virtual ~TimerHandle() = default;
  virtual void cancel() = 0;
  virtual bool active() const = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual QDateTime now() const = 0;
  // Milliseconds on a clock that wall-clock corrections do not move; only differences mean anything.
  // A clock that only moves when told to may simply count from now().
  virtual qint64 elapsedMs() const { return now().toMSecsSinceEpoch(); }
  virtual std::unique_ptr<TimerHandle> singleShot(std::chrono::milliseconds delay, std::function<void()> fire) = 0;
  virtual std::unique_ptr<TimerHandle> periodic(std::chrono::milliseconds interval, std::function<void()> fire) = 0;

  // The real clock of the process (QTimer on the calling thread's event loop).
  static Clock& system();
};

}  // namespace veko
