#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "e2ee/base64.h"
#include "e2ee/mls/group.h"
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

  // A group decoded from the value under `key`, kept beside it so that a later call on the same
  // storage need not decode it again. Whoever changes the group writes its serialised form back
  // under the same key before the storage is written out; writing or removing the value by any
  // other way drops the decoded group, so the two never disagree.
  mls::Group* decodedGroup(const Bytes& key);
  mls::Group& keepDecodedGroup(const Bytes& key, mls::Group group);
  // Writes the group's serialised form under its key and keeps the decoded group.
  void writeGroup(const Bytes& key);

  // For each key written or removed since the last forgetChanges(): how many leading bytes of its
  // value are unchanged (0 for a new or removed key). Lets the writer re-encode only the changed
  // tail of a long value.
  const std::map<Bytes, std::size_t>& changes() const { return changes_; }
  void forgetChanges() { changes_.clear(); }

 private:
  void wipeValues() noexcept;
  void noteChange(const Bytes& key, const Bytes* before, const Bytes& after);
  void noteUnchanged(const Bytes& key, std::size_t same);
  std::map<Bytes, Bytes> entries_;
  std::map<Bytes, std::unique_ptr<mls::Group>> groups_;
  // For a value writeGroup wrote whole: the tree encoding it holds, so that a later writeGroup of a
  // group whose tree is unchanged rewrites only what follows the tree.
  std::map<Bytes, std::shared_ptr<const Bytes>> writtenTrees_;
  std::map<Bytes, std::size_t> changes_;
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
