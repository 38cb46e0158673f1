#include "app/platform/clock.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>

namespace veko {
namespace {

class QtTimerHandle final : public TimerHandle {
 public:
  QtTimerHandle(std::chrono::milliseconds interval, bool repeat, std::function<void()> fire)
      : _timer(new QTimer), _fire(std::move(fire)), _repeat(repeat) {
    _timer->setSingleShot(!repeat);
    _timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(_timer, &QTimer::timeout, _timer, [this] {
      // Copy first: the callback may destroy this handle.
      auto fire = _fire;
      if (!_repeat) _fire = nullptr;
      if (fire) fire();
    });
    _timer->start(interval);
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
  }
  bool active() const override { return _timer->isActive(); }

 private:
  QTimer* _timer;
  std::function<void()> _fire;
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
