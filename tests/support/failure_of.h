#pragma once
// The message a call fails with, for tests that check a refusal's words: one reading of a failure for
// every test program, beside the shared task runner.

#include <functional>

#include "app/core/backend/api.h"
#include "tests/support/await.h"

namespace veko::test {

// The message of the ApiException the call fails with, "" when it succeeds, and "<not an ApiException>"
// when it fails otherwise.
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
