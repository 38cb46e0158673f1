/*
 * Turns ratchet tree nodes into bytes and back: a type byte picks leaf or parent, and the fields
 * follow in the same order on both sides, so the two directions must change together.
 */
#include "e2ee/mls/tree_nodes.h"

namespace veko::mls {

void encode(Writer& w, const ParentNode& p) {
  w.opaque(p.encryption_key);
  w.opaque(p.parent_hash);
  encode_vec(w, p.unmerged_leaves);
}

void decode(Reader& r, ParentNode& p) {
  p.encryption_key = r.opaque();
  p.parent_hash = r.opaque();
  decode_vec(r, p.unmerged_leaves);
}

void encode(Writer& w, const Node& n) {
  if (n.is_leaf()) {
    w.u8(1);
    encode(w, n.leaf());
  } else {
    w.u8(2);
    encode(w, n.parent());
  }
}

void decode(Reader& r, Node& n) {
  switch (r.u8()) {
    case 1: {
      LeafNode leaf;
      decode(r, leaf);
      n.value = std::move(leaf);
      break;
    }
    case 2: {
      ParentNode parent;
      decode(r, parent);
      n.value = std::move(parent);
      break;
    }
    default:
      throw DecodeError("unknown node type");
  }
}

Bytes encode_tree_nodes(const TreeNodes& nodes) {
  Writer w;
  encode_vec(w, nodes);
  return w.take();
}

TreeNodes decode_tree_nodes(std::span<const uint8_t> data) {
  Reader r(data);
  TreeNodes nodes;
  r.vector([&](Reader& v) {
    // Checked before the entry is decoded, and blanks count towards the cap too: with 2^16 leaves
    // the limit is 131071 entries, and the next one throws.
    if (nodes.size() >= kMaxTreeNodes) throw DecodeError("ratchet tree too large");
    std::optional<Node> node;
    decode(v, node);
    nodes.push_back(std::move(node));
  });
  r.expect_end("ratchet tree");
  return nodes;
}

}  // namespace veko::mls
