#pragma once

// The ratchet tree of a group: leaves hold members, parent nodes hold the HPKE keys that TreeKEM
// shares among the members below them. The tree always has a power-of-two number of leaves; the
// wire form drops trailing blank nodes and the reader pads them back.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "e2ee/mls/bytes.h"
#include "e2ee/mls/tree_math.h"
#include "e2ee/mls/tree_nodes.h"

namespace veko::mls {

using tree_math::LeafIndex;
using tree_math::NodeIndex;

class RatchetTree {
 public:
  RatchetTree() = default;

  // From the node list of the ratchet_tree extension. A list that ends in a blank node or whose
  // node kinds do not match their positions is a DecodeError.
  static RatchetTree from_nodes(TreeNodes nodes);
  static RatchetTree decode(std::span<const uint8_t> data);
  TreeNodes to_nodes() const;  // trailing blanks dropped
  Bytes encode() const;
  // The same bytes, kept until the tree next changes.
  const Bytes& encoded() const;
  // The same encoding as a shared buffer: the same buffer for as long as no node changes.
  std::shared_ptr<const Bytes> encoded_shared() const;

  uint32_t leaf_count() const { return leaf_count_; }
  uint32_t node_width() const { return static_cast<uint32_t>(nodes_.size()); }
  NodeIndex root() const { return tree_math::root(leaf_count_); }

  bool blank(NodeIndex x) const { return !nodes_.at(x).has_value(); }
  const std::optional<Node>& node(NodeIndex x) const { return nodes_.at(x); }
  const LeafNode* leaf(LeafIndex i) const;
  const ParentNode* parent_node(NodeIndex x) const;
  ParentNode* parent_node(NodeIndex x);

  // Non-blank nodes that together cover the subtree of x: x itself plus its unmerged leaves, or the
  // resolutions of both children of a blank parent. Throws ProtocolError for an unmerged leaf
  // outside the tree.
  std::vector<NodeIndex> resolution(NodeIndex x) const;
  // Direct path of a leaf without the nodes whose copath child has an empty resolution.
  std::vector<NodeIndex> filtered_direct_path(LeafIndex leaf) const;
  // The copath child of each node of the filtered direct path, in the same order.
  std::vector<NodeIndex> filtered_copath(LeafIndex leaf) const;

  Bytes tree_hash() const;
  Bytes tree_hash(NodeIndex x) const;
  // Tree hashes of every node, indexed by node.
  std::vector<Bytes> tree_hashes() const;

  // ParentHash of parent node `p`, as seen from its child whose sibling is `sibling`: the sibling's
  // tree hash is taken with p's unmerged leaves left out.
  Bytes parent_hash(NodeIndex p, NodeIndex sibling) const;
  // Whether every non-blank parent node is chained to by a node below it.
  bool parent_hashes_valid() const;
  // Every unmerged leaf is a non-blank leaf below the parent that lists it, each list is sorted
  // without repeats, and every non-blank node between them lists it too. Reads nothing outside the
  // tree, so it can run on a received tree before anything walks it.
  bool unmerged_leaves_valid() const;

  // First blank leaf, growing the tree when there is none; the leaf becomes unmerged at every
  // non-blank parent above it.
  LeafIndex add_leaf(LeafNode leaf);
  // A new leaf for its member; the parents above it lose their keys.
  void update_leaf(LeafIndex i, LeafNode leaf);
  // Blanks the leaf and its direct path, then drops the right half while it holds no member.
  void remove_leaf(LeafIndex i);
  void set_leaf(LeafIndex i, LeafNode leaf);
  void set_parent(NodeIndex x, ParentNode parent);
  void blank_node(NodeIndex x);
  void truncate();

  bool operator==(const RatchetTree& other) const { return leaf_count_ == other.leaf_count_ && nodes_ == other.nodes_; }

 private:
  Bytes hash_node(NodeIndex x, const std::vector<LeafIndex>& excluded, std::vector<Bytes>* all) const;
  void grow();
  // Every change to the nodes goes through here: the kept encoding no longer describes them.
  void changed() {
    encoded_.reset();
    unmerged_checked_ = false;
  }

  uint32_t leaf_count_ = 0;
  TreeNodes nodes_;
  // The last encoding, shared by copies of the tree: a group is saved after every call, and at a
  // thousand members encoding its unchanged tree again was most of a message's cost.
  mutable std::shared_ptr<const Bytes> encoded_;
  // The unmerged-leaf lists were found valid and no node has changed since: every call on a group
  // checks them, and at a thousand members the walk cost a tenth of an encrypt.
  mutable bool unmerged_checked_ = false;
};

}  // namespace veko::mls
