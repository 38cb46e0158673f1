#pragma once
// A clock that only moves when the test says so. Timers fire in due order inside advance(), on the
// calling thread, so a test can run a 70 s time-out in no time. Pending Qt events are processed after
// each firing, so coroutines resumed by a timer get to run before the next one fires.

#include "app/platform/clock.h"
#include "tests/support/wait_until.h"

#include <QDateTime>
#include <memory>
#include <vector>

namespace veko::test {

class ManualClock final : public Clock {
 public:
  explicit ManualClock(QDateTime start = QDateTime(QDate(2026, 1, 1), QTime(9, 0), Qt::UTC));

  QDateTime now() const override;
  std::unique_ptr<TimerHandle> singleShot(std::chrono::milliseconds delay, std::function<void()> fire) override;
  std::unique_ptr<TimerHandle> periodic(std::chrono::milliseconds interval, std::function<void()> fire) override;

  // Moves time forward by `by`, firing every timer that falls due on the way.
  void advance(std::chrono::milliseconds by);
  // Timers still scheduled.
  int pending() const;

  struct Entry;

 private:
  std::unique_ptr<TimerHandle> _schedule(std::chrono::milliseconds delay, bool repeat, std::function<void()> fire);

  QDateTime _start;
  qint64 _elapsedMs = 0;
  std::vector<std::shared_ptr<Entry>> _entries;
};

// Runs the Qt event loop until `done` answers true or `timeoutMs` of real time pass, stretched by how busy
// the machine is (tests/support/pace.h); returns `done()`.
inline bool waitUntil(const std::function<bool()>& done, int timeoutMs = 5000) {
  return waitUntil(done, Waiting{timeoutMs});
}

}  // namespace veko::test
