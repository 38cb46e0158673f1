#include "e2ee/mls/tree_math.h"

#include <stdexcept>

namespace veko::mls::tree_math {
namespace {

void check_in_tree(NodeIndex x, uint32_t n_leaves) {
  if (n_leaves == 0 || x >= node_width(n_leaves)) throw std::out_of_range("node outside the tree");
}

// The parent in the infinite tree: set bit k, clear bit k+1 when x is a right child.
NodeIndex parent_step(NodeIndex x) {
  const uint32_t k = level(x);
  const uint64_t b = (static_cast<uint64_t>(x) >> (k + 1)) & 1;
  return static_cast<NodeIndex>((static_cast<uint64_t>(x) | (uint64_t{1} << k)) ^ (b << (k + 1)));
}

}  // namespace

uint32_t log2(uint32_t x) {
  if (x == 0) return 0;
  uint32_t k = 0;
  while ((x >> k) > 1) ++k;
  return k;
}

uint32_t level(NodeIndex x) {
  if (is_leaf(x)) return 0;
  uint32_t k = 0;
  while (k < 32 && ((x >> k) & 1) == 1) ++k;
  return k;
}

uint32_t node_width(uint32_t n_leaves) {
  if (n_leaves == 0) return 0;
  if (n_leaves > (uint32_t{1} << 31)) throw std::out_of_range("too many leaves");
  return 2 * (n_leaves - 1) + 1;
}

NodeIndex root(uint32_t n_leaves) {
  const uint32_t w = node_width(n_leaves);
  if (w == 0) throw std::out_of_range("empty tree has no root");
  return (uint32_t{1} << log2(w)) - 1;
}

LeafIndex node_to_leaf(NodeIndex x) {
  if (!is_leaf(x)) throw std::out_of_range("not a leaf");
  return x / 2;
}

NodeIndex left(NodeIndex x) {
  const uint32_t k = level(x);
  if (k == 0) throw std::out_of_range("leaf has no children");
  return x ^ (uint32_t{1} << (k - 1));
}

NodeIndex right(NodeIndex x) {
  const uint32_t k = level(x);
  if (k == 0) throw std::out_of_range("leaf has no children");
  if (k >= 31) throw std::out_of_range("node outside any tree");
  return x ^ (uint32_t{3} << (k - 1));
}

NodeIndex parent(NodeIndex x, uint32_t n_leaves) {
  check_in_tree(x, n_leaves);
  if (x == root(n_leaves)) throw std::out_of_range("root has no parent");
  return parent_step(x);
}

NodeIndex sibling(NodeIndex x, uint32_t n_leaves) {
  const NodeIndex p = parent(x, n_leaves);
  return x < p ? right(p) : left(p);
}

std::vector<NodeIndex> direct_path(NodeIndex x, uint32_t n_leaves) {
  check_in_tree(x, n_leaves);
  const NodeIndex r = root(n_leaves);
  std::vector<NodeIndex> path;
  while (x != r) {
    x = parent_step(x);
    path.push_back(x);
  }
  return path;
}

std::vector<NodeIndex> copath(NodeIndex x, uint32_t n_leaves) {
  check_in_tree(x, n_leaves);
  std::vector<NodeIndex> out;
  if (x == root(n_leaves)) return out;
  std::vector<NodeIndex> path = direct_path(x, n_leaves);
  path.insert(path.begin(), x);
  path.pop_back();
  out.reserve(path.size());
  for (NodeIndex y : path) out.push_back(sibling(y, n_leaves));
  return out;
}

NodeIndex common_ancestor(NodeIndex x, NodeIndex y) {
  // When one node is an ancestor of the other, the two agree above the higher one's level.
  const uint32_t lx = level(x) + 1, ly = level(y) + 1;
  if (lx <= ly && (uint64_t{x} >> ly) == (uint64_t{y} >> ly)) return y;
  if (ly <= lx && (uint64_t{x} >> lx) == (uint64_t{y} >> lx)) return x;
  // Otherwise the ancestor is the common bit prefix followed by a 0 and then ones.
  uint64_t a = x, b = y;
  uint32_t k = 0;
  while (a != b) {
    a >>= 1;
    b >>= 1;
    ++k;
  }
  return static_cast<NodeIndex>((a << k) + (uint64_t{1} << (k - 1)) - 1);
}

bool in_subtree(NodeIndex x, NodeIndex y) {
  const uint32_t k = level(x);
  if (k >= 32) return true;
  // The subtree of a node at level k spans [x - (2^k - 1), x + (2^k - 1)].
  const uint64_t span = (uint64_t{1} << k) - 1;
  return static_cast<uint64_t>(y) + span >= x && static_cast<uint64_t>(y) <= static_cast<uint64_t>(x) + span;
}

}  // namespace veko::mls::tree_math
