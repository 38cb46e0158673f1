// HPKE base mode against the RFC 9180 vectors of our suite, then the failure paths.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <map>

#include "e2ee/mls/hpke.h"
#include "tests/support/paths/build_paths.h"

using namespace veko::mls;
using json = nlohmann::json;

namespace {

Bytes hx(const json& v) { return from_hex(v.get<std::string>()); }

json load_vectors() {
  std::ifstream in(veko::test::testdataDir() + "/hpke/test-vectors.json");
  if (!in) throw std::runtime_error("HPKE vectors missing");
  return json::parse(in);
}

TEST(MlsHpke, Rfc9180BaseModeVectors) {
  json all = load_vectors();
  int cases = 0;
  for (const auto& v : all) {
    // Only our suite; the file's other entry is the export-only AEAD, which MLS suite 1 never uses.
    if (v["mode"] != 0 || v["kem_id"] != 0x20 || v["kdf_id"] != 1 || v["aead_id"] != 1) continue;
    ++cases;
    // The vectors fix the input keying material, so deriving from it reproduces the ephemeral key
    // as well. Passing eph into encap and setup_base_s is what makes their otherwise random output
    // comparable with the file.
    KeyPair eph = hpke::derive_key_pair(hx(v["ikmE"]));
    KeyPair rcp = hpke::derive_key_pair(hx(v["ikmR"]));
    EXPECT_EQ(eph.private_key, hx(v["skEm"]));
    EXPECT_EQ(eph.public_key, hx(v["pkEm"]));
    EXPECT_EQ(rcp.private_key, hx(v["skRm"]));
    EXPECT_EQ(rcp.public_key, hx(v["pkRm"]));

    hpke::Encapsulation e = hpke::encap(rcp.public_key, eph);
    EXPECT_EQ(e.enc, hx(v["enc"]));
    EXPECT_EQ(e.shared_secret, hx(v["shared_secret"]));
    EXPECT_EQ(hpke::decap(e.enc, rcp.private_key), e.shared_secret);
    // The same decapsulation with the recipient's public key supplied by the caller; both forms
    // must agree.
    EXPECT_EQ(hpke::decap(e.enc, rcp.private_key, rcp.public_key), e.shared_secret);

    Bytes info = hx(v["info"]);
    hpke::SenderContext s = hpke::setup_base_s(rcp.public_key, info, eph);
    hpke::Context r = hpke::setup_base_r(s.enc, rcp.private_key, info);
    EXPECT_EQ(s.enc, hx(v["enc"]));
    EXPECT_EQ(s.context.key(), hx(v["key"]));
    EXPECT_EQ(s.context.base_nonce(), hx(v["base_nonce"]));
    EXPECT_EQ(s.context.exporter_secret(), hx(v["exporter_secret"]));
    EXPECT_EQ(r.key(), s.context.key());

    // Sorted by sequence number, so rbegin gives the highest one listed. A duplicate number would
    // overwrite its twin and fail the size check.
    std::map<uint64_t, json> by_sequence;
    for (const auto& enc : v["encryptions"]) by_sequence[enc["sequence_number"].get<uint64_t>()] = enc;
    ASSERT_EQ(by_sequence.size(), 6u);
    const uint64_t last = by_sequence.rbegin()->first;
    // Both sides advance through every sequence number; the vectors list only some of them.
    for (uint64_t seq = 0; seq <= last; ++seq) {
      ASSERT_EQ(s.context.sequence(), seq);
      auto it = by_sequence.find(seq);
      if (it == by_sequence.end()) {
        // An unlisted number still needs a seal and an open, because the contexts advance their
        // own counters. If the file listed 2 and 4 but not 3, skipping 3 would leave message 4
        // sealed under the nonce of 3.
        Bytes filler = s.context.seal({}, {});
        ASSERT_TRUE(r.open({}, filler).has_value());
        continue;
      }
      const json& enc = it->second;
      EXPECT_EQ(s.context.nonce(seq), hx(enc["nonce"])) << seq;
      Bytes ct = s.context.seal(hx(enc["aad"]), hx(enc["pt"]));
      EXPECT_EQ(ct, hx(enc["ct"])) << seq;
      EXPECT_EQ(r.open(hx(enc["aad"]), ct), hx(enc["pt"])) << seq;
    }

    ASSERT_EQ(v["exports"].size(), 3u);
    for (const auto& ex : v["exports"]) {
      Bytes ctx = hx(ex["exporter_context"]);
      size_t len = ex["L"].get<size_t>();
      // By now both contexts have run through the whole message sequence, and the exports still
      // have to match, so they must not depend on the message counter.
      EXPECT_EQ(s.context.export_secret(ctx, len), hx(ex["exported_value"]));
      EXPECT_EQ(r.export_secret(ctx, len), hx(ex["exported_value"]));
    }
  }
  // Guards against a filter that matches nothing, which would let the test pass without comparing
  // anything.
  EXPECT_EQ(cases, 1);
}

TEST(MlsHpke, SingleShotAndFailures) {
  KeyPair rcp = x25519_generate();
  Bytes info = bytes_of("info"), aad = bytes_of("aad"), pt = bytes_of("group secrets");
  // No ephemeral key is passed, so enc and the ciphertext change from run to run; the test can
  // check only the size and the round trip.
  hpke::Sealed sealed = hpke::seal_base(rcp.public_key, info, aad, pt);
  EXPECT_EQ(sealed.enc.size(), hpke::kEncSize);
  EXPECT_EQ(hpke::open_base(sealed.enc, rcp.private_key, info, aad, sealed.ciphertext), pt);

  // Wrong info, aad, recipient or ciphertext: no plaintext.
  EXPECT_EQ(hpke::open_base(sealed.enc, rcp.private_key, bytes_of("other"), aad, sealed.ciphertext), std::nullopt);
  EXPECT_EQ(hpke::open_base(sealed.enc, rcp.private_key, info, {}, sealed.ciphertext), std::nullopt);
  EXPECT_EQ(hpke::open_base(sealed.enc, x25519_generate().private_key, info, aad, sealed.ciphertext), std::nullopt);
  Bytes tampered = sealed.ciphertext;
  // The plaintext is 13 bytes, so index 3 lies in its encrypted part, ahead of the tag; the tag
  // has to cover it.
  tampered[3] ^= 0x10;
  EXPECT_EQ(hpke::open_base(sealed.enc, rcp.private_key, info, aad, tampered), std::nullopt);
  // Shorter than an AEAD tag, so there is nothing to split off; this must count as a failed open.
  EXPECT_EQ(hpke::open_base(sealed.enc, rcp.private_key, info, aad, {}), std::nullopt);

  // A malformed or low-order enc is refused outright rather than yielding a predictable key.
  EXPECT_THROW(hpke::open_base(Bytes(31, 1), rcp.private_key, info, aad, sealed.ciphertext), CryptoError);
  EXPECT_THROW(hpke::open_base(Bytes(32, 0), rcp.private_key, info, aad, sealed.ciphertext), CryptoError);
  EXPECT_THROW(hpke::seal_base(Bytes(32, 0), info, aad, pt), CryptoError);
  EXPECT_THROW(hpke::seal_base(Bytes(33, 9), info, aad, pt), CryptoError);

  // A failed open does not consume a sequence number: the next genuine message still opens.
  hpke::SenderContext s = hpke::setup_base_s(rcp.public_key, info);
  hpke::Context r = hpke::setup_base_r(s.enc, rcp.private_key, info);
  Bytes first = s.context.seal(aad, pt);
  Bytes second = s.context.seal(aad, pt);
  // Same aad and plaintext, but sequence numbers 0 and 1 give different nonces and so different
  // ciphertexts.
  EXPECT_NE(first, second);
  // second was sealed at sequence 1 while r still stands at 0, so the nonces differ and the open
  // fails. Only after first has moved r on to 1 does the same ciphertext open.
  EXPECT_EQ(r.open(aad, second), std::nullopt);
  EXPECT_EQ(r.sequence(), 0u);
  EXPECT_EQ(r.open(aad, first), pt);
  EXPECT_EQ(r.open(aad, second), pt);
}

}  // namespace
