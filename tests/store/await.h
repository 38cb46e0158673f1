#pragma once
// The store tests' one addition to the shared task runner: the message a call fails with.

#include <functional>

#include "app/core/backend/api.h"
#include "tests/support/await.h"

namespace veko::test {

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
