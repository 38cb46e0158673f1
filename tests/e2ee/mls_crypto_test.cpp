// The libcrypto wrappers against the published vectors of each primitive (RFC 4231, 5869, 7748, 8032,
// the published GCM test cases) and against malformed input, which must fail cleanly.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include "e2ee/mls/crypto.h"

using namespace veko::mls;

namespace {

// Compares each primitive with fixed answers, with libcrypto called directly, or with its own
// inverse, and then feeds it damaged input. The tests pin down how failure is reported: a wrong
// size for a key or nonce that the caller supplies throws CryptoError, a sealed text that doesn't
// open gives nullopt, and a signature check answers false even for a malformed key. Keys and
// random bytes that the library keeps between calls are exercised by repeated use, by threads and
// across a fork.
Bytes h(const char* hex) { return from_hex(hex); }

TEST(MlsBytes, HexRoundTripAndRejectsBadText) {
  // Reading takes either case of letter; writing gives lower case.
  EXPECT_EQ(to_hex(h("00ff10Ab")), "00ff10ab");
  // An odd number of digits and a character that is not a digit are both refused.
  EXPECT_THROW(from_hex("abc"), std::invalid_argument);
  EXPECT_THROW(from_hex("zz"), std::invalid_argument);
  EXPECT_TRUE(equal_constant_time(h("0102"), h("0102")));
  EXPECT_FALSE(equal_constant_time(h("0102"), h("0103")));
  // The first two bytes agree, so it is the length that makes these unequal.
  EXPECT_FALSE(equal_constant_time(h("0102"), h("010203")));
  Bytes secret = h("deadbeef");
  // Wiping also empties the vector, so its old size is gone afterwards.
  wipe(secret);
  EXPECT_TRUE(secret.empty());
}

TEST(MlsCrypto, HashAndMac) {
  EXPECT_EQ(to_hex(sha256(bytes_of("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Empty input is valid and has a hash of its own.
  EXPECT_EQ(to_hex(sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // RFC 4231 test case 2.
  EXPECT_EQ(to_hex(hmac_sha256(bytes_of("Jefe"), bytes_of("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // An empty key is HMAC's zero-padded block: the same as HashLen zero bytes.
  EXPECT_EQ(hmac_sha256({}, bytes_of("x")), hmac_sha256(Bytes(32, 0), bytes_of("x")));
}

// HMAC and HKDF-Expand against libcrypto's own, for keys shorter than, as long as and longer than
// SHA-256's block, and outputs of one block, several blocks and a part of one.
TEST(MlsCrypto, MacAndExpandGiveWhatTheLibraryGives) {
  // 63, 64 and 65 surround the 64-byte block: a shorter key is padded with zeros, while a longer
  // one is hashed first and its hash used as the key.
  for (const size_t key_size : {0u, 1u, 32u, 63u, 64u, 65u, 131u}) {
    for (const size_t data_size : {0u, 5u, 64u, 200u}) {
      const Bytes key(key_size, 0xa5), data(data_size, 0x3c);
      uint8_t expected[32];
      unsigned int len = 0;
      static const uint8_t none = 0;  // the library reads a null key as "no key given"
      HMAC(EVP_sha256(), key.empty() ? &none : key.data(), static_cast<int>(key.size()), data.data(), data.size(),
           expected, &len);
      EXPECT_EQ(hmac_sha256(key, data), Bytes(expected, expected + len)) << key_size << " " << data_size;
    }
  }
  const Bytes prk = hmac_sha256(bytes_of("salt"), bytes_of("input key material"));
  // 33 needs a second block for a single byte, and 255 * 32 = 8160 is the longest output HKDF
  // allows.
  for (const size_t length : {1u, 16u, 32u, 33u, 64u, 100u, 255u * 32}) {
    for (const size_t info_size : {0u, 10u, 70u}) {
      const Bytes info(info_size, 0x77);
      Bytes expected(length);
      EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
      EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
      // The parameters below hold pointers to mode, digest, prk and info, so these must live until
      // the derive call has returned.
      int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
      char digest[] = "SHA256";
      // Expand-only mode takes prk as the key as it is, without an extract step. The list must
      // finish with the end marker, which is how the library finds its length.
      OSSL_PARAM params[] = {
          OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
          OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
          OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(prk.data()), prk.size()),
          OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<uint8_t*>(info.data()), info.size()),
          OSSL_PARAM_construct_end()};
      ASSERT_EQ(EVP_KDF_derive(ctx, expected.data(), expected.size(), params), 1);
      EVP_KDF_CTX_free(ctx);
      EVP_KDF_free(kdf);
      EXPECT_EQ(hkdf_expand(prk, info, length), expected) << length << " " << info_size;
    }
  }
}

TEST(MlsCrypto, HkdfRfc5869) {
  // The second case has an empty salt and empty info, which must work like other values. 42 bytes
  // are one full block of 32 and 10 bytes of the next.
  struct Case {
    const char *ikm, *salt, *info;
    size_t length;
    const char *prk, *okm;
  } cases[] = {
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9", 42,
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    // The salt comes first and the key material second. Both are byte strings, so swapping them
    // would compile and give a wrong key.
    Bytes prk = hkdf_extract(h(c.salt), h(c.ikm));
    EXPECT_EQ(to_hex(prk), c.prk);
    EXPECT_EQ(to_hex(hkdf_expand(prk, h(c.info), c.length)), c.okm);
  }
  Bytes prk(32, 1);
  // The block counter is one byte starting at 1, so 255 blocks are the limit; one byte more must
  // throw, while a length of 0 simply gives nothing.
  EXPECT_EQ(hkdf_expand(prk, {}, 255 * 32).size(), 255u * 32);
  EXPECT_TRUE(hkdf_expand(prk, {}, 0).empty());
  EXPECT_THROW(hkdf_expand(prk, {}, 255 * 32 + 1), CryptoError);
  // The key for expanding must be at least as long as the hash, 32 bytes, so 31 is refused even
  // for a short output.
  EXPECT_THROW(hkdf_expand(Bytes(31, 1), {}, 16), CryptoError);
}

TEST(MlsCrypto, AesGcmKnownAnswersAndTampering) {
  // Published GCM test cases 2 and 14: zero key, zero nonce, one zero block.
  struct Case {
    // The key size selects the cipher: 16 bytes for AES-128 and 32 for AES-256.
    size_t key_size;
    // Ciphertext and tag in one string: the first 32 hex digits are the encrypted block and the
    // last 32 the tag.
    const char* sealed;
  } cases[] = {
      {16, "0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf"},
      {32, "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
  };
  for (const auto& c : cases) {
    Bytes key(c.key_size, 0), nonce(12, 0), pt(16, 0);
    Bytes sealed = aes_gcm_seal(key, nonce, {}, pt);
    EXPECT_EQ(to_hex(sealed), c.sealed);
    // Opening takes the sealed bytes whole, with the tag still at the end.
    EXPECT_EQ(aes_gcm_open(key, nonce, {}, sealed), pt);
  }

  Bytes key = random_bytes(16), nonce = random_bytes(12), aad = bytes_of("message-id");
  Bytes sealed = aes_gcm_seal(key, nonce, aad, bytes_of("hello"));
  EXPECT_EQ(aes_gcm_open(key, nonce, aad, sealed), bytes_of("hello"));
  Bytes flipped = sealed;
  // The first byte belongs to the ciphertext and the last, changed further down, to the tag.
  // Damage to either must stop the text from opening.
  flipped[0] ^= 1;
  EXPECT_EQ(aes_gcm_open(key, nonce, aad, flipped), std::nullopt);
  flipped = sealed;
  flipped.back() ^= 0x80;
  EXPECT_EQ(aes_gcm_open(key, nonce, aad, flipped), std::nullopt);
  // The additional data is not encrypted, but it must be the same on both sides.
  EXPECT_EQ(aes_gcm_open(key, nonce, bytes_of("other"), sealed), std::nullopt);
  // 15 bytes can't even hold the 16-byte tag; this counts as a text that doesn't open, not as
  // misuse by the caller.
  EXPECT_EQ(aes_gcm_open(key, nonce, aad, Bytes(15, 0)), std::nullopt);
  // An empty message seals to a tag alone and opens to an empty value, which callers must keep
  // apart from nullopt.
  EXPECT_EQ(aes_gcm_open(key, nonce, {}, aes_gcm_seal(key, nonce, {}, {})), Bytes{});

  // 24 bytes is a valid AES key size in general, but only 16 and 32 are shown to be accepted here.
  // Wrong key and nonce sizes throw, unlike damaged data.
  EXPECT_THROW(aes_gcm_seal(Bytes(24, 0), nonce, {}, {}), CryptoError);
  EXPECT_THROW(aes_gcm_seal(key, Bytes(11, 0), {}, {}), CryptoError);
  EXPECT_THROW(aes_gcm_open(Bytes(15, 0), nonce, {}, sealed), CryptoError);
}

TEST(MlsCrypto, X25519Rfc7748AndLowOrderPoints) {
  Bytes alice = h("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Bytes bob = h("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  Bytes alice_pub = x25519_public_from_private(alice);
  Bytes bob_pub = x25519_public_from_private(bob);
  EXPECT_EQ(to_hex(alice_pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(to_hex(bob_pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  // Each side combines its own private key with the other's public key, and both must reach the
  // published secret.
  EXPECT_EQ(to_hex(x25519_dh(alice, bob_pub)), shared);
  EXPECT_EQ(to_hex(x25519_dh(bob, alice_pub)), shared);
  // With the own public key passed in, nothing is derived and the secret is the same.
  EXPECT_EQ(to_hex(x25519_dh(alice, alice_pub, bob_pub)), shared);
  // The arguments are own private key, own public key, then the peer's public key. The two public
  // keys have the same type, so the order matters.
  EXPECT_EQ(to_hex(x25519_dh(bob, bob_pub, alice_pub)), shared);

  // Points of small order make the shared secret zero: 0, 1 and a point of order 8.
  for (const char* low : {"0000000000000000000000000000000000000000000000000000000000000000",
                          "0100000000000000000000000000000000000000000000000000000000000000",
                          "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"}) {
    // Such a point gives the same secret whatever the private key is, so each form of the
    // agreement must throw instead of returning zeros.
    EXPECT_THROW(x25519_dh(alice, h(low)), CryptoError) << low;
    EXPECT_THROW(x25519_dh(alice, alice_pub, h(low)), CryptoError) << low;
    EXPECT_THROW(x25519_ephemeral_agree(h(low)), CryptoError) << low;
  }
  EXPECT_THROW(x25519_ephemeral_agree(Bytes(31, 9)), CryptoError);

  // A fresh pair each time, whose secret is the one the peer computes from its public half.
  const EphemeralAgreement first = x25519_ephemeral_agree(bob_pub);
  const EphemeralAgreement second = x25519_ephemeral_agree(bob_pub);
  EXPECT_NE(first.public_key, second.public_key);
  // Going through pointers checks both agreements without copying them.
  for (const auto* agreed : {&first, &second}) {
    ASSERT_EQ(agreed->public_key.size(), kX25519KeySize);
    // The peer needs only its private key and the public half that was sent to reach the same
    // secret.
    EXPECT_EQ(agreed->shared_secret, x25519_dh(bob, agreed->public_key));
  }

  EXPECT_THROW(x25519_dh(alice, Bytes(31, 9)), CryptoError);
  EXPECT_THROW(x25519_dh(Bytes(33, 1), bob_pub), CryptoError);
  // The public key passed in as one's own is checked for length as well, although nothing is
  // derived from it.
  EXPECT_THROW(x25519_dh(alice, Bytes(31, 9), bob_pub), CryptoError);
  EXPECT_THROW(x25519_dh(Bytes(33, 1), alice_pub, bob_pub), CryptoError);
  EXPECT_THROW(x25519_public_from_private({}), CryptoError);

  KeyPair a = x25519_generate(), b = x25519_generate();
  EXPECT_NE(a.private_key, b.private_key);
  // Agreement must also hold for generated pairs, not just for the published ones.
  EXPECT_EQ(x25519_dh(a.private_key, b.public_key), x25519_dh(b.private_key, a.public_key));
}

TEST(MlsCrypto, Ed25519Rfc8032AndBadShapes) {
  // RFC 8032 section 7.1, tests 1 and 2.
  struct Case {
    // The first case signs an empty message and the second a single byte, 0x72.
    const char *seed, *pub, *msg, *sig;
  } cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2"
       "4655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302ae"
       "eb00d291612bb0c00"},
  };
  for (const auto& c : cases) {
    KeyPair kp = ed25519_from_seed(h(c.seed));
    EXPECT_EQ(to_hex(kp.public_key), c.pub);
    // The private key is the 32-byte seed itself. Ed25519 draws no random number when signing, so
    // the exact signature can be expected.
    Bytes sig = ed25519_sign(h(c.seed), h(c.msg));
    EXPECT_EQ(to_hex(sig), c.sig);
    EXPECT_TRUE(ed25519_verify(kp.public_key, h(c.msg), sig));
    // The key object loaded once derives the same public key and signs the same, every time.
    const SigningKey key(h(c.seed));
    EXPECT_EQ(to_hex(key.public_key()), c.pub);
    EXPECT_EQ(to_hex(key.sign(h(c.msg))), c.sig);
    // Signs with a temporary copy, which must hold the same key as the original.
    EXPECT_EQ(to_hex(SigningKey(key).sign(h(c.msg))), c.sig);
  }
  // A seed of the wrong size is refused both by the constructor and by the shared store, once too
  // short and once too long.
  EXPECT_THROW(SigningKey(Bytes(31, 0)), CryptoError);
  EXPECT_THROW(SigningKey::loaded(Bytes(33, 0)), CryptoError);
  // Keys taken from the process-wide store are each seed's own, for more seeds than the store holds
  // and for seeds seen again after being dropped from it.
  std::vector<KeyPair> pairs;
  for (int i = 0; i < 20; ++i) pairs.push_back(ed25519_generate());
  // The second round asks again for seeds that later ones may have pushed out, so a wrong match or
  // a stale entry would show up as another pair's key.
  for (int round = 0; round < 2; ++round) {
    for (const auto& pair : pairs) {
      const SigningKey key = SigningKey::loaded(pair.private_key);
      EXPECT_EQ(key.public_key(), pair.public_key);
      EXPECT_EQ(key.sign(bytes_of("m")), ed25519_sign(pair.private_key, bytes_of("m")));
    }
    // Asks for the seed that was used last, right after its use.
    EXPECT_EQ(SigningKey::loaded(pairs.back().private_key).public_key(), pairs.back().public_key);
  }

  KeyPair kp = ed25519_generate();
  EXPECT_NE(kp.public_key, ed25519_generate().public_key);
  Bytes msg = bytes_of("payload");
  Bytes sig = ed25519_sign(kp.private_key, msg);
  EXPECT_TRUE(ed25519_verify(kp.public_key, msg, sig));
  Bytes bad = msg;
  bad[0] ^= 1;
  EXPECT_FALSE(ed25519_verify(kp.public_key, bad, sig));
  // A key or signature one byte short is answered with false. Both may come from a peer, so the
  // caller gets an answer and not an exception.
  EXPECT_FALSE(ed25519_verify(Bytes(kp.public_key.begin(), kp.public_key.end() - 1), msg, sig));
  EXPECT_FALSE(ed25519_verify(kp.public_key, msg, Bytes(sig.begin(), sig.end() - 1)));
  EXPECT_FALSE(ed25519_verify({}, msg, {}));
  EXPECT_FALSE(ed25519_verify(Bytes(32, 0xff), msg, sig));  // not a point
  // Signing, unlike verifying, throws on a wrong size, since the seed is the caller's own.
  EXPECT_THROW(ed25519_sign(Bytes(31, 0), msg), CryptoError);
  // Only the 32-byte seed is accepted, not a 64-byte form.
  EXPECT_THROW(ed25519_from_seed(Bytes(64, 0)), CryptoError);
}

TEST(MlsCrypto, P256VerifyBothPointEncodingsAndBadShapes) {
  const Bytes msg = bytes_of("update manifest v1");
  // 65 bytes: the prefix 04, then x and y with 32 bytes each.
  const Bytes uncompressed =
      h("04bf4730d5bd3a2e2b8bf216bbea5e026f25190fd21f2b5d73e74302eadb42341f90265935a1a9488ba8361168b8e68563ad1b3b137e4"
        "7f7fad81fce86587bafaa");
  // Only x is stored, and the prefix gives the parity of y. Here y ends in aa, which is even, so
  // the prefix is 02.
  const Bytes compressed = h("02bf4730d5bd3a2e2b8bf216bbea5e026f25190fd21f2b5d73e74302eadb42341f");
  // 30 45 opens a sequence of 69 bytes: 02 20 and the 32 bytes of r, then 02 21 and 33 bytes for
  // s. s starts with 81, whose top bit is set, so DER puts a 00 in front to keep it positive.
  const Bytes der =
      h("304502207027427f3a8198f4b24e255ff96f06d6bc8c17deda15e6a7712126bbcc6ddf960221008137529556c1bda176ca9fa8f70dc04f"
        "6f74f73ad04d9a5540d99ec0dd2a8e6d");
  EXPECT_TRUE(p256_verify(uncompressed, msg, der));
  EXPECT_TRUE(p256_verify(compressed, msg, der));

  Bytes bad_msg = msg;
  bad_msg.back() ^= 1;
  EXPECT_FALSE(p256_verify(uncompressed, bad_msg, der));
  // The raw r || s form is not DER.
  Bytes raw(der.begin() + 4, der.begin() + 36);
  // Taking s from the end skips that extra 00; r starts at offset 4, after the two headers. The
  // two halves make 64 bytes.
  raw.insert(raw.end(), der.end() - 32, der.end());
  ASSERT_EQ(raw.size(), 64u);
  EXPECT_FALSE(p256_verify(uncompressed, msg, raw));
  // Trailing garbage after the DER sequence.
  Bytes padded = der;
  padded.push_back(0);
  EXPECT_FALSE(p256_verify(uncompressed, msg, padded));
  Bytes wrong_parity = compressed;
  // 03 picks the other y for the same x. That is a valid point but a different key, so the
  // signature must fail.
  wrong_parity[0] = 0x03;
  EXPECT_FALSE(p256_verify(wrong_parity, msg, der));
  Bytes off_curve = uncompressed;
  // Changing y while keeping x takes the point off the curve, which must be refused before it
  // serves as a key.
  off_curve.back() ^= 1;
  EXPECT_FALSE(p256_verify(off_curve, msg, der));
  // A lone 00 encodes the point at infinity, which is no usable public key.
  EXPECT_FALSE(p256_verify(h("00"), msg, der));
  EXPECT_FALSE(p256_verify({}, msg, der));
  EXPECT_FALSE(p256_verify(uncompressed, msg, {}));
  EXPECT_FALSE(p256_verify(Bytes(uncompressed.begin(), uncompressed.end() - 1), msg, der));
}

TEST(MlsCrypto, RandomBytes) {
  // Asking for no bytes is allowed and gives an empty result.
  EXPECT_TRUE(random_bytes(0).empty());
  Bytes a = random_bytes(32), b = random_bytes(32);
  EXPECT_EQ(a.size(), 32u);
  // Two equal draws of 32 bytes have a chance of 1 in 2^256, so this does not fail by accident.
  EXPECT_NE(a, b);
}

// Copies of one key signing on several threads at once all give the key's own signature.
TEST(MlsCrypto, OneKeySignsOnManyThreads) {
  const KeyPair pair = ed25519_generate();
  const SigningKey key(pair.private_key);
  std::vector<Bytes> messages;
  for (int i = 0; i < 4; ++i) messages.push_back(bytes_of("message " + std::to_string(i)));
  // The outer vector gets its full size before the threads start. Each thread then appends only to
  // its own inner vector, and nothing moves under the others.
  std::vector<std::vector<Bytes>> signed_by(messages.size());
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < messages.size(); ++t) {
    // t is captured by value because the loop goes on changing it, and each thread owns its copy
    // of the key. The rest is shared by reference and must outlive the threads, which the joins
    // below ensure.
    threads.emplace_back([&, t, copy = key] {
      for (int i = 0; i < 50; ++i) signed_by[t].push_back(copy.sign(messages[t]));
    });
  }
  // The results may be read only after all threads have finished.
  for (auto& thread : threads) thread.join();
  for (std::size_t t = 0; t < messages.size(); ++t) {
    // Signing is deterministic, so one signature made here serves as the expected value for all 50
    // of a thread.
    const Bytes expected = ed25519_sign(pair.private_key, messages[t]);
    for (const auto& sig : signed_by[t]) EXPECT_EQ(sig, expected) << t;
  }
}

// Short public draws come from a block drawn ahead; a forked child must not draw what the parent
// draws next.
TEST(MlsCrypto, PublicRandomIsNotSharedAcrossFork) {
  uint8_t first[4] = {}, second[4] = {};
  fill_public_random(first, sizeof first);
  fill_public_random(second, sizeof second);
  // Two draws of 4 bytes agree by chance once in 2^32.
  EXPECT_NE(std::memcmp(first, second, sizeof first), 0);
  uint8_t big[300] = {};
  fill_public_random(big, sizeof big);  // longer than a block: drawn directly
  // The buffer starts as zeros, so 300 zeros left over would mean that it was never filled.
  EXPECT_NE(std::count(std::begin(big), std::end(big), 0), 300);

  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  // The fork comes after the short draws, so the child inherits the memory of a parent that has
  // already drawn a block.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    uint8_t drawn[16];
    fill_public_random(drawn, sizeof drawn);
    const bool written = write(pipe_ends[1], drawn, sizeof drawn) == static_cast<ssize_t>(sizeof drawn);
    // _exit ends the child without running exit handlers or flushing output buffers copied from
    // the parent, and it keeps the child out of the remaining tests.
    _exit(written ? 0 : 1);
  }
  // The parent closes its writing end so that read reports the end of the data, instead of waiting
  // forever, if the child dies without writing.
  close(pipe_ends[1]);
  uint8_t in_parent[16], in_child[16];
  // This is the parent's first draw after the fork. Had the child continued from the same block,
  // both would hold the same 16 bytes.
  fill_public_random(in_parent, sizeof in_parent);
  ASSERT_EQ(read(pipe_ends[0], in_child, sizeof in_child), static_cast<ssize_t>(sizeof in_child));
  close(pipe_ends[0]);
  int status = 0;
  // Collects the child so that it doesn't stay behind as a zombie, and gets its exit code, which
  // is 0 only if all 16 bytes were written.
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(std::memcmp(in_parent, in_child, sizeof in_parent), 0);
}

}  // namespace
