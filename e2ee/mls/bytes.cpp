#include "e2ee/mls/bytes.h"

#include <openssl/crypto.h>

namespace veko::mls {

void wipe(Bytes& secret) noexcept {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

}  // namespace veko::mls
