// Thousands of random and mutated requests: the engine must answer each with a well-formed
// envelope and never crash (this test also runs under the address and undefined-behaviour checks).
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "e2ee/errors.h"
#include "engine_test_support.h"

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
      case 0: return nullptr;
      case 1: return below(2) == 1;
      case 2: return static_cast<std::int64_t>(below(1u << 20)) - (1 << 19);
      case 3: return std::ldexp(static_cast<double>(below(1000)), static_cast<int>(below(80)) - 40);
      case 4: return randomText();
      case 5: return std::vector<std::string>{"QQ==", "", "a:b", "status", "AAAA", "4294967296"}[below(6)];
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
    static const std::vector<std::string> keys = {"op", "state", "groupId", "identity", "payload", "publicKey",
                                                  "signature", "algorithm", "keyPackages", "trustedMembers",
                                                  "indices", "welcome", "plaintext", "messageId", "ciphertext",
                                                  "allowedCommitSenders", "version", "records", "signer"};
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
        case 0: text[at] = static_cast<char>(below(256)); break;
        case 1: text.erase(at, 1 + below(8)); break;
        case 2: text.insert(at, 1, "{}[]\",:0-e\\"[below(11)]); break;
        default: text.resize(at); break;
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
      {{"op", "verify"}, {"payload", "AAEC"}, {"publicKey", device.publicKey},
       {"signature", resultOf(sign).at("signature")}},
      {{"op", "create_group"}, {"state", device.state}, {"groupId", "g"}},
      {{"op", "status"}, {"state", device.state}, {"groupId", "g"}},
      {{"op", "remove"}, {"state", device.state}, {"groupId", "g"}, {"indices", {1, 2}}},
      {{"op", "add"}, {"state", device.state}, {"groupId", "g"}, {"keyPackages", {"AAAA"}},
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

}  // namespace
}  // namespace veko::e2ee::test
