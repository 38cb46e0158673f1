/*
 * Models a commit as plain value types with memberwise equality and declares their wire encoding.
 * The codec's vector and optional helpers pick the encode and decode overloads by argument type,
 * which is how a commit reaches its path, then the path's nodes, then their ciphertexts.
 */
#pragma once

#include <optional>
#include <variant>
#include <vector>

#include "e2ee/mls/codec.h"
#include "e2ee/mls/leaf_node.h"
#include "e2ee/mls/proposals.h"

namespace veko::mls {

struct HpkeCiphertext {
  Bytes kem_output;
  Bytes ciphertext;
  bool operator==(const HpkeCiphertext&) const = default;
};

struct UpdatePathNode {
  Bytes encryption_key;
  std::vector<HpkeCiphertext> encrypted_path_secret;
  bool operator==(const UpdatePathNode&) const = default;
};

struct UpdatePath {
  LeafNode leaf_node;
  std::vector<UpdatePathNode> nodes;
  bool operator==(const UpdatePath&) const = default;
};

// A proposal carried by value, or a reference (ProposalRef) to one sent earlier in the epoch.
struct ProposalOrRef {
  // The alternative held decides the type octet on the wire. A default-constructed value holds a
  // Proposal, not a reference, because Proposal comes first.
  std::variant<Proposal, Bytes> value;
  bool is_reference() const { return std::holds_alternative<Bytes>(value); }
  bool operator==(const ProposalOrRef&) const = default;
};

struct Commit {
  std::vector<ProposalOrRef> proposals;
  std::optional<UpdatePath> path;
  bool operator==(const Commit&) const = default;
};

void encode(Writer& w, const HpkeCiphertext& c);
void decode(Reader& r, HpkeCiphertext& c);
void encode(Writer& w, const UpdatePathNode& n);
void decode(Reader& r, UpdatePathNode& n);
void encode(Writer& w, const UpdatePath& p);
void decode(Reader& r, UpdatePath& p);
void encode(Writer& w, const ProposalOrRef& p);
void decode(Reader& r, ProposalOrRef& p);
void encode(Writer& w, const Commit& c);
void decode(Reader& r, Commit& c);

}  // namespace veko::mls
