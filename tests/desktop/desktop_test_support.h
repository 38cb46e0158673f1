#pragma once
// What the desktop tests share: running a task to its end and reading the failure it ended with.

#include <QCoro/QCoroTask>
#include <QString>
#include <exception>
#include <optional>
#include <utility>

#include "app/core/backend/api.h"

namespace veko::test {

// Runs a task to its end; its failure comes back as an exception pointer instead of hanging the wait.
template <typename T>
std::pair<std::optional<T>, std::exception_ptr> run(QCoro::Task<T> task) {
  std::optional<T> value;
  std::exception_ptr failure;
  QCoro::waitFor([&]() -> QCoro::Task<void> {
    try {
      value = co_await task;
    } catch (...) {
      failure = std::current_exception();
    }
  }());
  return {value, failure};
}

inline std::exception_ptr run(QCoro::Task<void> task) {
  std::exception_ptr failure;
  QCoro::waitFor([&]() -> QCoro::Task<void> {
    try {
      co_await task;
    } catch (...) {
      failure = std::current_exception();
    }
  }());
  return failure;
}

// The message of an ApiException, or a note saying what else happened.
inline QString apiMessage(std::exception_ptr failure) {
  if (!failure) return QStringLiteral("<no failure>");
  try {
    std::rethrow_exception(failure);
  } catch (const ApiException& e) {
    return e.message();
  } catch (const std::exception& e) {
    return QStringLiteral("<other: %1>").arg(QString::fromUtf8(e.what()));
  }
}

}  // namespace veko::test
