// Welcomes, commits and state records made to break the engine, each built with the protocol
// layer's own wire code and sent through the JSON call: every one is refused with its code and
// nothing crashes (this suite also runs under the address and undefined-behaviour checks).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "e2ee/base64.h"
#include "engine_test_support.h"
#include "tests/e2ee/forged_records.h"
#include "tests/e2ee/forged_welcome.h"

namespace veko::e2ee::test {
namespace {

namespace forge = mls::forge;

Json trustedOf(const std::vector<std::pair<std::string, mls::Bytes>>& members) {
  Json list = Json::array();
  for (const auto& [identity, key] : members)
    list.push_back({{"identity", identity}, {"publicKey", base64Encode(key)}});
  return list;
}

// A device that has published one key package, as every device that can be invited has.
struct Invitee {
  Device device = newDevice("victim:phone");
  mls::KeyPackage package;

  Invitee() {
    const Json reply = call({{"op", "key_package"}, {"state", device.state}});
    device.state = stateOf(reply);
    package = forge::decode_key_package(*base64Decode(resultOf(reply).at("keyPackage").get<std::string>()));
  }

  Json join(const mls::Bytes& welcome, const Json& trusted, const std::string& groupId = "forged") const {
    return call({{"op", "join"},
                 {"state", device.state},
                 {"groupId", groupId},
                 {"welcome", base64Encode(welcome)},
                 {"trustedMembers", trusted}});
  }
};

class HostileWelcome : public ::testing::Test {
 protected:
  Invitee victim;
  forge::Member forger = forge::member("forger:x");
  forge::Member filler = forge::member("filler:x");
  const mls::Bytes groupId = mls::bytes_of("forged");

  Json everyone() const {
    return trustedOf({{forger.identity, forger.signer.public_key},
                      {victim.device.identity, victim.package.leaf_node.signature_key},
                      {filler.identity, filler.signer.public_key}});
  }
};

// Leaves 0 (forger), 1 (victim), 2 (filler), 3 blank; the forger's path is node 1, then the root 3.
// Each list sits in a tree whose parent hashes chain, so only the list itself can be refused.
TEST_F(HostileWelcome, UnmergedLeavesAreCheckedBeforeTheTreeIsWalked) {
  struct Case {
    const char* what;
    std::vector<std::pair<mls::NodeIndex, std::vector<std::uint32_t>>> unmerged;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"well formed", {}, ""},
      {"index far outside the tree", {{1, {1000}}}, "authentication_failed"},
      {"index near 2^31", {{1, {0x7fffffff}}}, "authentication_failed"},
      {"largest index", {{1, {0xffffffff}}}, "authentication_failed"},
      {"repeated leaf", {{1, {1, 1}}}, "authentication_failed"},
      {"unsorted list", {{1, {1, 0}}}, "authentication_failed"},
      {"leaf outside the parent's subtree", {{1, {2}}}, "authentication_failed"},
      {"blank leaf", {{3, {3}}}, "authentication_failed"},
      {"leaf missing from the node between", {{3, {1}}}, "authentication_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const mls::RatchetTree tree = forge::tree(forger, victim.package.leaf_node, {&filler}, groupId, c.unmerged);
    const Json reply =
        victim.join(forge::welcome(victim.package, groupId, tree.to_nodes(), 0, forger.signer), everyone());
    EXPECT_EQ(errorOf(reply), c.error) << reply.dump().substr(0, 200);
  }
}

// A roster that the caller did not list is refused before a single leaf signature is checked, so
// a tree that would fail (or be slow) to validate is never validated at all.
TEST_F(HostileWelcome, RosterIsCheckedBeforeTheTree) {
  std::vector<forge::Member> crowd;
  for (int i = 0; i < 62; ++i) crowd.push_back(forge::member("crowd:" + std::to_string(i)));
  std::vector<const forge::Member*> others;
  for (auto& m : crowd) {
    m.leaf.signature[0] ^= 1;  // no leaf of the crowd verifies
    others.push_back(&m);
  }
  const mls::RatchetTree tree = forge::tree(forger, victim.package.leaf_node, others, groupId, {{1, {1000}}});
  const mls::Bytes welcome = forge::welcome(victim.package, groupId, tree.to_nodes(), 0, forger.signer);

  std::vector<std::pair<std::string, mls::Bytes>> all = {
      {forger.identity, forger.signer.public_key}, {victim.device.identity, victim.package.leaf_node.signature_key}};
  for (const auto& m : crowd) all.emplace_back(m.identity, m.signer.public_key);
  auto rekeyed = all;
  rekeyed.back().second = forger.signer.public_key;

  EXPECT_EQ(errorOf(victim.join(welcome, trustedOf({all[0], all[1]}))), "untrusted_members");
  EXPECT_EQ(errorOf(victim.join(welcome, trustedOf(rekeyed))), "untrusted_members");
  EXPECT_EQ(errorOf(victim.join(welcome, trustedOf(all), "another")), "wrong_group");
  // Listed in full, the tree is validated and its faults are found.
  EXPECT_EQ(errorOf(victim.join(welcome, trustedOf(all))), "authentication_failed");
}

class ForgedCommits : public ::testing::Test, protected MemberTrio {
 protected:
  void SetUp() override { ASSERT_EQ(form(), ""); }
};

// Alice's path runs through node 1 (above her and bob) to the root 3 (above carol's side). Bob
// derives both path keys, carol only the root's: a copied key at node 1 is seen by bob alone, so
// only a check of the whole new tree keeps carol from accepting what bob refuses.
TEST_F(ForgedCommits, UpdatePathKeysMustBeNewAndUnique) {
  using mls::Bytes;
  using mls::RatchetTree;
  const Bytes carolLeafKey = storedGroup(carol.state, group).tree().leaf(2)->encryption_key;
  const Bytes aliceLeafKey = storedGroup(alice.state, group).tree().leaf(0)->encryption_key;
  auto nodeKey = [](mls::NodeIndex node, std::function<Bytes(const RatchetTree&)> key) {
    return [node, key](RatchetTree& tree, mls::LeafIndex me, const Bytes& id, mls::ByteView priv) {
      tree.parent_node(node)->encryption_key = key(tree);
      mls::resign_leaf(tree, me, id, priv, [](mls::LeafNode&) {});
    };
  };
  struct Case {
    const char* what;
    mls::PathTamper tamper;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"fresh keys", [](RatchetTree&, mls::LeafIndex, const Bytes&, mls::ByteView) {}, ""},
      {"leaf keeps its current key",
       [&](RatchetTree& tree, mls::LeafIndex me, const Bytes& id, mls::ByteView priv) {
         mls::resign_leaf(tree, me, id, priv, [&](mls::LeafNode& leaf) { leaf.encryption_key = aliceLeafKey; });
       },
       "authentication_failed"},
      {"path node takes another member's leaf key", nodeKey(1, [&](const RatchetTree&) { return carolLeafKey; }),
       "authentication_failed"},
      {"path node takes the committer's old leaf key", nodeKey(1, [&](const RatchetTree&) { return aliceLeafKey; }),
       "authentication_failed"},
      {"path node takes the root's key",
       nodeKey(1, [](const RatchetTree& tree) { return tree.parent_node(3)->encryption_key; }),
       "authentication_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mls::Group forger = storedGroup(alice.state, group);
    const mls::MlsMessage commit = mls::GroupInternals::path_commit(forger, c.tamper);
    const Json atCarol = receive(carol, commit);
    EXPECT_EQ(errorOf(atCarol), c.error) << atCarol.dump().substr(0, 200);
    if (*c.error != '\0') {
      EXPECT_EQ(errorOf(receive(bob, commit)), c.error);
    }
  }
}

// A state record edited outside the engine: its group must be one this device can act in, or
// every group operation refuses it before touching it.
TEST_F(ForgedCommits, StoredGroupMustBelongToTheRecord) {
  Device dave = newDevice("dave:tablet");
  Json withDave = trusted();
  withDave.push_back({{"identity", dave.identity}, {"publicKey", dave.publicKey}});
  const std::string daveKeyPackage = keyPackage(dave);
  const mls::Bytes stored = storedGroupBytes(alice.state, group);
  const Bytes bobKey = *base64Decode(bob.publicKey);

  struct Case {
    const char* what;
    std::function<Json(Json)> edit;
    const char* error;
  };
  auto ownLeaf = [&](std::uint32_t leaf) {
    return [&, leaf](Json state) { return withStoredGroup(std::move(state), group, withOwnLeaf(stored, leaf)); };
  };
  const std::vector<Case> cases = {
      {"as written", [](Json state) { return state; }, ""},
      {"own leaf blank", ownLeaf(3), "invalid_state"},
      {"own leaf outside the tree", ownLeaf(1000), "invalid_state"},
      {"own leaf far outside the tree", ownLeaf(0x80000000), "invalid_state"},
      {"own leaf another member's", ownLeaf(1), "invalid_state"},
      {"secret tree narrower than the tree",
       [&](Json state) {
         return withStoredGroup(std::move(state), group, mls::GroupInternals::with_secret_tree_width(stored, 2));
       },
       "invalid_state"},
      {"unmerged leaf outside the tree",
       [&](Json state) {
         return withStoredGroup(std::move(state), group, mls::GroupInternals::with_unmerged_at_root(stored, 1000));
       },
       "invalid_state"},
      {"identity of another device",
       [](Json state) {
         state["identity"] = "mallory:x";
         return state;
       },
       "invalid_state"},
      {"public key not the seed's",
       [&](Json state) {
         state["signer"]["public"] = Json(std::vector<unsigned>(bobKey.begin(), bobKey.end()));
         return state;
       },
       "invalid_state"},
  };
  const std::vector<Json> requests = {
      {{"op", "add"}, {"keyPackages", {daveKeyPackage}}, {"trustedMembers", withDave}},
      {{"op", "reconfigure"}, {"keyPackages", {daveKeyPackage}}, {"trustedMembers", withDave}, {"indices", {2}}},
      {{"op", "remove"}, {"indices", {2}}},
      {{"op", "encrypt"}, {"plaintext", "hi"}, {"messageId", "m"}},
      {{"op", "status"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Json edited = c.edit(alice.state);
    for (Json request : requests) {
      SCOPED_TRACE(request.at("op").get<std::string>());
      request["state"] = edited;
      request["groupId"] = group;
      EXPECT_EQ(errorOf(call(request)), c.error);
    }
  }
}

}  // namespace
}  // namespace veko::e2ee::test
