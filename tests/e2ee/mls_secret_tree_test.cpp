// The secret tree against secret-tree.json (ciphersuite 1), then its window, forward limit, deletion
// of used keys and the stored form.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "e2ee/mls/cipher_suite.h"
#include "e2ee/mls/crypto.h"
#include "e2ee/mls/secret_tree.h"
#include "tests/support/paths/build_paths.h"

using namespace veko::mls;
using json = nlohmann::json;

namespace {

// Derives message keys through the secret tree and compares them with known answers, with a second
// tree playing the other side, or with the exceptions the limits call for. A SecretTree is
// stateful: asking for a generation moves that leaf's ratchet and uses the key up, so the order of
// calls within a test is part of what it checks. Trees built from the same secret and leaf count
// derive the same keys, which lets a sender stand as the reference for a receiver. The hx helper
// turns a hex field of the vectors into bytes.
Bytes hx(const json& v) { return from_hex(v.get<std::string>()); }

TEST(MlsSecretTree, MatchesVectors) {
  std::ifstream in(veko::test::testdataDir() + "/mls/secret-tree.json");
  ASSERT_TRUE(in);
  int cases = 0;
  for (const auto& c : json::parse(in)) {
    if (c["cipher_suite"] != kCipherSuite) continue;
    ++cases;
    const json& sd = c["sender_data"];
    SenderDataKey sdk = derive_sender_data_key(hx(sd["sender_data_secret"]), hx(sd["ciphertext"]));
    EXPECT_EQ(sdk.key, hx(sd["key"]));
    EXPECT_EQ(sdk.nonce, hx(sd["nonce"]));

    const uint32_t n = static_cast<uint32_t>(c["leaves"].size());
    SecretTree receiver(hx(c["encryption_secret"]), n);
    SecretTree sender(hx(c["encryption_secret"]), n);
    for (uint32_t leaf = 0; leaf < n; ++leaf) {
      for (const auto& g : c["leaves"][leaf]) {
        const uint32_t gen = g["generation"];
        SCOPED_TRACE(testing::Message() << "leaves " << n << " leaf " << leaf << " generation " << gen);
        // The two ratchets of a leaf count separately, so the same generation can be asked of
        // both. The receiver jumps straight to the listed generation, while the sender below has
        // to step there.
        KeyAndNonce hs = receiver.for_receiving(leaf, RatchetType::handshake, gen);
        KeyAndNonce app = receiver.for_receiving(leaf, RatchetType::application, gen);
        EXPECT_EQ(hs.key, hx(g["handshake_key"]));
        EXPECT_EQ(hs.nonce, hx(g["handshake_nonce"]));
        EXPECT_EQ(app.key, hx(g["application_key"]));
        EXPECT_EQ(app.nonce, hx(g["application_nonce"]));
        // The sending side walks the same ratchet one generation at a time.
        KeyAndNonce sent;
        // The first call on a ratchet yields generation 0, so the loop must draw once before it
        // can compare. It relies on a leaf's generations ascending in the file: for 1 and then 15,
        // the first pass draws 0 and 1 and the second draws 2 to 15.
        do sent = sender.next_for_sending(leaf, RatchetType::application);
        while (sent.generation < gen);
        EXPECT_EQ(sent.key, app.key);
        EXPECT_EQ(sent.nonce, app.nonce);
      }
    }
  }
  // Pins the number of ciphersuite 1 cases, so a filter that matched nothing could not pass as
  // success.
  EXPECT_EQ(cases, 3);
}

TEST(MlsSecretTree, SenderDataSampleIsAtMostNh) {
  Bytes secret(32, 3), long_ct = random_bytes(100);
  SenderDataKey a = derive_sender_data_key(secret, long_ct);
  // The first 32 bytes alone must give the same key and nonce as all 100, so the remaining 68 take
  // no part.
  SenderDataKey b = derive_sender_data_key(secret, Bytes(long_ct.begin(), long_ct.begin() + 32));
  EXPECT_EQ(a.key, b.key);
  EXPECT_EQ(a.nonce, b.nonce);
  // One byte fewer changes the key, which shows that the sample really reaches 32 bytes. A
  // ciphertext shorter than that is used as it is, down to an empty one.
  EXPECT_NE(derive_sender_data_key(secret, Bytes(long_ct.begin(), long_ct.begin() + 31)).key, a.key);
  EXPECT_EQ(derive_sender_data_key(secret, {}).key.size(), kAeadKeySize);
}

TEST(MlsSecretTree, OutOfOrderWindowAndReplay) {
  const Bytes secret(32, 9);
  SecretTree sender(secret, 4), receiver(secret, 4);
  std::vector<KeyAndNonce> sent;
  // Sending advances by one generation from 0, so sent[i] holds generation i, up to 1000.
  for (int i = 0; i <= 1000; ++i) sent.push_back(sender.next_for_sending(2, RatchetType::application));

  // The newest first, then the 1000 before it newest-first, all served from the window.
  EXPECT_EQ(receiver.for_receiving(2, RatchetType::application, 1000).key, sent[1000].key);
  // After serving 1000 the ratchet stands at 1001, so generation 1 is exactly 1000 behind and
  // still available. Stopping at 1 also keeps the unsigned counter from wrapping.
  for (uint32_t g = 999; g >= 1; --g)
    ASSERT_EQ(receiver.for_receiving(2, RatchetType::application, g).key, sent[g].key) << g;
  // Generation 0 is 1001 behind the ratchet: outside the window.
  EXPECT_THROW(receiver.for_receiving(2, RatchetType::application, 0), RatchetError);
  // Each key serves once.
  EXPECT_THROW(receiver.for_receiving(2, RatchetType::application, 500), RatchetError);
  EXPECT_THROW(receiver.for_receiving(2, RatchetType::application, 1000), RatchetError);
  // The other ratchet of the same leaf and other leaves are untouched.
  EXPECT_EQ(receiver.for_receiving(2, RatchetType::handshake, 0).generation, 0u);
  EXPECT_NO_THROW(receiver.for_receiving(3, RatchetType::application, 0));
  // A tree of 4 leaves has indices 0 to 3, so leaf 4 is refused.
  EXPECT_THROW(receiver.for_receiving(4, RatchetType::application, 0), RatchetError);
}

TEST(MlsSecretTree, ForwardDistance) {
  const Bytes secret(32, 5);
  SecretTree reference(secret, 2);
  KeyAndNonce at_limit;
  // 10001 draws end on generation 10000, the furthest a fresh receiver may jump.
  for (int i = 0; i <= 10000; ++i) at_limit = reference.next_for_sending(1, RatchetType::handshake);
  ASSERT_EQ(at_limit.generation, 10000u);

  SecretTree receiver(secret, 2);
  // The refused jump must leave the ratchet at its start, or the permitted one on the next line
  // would not work.
  EXPECT_THROW(receiver.for_receiving(1, RatchetType::handshake, 10001), RatchetError);
  EXPECT_EQ(receiver.for_receiving(1, RatchetType::handshake, 10000).key, at_limit.key);
  // From there the window reaches back 1000 generations, and the limit counts from the new position.
  EXPECT_NO_THROW(receiver.for_receiving(1, RatchetType::handshake, 9001));
  EXPECT_THROW(receiver.for_receiving(1, RatchetType::handshake, 9000), RatchetError);
  // Serving 10000 left the position at 10001, and 10001 + 10000 = 20001 is just within reach. The
  // position is then 20002, so 30003 lies 10001 ahead and is refused.
  EXPECT_NO_THROW(receiver.for_receiving(1, RatchetType::handshake, 20001));
  EXPECT_THROW(receiver.for_receiving(1, RatchetType::handshake, 30003), RatchetError);

  // The first limit is the window behind, the second the distance ahead. From 0, generation 4 is
  // too far and 3 is allowed; the position is then 4, so 2 is two behind and served, while 1 is
  // three behind and refused.
  SecretTree narrow(secret, 2, SecretTreeLimits{2, 3});
  EXPECT_THROW(narrow.for_receiving(0, RatchetType::application, 4), RatchetError);
  EXPECT_NO_THROW(narrow.for_receiving(0, RatchetType::application, 3));
  EXPECT_NO_THROW(narrow.for_receiving(0, RatchetType::application, 2));
  EXPECT_THROW(narrow.for_receiving(0, RatchetType::application, 1), RatchetError);
}

TEST(MlsSecretTree, StoredFormRoundTripsAndRejectsDamage) {
  SecretTree t(Bytes(32, 1), 8);
  // Jumping to 7 leaves the skipped keys 0 to 6 waiting, and the next call uses up 2. The stored
  // form therefore has to carry a window with a gap in it as well as ratchet positions.
  t.for_receiving(3, RatchetType::application, 7);
  t.for_receiving(3, RatchetType::application, 2);
  t.next_for_sending(5, RatchetType::handshake);
  Bytes stored = t.serialize();
  SecretTree back = SecretTree::deserialize(stored);
  EXPECT_TRUE(back == t);
  EXPECT_EQ(back.serialize(), stored);
  // The restored tree goes on exactly as the original.
  EXPECT_EQ(back.for_receiving(3, RatchetType::application, 4).key,
            t.for_receiving(3, RatchetType::application, 4).key);
  // Leaf 6 had not been touched before saving, so this needs the tree secrets themselves to
  // survive, not just the opened ratchets.
  EXPECT_EQ(back.for_receiving(6, RatchetType::handshake, 0).key, t.for_receiving(6, RatchetType::handshake, 0).key);
  // Generation 2 was used before saving; restoring must not make it available again.
  EXPECT_THROW(back.for_receiving(3, RatchetType::application, 2), RatchetError);

  EXPECT_THROW(SecretTree::deserialize({}), RatchetError);
  EXPECT_THROW(SecretTree::deserialize(Bytes(stored.begin(), stored.end() - 1)), RatchetError);
  Bytes trailing = stored;
  trailing.push_back(0);
  EXPECT_THROW(SecretTree::deserialize(trailing), RatchetError);
  // Any single damaged byte is either refused or yields a well-formed tree; never a crash.
  for (size_t i = 0; i < stored.size(); ++i) {
    Bytes damaged = stored;
    damaged[i] ^= 0xa5;
    try {
      // Only RatchetError is caught, so any other exception type fails the test.
      SecretTree::deserialize(damaged);
    } catch (const RatchetError&) {
    }
  }
  // The secret must be 32 bytes long and the tree must have at least one leaf.
  EXPECT_THROW(SecretTree(Bytes(31, 0), 4), RatchetError);
  EXPECT_THROW(SecretTree(Bytes(32, 0), 0), RatchetError);
}

}  // namespace
