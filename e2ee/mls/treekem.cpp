/*
 * Re-keys a member's path through the ratchet tree and lets the other members follow. The sender
 * runs apply_own_path, then encrypt_own_path on the resulting tree; a receiver runs
 * merge_update_path, then decrypt_update_path on the merged tree. Both sides match the filtered
 * direct path and copath by position and derive one path secret per node upwards, and the step
 * past the last node yields the commit secret. A joiner instead starts at install_path_secret with
 * the secret of one node.
 */
#include "e2ee/mls/treekem.h"

#include <algorithm>

#include "e2ee/mls/crypto.h"
#include "e2ee/mls/errors.h"
#include "e2ee/mls/hpke.h"
#include "e2ee/mls/labels.h"

namespace veko::mls {

namespace tm = tree_math;

TreePrivateKeys::~TreePrivateKeys() {
  wipe(leaf_key);
  for (auto& [node, key] : node_keys) wipe(key);
}

OwnPath::~OwnPath() {
  for (auto& secret : path_secrets) wipe(secret);
  wipe(commit_secret);
}

// The leaf key is stored apart from node_keys. A null result is ordinary: a member can sit below a
// parent whose private key it never learned.
const Bytes* TreePrivateKeys::key_for(NodeIndex x) const {
  if (x == tm::leaf_to_node(own_leaf)) return leaf_key.empty() ? nullptr : &leaf_key;
  auto it = node_keys.find(x);
  return it == node_keys.end() ? nullptr : &it->second;
}

// The derivation is deterministic, which lets a receiver rebuild the sender's key pair and compare
// public keys.
KeyPair node_key_pair(std::span<const uint8_t> path_secret) {
  Bytes node_secret = derive_secret(path_secret, "node");
  KeyPair kp = hpke::derive_key_pair(node_secret);
  wipe(node_secret);
  return kp;
}

// One-way, so a member given one node's secret can reach the nodes above it but not those below.
Bytes next_path_secret(std::span<const uint8_t> path_secret) { return derive_secret(path_secret, "path"); }

namespace {

// Parent hashes along a freshly keyed path, from the root down. `path` is the filtered direct path
// bottom-up; each node's parent_hash is the ParentHash of the next node above it on that path.
// Returns the value for the leaf.
Bytes chain_parent_hashes(RatchetTree& tree, LeafIndex leaf, const std::vector<NodeIndex>& path) {
  const uint32_t n = tree.leaf_count();
  Bytes above;  // ParentHash of the node above, empty at the root
  // Top down, because each node's hash covers its own parent_hash, which must be stored first. The
  // path's new public keys must be in the tree by then as well.
  for (size_t i = path.size(); i-- > 0;) {
    ParentNode* p = tree.parent_node(path[i]);
    p->parent_hash = above;
    // The child of path[i] on the way to the leaf: path[i-1] or the leaf; its sibling is the copath node.
    const NodeIndex below = i == 0 ? tm::leaf_to_node(leaf) : path[i - 1];
    // The filtered path may skip nodes, so climb to the direct child of path[i]. With 8 leaves,
    // leaf 0 and path {1, 7}, node 1 climbs to 3, whose parent is 7, and the sibling used is 11.
    NodeIndex child = below;
    while (tm::parent(child, n) != path[i]) child = tm::parent(child, n);
    above = tree.parent_hash(path[i], tm::sibling(child, n));
  }
  return above;
}

void blank_direct_path(RatchetTree& tree, LeafIndex leaf) {
  for (NodeIndex p : tm::direct_path(tm::leaf_to_node(leaf), tree.leaf_count())) tree.blank_node(p);
}

// The sender writes one ciphertext per remaining entry and the receiver pairs them by position, so
// both must pass the same exclusions.
std::vector<NodeIndex> copath_resolution(const RatchetTree& tree, NodeIndex copath_node,
                                         const std::vector<LeafIndex>& excluded) {
  std::vector<NodeIndex> res = tree.resolution(copath_node);
  std::erase_if(res, [&](NodeIndex x) {
    return tm::is_leaf(x) && std::find(excluded.begin(), excluded.end(), tm::node_to_leaf(x)) != excluded.end();
  });
  return res;
}

}  // namespace

OwnPath apply_own_path(RatchetTree& tree, LeafIndex me, LeafNode leaf, std::span<const uint8_t> signature_private_key,
                       std::span<const uint8_t> group_id) {
  return apply_own_path(tree, me, std::move(leaf), SigningKey(signature_private_key), group_id);
}

OwnPath apply_own_path(RatchetTree& tree, LeafIndex me, LeafNode leaf, const SigningKey& signer,
                       std::span<const uint8_t> group_id) {
  OwnPath own;
  own.keys.own_leaf = me;
  // Blanks the whole direct path, so nodes the filter then leaves out do not keep their old keys.
  blank_direct_path(tree, me);
  own.nodes = tree.filtered_direct_path(me);
  KeyPair leaf_pair = x25519_generate();
  own.keys.leaf_key = leaf_pair.private_key;
  Bytes secret = random_bytes(32);
  for (NodeIndex x : own.nodes) {
    own.path_secrets.push_back(secret);
    KeyPair kp = node_key_pair(secret);
    own.keys.node_keys[x] = kp.private_key;
    tree.set_parent(x, ParentNode{kp.public_key, {}, {}});
    secret = next_path_secret(secret);
  }
  // One step beyond the top node's secret; with an empty path it is the initial random secret
  // itself.
  own.commit_secret = secret;
  leaf.encryption_key = leaf_pair.public_key;
  leaf.source = LeafNodeSource::kCommit;
  leaf.lifetime = {};
  // The parent hash needs the new path keys in the tree, and the signature covers the leaf's key,
  // source and parent hash, so signing comes after all of them.
  leaf.parent_hash = chain_parent_hashes(tree, me, own.nodes);
  leaf.signature = sign_with_label(signer, "LeafNodeTBS", leaf_node_tbs(leaf, group_id, me));
  tree.set_leaf(me, std::move(leaf));
  return own;
}

UpdatePath encrypt_own_path(const RatchetTree& tree, LeafIndex me, const OwnPath& own,
                            std::span<const uint8_t> group_context, const std::vector<LeafIndex>& excluded) {
  UpdatePath path;
  path.leaf_node = *tree.leaf(me);
  const auto copath = tree.filtered_copath(me);
  const LabeledSealer sealer("UpdatePathNode", group_context);
  for (size_t i = 0; i < own.nodes.size(); ++i) {
    UpdatePathNode node;
    node.encryption_key = tree.parent_node(own.nodes[i])->encryption_key;
    for (NodeIndex r : copath_resolution(tree, copath[i], excluded)) {
      auto ct = sealer.encrypt(tree.node(r)->encryption_key(), own.path_secrets[i]);
      node.encrypted_path_secret.push_back(HpkeCiphertext{std::move(ct.kem_output), std::move(ct.ciphertext)});
    }
    path.nodes.push_back(std::move(node));
  }
  return path;
}

void merge_update_path(RatchetTree& tree, LeafIndex sender, const UpdatePath& path) {
  if (!tree.leaf(sender)) throw ProtocolError("update path from a blank leaf");
  // The tree changes from here on while checks are still to come, so after a throw the caller must
  // discard it.
  blank_direct_path(tree, sender);
  const auto nodes = tree.filtered_direct_path(sender);
  if (nodes.size() != path.nodes.size()) throw ProtocolError("update path length does not match the tree");
  for (size_t i = 0; i < nodes.size(); ++i) tree.set_parent(nodes[i], ParentNode{path.nodes[i].encryption_key, {}, {}});
  const Bytes leaf_parent_hash = chain_parent_hashes(tree, sender, nodes);
  if (path.leaf_node.source != LeafNodeSource::kCommit) throw ProtocolError("update path leaf is not a commit leaf");
  if (path.leaf_node.parent_hash != leaf_parent_hash) throw ProtocolError("update path parent hash does not match");
  tree.set_leaf(sender, path.leaf_node);
}

Bytes decrypt_update_path(const RatchetTree& merged_tree, LeafIndex sender, const UpdatePath& path,
                          TreePrivateKeys& keys, std::span<const uint8_t> group_context,
                          const std::vector<LeafIndex>& excluded, Bytes* decrypted) {
  const uint32_t n = merged_tree.leaf_count();
  const NodeIndex mine = tm::leaf_to_node(keys.own_leaf);
  const auto nodes = merged_tree.filtered_direct_path(sender);
  const auto copath = merged_tree.filtered_copath(sender);
  if (nodes.size() != path.nodes.size()) throw ProtocolError("update path length does not match the tree");
  // The lowest node of the sender's path above us; its copath child is on our side.
  size_t at = nodes.size();
  // For sender leaf 0 and own leaf 3 of 4, the path is {1, 3} and the copath {2, 5}; our node 6
  // lies under 5, so at becomes 1. The sender's own leaf is under no copath node and ends in the
  // throw below.
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (tm::in_subtree(copath[i], mine)) {
      at = i;
      break;
    }
  }
  if (at == nodes.size()) throw ProtocolError("update path holds nothing for this member");
  // Keys the sender's path replaced are gone; our own keys below the meeting point stay.
  TreePrivateKeys updated = keys;
  for (NodeIndex p : tm::direct_path(tm::leaf_to_node(sender), n)) updated.node_keys.erase(p);
  const auto resolution = copath_resolution(merged_tree, copath[at], excluded);
  if (resolution.size() != path.nodes[at].encrypted_path_secret.size())
    throw ProtocolError("update path node has the wrong number of ciphertexts");
  std::optional<Bytes> secret;
  for (size_t j = 0; j < resolution.size() && !secret; ++j) {
    const Bytes* priv = keys.key_for(resolution[j]);
    if (!priv) continue;
    const auto& ct = path.nodes[at].encrypted_path_secret[j];
    secret = decrypt_with_label(*priv, merged_tree.node(resolution[j])->encryption_key(), "UpdatePathNode",
                                group_context, ct.kem_output, ct.ciphertext);
    if (!secret) throw ProtocolError("path secret does not decrypt");
  }
  if (!secret) throw ProtocolError("no key to decrypt the update path");
  // Handed out before the public keys are compared, so it may be filled even when the call then
  // throws.
  if (decrypted) *decrypted = *secret;
  Bytes s = *secret;
  for (size_t i = at; i < nodes.size(); ++i) {
    KeyPair kp = node_key_pair(s);
    if (kp.public_key != path.nodes[i].encryption_key) throw ProtocolError("derived path key does not match");
    updated.node_keys[nodes[i]] = kp.private_key;
    s = next_path_secret(s);
  }
  // Replaced only after each derived key has matched, so a throw above leaves the caller's keys
  // unchanged.
  keys = std::move(updated);
  return s;
}

void install_path_secret(const RatchetTree& tree, TreePrivateKeys& keys, NodeIndex node,
                         std::span<const uint8_t> path_secret) {
  const auto path = tm::direct_path(tm::leaf_to_node(keys.own_leaf), tree.leaf_count());
  auto it = std::find(path.begin(), path.end(), node);
  if (it == path.end()) throw ProtocolError("path secret for a node off our path");
  Bytes s(path_secret.begin(), path_secret.end());
  // The given secret belongs to the starting node itself, and it advances only past non-blank
  // nodes: on path {1, 3, 7} with 3 blank, the secret that follows node 1 is used for 7.
  for (; it != path.end(); ++it) {
    const ParentNode* p = tree.parent_node(*it);
    if (!p) continue;  // blank nodes are skipped by the sender's filtered path too
    KeyPair kp = node_key_pair(s);
    if (kp.public_key != p->encryption_key) throw ProtocolError("path secret does not match the tree");
    keys.node_keys[*it] = kp.private_key;
    s = next_path_secret(s);
  }
}

}  // namespace veko::mls
