#pragma once

// The nodes of a ratchet tree as they travel in the ratchet_tree extension: a vector<V> of
// optional<Node>, blank nodes absent, trailing blanks omitted.

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "e2ee/mls/codec.h"
#include "e2ee/mls/leaf_node.h"

namespace veko::mls {

struct ParentNode {
  Bytes encryption_key;
  Bytes parent_hash;
  std::vector<uint32_t> unmerged_leaves;
  bool operator==(const ParentNode&) const = default;
};

struct Node {
  std::variant<LeafNode, ParentNode> value;
  bool is_leaf() const { return std::holds_alternative<LeafNode>(value); }
  const LeafNode& leaf() const { return std::get<LeafNode>(value); }
  LeafNode& leaf() { return std::get<LeafNode>(value); }
  const ParentNode& parent() const { return std::get<ParentNode>(value); }
  ParentNode& parent() { return std::get<ParentNode>(value); }
  const Bytes& encryption_key() const { return is_leaf() ? leaf().encryption_key : parent().encryption_key; }
  bool operator==(const Node&) const = default;
};

using TreeNodes = std::vector<std::optional<Node>>;

void encode(Writer& w, const ParentNode& p);
void decode(Reader& r, ParentNode& p);
void encode(Writer& w, const Node& n);
void decode(Reader& r, Node& n);

// Trees are capped at 2^16 leaves. A blank node costs one byte on the wire but a full node slot in
// memory, so without a cap a few megabytes of blanks would ask for gigabytes.
inline constexpr uint32_t kMaxTreeLeaves = uint32_t{1} << 16;
inline constexpr uint32_t kMaxTreeNodes = 2 * (kMaxTreeLeaves - 1) + 1;

Bytes encode_tree_nodes(const TreeNodes& nodes);
// The whole buffer must be one node vector of at most kMaxTreeNodes entries.
TreeNodes decode_tree_nodes(std::span<const uint8_t> data);

}  // namespace veko::mls
