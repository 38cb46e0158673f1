#pragma once
#include "e2ee/state.h"

namespace veko::e2ee {

// A new KeyPackage for the device (TLS encoding, not wrapped in an MLSMessage). Its private keys go
// into the protocol storage, where a later join finds them. CryptoFailed / EncodingFailed.
Bytes buildKeyPackage(EngineState& state);

}  // namespace veko::e2ee
