#include "e2ee/mls/bytes.h"

#include <string.h>

namespace veko::mls {

// explicit_bzero is memset behind a barrier the optimiser respects; OPENSSL_cleanse stores a word
// at a time, five times slower on a large record.
void secure_zero(void* data, std::size_t size) noexcept {
  if (size != 0) explicit_bzero(data, size);
}

void wipe(Bytes& secret) noexcept {
  secure_zero(secret.data(), secret.size());
  secret.clear();
}

}  // namespace veko::mls
