#pragma once
// Runs a task to its end inside a test. QCoro's own waitFor never returns when the task throws, so
// tests use this instead: it rethrows the task's failure and gives up (throwing) after `timeoutMs`.

#include "tests/support/manual_clock.h"

#include <QCoro/QCoroTask>
#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace veko::test {

namespace detail {
template <typename T, typename Awaitable>
QCoro::Task<void> capture(Awaitable& awaitable, std::optional<T>& result, std::exception_ptr& error, bool& done) {
  try {
    result.emplace(co_await awaitable);
  } catch (...) {
    error = std::current_exception();
  }
  done = true;
}

template <typename Awaitable>
QCoro::Task<void> captureVoid(Awaitable& awaitable, std::exception_ptr& error, bool& done) {
  try {
    co_await awaitable;
  } catch (...) {
    error = std::current_exception();
  }
  done = true;
}
}  // namespace detail

template <typename T>
T await(QCoro::Task<T>& task, int timeoutMs = 10000) {
  std::exception_ptr error;
  bool done = false;
  if constexpr (std::is_void_v<T>) {
    auto runner = detail::captureVoid(task, error, done);
    if (!waitUntil([&] { return done; }, timeoutMs)) throw std::runtime_error("task did not finish in time");
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<T> result;
    auto runner = detail::capture<T>(task, result, error, done);
    if (!waitUntil([&] { return done; }, timeoutMs)) throw std::runtime_error("task did not finish in time");
    if (error) std::rethrow_exception(error);
    return std::move(*result);
  }
}

template <typename T>
T await(QCoro::Task<T>&& task, int timeoutMs = 10000) {
  return await(task, timeoutMs);
}

}  // namespace veko::test
