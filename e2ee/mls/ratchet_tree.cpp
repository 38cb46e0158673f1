/*
 * Stores the tree as one array with leaves at even and parents at odd positions, an empty slot
 * being a blank node. A tree comes in through from_nodes, which pads it to full width, or is built
 * with add_leaf, and to_nodes strips the padding again. resolution finds the nodes that stand for
 * a subtree and underlies the filtered paths and the parent hash check; hash_node underlies the
 * tree and parent hashes. The encoded form and the outcome of the unmerged-leaf check are cached,
 * so editing methods call changed().
 */
#include "e2ee/mls/ratchet_tree.h"

#include <algorithm>

#include "e2ee/mls/codec.h"
#include "e2ee/mls/crypto.h"
#include "e2ee/mls/errors.h"

namespace veko::mls {

namespace tm = tree_math;

namespace {

// Built in place: assigning a temporary Node trips a false uninitialised-use warning of g++ 12.
void put_leaf(std::optional<Node>& slot, LeafNode leaf) {
  slot.emplace();
  slot->value.emplace<LeafNode>(std::move(leaf));
}

// Unmerged-leaf lists are sorted once checked; lists handed in from elsewhere are sorted first.
bool contains_sorted(const std::vector<LeafIndex>& sorted, LeafIndex x) {
  // Needs an ascending list; in an unsorted one, a binary search can miss an entry that is there.
  return std::binary_search(sorted.begin(), sorted.end(), x);
}

std::vector<LeafIndex> sorted_copy(std::vector<LeafIndex> list) {
  std::sort(list.begin(), list.end());
  return list;
}

}  // namespace

RatchetTree RatchetTree::from_nodes(TreeNodes nodes) {
  RatchetTree tree;
  if (nodes.empty()) throw DecodeError("empty ratchet tree");
  // to_nodes drops trailing blanks, so a list that ends in one is not a form this class would
  // send.
  if (!nodes.back()) throw DecodeError("ratchet tree ends in a blank node");
  if (nodes.size() > kMaxTreeNodes) throw DecodeError("ratchet tree too large");
  for (size_t i = 0; i < nodes.size(); ++i) {
    // Later code picks leaf() or parent() from the position alone, so the kind of each node is
    // settled here.
    if (nodes[i] && nodes[i]->is_leaf() != tm::is_leaf(static_cast<NodeIndex>(i)))
      throw DecodeError("ratchet tree node of the wrong kind for its position");
  }
  // Finds the smallest power of two whose full tree holds the nodes: 5 nodes need 4 leaves (widths
  // 1, 3, 7), and the resize below adds 2 blanks.
  uint32_t leaves = 1;
  while (tm::node_width(leaves) < nodes.size()) leaves *= 2;
  tree.leaf_count_ = leaves;
  nodes.resize(tm::node_width(leaves));
  tree.nodes_ = std::move(nodes);
  return tree;
}

RatchetTree RatchetTree::decode(std::span<const uint8_t> data) { return from_nodes(decode_tree_nodes(data)); }

TreeNodes RatchetTree::to_nodes() const {
  TreeNodes out = nodes_;
  while (!out.empty() && !out.back()) out.pop_back();
  return out;
}

const Bytes& RatchetTree::encoded() const {
  if (!encoded_) encoded_ = std::make_shared<const Bytes>(encode_tree_nodes(to_nodes()));
  return *encoded_;
}

// Shares ownership, so the bytes stay valid for the holder even after the tree is edited or
// destroyed.
std::shared_ptr<const Bytes> RatchetTree::encoded_shared() const {
  encoded();
  return encoded_;
}

Bytes RatchetTree::encode() const { return encoded(); }

const LeafNode* RatchetTree::leaf(LeafIndex i) const {
  if (i >= leaf_count_) return nullptr;
  const auto& n = nodes_[tm::leaf_to_node(i)];
  return n ? &n->leaf() : nullptr;
}

const ParentNode* RatchetTree::parent_node(NodeIndex x) const {
  if (x >= nodes_.size() || tm::is_leaf(x) || !nodes_[x]) return nullptr;
  return &nodes_[x]->parent();
}

// Asking through this overload counts as an edit even if the caller only reads. Const methods get
// the overload above and leave the caches alone.
ParentNode* RatchetTree::parent_node(NodeIndex x) {
  if (x >= nodes_.size() || tm::is_leaf(x) || !nodes_[x]) return nullptr;
  changed();  // the caller may change the node through the pointer
  return &nodes_[x]->parent();
}

// A filled parent stands for its whole subtree except its unmerged leaves, which are listed after
// it; a blank parent is replaced by its children's results, left first, and a blank leaf by
// nothing. With 4 leaves, a blank root, node 1 filled with leaf 1 unmerged, node 5 blank and only
// leaf 2 below it, the root resolves to nodes 1, 2, 4.
std::vector<NodeIndex> RatchetTree::resolution(NodeIndex x) const {
  std::vector<NodeIndex> out;
  const auto& n = nodes_.at(x);
  if (n) {
    out.push_back(x);
    if (!n->is_leaf()) {
      for (LeafIndex l : n->parent().unmerged_leaves) {
        // A received tree may name any index here; one outside the tree has no node to stand for.
        if (l >= leaf_count_) throw ProtocolError("unmerged leaf outside the tree");
        out.push_back(tm::leaf_to_node(l));
      }
    }
    return out;
  }
  if (tm::is_leaf(x)) return out;
  auto left = resolution(tm::left(x));
  auto right = resolution(tm::right(x));
  out.insert(out.end(), left.begin(), left.end());
  out.insert(out.end(), right.begin(), right.end());
  return out;
}

std::vector<NodeIndex> RatchetTree::filtered_direct_path(LeafIndex leaf) const {
  std::vector<NodeIndex> out;
  const NodeIndex start = tm::leaf_to_node(leaf);
  const auto path = tm::direct_path(start, leaf_count_);
  NodeIndex child = start;
  for (NodeIndex p : path) {
    const NodeIndex sib = tm::sibling(child, leaf_count_);
    // A parent is left out when nobody is below the sibling, since there is no one on that side to
    // encrypt to.
    if (!resolution(sib).empty()) out.push_back(p);
    child = p;
  }
  return out;
}

std::vector<NodeIndex> RatchetTree::filtered_copath(LeafIndex leaf) const {
  std::vector<NodeIndex> out;
  const NodeIndex start = tm::leaf_to_node(leaf);
  NodeIndex child = start;
  for (NodeIndex p : tm::direct_path(start, leaf_count_)) {
    const NodeIndex sib = tm::sibling(child, leaf_count_);
    // The same test as in filtered_direct_path, so entry k here is the sibling that belongs to
    // entry k there.
    if (!resolution(sib).empty()) out.push_back(sib);
    child = p;
  }
  return out;
}

// TreeHashInput: a leaf with its index and optional content, a parent with its optional content and
// both subtree hashes. Leaves in `excluded` (sorted) count as blank and vanish from unmerged lists.
Bytes RatchetTree::hash_node(NodeIndex x, const std::vector<LeafIndex>& excluded, std::vector<Bytes>* all) const {
  Writer w;
  if (tm::is_leaf(x)) {
    const LeafIndex li = tm::node_to_leaf(x);
    // The first byte, 1 for a leaf and 2 for a parent, keeps the two kinds of hash input apart;
    // the later 1 or 0 tells a filled node from a blank one.
    w.u8(1);
    w.u32(li);
    const auto& n = nodes_[x];
    if (n && !contains_sorted(excluded, li)) {
      w.u8(1);
      veko::mls::encode(w, n->leaf());
    } else {
      w.u8(0);
    }
  } else {
    Bytes left = hash_node(tm::left(x), excluded, all);
    Bytes right = hash_node(tm::right(x), excluded, all);
    w.u8(2);
    const auto& n = nodes_[x];
    if (n) {
      w.u8(1);
      // A copy, because the exclusion must not alter the stored node.
      ParentNode p = n->parent();
      if (!excluded.empty())
        std::erase_if(p.unmerged_leaves, [&](LeafIndex l) { return contains_sorted(excluded, l); });
      veko::mls::encode(w, p);
    } else {
      w.u8(0);
    }
    w.opaque(left);
    w.opaque(right);
  }
  Bytes h = sha256(w.bytes());
  // The vector must already have a slot for each node, as tree_hashes provides.
  if (all) (*all)[x] = h;
  return h;
}

Bytes RatchetTree::tree_hash() const { return hash_node(root(), {}, nullptr); }

Bytes RatchetTree::tree_hash(NodeIndex x) const { return hash_node(x, {}, nullptr); }

std::vector<Bytes> RatchetTree::tree_hashes() const {
  // A single walk collects every subtree hash, where calling tree_hash(x) for each node would hash
  // the lower levels again and again.
  std::vector<Bytes> all(nodes_.size());
  if (!nodes_.empty()) hash_node(root(), {}, &all);
  return all;
}

Bytes RatchetTree::parent_hash(NodeIndex p, NodeIndex sibling) const {
  const ParentNode* node = parent_node(p);
  if (!node) throw std::logic_error("parent hash of a blank node");
  Writer w;
  w.opaque(node->encryption_key);
  w.opaque(node->parent_hash);
  // Leaves still unmerged at p are left out, so adding them after p was set does not change its
  // parent hash. Hashing p's own parent_hash above links each node to those higher up.
  w.opaque(hash_node(sibling, sorted_copy(node->unmerged_leaves), nullptr));
  return sha256(w.bytes());
}

// Each filled parent needs one node, in the resolution of either child, that carries its parent
// hash. An unmerged index outside the tree can make resolution throw instead of giving false here,
// so unmerged_leaves_valid belongs before this call.
bool RatchetTree::parent_hashes_valid() const {
  for (NodeIndex p = 1; p < nodes_.size(); p += 2) {
    const ParentNode* node = parent_node(p);
    if (!node) continue;
    const std::vector<LeafIndex> unmerged = sorted_copy(node->unmerged_leaves);
    bool valid = false;
    for (NodeIndex child : {tm::left(p), tm::right(p)}) {
      const NodeIndex sib = (child == tm::left(p)) ? tm::right(p) : tm::left(p);
      const Bytes expected = parent_hash(p, sib);
      for (NodeIndex d : resolution(child)) {
        // Leaves unmerged at p joined after it was set, so they cannot vouch for it.
        if (tm::is_leaf(d) && contains_sorted(unmerged, tm::node_to_leaf(d))) continue;
        const Node& dn = *nodes_[d];
        const Bytes* field = nullptr;
        if (dn.is_leaf()) {
          // Leaves from a key package or an update carry no parent hash and cannot match.
          if (dn.leaf().source == LeafNodeSource::kCommit) field = &dn.leaf().parent_hash;
        } else {
          field = &dn.parent().parent_hash;
        }
        if (field && *field == expected) valid = true;
      }
      if (valid) break;
    }
    if (!valid) return false;
  }
  return true;
}

bool RatchetTree::unmerged_leaves_valid() const {
  // Only success is remembered; a failing tree is checked again on each call.
  if (unmerged_checked_) return true;
  // First each list on its own, so that the walk below only meets indices inside the tree.
  for (NodeIndex p = 1; p < nodes_.size(); p += 2) {
    const ParentNode* node = parent_node(p);
    if (!node) continue;
    const auto& list = node->unmerged_leaves;
    for (size_t i = 0; i < list.size(); ++i) {
      const LeafIndex l = list[i];
      if (l >= leaf_count_ || !leaf(l)) return false;
      if (i > 0 && list[i - 1] >= l) return false;  // sorted, each leaf once
      if (!tm::in_subtree(p, tm::leaf_to_node(l))) return false;
    }
  }
  for (NodeIndex p = 1; p < nodes_.size(); p += 2) {
    const ParentNode* node = parent_node(p);
    if (!node) continue;
    for (LeafIndex l : node->unmerged_leaves) {
      // A leaf unmerged at p must be listed by each filled parent between them too. With 8 leaves,
      // if leaf 0 is unmerged at root 7, nodes 1 and 3 must list it or be blank. The search may
      // rely on sorted lists because the first pass checked them all.
      for (NodeIndex a : tm::direct_path(tm::leaf_to_node(l), leaf_count_)) {
        if (a == p) break;
        const ParentNode* between = parent_node(a);
        if (between && !contains_sorted(between->unmerged_leaves, l)) return false;
      }
    }
  }
  unmerged_checked_ = true;
  return true;
}

void RatchetTree::grow() {
  if (leaf_count_ >= kMaxTreeLeaves) throw ProtocolError("the tree is full");
  changed();
  // Doubling keeps existing nodes at their index: going from 4 to 8 leaves takes the array from 7
  // to 15 slots, and the old root 3 becomes the left child of the new root 7.
  leaf_count_ = leaf_count_ == 0 ? 1 : leaf_count_ * 2;
  nodes_.resize(tm::node_width(leaf_count_));
}

LeafIndex RatchetTree::add_leaf(LeafNode leaf) {
  changed();
  LeafIndex index = 0;
  while (index < leaf_count_ && nodes_[tm::leaf_to_node(index)]) ++index;
  // Must happen before direct_path is taken, since the path depends on the leaf count. The search
  // above prefers the leftmost blank leaf, so the tree grows only when full.
  if (index == leaf_count_) grow();
  const NodeIndex x = tm::leaf_to_node(index);
  put_leaf(nodes_[x], std::move(leaf));
  for (NodeIndex p : tm::direct_path(x, leaf_count_)) {
    // The new member does not hold the private keys of the parents above it, so each filled one
    // lists it as unmerged and encryption reaches it separately.
    if (ParentNode* pn = parent_node(p)) pn->unmerged_leaves.push_back(index);
  }
  return index;
}

// Replaces the leaf alone; update_leaf also blanks the parents above it.
void RatchetTree::set_leaf(LeafIndex i, LeafNode leaf) {
  changed();
  put_leaf(nodes_.at(tm::leaf_to_node(i)), std::move(leaf));
}

void RatchetTree::set_parent(NodeIndex x, ParentNode parent) {
  if (tm::is_leaf(x)) throw std::logic_error("parent node at a leaf position");
  changed();
  std::optional<Node>& slot = nodes_.at(x);
  slot.emplace();
  slot->value.emplace<ParentNode>(std::move(parent));
}

void RatchetTree::blank_node(NodeIndex x) {
  changed();
  nodes_.at(x).reset();
}

void RatchetTree::update_leaf(LeafIndex i, LeafNode leaf) {
  const NodeIndex x = tm::leaf_to_node(i);
  changed();
  set_leaf(i, std::move(leaf));
  // The keys above belong with the old leaf, so they are dropped. set_leaf has already thrown for
  // an index outside the array.
  for (NodeIndex p : tm::direct_path(x, leaf_count_)) nodes_[p].reset();
}

void RatchetTree::remove_leaf(LeafIndex i) {
  const NodeIndex x = tm::leaf_to_node(i);
  changed();
  nodes_.at(x).reset();
  // The removed member may know the private keys on its path, so these nodes must not be used
  // again.
  for (NodeIndex p : tm::direct_path(x, leaf_count_)) nodes_[p].reset();
  truncate();
}

void RatchetTree::truncate() {
  changed();
  // Halves the tree while its right half has no leaf: with 8 leaves and only 0 to 2 filled, it
  // shrinks to 4 and stops, as leaf 2 lies in the right half of those. One leaf slot always
  // remains, even if blank.
  while (leaf_count_ > 1) {
    const uint32_t half = leaf_count_ / 2;
    bool right_empty = true;
    for (LeafIndex l = half; l < leaf_count_ && right_empty; ++l)
      if (nodes_[tm::leaf_to_node(l)]) right_empty = false;
    if (!right_empty) break;
    leaf_count_ = half;
    // Cuts off the old root and the whole right half, including any parent still filled there.
    nodes_.resize(tm::node_width(leaf_count_));
  }
}

}  // namespace veko::mls
