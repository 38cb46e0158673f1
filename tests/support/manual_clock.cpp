#include "tests/support/manual_clock.h"

#include <QCoreApplication>
#include <algorithm>

namespace veko::test {

struct ManualClock::Entry {
  qint64 due = 0;
  qint64 interval = 0;
  bool repeat = false;
  bool cancelled = false;
  std::function<void()> fire;
};

namespace {

class ManualHandle final : public TimerHandle {
 public:
  explicit ManualHandle(std::shared_ptr<ManualClock::Entry> entry) : _entry(std::move(entry)) {}
  ~ManualHandle() override { cancel(); }
  void cancel() override {
    _entry->cancelled = true;
    _entry->fire = nullptr;
  }
  bool active() const override { return !_entry->cancelled; }

 private:
  std::shared_ptr<ManualClock::Entry> _entry;
};

}  // namespace

ManualClock::ManualClock(QDateTime start) : _start(std::move(start)) {}

QDateTime ManualClock::now() const { return _start.addMSecs(_elapsedMs); }

std::unique_ptr<TimerHandle> ManualClock::singleShot(std::chrono::milliseconds delay, std::function<void()> fire) {
  return _schedule(delay, false, std::move(fire));
}

std::unique_ptr<TimerHandle> ManualClock::periodic(std::chrono::milliseconds interval, std::function<void()> fire) {
  return _schedule(interval, true, std::move(fire));
}

std::unique_ptr<TimerHandle> ManualClock::_schedule(std::chrono::milliseconds delay, bool repeat,
                                                    std::function<void()> fire) {
  auto entry = std::make_shared<Entry>();
  entry->interval = std::max<qint64>(delay.count(), repeat ? 1 : 0);
  entry->due = _elapsedMs + std::max<qint64>(delay.count(), 0);
  entry->repeat = repeat;
  entry->fire = std::move(fire);
  _entries.push_back(entry);
  return std::make_unique<ManualHandle>(entry);
}

void ManualClock::advance(std::chrono::milliseconds by) {
  const qint64 target = _elapsedMs + by.count();
  QCoreApplication::processEvents();
  for (;;) {
    std::erase_if(_entries, [](const auto& e) { return e->cancelled; });
    auto next = std::min_element(_entries.begin(), _entries.end(),
                                 [](const auto& a, const auto& b) { return a->due < b->due; });
    if (next == _entries.end() || (*next)->due > target) break;
    std::shared_ptr<Entry> entry = *next;
    _elapsedMs = std::max(_elapsedMs, entry->due);
    auto fire = entry->fire;
    if (entry->repeat) {
      entry->due += entry->interval;
    } else {
      entry->cancelled = true;
      entry->fire = nullptr;
    }
    if (fire) fire();
    // Let queued signal deliveries (coroutine resumptions) run before time moves on.
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
  }
  _elapsedMs = target;
}

int ManualClock::pending() const {
  return static_cast<int>(std::count_if(_entries.begin(), _entries.end(), [](const auto& e) { return !e->cancelled; }));
}

}  // namespace veko::test
