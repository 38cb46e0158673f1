// The account scope names folders and records that already exist on users' computers: its text may
// never change, so it is pinned to digests worked out apart from the code (sha256sum).
#include <gtest/gtest.h>

#include "app/core/session/account_scope.h"

namespace veko {
namespace {

TEST(AccountScope, IsTheHexDigestOfServerLineFeedUser) {
  struct Case {
    const char* server;
    const char* user;
    const char* scope;
  };
  const Case cases[] = {
      {"https://veko.test", "u1", "19c2f6560472ad8ea43c5608b9cfb82e84170a04bd833112b6c5502298b7127b"},
      // The URL as given: a trailing slash is another server text, hence another scope.
      {"https://veko.test/", "u1", "f75cf1a61dde975f73847b5cde955793e504fc3b213e12bf69e874b27f0a51e8"},
      // The user id is hashed as UTF-8.
      {"https://127.0.0.1:8443", "用户", "efd88c16f8e70b0d8707796739f49b5e3a5cec030beb2d8d2e95267d9ebfd9d8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(accountScope(QString::fromUtf8(c.server), QString::fromUtf8(c.user)), QLatin1String(c.scope)) << c.server;
  }
}

}  // namespace
}  // namespace veko
