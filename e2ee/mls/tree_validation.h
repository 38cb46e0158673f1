#pragma once

// Checks on leaves and whole trees received from others. Every failure is a ProtocolError naming
// the broken rule.
//
// Lifetimes: only a key package being added has its lifetime checked. The
// lifetime of a leaf already in a received tree does not refuse a join: a leaf is renewed only when
// its owner commits, so a member who has been quiet past the lifetime of the key package it joined
// with would otherwise lock every later newcomer out of the group. Signatures, parent-hash chains
// and key uniqueness still cover such a leaf.

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_set>

#include "e2ee/mls/commit.h"
#include "e2ee/mls/errors.h"
#include "e2ee/mls/group_context.h"
#include "e2ee/mls/key_package.h"
#include "e2ee/mls/ratchet_tree.h"

namespace veko::mls {

bool verify_leaf_signature(const LeafNode& leaf, std::span<const uint8_t> group_id, LeafIndex index);

// A leaf about to take `index` in `tree` (or already there): signature, source, suite and version
// support, extension support, the group's required capabilities, credential types in both
// directions, and keys unique across the other leaves. `now` (seconds since the epoch) is given
// when the lifetime must be checked.
void validate_leaf(const RatchetTree& tree, const GroupContext& context, const LeafNode& leaf, LeafIndex index,
                   LeafNodeSource expected_source, std::optional<uint64_t> now);

// The members' keys and credential types, so that the leaves a commit adds are checked against the
// tree in constant time each rather than one pass over the tree per leaf.
class LeafKeyIndex {
 public:
  explicit LeafKeyIndex(const RatchetTree& tree);
  // validate_leaf's rules against the other members (unique keys, credential types supported both
  // ways) for a leaf taking a new place; the leaf then counts as a member.
  void check_and_add(const LeafNode& leaf);

 private:
  void add(const LeafNode& leaf);
  std::unordered_set<std::string> encryption_keys_;
  std::unordered_set<std::string> signature_keys_;
  std::set<uint16_t> used_types_;
  std::optional<std::set<uint16_t>> supported_by_all_;  // absent while there is no member
};

// A key package to be added: version, suite, signature, init key distinct from the leaf key, and
// its leaf as above with source key_package and its lifetime checked against `now`. The second
// form checks against `members` and records the new leaf there, for a commit that adds many.
void validate_key_package(const RatchetTree& tree, const GroupContext& context, const KeyPackage& kp, uint64_t now);
void validate_key_package(LeafKeyIndex& members, const GroupContext& context, const KeyPackage& kp, uint64_t now,
                          KeyPackageSignatures signatures = KeyPackageSignatures::kUnchecked);
// The checks that need no tree (a key package on its own).
void validate_key_package_alone(const KeyPackage& kp, uint64_t now);

// No two non-blank nodes of the tree share an encryption key (a hash set, so linear in the tree).
void check_unique_encryption_keys(const RatchetTree& tree);

// Before an update path is merged into `tree` (the tree with the commit's proposals applied): no
// key of the path, its leaf's included, is in the tree already.
void check_new_path_keys(const RatchetTree& tree, const UpdatePath& path);

// A tree received in a Welcome: unmerged leaves are consistent (checked before anything walks the
// tree), its hash matches the group context, parent hashes chain, encryption keys are unique, and
// every leaf passes validate_leaf at its position (lifetimes excepted). Linear in the tree's size
// apart from the parent-hash walk (n log n).
void validate_tree(const RatchetTree& tree, const GroupContext& context);

uint64_t unix_now();

}  // namespace veko::mls
