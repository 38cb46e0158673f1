#pragma once
// Runs asynchronous operations strictly one at a time, in the order they were handed in. Every chain
// of the application (chat encryption, vault, authentication changes, notifications, media) uses it.
// An operation starts when the one before it has ended, whichever way it ended; its own result or
// failure goes to its caller only, so a failed operation never blocks the ones after it.

#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTask>
#include <QObject>
#include <functional>
#include <memory>

namespace veko {

namespace detail {
// Completion mark of one queued operation; the next one waits for its signal.
class SerialGate : public QObject {
  Q_OBJECT
 public:
  bool done = false;
  void open() {
    done = true;
    emit opened();
  }
 signals:
  void opened();
};
}  // namespace detail

class SerialChain {
 public:
  // Starts `op` after every operation handed in earlier has ended. The returned task is eager: the
  // operation is queued even when the caller drops the task.
  template <typename Op>
  auto run(Op op) -> decltype(op()) {
    auto previous = _tail;
    auto mine = std::make_shared<detail::SerialGate>();
    _tail = mine;
    ++*_queued;
    return _runAfter(std::move(previous), std::move(mine), std::move(op), _queued);
  }

  // Operations queued or running.
  int pending() const { return *_queued; }
  bool idle() const { return *_queued == 0; }

 private:
  template <typename Op>
  static auto _runAfter(std::shared_ptr<detail::SerialGate> previous, std::shared_ptr<detail::SerialGate> mine, Op op,
                        std::shared_ptr<int> queued) -> decltype(op()) {
    using Result = typename decltype(op())::value_type;
    if (previous && !previous->done) co_await qCoro(previous.get(), &detail::SerialGate::opened);
    struct Release {
      std::shared_ptr<detail::SerialGate> gate;
      std::shared_ptr<int> queued;
      ~Release() {
        --*queued;
        gate->open();
      }
    } release{mine, queued};
    if constexpr (std::is_void_v<Result>) {
      co_await op();
    } else {
      co_return co_await op();
    }
  }

  std::shared_ptr<detail::SerialGate> _tail;
  std::shared_ptr<int> _queued = std::make_shared<int>(0);
};

}  // namespace veko
