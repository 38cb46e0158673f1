#pragma once
// Starts work that nobody awaits: a click handler reloading a page, a refresh after an event. The task
// has already started when it is handed in (tasks run eagerly) and goes on by itself to its end; a
// failure that escapes it is logged instead of vanishing with the task. The work itself checks that
// its owner still exists after every wait, as every task here does.

#include <QCoro/QCoroTask>

#include <exception>

namespace veko {

namespace spawn_detail {
void logFailure(std::exception_ptr error);

template <typename T>
QCoro::Task<void> watch(QCoro::Task<T> task) {
  try {
    co_await task;
  } catch (...) {
    logFailure(std::current_exception());
  }
}
}  // namespace spawn_detail

template <typename T>
void spawn(QCoro::Task<T>&& task) {
  // Dropping the watcher's handle detaches it: it runs on until the task ends, then frees itself.
  [[maybe_unused]] auto watching = spawn_detail::watch(std::move(task));
}

}  // namespace veko
