// The labelled MLS primitives against crypto-basics.json (ciphersuite 1).

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <vector>

#include "e2ee/mls/cipher_suite.h"
#include "e2ee/mls/crypto.h"
#include "e2ee/mls/labels.h"
#include "tests/support/paths/build_paths.h"

using namespace veko::mls;
using json = nlohmann::json;

namespace {

Bytes hx(const json& v) { return from_hex(v.get<std::string>()); }

json suite_case() {
  std::ifstream in(veko::test::testdataDir() + "/mls/crypto-basics.json");
  if (!in) throw std::runtime_error("crypto-basics.json missing");
  for (const auto& c : json::parse(in))
    if (c["cipher_suite"] == kCipherSuite) return c;
  throw std::runtime_error("no suite-1 case");
}

TEST(MlsCryptoBasics, DerivationsMatchVectors) {
  json c = suite_case();
  const json& r = c["ref_hash"];
  EXPECT_EQ(ref_hash(r["label"].get<std::string>(), hx(r["value"])), hx(r["out"]));

  const json& e = c["expand_with_label"];
  EXPECT_EQ(
      expand_with_label(hx(e["secret"]), e["label"].get<std::string>(), hx(e["context"]), e["length"].get<uint16_t>()),
      hx(e["out"]));

  const json& d = c["derive_secret"];
  EXPECT_EQ(derive_secret(hx(d["secret"]), d["label"].get<std::string>()), hx(d["out"]));

  const json& t = c["derive_tree_secret"];
  EXPECT_EQ(derive_tree_secret(hx(t["secret"]), t["label"].get<std::string>(), t["generation"].get<uint32_t>(),
                               t["length"].get<uint16_t>()),
            hx(t["out"]));
}

TEST(MlsCryptoBasics, SignWithLabel) {
  const json s = suite_case()["sign_with_label"];
  const std::string label = s["label"];
  Bytes priv = hx(s["priv"]), pub = hx(s["pub"]), content = hx(s["content"]), sig = hx(s["signature"]);
  EXPECT_EQ(ed25519_from_seed(priv).public_key, pub);
  EXPECT_TRUE(verify_with_label(pub, label, content, sig));
  // Ed25519 is deterministic, so our own signature is the vector's.
  EXPECT_EQ(sign_with_label(priv, label, content), sig);
  // The label is part of what is signed: the same bytes under another label, or unlabelled, fail.
  EXPECT_FALSE(verify_with_label(pub, label + "x", content, sig));
  EXPECT_FALSE(ed25519_verify(pub, content, sig));
  EXPECT_FALSE(verify_with_label(pub, label, content, Bytes(sig.begin(), sig.end() - 1)));
}

// Verification keys are kept between calls; a signature must still be checked against the key it
// is given, whether that key, another one or none was used before, and after the kept keys turn over.
TEST(MlsCryptoBasics, VerificationUsesTheKeyItIsGiven) {
  std::vector<KeyPair> keys;
  for (int i = 0; i < 40; ++i) keys.push_back(ed25519_generate());
  const Bytes message = bytes_of("kept keys");
  const Bytes signature = ed25519_sign(keys[0].private_key, message);
  for (int round = 0; round < 2; ++round) {
    EXPECT_TRUE(ed25519_verify(keys[0].public_key, message, signature)) << round;
    for (std::size_t i = 1; i < keys.size(); ++i) {
      EXPECT_FALSE(ed25519_verify(keys[i].public_key, message, signature)) << round << " " << i;
    }
    EXPECT_FALSE(ed25519_verify(keys[0].public_key, bytes_of("kept keyz"), signature)) << round;
  }
}

TEST(MlsCryptoBasics, EncryptWithLabel) {
  const json e = suite_case()["encrypt_with_label"];
  const std::string label = e["label"];
  Bytes priv = hx(e["priv"]), pub = hx(e["pub"]), context = hx(e["context"]), pt = hx(e["plaintext"]);
  EXPECT_EQ(x25519_public_from_private(priv), pub);
  EXPECT_EQ(decrypt_with_label(priv, label, context, hx(e["kem_output"]), hx(e["ciphertext"])), pt);

  LabeledCiphertext mine = encrypt_with_label(pub, label, context, pt);
  EXPECT_EQ(decrypt_with_label(priv, label, context, mine.kem_output, mine.ciphertext), pt);
  EXPECT_EQ(decrypt_with_label(priv, label + "x", context, mine.kem_output, mine.ciphertext), std::nullopt);
  EXPECT_EQ(decrypt_with_label(priv, label, bytes_of("other"), mine.kem_output, mine.ciphertext), std::nullopt);

  // Sealing to many under one context hashes the context once; each recipient opens as from the
  // single-shot form, with or without its public key at hand.
  const LabeledSealer sealer(label, context);
  for (int i = 0; i < 2; ++i) {
    const LabeledCiphertext many = sealer.encrypt(pub, pt);
    EXPECT_EQ(decrypt_with_label(priv, label, context, many.kem_output, many.ciphertext), pt);
    EXPECT_EQ(decrypt_with_label(priv, pub, label, context, many.kem_output, many.ciphertext), pt);
    EXPECT_EQ(decrypt_with_label(priv, label, bytes_of("other"), many.kem_output, many.ciphertext), std::nullopt);
  }
}

TEST(MlsCryptoBasics, References) {
  // Both references are RefHash with their fixed labels; long inputs take the 2- and 4-byte varints.
  for (size_t n : {0u, 63u, 64u, 16383u, 16384u}) {
    Bytes value(n, 0x5a);
    EXPECT_EQ(make_key_package_ref(value), ref_hash("MLS 1.0 KeyPackage Reference", value));
    EXPECT_EQ(make_proposal_ref(value), ref_hash("MLS 1.0 Proposal Reference", value));
    EXPECT_NE(make_key_package_ref(value), make_proposal_ref(value));
  }
  // RefHashInput for a 64-byte value starts its length with the 2-byte varint 0x4040.
  Bytes value(64, 1);
  const uint8_t header[] = {0x01, 'L', 0x40, 0x40};
  EXPECT_EQ(ref_hash("L", value), sha256(concat({header, value})));
}

}  // namespace
