// The state record: both shapes, the limits, record encoding, and the written form.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "e2ee/base64.h"
#include "e2ee/mls/group.h"
#include "e2ee/state.h"
#include "engine_test_support.h"

namespace veko::e2ee::test {
namespace {

// Checks the saved device state through the engine's "identity" operation, which takes a state and
// hands it back: one helper yields the error text, the other the returned state. Most tests copy
// the fixture's fresh device state, edit the copy and compare the result, so object and array
// shapes, malformed fields, duplicate keys and the record limit are all judged by the same call.
// The group test works a level lower, on the protocol storage directly, and compares the stored
// bytes with a full serialisation after each save.
std::string identityError(const Json& state) { return errorOf(call({{"op", "identity"}, {"state", state}})); }

Json identityState(const Json& state) { return stateOf(call({{"op", "identity"}, {"state", state}})); }

class StateRecord : public ::testing::Test {
 protected:
  Device device = newDevice("acct:dev");
};

// A group saved again after calls that leave its tree alone has only what follows the tree
// rewritten; the stored value must still be exactly the group's whole serialised form, through a
// commit that changes the tree and a write that replaces the value some other way.
TEST(StoredGroup, RewritingAfterTheTreeGivesTheWholeForm) {
  const mls::KeyPair signer = mls::ed25519_generate();
  const Bytes key = mls::bytes_of("group-key");
  ProtocolStorage storage;
  // The reference points at the group the storage keeps decoded, so later changes made through it
  // are what writeGroup saves.
  mls::Group& group = storage.keepDecodedGroup(
      key, mls::Group::create(mls::bytes_of("g"), mls::Credential::basic(mls::bytes_of("a:1")), signer, 0));
  // Changes are forgotten first, so the number returned for the key belongs to this write alone;
  // at() throws if the write recorded nothing for it.
  const auto saved = [&](const char* step) -> std::size_t {
    storage.forgetChanges();
    storage.writeGroup(key);
    const Bytes* stored = storage.find(key);
    EXPECT_TRUE(stored != nullptr && *stored == group.serialize()) << step;
    return storage.changes().at(key);
  };
  saved("first save");
  for (const char* step : {"one message", "another message"}) {
    group.encrypt_application(mls::bytes_of("hello"), mls::bytes_of("id"));
    // A number above the encoded tree's size shows that the write began past the tree; a rewrite
    // from the start of the value would fail here.
    EXPECT_GT(saved(step), group.tree().encoded().size()) << step;
  }
  // Saved both before and after the merge, since a pending commit and a merged one are different
  // group states. Only the bytes are checked here, not where the write began.
  group.commit({}, {}, true, 0);
  saved("pending commit");
  group.merge_pending();
  saved("merged commit");
  group.encrypt_application(mls::bytes_of("after"), mls::bytes_of("id"));
  saved("message after the commit");
  Bytes copy = *storage.find(key);
  storage.write(key, copy);
  mls::Group& reloaded = storage.keepDecodedGroup(key, mls::Group::deserialize(copy));
  reloaded.encrypt_application(mls::bytes_of("reloaded"), mls::bytes_of("id"));
  // The saved() helper compares against the earlier group reference, so the check is written out
  // for the reloaded one.
  storage.writeGroup(key);
  EXPECT_EQ(*storage.find(key), reloaded.serialize());
}

TEST_F(StateRecord, WrittenRecordReadsBackUnchanged) {
  const Json& state = device.state;
  EXPECT_EQ(state.at("version"), 1);
  EXPECT_EQ(state.at("identity"), "acct:dev");
  EXPECT_EQ(state.at("signer").at("private").size(), 32u);
  EXPECT_EQ(state.at("signer").at("public").size(), 32u);
  // The signer's own entry in the protocol storage.
  EXPECT_GE(state.at("records").size(), 1u);
  EXPECT_EQ(identityState(state), state);
}

TEST_F(StateRecord, ShapeAndTypeErrors) {
  // An empty error means the edited state must be accepted.
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"version 2", [](Json& s) { s["version"] = 2; }, "invalid_state"},
      {"version 256", [](Json& s) { s["version"] = 256; }, "invalid_state"},
      {"version -1", [](Json& s) { s["version"] = -1; }, "invalid_state"},
      {"version 1.0", [](Json& s) { s["version"] = 1.0; }, "invalid_state"},
      {"version as text", [](Json& s) { s["version"] = "1"; }, "invalid_state"},
      {"identity missing", [](Json& s) { s.erase("identity"); }, "invalid_state"},
      {"identity number", [](Json& s) { s["identity"] = 5; }, "invalid_state"},
      {"signer missing", [](Json& s) { s.erase("signer"); }, "invalid_state"},
      {"key byte 256", [](Json& s) { s["signer"]["private"][0] = 256; }, "invalid_state"},
      {"key byte -1", [](Json& s) { s["signer"]["public"][0] = -1; }, "invalid_state"},
      {"unknown scheme", [](Json& s) { s["signer"]["signature_scheme"] = "ed25519"; }, "invalid_state"},
      {"signer short array",
       [](Json& s) {
         // The array form of a signer has three elements: private key, public key and scheme. Two
         // are too few.
         s["signer"] = Json::array({Json::array(), Json::array()});
       },
       "invalid_state"},
      {"records missing", [](Json& s) { s.erase("records"); }, "invalid_state"},
      {"records object", [](Json& s) { s["records"] = Json::object(); }, "invalid_state"},
      {"pair of three",
       [](Json& s) {
         // Each string is valid base64, so only the pair's length can be at fault.
         s["records"].push_back({"QQ==", "QQ==", "QQ=="});
       },
       "invalid_state"},
      {"pair with number",
       [](Json& s) {
         s["records"].push_back({"QQ==", 1});
       },
       "invalid_state"},
      {"key not canonical",
       [](Json& s) {
         // "QQ==" and "QR==" both carry the byte 0x41, but R (17, binary 010001) leaves non-zero
         // bits after that byte where Q (16, 010000) leaves zeros. Only the zero-padded spelling
         // is accepted.
         s["records"].push_back({"QR==", "QQ=="});
       },
       "invalid_encoding"},
      {"value not base64",
       [](Json& s) {
         // The pair has the right shape, two strings, so the failure comes from decoding and has a
         // different error.
         s["records"].push_back({"QQ==", "*"});
       },
       "invalid_encoding"},
      {"extra member ignored",
       [](Json& s) {
         s["other"] = Json::array({1, 2});
       },
       ""},
      {"empty key and value",
       [](Json& s) {
         s["records"].push_back({"", ""});
       },
       ""},
  };
  for (const auto& c : cases) {
    Json state = device.state;
    c.edit(state);
    EXPECT_EQ(identityError(state), c.error) << c.name;
  }
  for (const Json& other : {Json(nullptr), Json(true), Json(1), Json("state"), Json::array({1, "a:b"})}) {
    EXPECT_EQ(identityError(other), "invalid_state") << other.dump();
  }
}

TEST_F(StateRecord, ArrayShapeReadsLikeObjectShape) {
  const Json& s = device.state;
  const Json signer = Json::array({s["signer"]["private"], s["signer"]["public"], s["signer"]["signature_scheme"]});
  // Array members are read by position: version, identity, signer, records. The answer comes back
  // in object shape, hence the comparison with the original.
  const Json asArray = Json::array({1, s["identity"], signer, s["records"]});
  EXPECT_EQ(identityState(asArray), s);
}

TEST_F(StateRecord, RecordsAreSortedAndTheLastDuplicateWins) {
  Json state = device.state;
  const std::string a = base64Encode(Bytes{'a'});
  const std::string b = base64Encode(Bytes{'b', 'b'});
  // The longer key goes in first, though "YmI=" sorts after "YQ==", so keeping the input order
  // would fail the check.
  state["records"].push_back({b, base64Encode(Bytes{1})});
  state["records"].push_back({a, base64Encode(Bytes{2})});
  state["records"].push_back({b, base64Encode(Bytes{3})});
  const Json saved = identityState(state);
  std::vector<std::string> keys;
  for (const auto& pair : saved["records"]) keys.push_back(pair[0]);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(std::count(keys.begin(), keys.end(), b), 1);
  for (const auto& pair : saved["records"]) {
    if (pair[0] == b) {
      EXPECT_EQ(pair[1], base64Encode(Bytes{3}));
    }
  }
}

TEST_F(StateRecord, AtMost100000Records) {
  Json state = device.state;
  // A reference into the state, so the push after the first call also changes what the second call
  // sends.
  auto& records = state["records"];
  records = Json::array();
  for (int i = 0; i < 100'000; ++i) {
    // The index as three big-endian bytes keeps every key distinct: 99,999 becomes 01 86 9F.
    const Bytes key{static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8),
                    static_cast<std::uint8_t>(i)};
    records.push_back({base64Encode(key), ""});
  }
  const Json saved = identityState(state);
  EXPECT_EQ(saved["records"].size(), 100'001u);  // the signer's entry joins them

  // One more is refused before any pair is decoded, so a bad pair there cannot change the answer.
  records.push_back({"*", "*"});
  EXPECT_EQ(identityError(state), "invalid_state");
}

}  // namespace
}  // namespace veko::e2ee::test
