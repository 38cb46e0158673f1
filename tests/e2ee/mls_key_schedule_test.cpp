// The epoch key schedule against key-schedule.json and psk_secret.json (ciphersuite 1).

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "e2ee/mls/cipher_suite.h"
#include "e2ee/mls/key_schedule.h"
#include "tests/support/paths/build_paths.h"

using namespace veko::mls;
using json = nlohmann::json;

namespace {

Bytes hx(const json& v) { return from_hex(v.get<std::string>()); }

// Returns copies of the entries for our suite, which outlive the parsed document. The list may
// come back empty, so each caller checks its size before looping or indexing.
std::vector<json> suite_cases(const char* file) {
  std::ifstream in(veko::test::testdataDir() + "/mls/" + file);
  if (!in) throw std::runtime_error(std::string(file) + " missing");
  std::vector<json> out;
  for (auto& c : json::parse(in))
    if (c["cipher_suite"] == kCipherSuite) out.push_back(c);
  return out;
}

// Minimal TLS encoding of the two structs the vectors feed in (short vectors only).
void put_vector(Bytes& out, ByteView v) {
  // MLS writes a vector's length as a variable-size integer whose top two bits give the width of
  // the prefix. Up to 63 those bits are zero and one byte is enough: a 32-byte hash gets the
  // prefix 0x20. A length of 64 would need the two-byte form.
  if (v.size() >= 64) throw std::runtime_error("test encoder handles short vectors only");
  out.push_back(static_cast<uint8_t>(v.size()));
  out.insert(out.end(), v.begin(), v.end());
}

Bytes group_context(ByteView group_id, uint64_t epoch, ByteView tree_hash, ByteView confirmed) {
  Bytes out = {0x00, 0x01, 0x00, 0x01};  // mls10, ciphersuite 1
  put_vector(out, group_id);
  // Big-endian, top byte first: epoch 1 becomes seven zero bytes and then 0x01.
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(epoch >> (8 * i)));
  put_vector(out, tree_hash);
  put_vector(out, confirmed);
  out.push_back(0x00);  // no extensions
  return out;
}

// The nonce is part of the encoded id, so the same PSK id used with another nonce feeds different
// bytes into the derivation.
Bytes external_psk_id(ByteView id, ByteView nonce) {
  Bytes out = {0x01};  // external
  put_vector(out, id);
  put_vector(out, nonce);
  return out;
}

TEST(MlsKeySchedule, ChainedEpochsMatchVectors) {
  auto cases = suite_cases("key-schedule.json");
  ASSERT_EQ(cases.size(), 1u);
  const json& c = cases[0];
  Bytes group_id = hx(c["group_id"]);
  Bytes init_secret = hx(c["initial_init_secret"]);
  uint64_t epoch = 0;
  for (const auto& e : c["epochs"]) {
    SCOPED_TRACE(epoch);
    Bytes ctx = group_context(group_id, epoch, hx(e["tree_hash"]), hx(e["confirmed_transcript_hash"]));
    // Checks the test's own encoder first and stops on a mismatch, since a wrong context would
    // make the secrets below differ for a reason outside the key schedule.
    ASSERT_EQ(ctx, hx(e["group_context"]));

    EpochSecrets s = advance_epoch(init_secret, hx(e["commit_secret"]), hx(e["psk_secret"]), ctx);
    EXPECT_EQ(s.joiner_secret, hx(e["joiner_secret"]));
    EXPECT_EQ(s.welcome_secret, hx(e["welcome_secret"]));
    EXPECT_EQ(s.sender_data_secret, hx(e["sender_data_secret"]));
    EXPECT_EQ(s.encryption_secret, hx(e["encryption_secret"]));
    EXPECT_EQ(s.exporter_secret, hx(e["exporter_secret"]));
    EXPECT_EQ(s.epoch_authenticator, hx(e["epoch_authenticator"]));
    EXPECT_EQ(s.external_secret, hx(e["external_secret"]));
    EXPECT_EQ(s.confirmation_key, hx(e["confirmation_key"]));
    EXPECT_EQ(s.membership_key, hx(e["membership_key"]));
    EXPECT_EQ(s.resumption_psk, hx(e["resumption_psk"]));
    EXPECT_EQ(s.init_secret, hx(e["init_secret"]));
    EXPECT_EQ(external_key_pair(s.external_secret).public_key, hx(e["external_pub"]));

    // A joiner reaches the same epoch from the joiner secret alone.
    EpochSecrets joined = derive_epoch_secrets(s.joiner_secret, hx(e["psk_secret"]), ctx);
    EXPECT_EQ(joined.epoch_authenticator, s.epoch_authenticator);
    EXPECT_EQ(derive_welcome_secret(s.joiner_secret, hx(e["psk_secret"])), s.welcome_secret);

    const json& x = e["exporter"];
    // The file's exporter label is used as the text it is written as, not as the bytes it spells.
    EXPECT_EQ(
        mls_exporter(s.exporter_secret, x["label"].get<std::string>(), hx(x["context"]), x["length"].get<uint16_t>()),
        hx(x["secret"]));

    // The next epoch starts from the secret computed here, not from one read from the file, so the
    // epochs are tested as a chain and must run in file order.
    init_secret = s.init_secret;
    ++epoch;
  }
  // An empty or shortened epoch list would otherwise pass unnoticed.
  EXPECT_EQ(epoch, 5u);
}

TEST(MlsKeySchedule, PskSecretMatchesVectors) {
  auto cases = suite_cases("psk_secret.json");
  ASSERT_FALSE(cases.empty());
  bool saw_empty = false;
  for (const auto& c : cases) {
    std::vector<PskInput> psks;
    for (const auto& p : c["psks"])
      psks.push_back({external_psk_id(hx(p["psk_id"]), hx(p["psk_nonce"])), hx(p["psk"])});
    // Records whether the file itself covers the case of no PSKs, which the check after the loop
    // requires.
    saw_empty |= psks.empty();
    EXPECT_EQ(derive_psk_secret(psks), hx(c["psk_secret"])) << psks.size() << " psks";
  }
  EXPECT_TRUE(saw_empty);
  EXPECT_EQ(derive_psk_secret({}), zero_secret());
}

TEST(MlsKeySchedule, WelcomeKeyAndConfirmationTag) {
  // An arbitrary input: no expected value exists for it here, so only the output lengths are
  // checked.
  Bytes welcome = Bytes(32, 7);
  WelcomeKey k = welcome_key(welcome);
  EXPECT_EQ(k.key.size(), kAeadKeySize);
  EXPECT_EQ(k.nonce.size(), kAeadNonceSize);
  Bytes key = Bytes(32, 1), hash = Bytes(32, 2);
  Bytes tag = confirmation_tag(key, hash);
  EXPECT_TRUE(verify_confirmation_tag(key, hash, tag));
  // The tag is 32 bytes, so this flips one bit in its last byte; a comparison that stopped early
  // would miss it.
  tag[31] ^= 1;
  EXPECT_FALSE(verify_confirmation_tag(key, hash, tag));
  // A missing tag must give false, not count as a match over zero bytes.
  EXPECT_FALSE(verify_confirmation_tag(key, hash, {}));
}

}  // namespace
