// Ratchet tree against the interop vectors: hashes, resolutions, parent-hash chains, leaf signatures
// and the tree changes of Add, Update and Remove.

#include <gtest/gtest.h>

#include "e2ee/mls/proposals.h"
#include "e2ee/mls/ratchet_tree.h"
#include "e2ee/mls/tree_validation.h"
#include "tests/e2ee/mls_vectors.h"

using namespace veko::mls;
using veko::mls::testing::hex_field;
using veko::mls::testing::load_mls_vectors;

TEST(MlsRatchetTree, ValidationVectors) {
  size_t seen = 0;
  for (const auto& c : load_mls_vectors("tree-validation.json")) {
    if (c.at("cipher_suite").get<int>() != 1) continue;
    ++seen;
    const RatchetTree tree = RatchetTree::decode(hex_field(c, "tree"));
    const Bytes group_id = hex_field(c, "group_id");
    const auto& hashes = c.at("tree_hashes");
    const auto& resolutions = c.at("resolutions");
    ASSERT_EQ(hashes.size(), tree.node_width());
    const auto all = tree.tree_hashes();
    for (NodeIndex x = 0; x < tree.node_width(); ++x) {
      EXPECT_EQ(all[x], from_hex(hashes[x].get<std::string>())) << "node " << x;
      EXPECT_EQ(tree.tree_hash(x), all[x]);
      std::vector<NodeIndex> expected;
      for (const auto& n : resolutions[x]) expected.push_back(n.get<NodeIndex>());
      EXPECT_EQ(tree.resolution(x), expected) << "node " << x;
    }
    EXPECT_TRUE(tree.parent_hashes_valid());
    EXPECT_TRUE(tree.unmerged_leaves_valid());
    for (LeafIndex i = 0; i < tree.leaf_count(); ++i) {
      if (const LeafNode* leaf = tree.leaf(i)) {
        EXPECT_TRUE(verify_leaf_signature(*leaf, group_id, i)) << "leaf " << i;
      }
    }
    EXPECT_EQ(tree.encode(), hex_field(c, "tree"));
  }
  EXPECT_GT(seen, 0u);
}

TEST(MlsRatchetTree, TamperedTreesFailValidation) {
  const auto cases = load_mls_vectors("tree-validation.json");
  size_t checked = 0;
  for (const auto& c : cases) {
    if (c.at("cipher_suite").get<int>() != 1) continue;
    const RatchetTree tree = RatchetTree::decode(hex_field(c, "tree"));
    // Change one parent key: the parent-hash chain through it breaks.
    for (NodeIndex p = 1; p < tree.node_width(); p += 2) {
      if (!tree.parent_node(p)) continue;
      RatchetTree copy = tree;
      ParentNode changed = *copy.parent_node(p);
      changed.encryption_key.back() ^= 1;
      copy.set_parent(p, changed);
      EXPECT_FALSE(copy.parent_hashes_valid()) << "parent " << p;
      ++checked;
      break;
    }
  }
  EXPECT_GT(checked, 0u);
}

TEST(MlsRatchetTree, MalformedNodeListsAreRefused) {
  // A trailing blank, and a parent node where a leaf belongs.
  EXPECT_THROW(RatchetTree::from_nodes(TreeNodes{std::nullopt}), DecodeError);
  EXPECT_THROW(RatchetTree::from_nodes(TreeNodes{Node{ParentNode{}}}), DecodeError);
  EXPECT_THROW(RatchetTree::from_nodes(TreeNodes{}), DecodeError);

  // A tree one node past the cap: blanks cost a byte each on the wire, so this is a small input.
  Writer w;
  w.vector([](Writer& v) {
    for (uint32_t i = 0; i < kMaxTreeNodes; ++i) v.u8(0);
    v.u8(1);  // a leaf-typed optional would follow; the count alone must stop the reader
  });
  EXPECT_THROW(RatchetTree::decode(w.bytes()), DecodeError);
  // At the cap itself the count is fine (here it then fails on the trailing blank).
  Writer at_cap;
  at_cap.vector([](Writer& v) {
    for (uint32_t i = 0; i < kMaxTreeNodes; ++i) v.u8(0);
  });
  try {
    RatchetTree::decode(at_cap.bytes());
    FAIL() << "a tree of blanks decoded";
  } catch (const DecodeError& e) {
    EXPECT_STREQ(e.what(), "ratchet tree ends in a blank node");
  }
}

TEST(MlsRatchetTree, OperationVectors) {
  size_t seen = 0;
  for (const auto& c : load_mls_vectors("tree-operations.json")) {
    if (c.at("cipher_suite").get<int>() != 1) continue;
    ++seen;
    RatchetTree tree = RatchetTree::decode(hex_field(c, "tree_before"));
    EXPECT_EQ(tree.tree_hash(), hex_field(c, "tree_hash_before"));
    const Proposal proposal = decode_from_bytes<Proposal>(hex_field(c, "proposal"), "proposal");
    const LeafIndex sender = c.at("proposal_sender").get<LeafIndex>();
    if (const auto* add = std::get_if<Add>(&proposal.value)) {
      tree.add_leaf(add->key_package.leaf_node);
    } else if (const auto* update = std::get_if<Update>(&proposal.value)) {
      tree.update_leaf(sender, update->leaf_node);
    } else if (const auto* remove = std::get_if<Remove>(&proposal.value)) {
      tree.remove_leaf(remove->removed);
    } else {
      FAIL() << "unexpected proposal type " << proposal.type();
    }
    EXPECT_EQ(tree.encode(), hex_field(c, "tree_after")) << "proposal type " << proposal.type();
    EXPECT_EQ(tree.tree_hash(), hex_field(c, "tree_hash_after"));
  }
  EXPECT_GT(seen, 0u);
}
