// Thousands of random and mutated requests: the engine must answer each with a well-formed
// envelope and never crash (this test also runs under the address and undefined-behaviour checks).
// Beyond mutated JSON: trees mutated inside Welcomes that are signed again, so the mutation
// reaches the tree checks; commits whose update path reuses keys; state records whose stored
// group no longer belongs to the record. Rounds are few enough to keep the suite fast.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "e2ee/base64.h"
#include "e2ee/errors.h"
#include "engine_test_support.h"
#include "tests/e2ee/forged_records.h"
#include "tests/e2ee/forged_welcome.h"

namespace veko::e2ee::test {
namespace {

const std::set<std::string>& errorTexts() {
  static const std::set<std::string> texts = [] {
    std::set<std::string> out;
    for (int i = 0; i <= static_cast<int>(Error::InvalidPackage); ++i) out.emplace(errorText(static_cast<Error>(i)));
    return out;
  }();
  return texts;
}

void expectEnvelope(const std::string& request) {
  const std::string reply = execute(request);
  const Json parsed = Json::parse(reply, nullptr, false);
  ASSERT_TRUE(parsed.is_object()) << reply;
  ASSERT_EQ(parsed.size(), 2u) << reply;
  ASSERT_TRUE(parsed.contains("ok") && parsed["ok"].is_boolean()) << reply;
  if (parsed["ok"].get<bool>()) {
    ASSERT_TRUE(parsed.contains("output") && parsed["output"].is_object()) << reply;
  } else {
    ASSERT_TRUE(parsed.contains("error") && parsed["error"].is_string()) << reply;
    ASSERT_TRUE(errorTexts().count(parsed["error"].get<std::string>())) << reply;
  }
  ASSERT_EQ(parsed.dump(), reply) << "reply is not compact and sorted";
}

class Mutator {
 public:
  explicit Mutator(std::uint32_t seed) : rng_(seed) {}

  std::size_t below(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  Json randomValue(int depth = 0) {
    switch (below(depth > 3 ? 6 : 8)) {
      case 0:
        return nullptr;
      case 1:
        return below(2) == 1;
      case 2:
        return static_cast<std::int64_t>(below(1u << 20)) - (1 << 19);
      case 3:
        return std::ldexp(static_cast<double>(below(1000)), static_cast<int>(below(80)) - 40);
      case 4:
        return randomText();
      case 5:
        return std::vector<std::string>{"QQ==", "", "a:b", "status", "AAAA", "4294967296"}[below(6)];
      case 6: {
        Json a = Json::array();
        for (std::size_t i = below(4); i > 0; --i) a.push_back(randomValue(depth + 1));
        return a;
      }
      default: {
        Json o = Json::object();
        for (std::size_t i = below(4); i > 0; --i) o[randomKey()] = randomValue(depth + 1);
        return o;
      }
    }
  }

  std::string randomText() {
    std::string s(below(12), ' ');
    for (auto& c : s) c = static_cast<char>(below(2) ? 'a' + below(26) : below(256));
    return s;
  }

  std::string randomKey() {
    static const std::vector<std::string> keys = {"op",          "state",          "groupId",    "identity",
                                                  "payload",     "publicKey",      "signature",  "algorithm",
                                                  "keyPackages", "trustedMembers", "indices",    "welcome",
                                                  "plaintext",   "messageId",      "ciphertext", "allowedCommitSenders",
                                                  "version",     "records",        "signer"};
    return keys[below(keys.size())];
  }

  // Replaces, removes or adds one member somewhere in the tree.
  void mutateTree(Json& value) {
    Json* node = &value;
    while ((node->is_object() || node->is_array()) && !node->empty() && below(3) != 0) {
      auto it = node->begin();
      std::advance(it, static_cast<std::ptrdiff_t>(below(node->size())));
      node = &*it;
    }
    if (node->is_object() && below(2)) {
      (*node)[randomKey()] = randomValue();
    } else {
      *node = randomValue();
    }
  }

  void mutateText(std::string& text) {
    for (std::size_t n = 1 + below(4); n > 0 && !text.empty(); --n) {
      const std::size_t at = below(text.size());
      switch (below(4)) {
        case 0:
          text[at] = static_cast<char>(below(256));
          break;
        case 1:
          text.erase(at, 1 + below(8));
          break;
        case 2:
          text.insert(at, 1, "{}[]\",:0-e\\"[below(11)]);
          break;
        default:
          text.resize(at);
          break;
      }
    }
  }

 private:
  std::mt19937 rng_;
};

TEST(RequestFuzz, EveryReplyIsAnEnvelope) {
  const Device device = newDevice("acct:dev");
  const Json sign = call({{"op", "sign"}, {"state", device.state}, {"payload", "AAEC"}});
  const std::vector<Json> seeds = {
      {{"op", "initialize"}, {"identity", "acct:dev"}},
      {{"op", "identity"}, {"state", device.state}},
      {{"op", "sign"}, {"state", device.state}, {"payload", "AAEC"}},
      {{"op", "key_package"}, {"state", device.state}},
      {{"op", "verify"},
       {"payload", "AAEC"},
       {"publicKey", device.publicKey},
       {"signature", resultOf(sign).at("signature")}},
      {{"op", "create_group"}, {"state", device.state}, {"groupId", "g"}},
      {{"op", "status"}, {"state", device.state}, {"groupId", "g"}},
      {{"op", "remove"}, {"state", device.state}, {"groupId", "g"}, {"indices", {1, 2}}},
      {{"op", "add"},
       {"state", device.state},
       {"groupId", "g"},
       {"keyPackages", {"AAAA"}},
       {"trustedMembers", {{{"identity", "a:b"}, {"publicKey", "QQ=="}}}}},
  };
  Mutator mutator(20261214);
  for (int round = 0; round < 3000; ++round) {
    Json request = seeds[mutator.below(seeds.size())];
    for (std::size_t n = 1 + mutator.below(3); n > 0; --n) mutator.mutateTree(request);
    std::string text = request.dump(-1, ' ', false, Json::error_handler_t::replace);
    if (mutator.below(3) == 0) mutator.mutateText(text);
    expectEnvelope(text);
    if (HasFatalFailure()) return;
  }
  for (int round = 0; round < 1000; ++round) {
    std::string text(mutator.below(64), ' ');
    for (auto& c : text) c = static_cast<char>(1 + mutator.below(255));
    expectEnvelope(text);
    if (HasFatalFailure()) return;
  }
}

namespace forge = mls::forge;

// Random unmerged lists, node counts and parent hashes inside a Welcome that is signed and
// encrypted again, so every mutation reaches the joining device's tree checks.
TEST(RequestFuzz, MutatedTreesInSignedWelcomes) {
  Mutator m(20261215);
  Device victim = newDevice("victim:phone");
  const Json published = call({{"op", "key_package"}, {"state", victim.state}});
  victim.state = stateOf(published);
  const mls::KeyPackage package =
      forge::decode_key_package(*base64Decode(resultOf(published).at("keyPackage").get<std::string>()));
  const forge::Member forger = forge::member("forger:x");
  std::vector<forge::Member> crowd;
  for (int i = 0; i < 4; ++i) crowd.push_back(forge::member("crowd:" + std::to_string(i)));
  std::vector<const forge::Member*> others;
  Json everyone = Json::array({{{"identity", forger.identity}, {"publicKey", base64Encode(forger.signer.public_key)}},
                               {{"identity", victim.identity}, {"publicKey", victim.publicKey}}});
  for (const auto& c : crowd) {
    others.push_back(&c);
    everyone.push_back({{"identity", c.identity}, {"publicKey", base64Encode(c.signer.public_key)}});
  }
  const mls::Bytes groupId = mls::bytes_of("forged");
  const std::vector<std::uint32_t> indices = {0, 1, 2, 3, 5, 7, 8, 1000, 0x7fffffff, 0xffffffff};

  for (int round = 0; round < 150; ++round) {
    // Leaves 0..5 sit in a tree of 8 leaves (15 nodes); parents are the odd nodes.
    std::vector<std::pair<mls::NodeIndex, std::vector<std::uint32_t>>> unmerged;
    for (std::size_t n = m.below(3); n > 0; --n) {
      std::vector<std::uint32_t> list;
      for (std::size_t k = 1 + m.below(3); k > 0; --k) list.push_back(indices[m.below(indices.size())]);
      if (m.below(2)) std::sort(list.begin(), list.end());
      unmerged.emplace_back(static_cast<mls::NodeIndex>(2 * m.below(7) + 1), std::move(list));
    }
    mls::RatchetTree tree = forge::tree(forger, package.leaf_node, others, groupId, unmerged);
    // Parents off the forger's path get keys too, some of them, with lists of their own.
    for (mls::NodeIndex p = 1; p < tree.node_width(); p += 2) {
      if (tree.blank(p) && m.below(4) == 0) {
        tree.set_parent(
            p, mls::ParentNode{mls::random_bytes(32), mls::random_bytes(32), {indices[m.below(indices.size())]}});
      }
    }
    mls::TreeNodes nodes = tree.to_nodes();
    switch (m.below(6)) {
      case 0:
        nodes.resize(1 + m.below(nodes.size()));
        break;  // fewer nodes
      case 1:
        nodes.resize(nodes.size() + 1 + m.below(20));
        nodes.back() = nodes[0];
        break;  // more, ending in a leaf
      case 2:
        nodes[m.below(nodes.size())].reset();
        break;  // a node blanked
      case 3:   // a parent hash changed
        for (auto& node : nodes) {
          if (node && !node->is_leaf() && m.below(2)) node->parent().parent_hash = mls::random_bytes(32);
        }
        break;
      case 4:  // nodes of the wrong kind for their place
        std::swap(nodes[m.below(nodes.size())], nodes[m.below(nodes.size())]);
        break;
      default:
        break;
    }
    while (!nodes.empty() && !nodes.back()) nodes.pop_back();
    if (nodes.empty()) continue;
    const auto signer = static_cast<mls::LeafIndex>(m.below(3) == 0 ? m.below(8) : 0);
    const mls::Bytes welcome = forge::welcome(package, groupId, nodes, signer, forger.signer);
    // Mostly the roster the mutated tree holds, so the mutation gets past the roster to the tree checks.
    Json roster = Json::array();
    for (const auto& node : nodes) {
      if (node && node->is_leaf()) {
        const auto& leaf = node->leaf();
        roster.push_back({{"identity", std::string(leaf.credential.identity.begin(), leaf.credential.identity.end())},
                          {"publicKey", base64Encode(leaf.signature_key)}});
      }
    }
    Json request = {{"op", "join"},
                    {"state", victim.state},
                    {"groupId", "forged"},
                    {"welcome", base64Encode(welcome)},
                    {"trustedMembers", m.below(4) == 0 ? everyone : roster}};
    expectEnvelope(request.dump());
    if (HasFatalFailure()) return;
  }
}

// Commits whose update path puts one key at two nodes, or keeps the committer's leaf key: every
// member refuses every one of them, whichever nodes the copy joins.
TEST(RequestFuzz, UpdatePathsThatReuseKeys) {
  Mutator m(20261216);
  MemberTrio trio;
  ASSERT_EQ(trio.form(), "");
  const mls::RatchetTree before = storedGroup(trio.alice.state, trio.group).tree();
  for (int round = 0; round < 24; ++round) {
    const std::size_t target = m.below(3);  // the leaf, node 1, or the root 3
    const std::size_t source = m.below(4);  // a leaf key of before, or another node of the new tree
    const mls::PathTamper tamper = [&](mls::RatchetTree& tree, mls::LeafIndex me, const mls::Bytes& id,
                                       mls::ByteView priv) {
      mls::Bytes key;
      if (source < 3) {
        key = before.leaf(static_cast<mls::LeafIndex>(source))->encryption_key;
      } else {
        key = tree.node(target == 2 ? 1 : 3)->encryption_key();
      }
      if (target == 0) {
        if (source == 3) key = tree.parent_node(1)->encryption_key;
        mls::resign_leaf(tree, me, id, priv, [&](mls::LeafNode& leaf) { leaf.encryption_key = key; });
      } else {
        tree.parent_node(target == 1 ? 1 : 3)->encryption_key = key;
        mls::resign_leaf(tree, me, id, priv, [](mls::LeafNode&) {});
      }
    };
    mls::Group forger = storedGroup(trio.alice.state, trio.group);
    const mls::MlsMessage commit = mls::GroupInternals::path_commit(forger, tamper);
    for (const Device* receiver : {&trio.bob, &trio.carol}) {
      EXPECT_EQ(errorOf(trio.receive(*receiver, commit)), "authentication_failed")
          << "target " << target << " source " << source;
    }
  }
}

// State records whose stored group was edited: own leaf blank, foreign or outside the tree, the
// record's identity or public key swapped, or one byte of the stored group changed.
TEST(RequestFuzz, StateRecordsWithForeignGroups) {
  Mutator m(20261217);
  MemberTrio trio;
  ASSERT_EQ(trio.form(), "");
  const mls::Bytes stored = storedGroupBytes(trio.alice.state, trio.group);
  const std::vector<Json> requests = {
      {{"op", "add"}, {"keyPackages", {MemberTrio::keyPackage(trio.carol)}}, {"trustedMembers", trio.trusted()}},
      {{"op", "reconfigure"}, {"keyPackages", Json::array()}, {"trustedMembers", trio.trusted()}, {"indices", {2}}},
      {{"op", "remove"}, {"indices", {1}}},
      {{"op", "merge"}, {"trustedMembers", trio.trusted()}},
      {{"op", "discard_pending"}},
      {{"op", "status"}},
      {{"op", "encrypt"}, {"plaintext", "hi"}, {"messageId", "m"}},
      {{"op", "delete_unpublished_group"}},
  };
  const std::vector<std::uint32_t> leaves = {1, 2, 3, 4, 1000, 0x80000000, 0xffffffff};
  for (int round = 0; round < 120; ++round) {
    Json state = trio.alice.state;
    bool foreign = true;
    switch (m.below(4)) {
      case 0:
        state = withStoredGroup(state, trio.group, withOwnLeaf(stored, leaves[m.below(leaves.size())]));
        break;
      case 1:
        state["identity"] = trio.bob.identity;
        break;
      case 2:
        state["signer"]["public"] = stateOf(call({{"op", "identity"}, {"state", trio.bob.state}}))["signer"]["public"];
        break;
      default: {
        mls::Bytes edited = stored;
        edited[m.below(edited.size())] ^= static_cast<std::uint8_t>(1 + m.below(255));
        state = withStoredGroup(state, trio.group, edited);
        foreign = false;  // may still be a group the device can act in
        break;
      }
    }
    Json request = requests[m.below(requests.size())];
    request["state"] = state;
    request["groupId"] = trio.group;
    const std::string text = request.dump();
    expectEnvelope(text);
    if (HasFatalFailure()) return;
    if (foreign) {
      EXPECT_EQ(errorOf(callText(text)), "invalid_state") << request.at("op");
    }
  }
}

}  // namespace
}  // namespace veko::e2ee::test
