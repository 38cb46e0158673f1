#include "app/ui/relative_times.h"

#include <QPointer>
#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "app/platform/clock.h"

namespace veko {
namespace {

struct RelativeTimeFollower {
  QPointer<QObject> owner;
  std::function<void()> refresh;
};

class RelativeTimeTick {
 public:
  static RelativeTimeTick& instance() {
    // Never destroyed: its timer must not outlive the event loop it runs on.
    static auto* tick = new RelativeTimeTick();
    return *tick;
  }

  Clock& clock() const { return _clock ? *_clock : Clock::system(); }

  void setClock(Clock* clock) {
    // The handle belongs to the clock it was taken from: drop it before that clock may go.
    _timer.reset();
    _clock = clock;
    if (!_followers.empty()) start();
  }

  void follow(QObject* owner, std::function<void()> refresh) {
    // Rows come and go faster than the tick while a list scrolls: the gone are dropped as the list grows,
    // not only once a minute.
    if (_followers.size() >= _pruneAt) {
      std::erase_if(_followers, [](const RelativeTimeFollower& f) { return !f.owner; });
      _pruneAt = std::max<size_t>(kFirstPrune, _followers.size() * 2);
    }
    _followers.push_back({owner, std::move(refresh)});
    start();
  }

 private:
  void start() {
    if (!_timer) _timer = clock().periodic(std::chrono::minutes(1), [this] { fire(); });
  }

  void fire() {
    // A refresh may add followers (a row made again) or remove its owner; walk a snapshot.
    std::erase_if(_followers, [](const RelativeTimeFollower& f) { return !f.owner; });
    const std::vector<RelativeTimeFollower> now = _followers;
    for (const RelativeTimeFollower& f : now)
      if (f.owner) f.refresh();
    if (_followers.empty()) _timer.reset();
  }

  static constexpr size_t kFirstPrune = 256;
  Clock* _clock = nullptr;
  std::unique_ptr<TimerHandle> _timer;
  std::vector<RelativeTimeFollower> _followers;
  size_t _pruneAt = kFirstPrune;
};

}  // namespace

QDateTime relativeTimeNow() { return RelativeTimeTick::instance().clock().now(); }

void followRelativeTime(QObject* owner, std::function<void()> refresh) {
  if (!owner || !refresh) return;
  refresh();
  RelativeTimeTick::instance().follow(owner, std::move(refresh));
}

void setRelativeTimeClock(Clock* clock) { RelativeTimeTick::instance().setClock(clock); }

}  // namespace veko
