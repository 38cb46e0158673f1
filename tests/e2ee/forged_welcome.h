#pragma once
// Welcomes as an outsider can make them: anyone who holds a device's published key package can
// invent a group, put any tree in it, sign the GroupInfo with a leaf of that tree and encrypt the
// secrets to the key package. Everything is built with the protocol layer's own wire code.
#include <string>
#include <vector>

#include "e2ee/mls/group.h"
#include "e2ee/mls/key_schedule.h"
#include "e2ee/mls/labels.h"

namespace veko::mls::forge {

// A member of an invented tree: its own key and a leaf signed as a key-package leaf.
struct Member {
  std::string identity;
  KeyPair signer;
  LeafNode leaf;
};

// `encryption_key` defaults to a fresh random value: nothing on the joining side can tell it from
// a real X25519 key, and leaving out the key generation keeps large trees cheap to build.
inline Member member(const std::string& identity) {
  Member m{identity, ed25519_generate(), {}};
  m.leaf.encryption_key = random_bytes(32);
  m.leaf.signature_key = m.signer.public_key;
  m.leaf.credential = Credential::basic(bytes_of(identity));
  m.leaf.capabilities = default_capabilities();
  m.leaf.source = LeafNodeSource::kKeyPackage;
  m.leaf.lifetime = {0, ~uint64_t{0}};
  m.leaf.signature = sign_with_label(m.signer.private_key, "LeafNodeTBS", leaf_node_tbs(m.leaf, {}, 0));
  return m;
}

// Turns the leaf at `index` into a commit leaf whose parent hash chains to `parent` (its direct
// parent, with `sibling` the other child) and signs it again, as a committer's leaf would be.
inline void chain_leaf(RatchetTree& tree, LeafIndex index, NodeIndex parent, NodeIndex sibling, const Member& owner,
                       const Bytes& group_id) {
  LeafNode leaf = *tree.leaf(index);
  leaf.source = LeafNodeSource::kCommit;
  leaf.lifetime = {};
  leaf.parent_hash = tree.parent_hash(parent, sibling);
  leaf.signature = sign_with_label(owner.signer.private_key, "LeafNodeTBS", leaf_node_tbs(leaf, group_id, index));
  tree.set_leaf(index, std::move(leaf));
}

inline KeyPackage decode_key_package(const Bytes& encoded) {
  return decode_from_bytes<KeyPackage>(encoded, "key package");
}

// A Welcome into `group_id` carrying `nodes` as its ratchet tree, signed by the leaf at
// `signer_index` with `signer`. The context's tree hash is the tree's own when the nodes form a
// tree, so every check that the tree itself does not fail passes.
inline Bytes welcome(const KeyPackage& joiner, const Bytes& group_id, const TreeNodes& nodes, LeafIndex signer_index,
                     const KeyPair& signer) {
  GroupInfo gi;
  gi.group_context.group_id = group_id;
  gi.group_context.epoch = 1;
  try {
    gi.group_context.tree_hash = RatchetTree::from_nodes(nodes).tree_hash();
  } catch (const std::exception&) {
    gi.group_context.tree_hash = random_bytes(32);
  }
  gi.group_context.confirmed_transcript_hash = random_bytes(32);
  gi.extensions.push_back(Extension{extension_type::kRatchetTree, encode_tree_nodes(nodes)});
  GroupSecrets secrets;
  secrets.joiner_secret = random_bytes(32);
  const EpochSecrets epoch =
      derive_epoch_secrets(secrets.joiner_secret, zero_secret(), encode_to_bytes(gi.group_context));
  gi.confirmation_tag = confirmation_tag(epoch.confirmation_key, gi.group_context.confirmed_transcript_hash);
  gi.signer = signer_index;
  gi.signature = sign_with_label(signer.private_key, "GroupInfoTBS", group_info_tbs(gi));

  const WelcomeKey key = welcome_key(derive_welcome_secret(secrets.joiner_secret, zero_secret()));
  Welcome w;
  w.cipher_suite = kCipherSuite1;
  w.encrypted_group_info = aes_gcm_seal(key.key, key.nonce, {}, encode_to_bytes(gi));
  auto sealed = encrypt_with_label(joiner.init_key, "Welcome", w.encrypted_group_info, encode_to_bytes(secrets));
  w.secrets.push_back(
      EncryptedGroupSecrets{make_key_package_ref(encode_to_bytes(joiner)),
                            HpkeCiphertext{std::move(sealed.kem_output), std::move(sealed.ciphertext)}});
  return encode_mls_message(MlsMessage{kProtocolVersionMls10, std::move(w)});
}

// The small well-formed tree the hostile ones start from: the forger at leaf 0, the joiner at
// leaf 1, `others` after them, every parent above the first two leaves keyed, and the forger's
// leaf chained to them. Unmerged lists are set through `unmerged` (node index -> list) before the
// chain is computed, so the parent hashes agree with whatever the lists hold.
inline RatchetTree tree(const Member& forger, const LeafNode& joiner, const std::vector<const Member*>& others,
                        const Bytes& group_id,
                        const std::vector<std::pair<NodeIndex, std::vector<uint32_t>>>& unmerged = {}) {
  RatchetTree t;
  t.add_leaf(forger.leaf);
  t.add_leaf(joiner);
  for (const Member* m : others) t.add_leaf(m->leaf);
  // The forger's direct path, root first, so each node's parent hash can name the one above it.
  std::vector<NodeIndex> path = tree_math::direct_path(0, t.leaf_count());
  for (NodeIndex p : path) t.set_parent(p, ParentNode{random_bytes(32), {}, {}});
  for (const auto& [node, list] : unmerged) {
    if (ParentNode* p = t.parent_node(node)) p->unmerged_leaves = list;
  }
  for (size_t i = path.size(); i-- > 1;) {
    // path[i-1]'s parent is path[i]; its sibling is the other child of path[i].
    const NodeIndex child = path[i - 1];
    const NodeIndex sibling = tree_math::sibling(child, t.leaf_count());
    t.parent_node(child)->parent_hash = t.parent_hash(path[i], sibling);
  }
  if (!path.empty()) chain_leaf(t, 0, path[0], tree_math::sibling(0, t.leaf_count()), forger, group_id);
  return t;
}

}  // namespace veko::mls::forge
