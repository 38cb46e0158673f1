#pragma once
// Small helpers for the widget tests of this folder.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>
#include <exception>
#include <functional>

#include <gtest/gtest.h>
#include <QCoro/QCoroTask>

#include "tests/support/wait_until.h"

namespace veko::test {

// Spins the event loop (deferred deletes included) until `done` holds or `ms` pass; returns whether it held.
// Named apart from the clock's waitUntil (tests/support/manual_clock.h), which waits less and deletes
// nothing: a program holding both under one name would run whichever the linker kept.
inline bool waitUntilSettled(const std::function<bool()>& done, int ms = 10000) {
  return waitUntil(done, Waiting{ms, true});
}

// Runs `task` to its end on the event loop; a failure lands in `error` when given.
template <typename T>
void finish(QCoro::Task<T>&& task, std::exception_ptr* error = nullptr) {
  bool done = false;
  auto body = [&]() -> QCoro::Task<void> {
    try {
      co_await std::move(task);
    } catch (...) {
      if (error) *error = std::current_exception();
    }
    done = true;
  };
  auto running = body();
  ASSERT_TRUE(waitUntilSettled([&] { return done; }, 10000));
}

}  // namespace veko::test
