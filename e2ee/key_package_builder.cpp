/*
 * Fails each call with CryptoFailed and leaves the engine state untouched.
 */
#include "e2ee/key_package_builder.h"

#include "e2ee/errors.h"

namespace veko::e2ee {

Bytes buildKeyPackage(EngineState& state) {
  (void)state;
  fail(Error::CryptoFailed);
}

}  // namespace veko::e2ee
