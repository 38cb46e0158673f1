// TreeKEM against the interop vectors: every member decrypts the path secret meant for it and
// reaches the same commit secret and tree; then a fresh path from each sender is processed by all.

#include <gtest/gtest.h>

#include "e2ee/mls/group_context.h"
#include "e2ee/mls/treekem.h"
#include "tests/e2ee/mls_vectors.h"

using namespace veko::mls;
using veko::mls::testing::hex_field;
using veko::mls::testing::load_mls_vectors;

namespace {

// Plays both ends of a path update on the same starting tree. For a recorded path, the tree is
// merged first, its new hash goes into the group context, and the other members decrypt under that
// context. Then the sender's own keys produce a fresh path, which the others must merge to an
// equal tree and decrypt to the same commit secret. Member pairs a leaf's decryption keys with the
// signature key needed when that leaf is the sender.
struct Member {
  TreePrivateKeys keys;
  Bytes signature_key;
};

// The tree hash comes from the caller because path secrets are bound to the tree as it stands
// after the merge. The hash of the starting tree would give a different context, and decryption
// would fail.
Bytes context_bytes(const nlohmann::json& c, const Bytes& tree_hash) {
  GroupContext ctx;
  ctx.group_id = hex_field(c, "group_id");
  ctx.epoch = c.at("epoch").get<uint64_t>();
  ctx.tree_hash = tree_hash;
  ctx.confirmed_transcript_hash = hex_field(c, "confirmed_transcript_hash");
  return encode_to_bytes(ctx);
}

}  // namespace

TEST(MlsTreeKem, Vectors) {
  size_t seen = 0;
  for (const auto& c : load_mls_vectors("treekem.json")) {
    if (c.at("cipher_suite").get<int>() != 1) continue;
    ++seen;
    const RatchetTree tree = RatchetTree::decode(hex_field(c, "ratchet_tree"));
    const Bytes group_id = hex_field(c, "group_id");
    std::map<LeafIndex, Member> members;
    for (const auto& lp : c.at("leaves_private")) {
      Member m;
      m.keys.own_leaf = lp.at("index").get<LeafIndex>();
      m.keys.leaf_key = hex_field(lp, "encryption_priv");
      for (const auto& ps : lp.at("path_secrets"))
        m.keys.node_keys[ps.at("node").get<NodeIndex>()] = node_key_pair(hex_field(ps, "path_secret")).private_key;
      m.signature_key = hex_field(lp, "signature_priv");
      members[m.keys.own_leaf] = m;
    }

    for (const auto& up : c.at("update_paths")) {
      const LeafIndex sender = up.at("sender").get<LeafIndex>();
      const UpdatePath path = decode_from_bytes<UpdatePath>(hex_field(up, "update_path"), "update path");
      // Recorded paths are alternatives from one epoch, not a sequence, so each starts from an
      // untouched copy.
      RatchetTree merged = tree;
      ASSERT_NO_THROW(merge_update_path(merged, sender, path)) << "sender " << sender;
      EXPECT_TRUE(merged.parent_hashes_valid());
      EXPECT_EQ(merged.tree_hash(), hex_field(up, "tree_hash_after"));
      const Bytes ctx = context_bytes(c, merged.tree_hash());
      // The binding copies the member, so whatever decryption does to its keys cannot reach the
      // next path.
      for (auto [index, member] : members) {
        if (index == sender) continue;
        // The list is indexed by leaf number, not by position among the members.
        const auto& expected = up.at("path_secrets")[index];
        Bytes decrypted;
        const Bytes commit_secret = decrypt_update_path(merged, sender, path, member.keys, ctx, {}, &decrypted);
        EXPECT_EQ(decrypted, from_hex(expected.get<std::string>())) << "leaf " << index;
        EXPECT_EQ(commit_secret, hex_field(up, "commit_secret")) << "leaf " << index;
      }

      // A fresh path from the same sender reaches every other member.
      RatchetTree own_tree = tree;
      // Updates own_tree and returns the secrets still to be sent. The order matters: the context
      // needs the hash of the updated tree, and encryption needs the context. The sender has to be
      // among the members loaded above, as its signature key is used here.
      const OwnPath own = apply_own_path(own_tree, sender, *tree.leaf(sender), members[sender].signature_key, group_id);
      const Bytes own_ctx = context_bytes(c, own_tree.tree_hash());
      const UpdatePath fresh = encrypt_own_path(own_tree, sender, own, own_ctx, {});
      EXPECT_TRUE(own_tree.parent_hashes_valid());
      for (auto [index, member] : members) {
        if (index == sender) continue;
        RatchetTree theirs = tree;
        merge_update_path(theirs, sender, fresh);
        // Both sides must arrive at the same tree, since the receivers decrypt with a context made
        // from the sender's copy.
        EXPECT_EQ(theirs, own_tree);
        EXPECT_EQ(decrypt_update_path(theirs, sender, fresh, member.keys, own_ctx, {}), own.commit_secret);
      }
    }
  }
  EXPECT_GT(seen, 0u);
}

TEST(MlsTreeKem, TamperedPathIsRefused) {
  const auto cases = load_mls_vectors("treekem.json");
  const auto& c = cases.at(0);
  const RatchetTree tree = RatchetTree::decode(hex_field(c, "ratchet_tree"));
  const auto& up = c.at("update_paths").at(0);
  const LeafIndex sender = up.at("sender").get<LeafIndex>();
  UpdatePath path = decode_from_bytes<UpdatePath>(hex_field(up, "update_path"), "update path");

  UpdatePath wrong_key = path;
  wrong_key.nodes.back().encryption_key.back() ^= 1;  // the leaf's parent hash no longer matches
  RatchetTree t1 = tree;
  EXPECT_THROW(merge_update_path(t1, sender, wrong_key), ProtocolError);

  UpdatePath too_short = path;
  // A path must supply exactly the nodes the sender's position calls for, so one short is refused
  // as well.
  too_short.nodes.pop_back();
  // A separate copy keeps this check independent of whatever the refused merge above left in its
  // tree.
  RatchetTree t2 = tree;
  EXPECT_THROW(merge_update_path(t2, sender, too_short), ProtocolError);
}
