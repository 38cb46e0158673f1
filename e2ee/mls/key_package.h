#pragma once

#include <cstdint>

#include "e2ee/mls/codec.h"
#include "e2ee/mls/extensions.h"
#include "e2ee/mls/leaf_node.h"

namespace veko::mls {

struct KeyPackage {
  uint16_t version = kProtocolVersionMls10;
  uint16_t cipher_suite = kCipherSuite1;
  Bytes init_key;
  LeafNode leaf_node;
  Extensions extensions;
  Bytes signature;
  bool operator==(const KeyPackage&) const = default;
};

void encode(Writer& w, const KeyPackage& kp);
void decode(Reader& r, KeyPackage& kp);

// Whether a key package's two signatures (the package's and its leaf's) are still to be verified, or
// were verified by the caller moments ago (validate_key_package_alone) while every other check remains.
enum class KeyPackageSignatures { kUnchecked, kVerified };

// KeyPackageTBS: everything but the signature.
Bytes key_package_tbs(const KeyPackage& kp);

}  // namespace veko::mls
