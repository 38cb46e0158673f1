/*
 * Decides whether leaves, key packages and whole trees may be accepted, throwing ProtocolError for
 * a broken rule. One routine holds the rules a leaf must meet by itself. The rules between members
 * are applied around it in three ways: a scan of the tree for a single leaf, a running index for a
 * batch of additions, and set-based passes for a whole tree. A change to a pairwise rule therefore
 * belongs in all three.
 */
#include "e2ee/mls/tree_validation.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <string_view>
#include <unordered_set>

#include "e2ee/mls/cipher_suite.h"
#include "e2ee/mls/labels.h"

namespace veko::mls {

namespace {

bool has(const std::vector<uint16_t>& list, uint16_t v) { return std::find(list.begin(), list.end(), v) != list.end(); }

// Extension types every implementation understands without listing them.
bool default_extension(uint16_t type) { return type >= 1 && type <= 5; }
// Proposal types that need not be listed either.
bool default_proposal(uint16_t type) { return type >= 1 && type <= 7; }

void require(bool ok, const char* what) {
  if (!ok) throw ProtocolError(what);
}

// The group's demands come as three vectors in fixed order: extensions, proposals, credentials. A
// group without this extension demands nothing. Default extension and proposal types pass
// unlisted, so a required extension 3 passes by itself while 10 must appear in the leaf's list;
// credential types have no defaults.
void check_required_capabilities(const GroupContext& context, const Capabilities& caps) {
  const Extension* rc = find_extension(context.extensions, extension_type::kRequiredCapabilities);
  if (!rc) return;
  Reader r(rc->data);
  std::vector<uint16_t> ext, props, creds;
  decode_vec(r, ext);
  decode_vec(r, props);
  decode_vec(r, creds);
  r.expect_end("required capabilities");
  for (uint16_t e : ext) require(default_extension(e) || has(caps.extensions, e), "leaf lacks a required extension");
  for (uint16_t p : props) require(default_proposal(p) || has(caps.proposals, p), "leaf lacks a required proposal");
  for (uint16_t c : creds) require(has(caps.credentials, c), "leaf lacks a required credential type");
}

}  // namespace

uint64_t unix_now() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// For leaves made inside a group, the group id and leaf index are part of the signed bytes, so
// such a signature does not carry over to another group or position.
bool verify_leaf_signature(const LeafNode& leaf, std::span<const uint8_t> group_id, LeafIndex index) {
  return verify_with_label(leaf.signature_key, "LeafNodeTBS", leaf_node_tbs(leaf, group_id, index), leaf.signature);
}

namespace {

// Everything about a leaf that needs no other member. `verify_signature` is false only where the same
// signature over the same content has just been verified.
void validate_leaf_content(const GroupContext& context, const LeafNode& leaf, LeafIndex index,
                           LeafNodeSource expected_source, std::optional<uint64_t> now, bool verify_signature = true) {
  require(leaf.source == expected_source, "leaf node of the wrong source");
  require(!verify_signature || verify_leaf_signature(leaf, context.group_id, index),
          "leaf node signature does not verify");
  require(has(leaf.capabilities.versions, context.version), "leaf does not support the protocol version");
  require(has(leaf.capabilities.cipher_suites, context.cipher_suite), "leaf does not support the cipher suite");
  require(has(leaf.capabilities.credentials, leaf.credential.type), "leaf does not support its own credential type");
  require(!has_duplicate_extensions(leaf.extensions), "leaf lists an extension twice");
  for (const auto& e : leaf.extensions)
    require(default_extension(e.type) || has(leaf.capabilities.extensions, e.type),
            "leaf carries an unsupported extension");
  check_required_capabilities(context, leaf.capabilities);
  // Separate from the required capabilities: an extension present in the group context must be
  // supported even when the group does not list it as required.
  for (const auto& e : context.extensions)
    require(default_extension(e.type) || has(leaf.capabilities.extensions, e.type),
            "leaf does not support a group context extension");
  // Both ends are inclusive: with bounds 100 and 200, the times 100 and 200 pass and 201 fails.
  // Without now, the lifetime is not looked at.
  if (now && leaf.source == LeafNodeSource::kKeyPackage)
    require(leaf.lifetime.not_before <= *now && *now <= leaf.lifetime.not_after, "leaf lifetime does not cover now");
}

// The view borrows the key's bytes, so a set of views holds only while the tree or path behind it
// stays unchanged. LeafKeyIndex stores copies instead.
std::string_view view_of(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

}  // namespace

void validate_leaf(const RatchetTree& tree, const GroupContext& context, const LeafNode& leaf, LeafIndex index,
                   LeafNodeSource expected_source, std::optional<uint64_t> now) {
  validate_leaf_content(context, leaf, index, expected_source, now);
  for (LeafIndex other = 0; other < tree.leaf_count(); ++other) {
    // Skipping its own slot lets a leaf already in place be validated without colliding with
    // itself.
    if (other == index) continue;
    const LeafNode* o = tree.leaf(other);
    if (!o) continue;
    require(o->encryption_key != leaf.encryption_key, "encryption key already in the tree");
    require(o->signature_key != leaf.signature_key, "signature key already in the tree");
    require(has(o->capabilities.credentials, leaf.credential.type), "a member does not support the credential type");
    require(has(leaf.capabilities.credentials, o->credential.type), "leaf does not support a member's credential type");
  }
}

void check_unique_encryption_keys(const RatchetTree& tree) {
  std::unordered_set<std::string_view> seen;
  seen.reserve(tree.node_width());
  for (NodeIndex x = 0; x < tree.node_width(); ++x) {
    const auto& node = tree.node(x);
    // Leaves and parents share one set, so a parent repeating a leaf's key is caught too; insert
    // reports false in second for a key already present.
    if (node) require(seen.insert(view_of(node->encryption_key())).second, "encryption key repeated in the tree");
  }
}

namespace {

void check_key_package(const KeyPackage& kp, uint64_t now, KeyPackageSignatures signatures) {
  // kUnchecked says the caller has not verified the signatures, so it is the case in which both
  // are verified here. The other checks run either way.
  const bool verify = signatures == KeyPackageSignatures::kUnchecked;
  require(kp.version == kProtocolVersionMls10, "key package of another protocol version");
  require(kp.cipher_suite == kCipherSuite, "key package of another cipher suite");
  require(!verify || verify_with_label(kp.leaf_node.signature_key, "KeyPackageTBS", key_package_tbs(kp), kp.signature),
          "key package signature does not verify");
  require(kp.init_key != kp.leaf_node.encryption_key, "init key equals the leaf encryption key");
  require(kp.leaf_node.source == LeafNodeSource::kKeyPackage, "key package leaf of the wrong source");
  // The empty group id and index 0 are placeholders, as a key-package leaf's signed content
  // includes neither. This relies on the source check just above.
  require(!verify || verify_leaf_signature(kp.leaf_node, {}, 0), "key package leaf signature does not verify");
  require(has(kp.leaf_node.capabilities.versions, kp.version), "key package leaf does not support its version");
  require(has(kp.leaf_node.capabilities.cipher_suites, kp.cipher_suite), "key package leaf does not support its suite");
  require(kp.leaf_node.lifetime.not_before <= now && now <= kp.leaf_node.lifetime.not_after,
          "key package lifetime does not cover now");
  require(!has_duplicate_extensions(kp.extensions), "key package lists an extension twice");
}

}  // namespace

void validate_key_package_alone(const KeyPackage& kp, uint64_t now) {
  check_key_package(kp, now, KeyPackageSignatures::kUnchecked);
}

void validate_key_package(const RatchetTree& tree, const GroupContext& context, const KeyPackage& kp, uint64_t now) {
  // Indexes the whole tree for one package; a commit with several additions should share one index
  // through the other overload.
  LeafKeyIndex members(tree);
  validate_key_package(members, context, kp, now);
}

void validate_key_package(LeafKeyIndex& members, const GroupContext& context, const KeyPackage& kp, uint64_t now,
                          KeyPackageSignatures signatures) {
  check_key_package(kp, now, signatures);
  require(kp.cipher_suite == context.cipher_suite && kp.version == context.version,
          "key package does not match the group");
  // A key-package leaf is signed without group or index, so the leaf signature the package check
  // covers (or its caller verified) is this one: verifying it again would add nothing.
  validate_leaf_content(context, kp.leaf_node, 0, LeafNodeSource::kKeyPackage, now, false);
  // Last, so that a package failing an earlier check leaves no keys in the index. Later packages
  // of the same commit are then compared with this one too.
  members.check_and_add(kp.leaf_node);
}

LeafKeyIndex::LeafKeyIndex(const RatchetTree& tree) {
  for (LeafIndex i = 0; i < tree.leaf_count(); ++i) {
    if (const LeafNode* leaf = tree.leaf(i)) add(*leaf);
  }
}

// Keeps used_types_ as the union of the credential types in use and supported_by_all_ as the
// intersection of those supported: members supporting {1, 2} and then {2, 3} leave {2}. The first
// leaf has to seed the intersection, since starting from an empty set would refuse every later
// leaf.
void LeafKeyIndex::add(const LeafNode& leaf) {
  encryption_keys_.emplace(view_of(leaf.encryption_key));
  signature_keys_.emplace(view_of(leaf.signature_key));
  used_types_.insert(leaf.credential.type);
  const std::set<uint16_t> supported(leaf.capabilities.credentials.begin(), leaf.capabilities.credentials.end());
  if (!supported_by_all_) {
    supported_by_all_ = supported;
  } else {
    std::erase_if(*supported_by_all_, [&](uint16_t type) { return !supported.count(type); });
  }
}

// All checks come before add, so a refused leaf changes nothing. The two type sets stand in for a
// comparison with each member: if supported_by_all_ is {2}, a leaf with credential type 1 is
// refused.
void LeafKeyIndex::check_and_add(const LeafNode& leaf) {
  require(!encryption_keys_.count(std::string(view_of(leaf.encryption_key))), "encryption key already in the tree");
  require(!signature_keys_.count(std::string(view_of(leaf.signature_key))), "signature key already in the tree");
  if (supported_by_all_)
    require(supported_by_all_->count(leaf.credential.type), "a member does not support the credential type");
  for (uint16_t type : used_types_)
    require(has(leaf.capabilities.credentials, type), "leaf does not support a member's credential type");
  add(leaf);
}

// Has to run before the merge, because afterwards the path's own keys would be found in the tree.
// The keys about to be replaced are still there at that point, so a path reusing one of them is
// refused.
void check_new_path_keys(const RatchetTree& tree, const UpdatePath& path) {
  std::unordered_set<std::string_view> present;
  present.reserve(tree.node_width());
  for (NodeIndex x = 0; x < tree.node_width(); ++x) {
    if (const auto& node = tree.node(x)) present.insert(view_of(node->encryption_key()));
  }
  require(!present.count(view_of(path.leaf_node.encryption_key)), "update path leaf key already in the tree");
  for (const auto& node : path.nodes)
    require(!present.count(view_of(node.encryption_key)), "update path key already in the tree");
}

void validate_tree(const RatchetTree& tree, const GroupContext& context) {
  require(tree.leaf_count() > 0, "empty tree");
  // First, since every walk below trusts the unmerged lists to name leaves of this tree.
  require(tree.unmerged_leaves_valid(), "unmerged leaves are inconsistent");
  require(tree.tree_hash() == context.tree_hash, "tree hash does not match the group context");
  require(tree.parent_hashes_valid(), "parent hashes do not chain");
  check_unique_encryption_keys(tree);
  // The pairwise rules of validate_leaf, in one pass: unique signature keys, and every member
  // supporting every credential type in use. A tree of n leaves costs n checks, not n squared.
  std::unordered_set<std::string_view> signature_keys;
  std::set<uint16_t> credential_types;
  for (LeafIndex i = 0; i < tree.leaf_count(); ++i) {
    const LeafNode* leaf = tree.leaf(i);
    if (!leaf) continue;
    // Passing the leaf's own source makes the source check accept whichever it has, and nullopt
    // leaves the lifetime out.
    validate_leaf_content(context, *leaf, i, leaf->source, std::nullopt);
    require(signature_keys.insert(view_of(leaf->signature_key)).second, "signature key already in the tree");
    credential_types.insert(leaf->credential.type);
  }
  // A second pass, because the set of types in use is complete only after the first: if leaf 0
  // supports only type 1 and leaf 5 uses type 2, leaf 0 can be refused only now.
  for (LeafIndex i = 0; i < tree.leaf_count(); ++i) {
    const LeafNode* leaf = tree.leaf(i);
    if (!leaf) continue;
    for (uint16_t type : credential_types)
      require(has(leaf->capabilities.credentials, type), "a member does not support a credential type in use");
  }
}

}  // namespace veko::mls
