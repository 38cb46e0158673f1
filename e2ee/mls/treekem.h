#pragma once

// TreeKEM: a committer replaces the keys on its path to the root and encrypts each new path secret
// to the members below the path; a receiver merges the new public keys, decrypts the one path
// secret meant for it and derives the rest upwards, ending in the commit secret.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "e2ee/mls/commit.h"
#include "e2ee/mls/crypto.h"
#include "e2ee/mls/errors.h"
#include "e2ee/mls/ratchet_tree.h"

namespace veko::mls {

// The HPKE private keys a member holds: its leaf's, and those of the parent nodes it learned.
struct TreePrivateKeys {
  LeafIndex own_leaf = 0;
  Bytes leaf_key;
  std::map<NodeIndex, Bytes> node_keys;
  bool operator==(const TreePrivateKeys&) const = default;

  TreePrivateKeys() = default;
  TreePrivateKeys(const TreePrivateKeys&) = default;
  TreePrivateKeys& operator=(const TreePrivateKeys&) = default;
  TreePrivateKeys(TreePrivateKeys&&) noexcept = default;
  TreePrivateKeys& operator=(TreePrivateKeys&&) noexcept = default;
  ~TreePrivateKeys();  // wipes every private key

  // The private key of a node this member can decrypt to, if any.
  const Bytes* key_for(NodeIndex x) const;
};

// The node secret, its key pair, and the next path secret, for one path secret.
KeyPair node_key_pair(std::span<const uint8_t> path_secret);
Bytes next_path_secret(std::span<const uint8_t> path_secret);

// Sender side, step 1: new leaf key, new path keys and parent hashes put into `tree`, and the leaf
// (a copy of `leaf` with source commit, the new key and parent hash) signed and put in place.
// Returns the path secret of each filtered-direct-path node, bottom up.
struct OwnPath {
  std::vector<NodeIndex> nodes;
  std::vector<Bytes> path_secrets;
  Bytes commit_secret;
  TreePrivateKeys keys;

  OwnPath() = default;
  OwnPath(const OwnPath&) = default;
  OwnPath& operator=(const OwnPath&) = default;
  OwnPath(OwnPath&&) noexcept = default;
  OwnPath& operator=(OwnPath&&) noexcept = default;
  ~OwnPath();  // wipes the path and commit secrets
};
OwnPath apply_own_path(RatchetTree& tree, LeafIndex me, LeafNode leaf, const SigningKey& signer,
                       std::span<const uint8_t> group_id);
OwnPath apply_own_path(RatchetTree& tree, LeafIndex me, LeafNode leaf, std::span<const uint8_t> signature_private_key,
                       std::span<const uint8_t> group_id);
// Step 2, once the provisional group context is known: encrypt every path secret to the resolution
// of its copath node, leaving out the leaves in `excluded` (those added by the same commit).
UpdatePath encrypt_own_path(const RatchetTree& tree, LeafIndex me, const OwnPath& own,
                            std::span<const uint8_t> group_context, const std::vector<LeafIndex>& excluded);

// Receiver side, step 1: put the sender's new leaf and path keys into the tree and check the leaf's
// parent hash against them. Throws ProtocolError when the path does not fit the tree.
void merge_update_path(RatchetTree& tree, LeafIndex sender, const UpdatePath& path);

// Step 2: find the path secret meant for us, derive upwards, check the derived public keys against
// the merged tree and update `keys`. Returns the commit secret; `decrypted` (if given) receives the
// path secret as decrypted.
Bytes decrypt_update_path(const RatchetTree& merged_tree, LeafIndex sender, const UpdatePath& path,
                          TreePrivateKeys& keys, std::span<const uint8_t> group_context,
                          const std::vector<LeafIndex>& excluded, Bytes* decrypted = nullptr);

// The keys a member derives from a path secret it was given directly (a joiner in a Welcome): the
// node at `node` and all above it on the path towards the root.
void install_path_secret(const RatchetTree& tree, TreePrivateKeys& keys, NodeIndex node,
                         std::span<const uint8_t> path_secret);

}  // namespace veko::mls
