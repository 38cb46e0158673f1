// Array-tree arithmetic against tree-math.json, plus the relations the vectors do not list.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <optional>

#include "e2ee/mls/tree_math.h"
#include "tests/support/paths/build_paths.h"

using namespace veko::mls::tree_math;
using json = nlohmann::json;

namespace {

// Checks node arithmetic on a tree laid out as an array, with leaves at even indices and parents
// at odd ones. The vectors are compared node by node, with null standing for a question that has
// no answer. Fixed paths, a brute-force search and range limits then cover the rest. A missing
// vector file throws instead of leaving an empty loop.
json load() {
  std::ifstream in(veko::test::testdataDir() + "/mls/tree-math.json");
  if (!in) throw std::runtime_error("tree-math.json missing");
  return json::parse(in);
}

// Turns out_of_range into an empty optional, so that a refusal compares equal to a null in the
// vectors. Other exceptions pass through and fail the test.
template <typename F>
std::optional<NodeIndex> answer(F f) {
  try {
    return f();
  } catch (const std::out_of_range&) {
    return std::nullopt;
  }
}

std::optional<NodeIndex> expected(const json& v) {
  if (v.is_null()) return std::nullopt;
  return v.get<NodeIndex>();
}

TEST(MlsTreeMath, MatchesVectors) {
  json all = load();
  ASSERT_FALSE(all.empty());
  for (const auto& c : all) {
    const uint32_t n = c["n_leaves"];
    SCOPED_TRACE(n);
    EXPECT_EQ(node_width(n), c["n_nodes"].get<uint32_t>());
    EXPECT_EQ(root(n), c["root"].get<uint32_t>());
    for (NodeIndex x = 0; x < node_width(n); ++x) {
      EXPECT_EQ(answer([&] { return left(x); }), expected(c["left"][x])) << x;
      EXPECT_EQ(answer([&] { return right(x); }), expected(c["right"][x])) << x;
      EXPECT_EQ(answer([&] { return parent(x, n); }), expected(c["parent"][x])) << x;
      EXPECT_EQ(answer([&] { return sibling(x, n); }), expected(c["sibling"][x])) << x;
    }
  }
}

TEST(MlsTreeMath, PathsAndAncestors) {
  // 8 leaves: nodes 0..14, root 7.
  const uint32_t n = 8;
  EXPECT_EQ(direct_path(0, n), (std::vector<NodeIndex>{1, 3, 7}));
  // A direct path leaves out the node itself and ends at the root; the copath holds the sibling of
  // the node and of each path node below the root. From 0 the siblings of 0, 1 and 3 are 2, 5 and
  // 11.
  EXPECT_EQ(copath(0, n), (std::vector<NodeIndex>{2, 5, 11}));
  EXPECT_EQ(direct_path(10, n), (std::vector<NodeIndex>{9, 11, 7}));
  EXPECT_EQ(copath(10, n), (std::vector<NodeIndex>{8, 13, 3}));
  EXPECT_TRUE(direct_path(7, n).empty());
  EXPECT_TRUE(copath(7, n).empty());
  EXPECT_EQ(common_ancestor(0, 2), 1u);
  EXPECT_EQ(common_ancestor(0, 14), 7u);
  EXPECT_EQ(common_ancestor(4, 6), 5u);
  // A node counts as its own ancestor: 3 covers nodes 0 to 6, so it is the answer for 3 and 4.
  EXPECT_EQ(common_ancestor(3, 4), 3u);
  EXPECT_EQ(common_ancestor(11, 13), 11u);
  EXPECT_EQ(common_ancestor(6, 6), 6u);
  EXPECT_EQ(common_ancestor(2, 12), 7u);

  // Brute force over a larger tree: the common ancestor lies on both direct paths (or is a node
  // itself), holds both in its subtree, and no lower node does.
  const uint32_t m = 32;
  for (NodeIndex x = 0; x < node_width(m); ++x) {
    for (NodeIndex y = 0; y < node_width(m); ++y) {
      NodeIndex a = common_ancestor(x, y);
      ASSERT_TRUE(in_subtree(a, x) && in_subtree(a, y)) << x << " " << y;
      // A leaf has no children to ask about, and when the ancestor is x or y itself nothing lower
      // can hold both.
      if (level(a) > 0 && a != x && a != y) {
        ASSERT_FALSE(in_subtree(left(a), x) && in_subtree(left(a), y));
        ASSERT_FALSE(in_subtree(right(a), x) && in_subtree(right(a), y));
      }
      auto path = direct_path(x, m);
      ASSERT_TRUE(a == x || std::find(path.begin(), path.end(), a) != path.end());
    }
  }
}

TEST(MlsTreeMath, OutOfRangeQuestions) {
  EXPECT_EQ(leaf_to_node(3), 6u);
  EXPECT_EQ(node_to_leaf(6), 3u);
  EXPECT_THROW(node_to_leaf(5), std::out_of_range);
  EXPECT_THROW(root(0), std::out_of_range);
  EXPECT_THROW(parent(7, 8), std::out_of_range);   // root
  EXPECT_THROW(parent(15, 8), std::out_of_range);  // outside the tree
  EXPECT_THROW(direct_path(16, 8), std::out_of_range);
  // In a tree of one leaf, node 0 is the root and so has no parent.
  EXPECT_THROW(parent(0, 1), std::out_of_range);
  EXPECT_THROW(left(0), std::out_of_range);
  EXPECT_THROW(right(4), std::out_of_range);
  EXPECT_EQ(node_width(0), 0u);
  // 2^31 leaves take 2^32 - 1 nodes, the largest width 32 bits can hold. One more leaf would need
  // 2^32 + 1, hence the refusal below.
  EXPECT_EQ(root(1u << 31), (1u << 31) - 1);
  EXPECT_THROW(node_width((1u << 31) + 1), std::out_of_range);
}

}  // namespace
