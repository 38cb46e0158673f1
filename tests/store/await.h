#pragma once
// Runs a task to its end on a nested event loop and hands back its value or rethrows its failure here.

#include <QEventLoop>
#include <QCoro/QCoroTask>
#include <exception>
#include <functional>
#include <optional>

#include "app/core/api.h"

namespace veko::test {

template <typename T>
T await(QCoro::Task<T> task) {
  std::exception_ptr error;
  std::optional<T> value;
  bool done = false;
  QEventLoop loop;
  auto body = [&]() -> QCoro::Task<void> {
    try {
      value.emplace(co_await std::move(task));
    } catch (...) {
      error = std::current_exception();
    }
    done = true;
    loop.quit();
  };
  auto running = body();
  if (!done) loop.exec();
  if (error) std::rethrow_exception(error);
  return std::move(*value);
}

inline void await(QCoro::Task<void> task) {
  std::exception_ptr error;
  bool done = false;
  QEventLoop loop;
  auto body = [&]() -> QCoro::Task<void> {
    try {
      co_await std::move(task);
    } catch (...) {
      error = std::current_exception();
    }
    done = true;
    loop.quit();
  };
  auto running = body();
  if (!done) loop.exec();
  if (error) std::rethrow_exception(error);
}

// The message of the ApiException the call fails with, or "" when it succeeds or fails otherwise.
inline QString failureOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const ApiException& error) {
    return error.message();
  } catch (...) {
    return QStringLiteral("<not an ApiException>");
  }
  return QString();
}

}  // namespace veko::test
