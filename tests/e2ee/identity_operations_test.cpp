// Identity, signing and signature checks through the JSON call.
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <thread>

#include "e2ee/base64.h"
#include "e2ee/key_packages.h"
#include "e2ee/mls/codec.h"
#include "e2ee/mls/key_package.h"
#include "engine_test_support.h"

namespace veko::e2ee::test {
namespace {

// Drives the engine through JSON requests and checks either the error code or the result, from
// creating an identity to signing, verifying and making key packages. newDevice supplies an
// identity with its public key and state, and that state goes back in with each request that needs
// the private key. Replies carry a state too, which the tests compare with the one sent. For P-256
// the signature comes from libcrypto, so the check does not rest on a signature the engine made.
std::string b64(const std::string& text) { return base64Encode(Bytes(text.begin(), text.end())); }

// Leaves "algorithm" out, so a bare request is checked against an Ed25519 key; tests add the
// member when they need another choice. Verifying takes no state, only the public key.
Json verifyRequest(const std::string& payload, const std::string& key, const std::string& signature) {
  return {{"op", "verify"}, {"payload", payload}, {"publicKey", key}, {"signature", signature}};
}

TEST(IdentityOperations, InitializeChecksTheIdentity) {
  // 100 + 1 + 99 gives exactly 200 characters, which is accepted; the case below with one more,
  // 201, is refused.
  const std::string ok200 = std::string(100, 'a') + ":" + std::string(99, 'b');
  struct Case {
    std::string identity;
    std::string error;
  };
  // An empty error means success. "aab" has no colon and is a bad identity, while an empty string
  // is already refused as a bad request.
  for (const auto& c : {Case{"a:b", ""}, Case{"aab", "invalid_identity"}, Case{ok200, ""},
                        Case{ok200 + "c", "invalid_identity"}, Case{"", "invalid_request"}}) {
    EXPECT_EQ(errorOf(call({{"op", "initialize"}, {"identity", c.identity}})), c.error) << c.identity.size();
  }
  // A number where a string belongs is an error of the request, not of the identity.
  EXPECT_EQ(errorOf(call({{"op", "initialize"}, {"identity", 5}})), "invalid_request");
  // A state member is not looked at.
  EXPECT_EQ(errorOf(call({{"op", "initialize"}, {"identity", "a:b"}, {"state", nullptr}})), "");
}

TEST(IdentityOperations, EachInitializeMakesANewKey) {
  const Device one = newDevice("acct:dev");
  const Device two = newDevice("acct:dev");
  // Both devices have the same identity string, so differing keys show that the key is not derived
  // from the name.
  EXPECT_NE(one.publicKey, two.publicKey);
  const Json identity = resultOf(call({{"op", "identity"}, {"state", one.state}}));
  // Compares the whole object, so an extra member in the result would fail here too.
  EXPECT_EQ(identity, Json({{"identity", "acct:dev"}, {"protocol", "mls-1"}, {"publicKey", one.publicKey}}));
}

TEST(IdentityOperations, SignThenVerify) {
  const Device device = newDevice("acct:dev");
  const std::string payload = b64("signed bytes");
  const Json signed_ = call({{"op", "sign"}, {"state", device.state}, {"payload", payload}});
  const std::string signature = resultOf(signed_).at("signature");
  EXPECT_EQ(base64Decode(signature)->size(), 64u);
  // Signing changes nothing in the state, so a caller has nothing new to store afterwards.
  EXPECT_EQ(stateOf(signed_), device.state);

  // at() throws when a member is absent, so an error reply fails the test instead of passing for
  // "not valid".
  const auto valid = [](const Json& request) { return call(request).at("output").at("valid").get<bool>(); };
  EXPECT_TRUE(valid(verifyRequest(payload, device.publicKey, signature)));
  Json withAlgorithm = verifyRequest(payload, device.publicKey, signature);
  // An algorithm that is not a string is treated as if it were absent, and the check still
  // succeeds.
  withAlgorithm["algorithm"] = 7;
  EXPECT_TRUE(valid(withAlgorithm));
  withAlgorithm["algorithm"] = "ed25519";
  EXPECT_TRUE(valid(withAlgorithm));
  // The verify output is the result object itself.
  EXPECT_EQ(call(withAlgorithm), Json({{"ok", true}, {"output", {{"valid", true}}}}));

  // The payload differs from the signed one only in the case of its last letter.
  EXPECT_FALSE(valid(verifyRequest(b64("signed byteS"), device.publicKey, signature)));
  Bytes key = *base64Decode(device.publicKey);
  // A 31-byte key is still good base64, so the answer is a plain false and not an error. The
  // 63-byte signature below behaves the same way.
  key.pop_back();
  EXPECT_FALSE(valid(verifyRequest(payload, base64Encode(key), signature)));
  Bytes shortSignature = *base64Decode(signature);
  shortSignature.pop_back();
  EXPECT_FALSE(valid(verifyRequest(payload, device.publicKey, base64Encode(shortSignature))));

  // Names are matched by exact case: "Ed25519" is refused though "ed25519" passes. An empty string
  // is still a string, so unlike the number 7 it is not ignored.
  for (const char* name : {"P256", "Ed25519", ""}) {
    withAlgorithm["algorithm"] = name;
    EXPECT_EQ(errorOf(call(withAlgorithm)), "unsupported_algorithm") << name;
  }
  // An empty signature is refused as a bad request before any decoding, while text outside the
  // base64 alphabet is an encoding error.
  EXPECT_EQ(errorOf(call(verifyRequest(payload, device.publicKey, ""))), "invalid_request");
  EXPECT_EQ(errorOf(call(verifyRequest(payload, device.publicKey, "!!!!"))), "invalid_encoding");
  // Q and R carry 12 bits, 010000 010001: one byte, 0x41, and four spare bits, 0001. Spare bits
  // must be zero, so only "QQ==" is accepted for that byte.
  EXPECT_EQ(errorOf(call({{"op", "sign"}, {"state", device.state}, {"payload", "QR=="}})), "invalid_encoding");
  EXPECT_EQ(errorOf(call({{"op", "sign"}, {"state", device.state}})), "invalid_request");
}

// Lets unique_ptr release the key on each way out of the test, including an early return from an
// ASSERT.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};

TEST(IdentityOperations, VerifyP256) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_EC_gen("P-256"));
  ASSERT_TRUE(key);
  const std::string message = "update manifest";
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key.get()), 1);
  std::size_t length = 0;
  // With a null output the call only reports the largest size the signature can have, which sizes
  // the buffer for the real call.
  EVP_DigestSign(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  Bytes der(length);
  ASSERT_EQ(
      EVP_DigestSign(ctx, der.data(), &length, reinterpret_cast<const unsigned char*>(message.data()), message.size()),
      1);
  // A DER signature varies in length with its two integers, so the buffer is cut to what the
  // second call wrote.
  der.resize(length);
  EVP_MD_CTX_free(ctx);

  // Sets the encoding on the key itself before exporting it, so each call chooses its own form: 65
  // bytes uncompressed or 33 compressed.
  const auto point = [&](point_conversion_form_t form) {
    EVP_PKEY_set_utf8_string_param(key.get(), "point-format",
                                   form == POINT_CONVERSION_COMPRESSED ? "compressed" : "uncompressed");
    Bytes out;
    unsigned char* buffer = nullptr;
    // The library allocates the buffer and the caller owns it, so it is copied into out and then
    // freed.
    const std::size_t n = EVP_PKEY_get1_encoded_public_key(key.get(), &buffer);
    out.assign(buffer, buffer + n);
    OPENSSL_free(buffer);
    return out;
  };
  const auto valid = [&](const Bytes& publicKey, const Bytes& signature) {
    Json request = verifyRequest(b64(message), base64Encode(publicKey), base64Encode(signature));
    request["algorithm"] = "p256";
    return call(request).at("output").at("valid").get<bool>();
  };
  EXPECT_TRUE(valid(point(POINT_CONVERSION_UNCOMPRESSED), der));
  EXPECT_TRUE(valid(point(POINT_CONVERSION_COMPRESSED), der));

  // The same signature as raw r || s is not DER and does not verify.
  const unsigned char* p = der.data();
  // d2i moves the pointer it is given past what it parsed, so it gets p and not the vector's own
  // pointer.
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  ASSERT_NE(sig, nullptr);
  Bytes raw(64);
  // The padded form fills all 32 bytes even when the integer has leading zero bytes; otherwise r
  // and s could slip out of their halves.
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw.data(), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw.data() + 32, 32);
  ECDSA_SIG_free(sig);
  EXPECT_FALSE(valid(point(POINT_CONVERSION_UNCOMPRESSED), raw));
  // The prefix 4 promises 64 bytes of coordinates but three follow; a malformed point also yields
  // false, not an error.
  EXPECT_FALSE(valid(Bytes{4, 1, 2, 3}, der));
}

TEST(IdentityOperations, KeyPackageIsARawSignedPackageWithItsPrivateKeysStored) {
  const Device device = newDevice("acct:dev");
  const Json reply = call({{"op", "key_package"}, {"state", device.state}});
  const std::string text = resultOf(reply).at("keyPackage");
  const Bytes bytes = *base64Decode(text);
  // Decoding straight to KeyPackage shows that the bytes have no message wrapper around them.
  const auto package = mls::decode_from_bytes<mls::KeyPackage>(bytes, "key package");
  EXPECT_TRUE(validateKeyPackage(package));
  EXPECT_EQ(package.cipher_suite, 1);
  EXPECT_EQ(package.leaf_node.credential.type, 1);
  EXPECT_EQ(package.leaf_node.credential.identity, mls::bytes_of("acct:dev"));
  EXPECT_EQ(base64Encode(package.leaf_node.signature_key), device.publicKey);
  EXPECT_TRUE(package.extensions.empty());
  EXPECT_TRUE(package.leaf_node.extensions.empty());
  // 7'257'600 seconds are 84 days, so the whole span is 84 days and one hour.
  EXPECT_EQ(package.leaf_node.lifetime.not_after - package.leaf_node.lifetime.not_before, 3'600u + 7'257'600u);
  // The private halves stay behind in the record for the join.
  EXPECT_EQ(stateOf(reply).at("records").size(), device.state.at("records").size() + 1);

  auto tampered = package;
  // The fields are changed without signing again, so the signatures no longer match the content.
  tampered.leaf_node.credential.identity = mls::bytes_of("acct:other");
  EXPECT_FALSE(validateKeyPackage(tampered));
  tampered = package;
  // init_key lies outside the leaf node, so the leaf stays intact and the package around it has to
  // be checked as well.
  tampered.init_key[0] ^= 1;
  EXPECT_FALSE(validateKeyPackage(tampered));
  tampered = package;
  // Takes the span from 7'261'200 seconds down to 3'599.
  tampered.leaf_node.lifetime.not_after -= 7'257'601;
  EXPECT_FALSE(validateKeyPackage(tampered));
}

TEST(IdentityOperations, CallsOnTwoThreadsAreIndependent) {
  const Device device = newDevice("acct:dev");
  Json first;
  Json second;
  // Each thread writes only its own reply and reads the shared device; the replies may be read
  // once both threads are joined.
  std::thread a([&] { first = call({{"op", "key_package"}, {"state", device.state}}); });
  std::thread b([&] { second = call({{"op", "key_package"}, {"state", device.state}}); });
  a.join();
  b.join();
  const std::size_t before = device.state.at("records").size();
  ASSERT_EQ(stateOf(first).at("records").size(), before + 1);
  ASSERT_EQ(stateOf(second).at("records").size(), before + 1);
  // Both calls start from the same state and each adds one record, so equal results would mean
  // that they drew the same keys.
  EXPECT_NE(stateOf(first), stateOf(second));
  EXPECT_NE(resultOf(first).at("keyPackage"), resultOf(second).at("keyPackage"));
}

}  // namespace
}  // namespace veko::e2ee::test
