#pragma once
// Index arithmetic of the array representation of a left-balanced binary tree: leaves sit at even
// node indices, a parent at level k sits between its two subtrees. All functions take the number of
// leaves where the answer depends on the tree's width, and throw std::out_of_range for a question that
// has no answer (the children of a leaf, the parent of the root, a node outside the tree).

#include <cstdint>
#include <vector>

namespace veko::mls::tree_math {

using NodeIndex = uint32_t;
using LeafIndex = uint32_t;

// floor(log2(x)) for x > 0; 0 for x == 0.
uint32_t log2(uint32_t x);
// Number of trailing one bits: 0 for leaves.
uint32_t level(NodeIndex x);
// Nodes needed for n leaves: 2(n-1)+1, 0 for none.
uint32_t node_width(uint32_t n_leaves);
NodeIndex root(uint32_t n_leaves);

inline bool is_leaf(NodeIndex x) { return (x & 1) == 0; }
inline NodeIndex leaf_to_node(LeafIndex leaf) { return leaf * 2; }
LeafIndex node_to_leaf(NodeIndex x);

NodeIndex left(NodeIndex x);
NodeIndex right(NodeIndex x);
NodeIndex parent(NodeIndex x, uint32_t n_leaves);
NodeIndex sibling(NodeIndex x, uint32_t n_leaves);

// From the node's parent up to and including the root; empty for the root.
std::vector<NodeIndex> direct_path(NodeIndex x, uint32_t n_leaves);
// The sibling of the node and of each node of its direct path but the root.
std::vector<NodeIndex> copath(NodeIndex x, uint32_t n_leaves);
// The lowest node whose subtree holds both nodes.
NodeIndex common_ancestor(NodeIndex x, NodeIndex y);
// Whether y lies in the subtree rooted at x (x itself included).
bool in_subtree(NodeIndex x, NodeIndex y);

}  // namespace veko::mls::tree_math
