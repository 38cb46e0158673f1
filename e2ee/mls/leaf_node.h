#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "e2ee/mls/codec.h"
#include "e2ee/mls/credential.h"
#include "e2ee/mls/extensions.h"

namespace veko::mls {

inline constexpr uint16_t kProtocolVersionMls10 = 1;
inline constexpr uint16_t kCipherSuite1 = 1;  // X25519, AES-128-GCM, SHA-256, Ed25519

struct Capabilities {
  std::vector<uint16_t> versions;
  std::vector<uint16_t> cipher_suites;
  std::vector<uint16_t> extensions;
  std::vector<uint16_t> proposals;
  std::vector<uint16_t> credentials;
  bool operator==(const Capabilities&) const = default;
};

struct Lifetime {
  uint64_t not_before = 0;
  uint64_t not_after = 0;
  bool operator==(const Lifetime&) const = default;
};

enum class LeafNodeSource : uint8_t { kKeyPackage = 1, kUpdate = 2, kCommit = 3 };

struct LeafNode {
  Bytes encryption_key;
  Bytes signature_key;
  Credential credential;
  Capabilities capabilities;
  LeafNodeSource source = LeafNodeSource::kKeyPackage;
  Lifetime lifetime;  // only for source kKeyPackage
  Bytes parent_hash;  // only for source kCommit
  Extensions extensions;
  Bytes signature;
  bool operator==(const LeafNode&) const = default;
};

void encode(Writer& w, const Capabilities& c);
void decode(Reader& r, Capabilities& c);
void encode(Writer& w, const Lifetime& l);
void decode(Reader& r, Lifetime& l);
void encode(Writer& w, const LeafNode& n);
void decode(Reader& r, LeafNode& n);

// LeafNodeTBS: the content that the leaf's signature covers. Leaves made for an update or a commit
// are bound to the group and their position; `group_id` and `leaf_index` are ignored otherwise.
Bytes leaf_node_tbs(const LeafNode& n, std::span<const uint8_t> group_id, uint32_t leaf_index);

}  // namespace veko::mls
