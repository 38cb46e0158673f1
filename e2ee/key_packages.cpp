/*
 * Builds key packages for the device, stores each with its private keys under the package's
 * reference, and finds, removes or checks packages later. The reference is computed from the
 * encoded package, so the bytes handed to the caller are the same ones that were hashed and
 * stored. Storing and finding share one entry layout of three length-prefixed fields.
 */
#include "e2ee/key_packages.h"

#include <chrono>
#include <stdexcept>

#include "e2ee/errors.h"
#include "e2ee/mls/codec.h"
#include "e2ee/mls/labels.h"
#include "e2ee/mls/tree_validation.h"
#include "e2ee/storage_keys.h"

namespace veko::e2ee {

namespace {

std::uint64_t nowSeconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

mls::Bytes keyPackageStorageKey(const mls::Bytes& ref) { return storageKey("key_package", ref); }

}  // namespace

mls::KeyPair protocolSigner(const Signer& signer) {
  if (signer.scheme != SignatureScheme::Ed25519) throw std::invalid_argument("ciphersuite 1 signs with Ed25519");
  return mls::KeyPair{signer.privateKey, signer.publicKey};
}

mls::Bytes buildKeyPackage(EngineState& state) {
  mls::KeyPackageBundle bundle;
  try {
    const auto credential = mls::Credential::basic(mls::bytes_of(state.identity));
    // A signer with another scheme makes protocolSigner throw inside this try, so the caller sees
    // CryptoFailed.
    bundle = mls::make_key_package(credential, protocolSigner(state.signer), nowSeconds());
  } catch (const std::exception&) {
    fail(Error::CryptoFailed);
  }
  mls::Bytes encoded;
  try {
    encoded = mls::encode_to_bytes(bundle.key_package);
  } catch (const std::exception&) {
    fail(Error::EncodingFailed);
  }
  // findKeyPackage reads these fields back in this order, so the two must change together.
  mls::Writer entry;
  entry.opaque(encoded);
  entry.opaque(bundle.init_private_key);
  entry.opaque(bundle.encryption_private_key);
  state.storage.write(keyPackageStorageKey(mls::make_key_package_ref(encoded)), entry.take());
  // The storage entry carries its own copy of the private keys; these working copies are
  // overwritten before the bundle goes.
  mls::wipe(bundle.init_private_key);
  mls::wipe(bundle.encryption_private_key);
  return encoded;
}

std::optional<mls::KeyPackageBundle> findKeyPackage(const ProtocolStorage& storage, const mls::Bytes& ref) {
  const Bytes* value = storage.find(keyPackageStorageKey(ref));
  // An unknown reference is an ordinary result; a truncated entry or trailing bytes throw
  // DecodeError instead.
  if (value == nullptr) return std::nullopt;
  mls::Reader r(*value);
  mls::KeyPackageBundle bundle;
  bundle.key_package = mls::decode_from_bytes<mls::KeyPackage>(r.opaque(), "stored key package");
  bundle.init_private_key = r.opaque();
  bundle.encryption_private_key = r.opaque();
  r.expect_end("stored key package");
  return bundle;
}

void forgetKeyPackage(ProtocolStorage& storage, const mls::Bytes& ref) { storage.remove(keyPackageStorageKey(ref)); }

bool validateKeyPackage(const mls::KeyPackage& package) {
  try {
    mls::validate_key_package_alone(package, nowSeconds());
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace veko::e2ee
