#pragma once
// Runs a task to its end in an event loop that sleeps until something happens, as the application's
// does. (The tests' await polls with short sleeps in between, which on a busy machine adds a wake-up delay
// to every reply the awaited work waits for, and the benches would measure those delays.)
#include <QCoro/QCoroTask>
#include <QEventLoop>
#include <QTimer>

#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace veko::bench {

template <typename T>
T settle(QCoro::Task<T> task, int timeoutMs = 10000) {
  QEventLoop loop;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
  std::exception_ptr error;
  bool done = false;
  auto body = [&]() -> QCoro::Task<void> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        result.emplace(true);
      } else {
        result.emplace(co_await std::move(task));
      }
    } catch (...) {
      error = std::current_exception();
    }
    done = true;
    loop.quit();
  };
  auto running = body();
  if (!done) {
    // A timer that goes with this call: QTimer::singleShot would stay registered until it fired, long
    // after the loop was gone, and the thousands a run leaves behind slow every timer and thread change
    // in the thread (each request's hand-over to the network thread among them).
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &loop, [&] { loop.quit(); });
    limit.start(timeoutMs);
    loop.exec();
  }
  if (error) std::rethrow_exception(error);
  if (!done) throw std::runtime_error("task did not finish in time");
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace veko::bench
