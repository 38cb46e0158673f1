// Decoded states kept between calls: a request must get exactly the reply it would get if the
// engine decoded its state text afresh, whichever texts the engine has seen before; and a record
// written by an earlier build of the engine still loads and works.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2ee/state_cache.h"
#include "engine_test_support.h"
#include "tests/support/paths/build_paths.h"

namespace veko::e2ee::test {
namespace {

// The reply text itself, for byte comparisons.
std::string raw(const Json& request) { return execute(request.dump()); }

Json parsed(const std::string& reply) { return Json::parse(reply); }

class StateCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { StateCache::instance().clear(); }
  void TearDown() override {
    StateCache::instance().setLimits(StateCache::kDefaultEntries, StateCache::kDefaultBytes);
    StateCache::instance().clear();
  }

  // Alice creates a group and adds Bob; both are returned with their records after the join.
  void formGroup() {
    alice = newDevice("alice:laptop");
    bob = newDevice("bob:desk");
    carol = newDevice("carol:tablet");
    trusted = Json::array();
    for (const Device* d : {&alice, &bob}) trusted.push_back({{"identity", d->identity}, {"publicKey", d->publicKey}});
    withCarol = trusted;
    withCarol.push_back({{"identity", carol.identity}, {"publicKey", carol.publicKey}});
    alice.state = stateOf(call({{"op", "create_group"}, {"state", alice.state}, {"groupId", "g"}}));
    const Json package = call({{"op", "key_package"}, {"state", bob.state}});
    bob.state = stateOf(package);
    const Json added = call({{"op", "add"},
                             {"state", alice.state},
                             {"groupId", "g"},
                             {"keyPackages", {resultOf(package).at("keyPackage")}},
                             {"trustedMembers", trusted}});
    alice.state =
        stateOf(call({{"op", "merge"}, {"state", stateOf(added)}, {"groupId", "g"}, {"trustedMembers", trusted}}));
    const Json joined = call({{"op", "join"},
                              {"state", bob.state},
                              {"groupId", "g"},
                              {"welcome", resultOf(added).at("welcome")},
                              {"trustedMembers", trusted}});
    ASSERT_EQ(errorOf(joined), "") << joined.dump();
    bob.state = stateOf(joined);
  }

  Json encrypt(const Json& state, const std::string& text, const std::string& id) {
    return call({{"op", "encrypt"}, {"state", state}, {"groupId", "g"}, {"plaintext", text}, {"messageId", id}});
  }
  Json receiveRequest(const Json& state, const Json& sent, const std::string& id) {
    return {{"op", "receive"},
            {"state", state},
            {"groupId", "g"},
            {"ciphertext", resultOf(sent).at("ciphertext")},
            {"messageId", id},
            {"trustedMembers", trusted},
            {"allowedCommitSenders", {"alice:laptop"}}};
  }

  Device alice, bob, carol;
  Json trusted;    // Alice and Bob
  Json withCarol;  // and Carol, once she is added
};

TEST_F(StateCacheTest, TwoCallsFromOneStateGiveIndependentResults) {
  formGroup();
  const Json from = alice.state;  // the record the last call returned: its decoded state is kept
  ASSERT_GT(StateCache::instance().size(), 0u);
  const Json first = encrypt(from, "first", "m1");
  const Json second = encrypt(from, "second", "m2");
  ASSERT_EQ(errorOf(first), "");
  ASSERT_EQ(errorOf(second), "");
  // The ratchet moves the same way from the same record, so both branches leave the same record.
  EXPECT_EQ(stateOf(first), stateOf(second));
  // Bob opens either message from his one record, each on its own branch.
  const Json one = call(receiveRequest(bob.state, first, "m1"));
  const Json two = call(receiveRequest(bob.state, second, "m2"));
  EXPECT_EQ(resultOf(one).at("plaintext"), "first");
  EXPECT_EQ(resultOf(two).at("plaintext"), "second");
  // On one branch the second message's key is already spent.
  EXPECT_NE(errorOf(call(receiveRequest(stateOf(one), second, "m2"))), "");
}

TEST_F(StateCacheTest, AForkAcrossACommitKeepsEachBranchInItsEpoch) {
  formGroup();
  const Json beforeCommit = alice.state;
  const Json bobBefore = bob.state;
  const Json package = call({{"op", "key_package"}, {"state", carol.state}});
  const Json added = call({{"op", "add"},
                           {"state", beforeCommit},
                           {"groupId", "g"},
                           {"keyPackages", {resultOf(package).at("keyPackage")}},
                           {"trustedMembers", withCarol}});
  ASSERT_EQ(errorOf(added), "");
  const Json merged =
      call({{"op", "merge"}, {"state", stateOf(added)}, {"groupId", "g"}, {"trustedMembers", withCarol}});
  ASSERT_EQ(resultOf(merged).at("epoch"), 2);
  Json commitRequest = {{"op", "receive"},
                        {"state", bobBefore},
                        {"groupId", "g"},
                        {"ciphertext", resultOf(added).at("commit")},
                        {"trustedMembers", withCarol},
                        {"allowedCommitSenders", {"alice:laptop"}}};
  const Json bobAfter = call(commitRequest);
  ASSERT_EQ(errorOf(bobAfter), "") << bobAfter.dump();
  ASSERT_EQ(resultOf(bobAfter).at("epoch"), 2);

  // Alice from the record before her commit still speaks in epoch 1, from the merged one in 2.
  const Json old = encrypt(beforeCommit, "old epoch", "o");
  const Json now = encrypt(stateOf(merged), "new epoch", "n");
  EXPECT_EQ(resultOf(old).at("epoch"), 1);
  EXPECT_EQ(resultOf(now).at("epoch"), 2);
  // Each of Bob's records opens only the message of its own epoch.
  EXPECT_EQ(resultOf(call(receiveRequest(bobBefore, old, "o"))).at("plaintext"), "old epoch");
  EXPECT_EQ(resultOf(call(receiveRequest(stateOf(bobAfter), now, "n"))).at("plaintext"), "new epoch");
  EXPECT_NE(errorOf(call(receiveRequest(bobBefore, now, "n"))), "")
      << "a record before the commit must not be served the group after it";
  EXPECT_NE(errorOf(call(receiveRequest(stateOf(bobAfter), old, "o"))), "");
}

// Every request of a conversation is sent twice: once to an engine that keeps decoded states, once
// to one that decodes every record. Replies that depend only on the request are byte-identical;
// where randomness enters (a ciphertext, a commit), the new record still is for encrypt.
TEST_F(StateCacheTest, RepliesAreByteIdenticalWithAndWithoutKeptStates) {
  formGroup();
  struct Step {
    std::string request;
    std::string reply;
    bool deterministic;
  };
  std::vector<Step> steps;
  const auto record = [&](const Json& request, bool deterministic) {
    const std::string reply = raw(request);
    steps.push_back({request.dump(), reply, deterministic});
    return parsed(reply);
  };
  Json a = alice.state, b = bob.state;
  for (int i = 0; i < 3; ++i) {
    const std::string id = "m" + std::to_string(i);
    const Json sent = record(
        {{"op", "encrypt"}, {"state", a}, {"groupId", "g"}, {"plaintext", "hello " + id}, {"messageId", id}}, false);
    a = stateOf(sent);
    const Json got = record(receiveRequest(b, sent, id), true);
    ASSERT_EQ(resultOf(got).at("plaintext"), "hello " + id);
    b = stateOf(got);
  }
  b = stateOf(record({{"op", "status"}, {"state", b}, {"groupId", "g"}}, true));
  record({{"op", "verify"},
          {"state", b},
          {"payload", "AAAA"},
          {"signature", std::string(88, 'A')},
          {"publicKey", alice.publicKey}},
         true);
  const Json package = record({{"op", "key_package"}, {"state", carol.state}}, false);
  const Json added = record({{"op", "add"},
                             {"state", a},
                             {"groupId", "g"},
                             {"keyPackages", {resultOf(package).at("keyPackage")}},
                             {"trustedMembers", withCarol}},
                            false);
  a = stateOf(record({{"op", "discard_pending"}, {"state", stateOf(added)}, {"groupId", "g"}}, true));
  record({{"op", "status"}, {"state", a}, {"groupId", "g"}}, true);
  record({{"op", "receive"},
          {"state", b},
          {"groupId", "g"},
          {"ciphertext", resultOf(added).at("commit")},
          {"trustedMembers", withCarol},
          {"allowedCommitSenders", {"alice:laptop"}}},
         true);

  StateCache::instance().setLimits(0, 0);
  for (const Step& step : steps) {
    const std::string again = execute(step.request);
    if (step.deterministic) {
      EXPECT_EQ(again, step.reply) << step.request.substr(0, 200);
    } else if (parsed(step.request).at("op") == "encrypt") {
      EXPECT_EQ(stateOf(parsed(again)), stateOf(parsed(step.reply)));
    }
  }
  EXPECT_EQ(StateCache::instance().size(), 0u);
}

// Texts the cache never wrote, or that only look like one it did, are decoded from the text.
TEST_F(StateCacheTest, OnlyTheExactTextOfAKeptStateIsServedFromIt) {
  formGroup();
  const std::string kept = alice.state.dump();
  const std::string status = R"({"groupId":"g","op":"status","state":)";
  // The same record laid out differently: the same result, decoded afresh.
  const Json spaced = parsed(execute(status + alice.state.dump(1) + "}"));
  EXPECT_EQ(errorOf(spaced), "");
  EXPECT_EQ(stateOf(spaced), alice.state);

  // A record edited to name another identity of the same length: refused as if never seen, though
  // all its other bytes are those of a kept state.
  Json edited = alice.state;
  edited["identity"] = "alicf:laptop";
  EXPECT_EQ(errorOf(parsed(execute(status + edited.dump() + "}"))), "invalid_state");

  struct Case {
    const char* name;
    std::string request;
    std::string error;
  };
  const std::vector<Case> cases = {
      // The last of two "state" members counts, as for any member.
      {"kept state first", R"({"groupId":"g","op":"status","state":)" + kept + R"(,"state":{"version":2}})",
       "invalid_state"},
      {"kept state last", R"({"groupId":"g","op":"status","state":{"version":2},"state":)" + kept + "}", ""},
      {"escaped member name", R"({"groupId":"g","op":"status","st\u0061te":)" + kept + "}", ""},
      {"escaped name after the kept state",
       R"({"groupId":"g","op":"status","state":)" + kept + R"(,"st\u0061te":{"version":2}})", "invalid_state"},
      {"trailing garbage", status + kept + "}x", "invalid_request"},
      {"unclosed request", status + kept, "invalid_request"},
      {"state inside another member", R"({"groupId":"g","op":"status","x":{"state":)" + kept + "}}", "missing_state"},
  };
  for (const auto& c : cases) {
    // Put the kept text back under the cache's eyes before each case.
    ASSERT_EQ(errorOf(parsed(execute(status + kept + "}"))), "");
    EXPECT_EQ(errorOf(parsed(execute(c.request))), c.error) << c.name;
  }
}

// The digest reads only part of a long text; a record differing from a kept one in a byte it does
// not read must still be decoded afresh, not served as the kept state.
TEST_F(StateCacheTest, ARecordDifferingWhereTheDigestDoesNotLookIsNotServedAsTheKeptOne) {
  Device device = newDevice("dana:phone");
  for (int i = 0; i < 40; ++i) device.state = stateOf(call({{"op", "key_package"}, {"state", device.state}}));
  const std::string kept = device.state.dump();
  ASSERT_GT(kept.size(), 20'000u);
  // Where the digest reads: both 1 KiB ends and 64 windows of 64 bytes evenly spread between them.
  const std::size_t stride = (kept.size() - 2048) / 64;
  const auto read = [&](std::size_t at) {
    return at < 1024 || at >= kept.size() - 1024 || (at - 1024) % stride < 64 || at - 1024 >= 64 * stride;
  };
  const std::size_t records = kept.find("\"records\":[");
  const std::size_t signer = kept.find("],\"signer\"");
  const auto inValue = [&](std::size_t at) {
    for (std::size_t i = at - 20; i <= at + 20; ++i) {
      if (!std::isalnum(static_cast<unsigned char>(kept[i]))) return false;
    }
    return true;
  };
  const std::size_t midpoints[] = {records + (signer - records) / 3, records + (signer - records) * 2 / 3};
  for (std::size_t at : midpoints) {
    while (at < signer && (read(at) || !inValue(at))) ++at;
    ASSERT_LT(at, signer);
    std::string edited = kept;
    edited[at] = kept[at] == 'A' ? 'B' : 'A';
    ASSERT_EQ(textDigest(edited), textDigest(kept)) << "the edit must lie where the digest does not read";
    const std::string request = R"({"op":"identity","state":)";
    ASSERT_EQ(errorOf(parsed(execute(request + kept + "}"))), "");  // the kept text is the cache's again
    const Json reply = parsed(execute(request + edited + "}"));
    ASSERT_EQ(errorOf(reply), "") << at;
    EXPECT_EQ(stateOf(reply).dump(), edited) << at;
  }
}

TEST_F(StateCacheTest, KeepsNoMoreThanItsBounds) {
  StateCache::instance().setLimits(2, StateCache::kDefaultBytes);
  std::vector<Device> devices;
  for (int i = 0; i < 5; ++i) devices.push_back(newDevice("user:" + std::to_string(i)));
  EXPECT_LE(StateCache::instance().size(), 2u);
  // Dropped states are decoded again from their text.
  for (auto& d : devices) EXPECT_EQ(errorOf(call({{"op", "identity"}, {"state", d.state}})), "");
  StateCache::instance().setLimits(StateCache::kDefaultEntries, 1);
  EXPECT_EQ(StateCache::instance().size(), 0u);
}

// The state text laid out from its pieces is the one writeState and writeJson give, for signer keys
// holding every byte value (numbers of one, two and three digits) and for empty ones.
TEST(StateTextTable, IsWhatTheWriterWrites) {
  Bytes every(256);
  for (int i = 0; i < 256; ++i) every[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(255 - i);
  for (const Bytes& key : {every, Bytes{}, Bytes{0}, Bytes{9, 10, 99, 100, 255}}) {
    EngineState state;
    state.identity = "acct:dev";
    state.signer.privateKey = key;
    state.signer.publicKey = Bytes(key.rbegin(), key.rend());
    state.storage.write(Bytes{1, 2, 3}, Bytes(100, 7));
    RecordEncodings encodings;
    updateEncodings(state, encodings);
    const StateText text(state, encodings);
    std::string laid(text.size(), '\0');
    text.copyTo(laid.data());
    EXPECT_EQ(laid, writeJson(writeState(state))) << key.size();
    EXPECT_TRUE(text.equals(laid));
  }
}

// Whether the cache holds the decoded state of `state`'s text (left in place).
bool isKept(const Json& state) {
  auto taken = StateCache::instance().take(writeJson(state));
  if (!taken) return false;
  StateCache::instance().put(std::move(*taken));
  return true;
}

// One account signing out drops its own devices' states and leaves every other account's, an account
// whose name merely begins with the same letters included.
TEST_F(StateCacheTest, ForgettingOneAccountKeepsTheOthers) {
  const std::vector<Device> devices = {newDevice("alice:laptop"), newDevice("alice:root"), newDevice("alice2:desk"),
                                       newDevice("bob:alice:x")};
  for (const auto& d : devices) ASSERT_TRUE(isKept(d.state)) << d.identity;
  StateCache::instance().forgetIdentities("alice:");
  const std::vector<bool> expected = {false, false, true, true};
  for (std::size_t i = 0; i < devices.size(); ++i)
    EXPECT_EQ(isKept(devices[i].state), expected[i]) << devices[i].identity;
  EXPECT_EQ(StateCache::instance().size(), 2u);
  // A dropped state is decoded again from its text and gives the same reply.
  const Json again = call({{"op", "identity"}, {"state", devices[0].state}});
  ASSERT_EQ(errorOf(again), "") << again.dump();
  EXPECT_EQ(stateOf(again), devices[0].state);
}

// A record stored by the engine before decoded states were kept (two devices in one group, Bob
// with a spare key package, and a message Alice sent him): it loads, reads back byte for byte, and
// works, the first time decoded from its text and the second from the kept state.
TEST(StateRecordFixture, ARecordWrittenByAnEarlierEngineLoadsAndWorks) {
  std::ifstream in(veko::test::sourceDir() + "/tests/e2ee/data/state_record_v1.json");
  ASSERT_TRUE(in.good());
  std::stringstream text;
  text << in.rdbuf();
  const Json fixture = Json::parse(text.str());
  StateCache::instance().clear();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const Json status = call({{"op", "status"}, {"state", fixture.at("alice")}, {"groupId", "fixture"}});
    ASSERT_EQ(errorOf(status), "") << status.dump();
    EXPECT_EQ(resultOf(status).at("epoch"), 1);
    EXPECT_EQ(resultOf(status).at("members").size(), 2u);
    EXPECT_EQ(stateOf(status), fixture.at("alice"));

    const Json opened = call({{"op", "receive"},
                              {"state", fixture.at("bob")},
                              {"groupId", "fixture"},
                              {"ciphertext", fixture.at("ciphertext")},
                              {"messageId", fixture.at("messageId")}});
    ASSERT_EQ(errorOf(opened), "") << opened.dump();
    EXPECT_EQ(resultOf(opened).at("plaintext"), fixture.at("plaintext"));
    EXPECT_EQ(resultOf(opened).at("sender"), "alice:laptop");

    const Json sent = call({{"op", "encrypt"},
                            {"state", stateOf(status)},
                            {"groupId", "fixture"},
                            {"plaintext", "written after"},
                            {"messageId", "m2"}});
    ASSERT_EQ(errorOf(sent), "");
    const Json reply = call({{"op", "receive"},
                             {"state", stateOf(opened)},
                             {"groupId", "fixture"},
                             {"ciphertext", resultOf(sent).at("ciphertext")},
                             {"messageId", "m2"}});
    EXPECT_EQ(resultOf(reply).at("plaintext"), "written after");
    // Bob's spare key package is still his.
    EXPECT_EQ(stateOf(reply).at("records").size(), fixture.at("bob").at("records").size());
  }
}

}  // namespace
}  // namespace veko::e2ee::test
