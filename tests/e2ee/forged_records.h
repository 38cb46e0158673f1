#pragma once
// Hostile inputs made from a device's real state: its stored group edited in place, and commits
// that a member builds by hand with its real epoch secrets but a path of its own choosing.
#include <functional>
#include <stdexcept>
#include <string>

#include "e2ee/base64.h"
#include "e2ee/mls/group.h"
#include "e2ee/mls/key_schedule.h"
#include "e2ee/mls/labels.h"
#include "e2ee/mls/transcript_hash.h"
#include "e2ee/request.h"
#include "e2ee/storage_keys.h"
#include "tests/e2ee/engine_test_support.h"

namespace veko::mls {

// A path a forger may change before the commit is signed: the new tree (its own leaf and path
// keys already in place) and the path secrets it will encrypt.
using PathTamper =
    std::function<void(RatchetTree& tree, LeafIndex me, const Bytes& group_id, ByteView signature_private_key)>;

struct GroupInternals {
  // An empty commit with a path, as Group::commit makes one, but with `tamper` run on the new tree
  // before the path is encrypted and the commit signed and confirmed.
  static MlsMessage path_commit(Group& g, const PathTamper& tamper) {
    const LeafIndex me = g.own_leaf();
    EpochState next = g.state_;
    OwnPath own = apply_own_path(next.tree, me, *next.tree.leaf(me), g.signature_private_key_, g.group_id());
    tamper(next.tree, me, g.group_id(), g.signature_private_key_);

    GroupContext provisional = next.context;
    provisional.epoch = g.epoch() + 1;
    provisional.tree_hash = next.tree.tree_hash();
    Commit commit;
    commit.path = encrypt_own_path(next.tree, me, own, encode_to_bytes(provisional), {});
    FramedContent content;
    content.group_id = g.group_id();
    content.epoch = g.epoch();
    content.sender = Sender{SenderType::kMember, me};
    content.content = commit;
    FramedContentAuthData auth;
    auth.signature = g.sign_content(content, wire_format::kPrivateMessage);

    next.context.epoch = g.epoch() + 1;
    next.context.tree_hash = next.tree.tree_hash();
    Writer input;
    input.u16(wire_format::kPrivateMessage);
    encode(input, content);
    input.opaque(auth.signature);
    next.context.confirmed_transcript_hash = confirmed_transcript_hash(g.state_.interim_transcript_hash, input.bytes());
    const EpochSecrets secrets =
        advance_epoch(g.state_.init_secret, own.commit_secret, zero_secret(), encode_to_bytes(next.context));
    auth.confirmation_tag = confirmation_tag(secrets.confirmation_key, next.context.confirmed_transcript_hash);
    return g.protect(content, auth);
  }

  // The stored group with its secret tree rebuilt for `leaves` leaves.
  static Bytes with_secret_tree_width(const Bytes& stored, uint32_t leaves) {
    Group g = Group::deserialize(stored);
    g.state_.secret_tree = SecretTree(random_bytes(32), leaves);
    return g.serialize();
  }

  // The stored group with `leaf` listed as unmerged at the root.
  static Bytes with_unmerged_at_root(const Bytes& stored, uint32_t leaf) {
    Group g = Group::deserialize(stored);
    g.state_.tree.parent_node(g.state_.tree.root())->unmerged_leaves.push_back(leaf);
    return g.serialize();
  }
};

// Re-signs the leaf at `me` after a change, with its parent hash taken from its direct parent.
inline void resign_leaf(RatchetTree& tree, LeafIndex me, const Bytes& group_id, ByteView signature_private_key,
                        const std::function<void(LeafNode&)>& change) {
  LeafNode leaf = *tree.leaf(me);
  change(leaf);
  const NodeIndex node = tree_math::leaf_to_node(me);
  const NodeIndex parent = tree_math::parent(node, tree.leaf_count());
  leaf.parent_hash = tree.parent_hash(parent, tree_math::sibling(node, tree.leaf_count()));
  leaf.signature = sign_with_label(signature_private_key, "LeafNodeTBS", leaf_node_tbs(leaf, group_id, me));
  tree.set_leaf(me, std::move(leaf));
}

}  // namespace veko::mls

namespace veko::e2ee::test {

inline std::string storedGroupKey(const std::string& groupId) { return base64Encode(storageKey("group", groupId)); }

// The device's stored group, as the engine reads it.
inline mls::Bytes storedGroupBytes(const Json& state, const std::string& groupId) {
  const std::string key = storedGroupKey(groupId);
  for (const auto& pair : state.at("records")) {
    if (pair[0] == key) return *base64Decode(pair[1].get<std::string>());
  }
  throw std::runtime_error("no stored group " + groupId);
}

inline mls::Group storedGroup(const Json& state, const std::string& groupId) {
  return mls::Group::deserialize(storedGroupBytes(state, groupId));
}

inline Json withStoredGroup(Json state, const std::string& groupId, const mls::Bytes& bytes) {
  const std::string key = storedGroupKey(groupId);
  for (auto& pair : state.at("records")) {
    if (pair[0] == key) pair[1] = base64Encode(bytes);
  }
  return state;
}

// The stored group with its own-leaf index replaced: the index follows the group context and the
// tree in the stored form, so its place is found by encoding those two.
inline mls::Bytes withOwnLeaf(const mls::Bytes& stored, std::uint32_t leaf) {
  const mls::Group group = mls::Group::deserialize(stored);
  mls::Writer prefix;
  prefix.u8(stored.at(0));
  encode(prefix, group.context());
  prefix.opaque(group.tree().encode());
  mls::Bytes out = stored;
  const std::size_t at = prefix.bytes().size();
  for (int i = 0; i < 4; ++i) out.at(at + i) = static_cast<std::uint8_t>(leaf >> (24 - 8 * i));
  return out;
}

// Three devices in one group, formed through the JSON call: alice (leaf 0) adds bob (1) and
// carol (2) in one commit and both join from the Welcome.
struct MemberTrio {
  Device alice = newDevice("alice:laptop");
  Device bob = newDevice("bob:phone");
  Device carol = newDevice("carol:root");
  const std::string group = "group-1";

  Json trusted() const {
    Json list = Json::array();
    for (const Device* d : {&alice, &bob, &carol})
      list.push_back({{"identity", d->identity}, {"publicKey", d->publicKey}});
    return list;
  }

  Json run(Device& device, Json request) const {
    request["state"] = device.state;
    request["groupId"] = group;
    const Json reply = call(request);
    if (reply.at("ok").get<bool>()) device.state = stateOf(reply);
    return reply;
  }

  static std::string keyPackage(Device& device) {
    const Json reply = call({{"op", "key_package"}, {"state", device.state}});
    device.state = stateOf(reply);
    return reply.at("output").at("result").at("keyPackage");
  }

  // "" when the group stands, else the first failing reply.
  std::string form() {
    Json reply = run(alice, {{"op", "create_group"}});
    if (!reply.at("ok").get<bool>()) return reply.dump();
    const Json added = run(
        alice, {{"op", "add"}, {"keyPackages", {keyPackage(bob), keyPackage(carol)}}, {"trustedMembers", trusted()}});
    if (!added.at("ok").get<bool>()) return added.dump();
    reply = run(alice, {{"op", "merge"}, {"trustedMembers", trusted()}});
    if (!reply.at("ok").get<bool>()) return reply.dump();
    const Json welcome = added.at("output").at("result").at("welcome");
    for (Device* d : {&bob, &carol}) {
      reply = run(*d, {{"op", "join"}, {"welcome", welcome}, {"trustedMembers", trusted()}});
      if (!reply.at("ok").get<bool>()) return reply.dump();
    }
    return "";
  }

  Json receive(const Device& device, const mls::MlsMessage& commit) const {
    return call({{"op", "receive"},
                 {"state", device.state},
                 {"groupId", group},
                 {"ciphertext", base64Encode(mls::encode_mls_message(commit))},
                 {"trustedMembers", trusted()}});
  }
};

}  // namespace veko::e2ee::test
