#include "app/platform/clock.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <limits>

namespace veko {
namespace {

// QTimer holds its interval in a 32-bit int and Qt 6.4 converts a longer std::chrono delay by a plain
// cast: 2^31 ms turns negative (the timer never starts) and 2^32 ms + x fires after x. A longer wait
// is therefore run as a chain of steps that each fit.
constexpr qint64 kLongestStepMs = std::numeric_limits<int>::max();

class QtTimerHandle final : public TimerHandle {
 public:
  QtTimerHandle(std::chrono::milliseconds interval, bool repeat, std::function<void()> fire)
      : _timer(new QTimer),
        _fire(std::move(fire)),
        _intervalMs(std::max<qint64>(interval.count(), 0)),
        _repeat(repeat) {
    _timer->setSingleShot(!repeat || _intervalMs > kLongestStepMs);
    _timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(_timer, &QTimer::timeout, _timer, [this] {
      if (_remainingMs > 0) {
        _step(_remainingMs);
        return;
      }
      // A long period re-arms itself before the callback, which may destroy this handle.
      if (_repeat && _timer->isSingleShot()) _step(_intervalMs);
      // Copy first: the callback may destroy this handle.
      auto fire = _fire;
      if (!_repeat) _fire = nullptr;
      if (fire) fire();
    });
    _step(_intervalMs);
  }
  ~QtTimerHandle() override {
    // Deleting a QTimer from inside its own timeout signal is unsafe; let the loop do it.
    _timer->stop();
    _timer->disconnect();
    _timer->deleteLater();
  }
  void cancel() override {
    _timer->stop();
    _fire = nullptr;
    _remainingMs = 0;
  }
  bool active() const override { return _timer->isActive(); }

 private:
  void _step(qint64 ms) {
    const qint64 step = std::min(ms, kLongestStepMs);
    _remainingMs = ms - step;
    _timer->start(int(step));
  }

  QTimer* _timer;
  std::function<void()> _fire;
  qint64 _intervalMs;
  qint64 _remainingMs = 0;
  bool _repeat;
};

class SystemClock final : public Clock {
 public:
  SystemClock() { _monotonic.start(); }
  QDateTime now() const override { return QDateTime::currentDateTime(); }
  qint64 elapsedMs() const override { return _monotonic.elapsed(); }
  std::unique_ptr<TimerHandle> singleShot(std::chrono::milliseconds delay, std::function<void()> fire) override {
    return std::make_unique<QtTimerHandle>(delay, false, std::move(fire));
  }
  std::unique_ptr<TimerHandle> periodic(std::chrono::milliseconds interval, std::function<void()> fire) override {
    return std::make_unique<QtTimerHandle>(interval, true, std::move(fire));
  }

 private:
  QElapsedTimer _monotonic;
};

}  // namespace

Clock& Clock::system() {
  static SystemClock clock;
  return clock;
}

}  // namespace veko
