#pragma once
#include <optional>

#include "e2ee/mls/group.h"
#include "e2ee/state.h"

namespace veko::e2ee {

// The signer as the protocol layer takes it; throws when the record's scheme is not the Ed25519
// that ciphersuite 1 signs with.
mls::KeyPair protocolSigner(const Signer& signer);

// A new KeyPackage for the device (TLS encoding, not wrapped in an MLSMessage). The package and its
// private keys go into the protocol storage under the package's reference, where a later join finds
// them. CryptoFailed / EncodingFailed.
mls::Bytes buildKeyPackage(EngineState& state);

// The stored package that a Welcome names, if this device made it.
std::optional<mls::KeyPackageBundle> findKeyPackage(const ProtocolStorage& storage, const mls::Bytes& ref);
void forgetKeyPackage(ProtocolStorage& storage, const mls::Bytes& ref);

// Checks a decoded package on its own (signatures, lifetime against the current time, keys,
// capabilities) as one of protocol version mls10 and ciphersuite 1. False on any failure.
bool validateKeyPackage(const mls::KeyPackage& package);

}  // namespace veko::e2ee
