#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "e2ee/base64.h"
#include "e2ee/request.h"
#include "e2ee/signature.h"

namespace veko::e2ee {

inline constexpr std::size_t kMaxStateRecords = 100'000;

struct Signer {
  Bytes privateKey;
  Bytes publicKey;
  SignatureScheme scheme = SignatureScheme::Ed25519;

  Signer() = default;
  Signer(const Signer&) = default;
  Signer& operator=(const Signer&) = default;
  Signer(Signer&&) noexcept = default;
  Signer& operator=(Signer&&) noexcept = default;
  ~Signer();  // wipes the private key
};

// What the protocol layer remembers between calls: opaque values under opaque keys. It lives for
// one call only; the caller carries its content in the state record.
// Values hold private keys and epoch secrets, so every value is wiped when it is replaced, removed
// or dropped with the storage.
class ProtocolStorage {
 public:
  ProtocolStorage() = default;
  ProtocolStorage(const ProtocolStorage&) = delete;
  ProtocolStorage& operator=(const ProtocolStorage&) = delete;
  ProtocolStorage(ProtocolStorage&&) noexcept = default;
  ProtocolStorage& operator=(ProtocolStorage&& other) noexcept;
  ~ProtocolStorage();

  std::optional<Bytes> read(const Bytes& key) const;
  const Bytes* find(const Bytes& key) const;
  void write(Bytes key, Bytes value);
  void remove(const Bytes& key);
  const std::map<Bytes, Bytes>& entries() const { return entries_; }

 private:
  void wipeValues() noexcept;
  std::map<Bytes, Bytes> entries_;
};

struct EngineState {
  std::string identity;
  Signer signer;
  ProtocolStorage storage;
};

// Reads the request's `state` value (either shape) and loads its records. InvalidState for shape,
// type, version and size errors; InvalidEncoding for a record that is not canonical Base64.
EngineState readState(const Json& value);

// The record in its written form, records sorted by key text.
Json writeState(const EngineState& state);

}  // namespace veko::e2ee
