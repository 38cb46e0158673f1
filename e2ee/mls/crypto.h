#pragma once
// The primitives of ciphersuite 1 (and the P-256 check the update path needs) on libcrypto.
//
// Conventions: a misuse (wrong key or nonce length, a failing libcrypto call) throws CryptoError;
// a signature or ciphertext that does not check out is an ordinary answer (false / std::nullopt),
// because a forged input is expected traffic, not a fault. Nothing here crashes on bad lengths.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "e2ee/mls/bytes.h"

namespace veko::mls {

class CryptoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr size_t kSha256Size = 32;
inline constexpr size_t kAes128KeySize = 16;
inline constexpr size_t kAes256KeySize = 32;
inline constexpr size_t kGcmNonceSize = 12;
inline constexpr size_t kGcmTagSize = 16;
inline constexpr size_t kX25519KeySize = 32;
inline constexpr size_t kEd25519SeedSize = 32;
inline constexpr size_t kEd25519PublicKeySize = 32;
inline constexpr size_t kEd25519SignatureSize = 64;

// Bytes from the operating system's secure random source (libcrypto's DRBG seeded from it).
Bytes random_bytes(size_t count);

Bytes sha256(ByteView data);
Bytes hmac_sha256(ByteView key, ByteView data);

// RFC 5869 with SHA-256. An empty salt means HashLen zero bytes. Expand allows up to 255 * 32 bytes.
Bytes hkdf_extract(ByteView salt, ByteView ikm);
Bytes hkdf_expand(ByteView prk, ByteView info, size_t length);

// AES-GCM with a 16-byte (AES-128) or 32-byte (AES-256) key and a 12-byte nonce. Seal returns
// ciphertext || 16-byte tag; open returns std::nullopt when the tag does not verify or the input is
// shorter than a tag.
Bytes aes_gcm_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext);
std::optional<Bytes> aes_gcm_open(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext);

struct KeyPair {
  Bytes private_key;  // X25519: the 32-byte scalar as serialised; Ed25519: the 32-byte seed
  Bytes public_key;   // the 32-byte raw public key
};

// X25519 (RFC 7748).
KeyPair x25519_generate();
Bytes x25519_public_from_private(ByteView private_key);
// Throws CryptoError on bad lengths and when the shared secret is all zero (a low-order peer key).
Bytes x25519_dh(ByteView private_key, ByteView peer_public_key);
// The same for a private key whose public key the caller already holds: loading the key pair as
// given spares the scalar multiplication that would derive it again. A wrong `own_public_key`
// does not change the shared secret (the agreement reads only the private key).
Bytes x25519_dh(ByteView private_key, ByteView own_public_key, ByteView peer_public_key);

// A fresh X25519 key pair agreed with `peer_public_key` at once: the public half and the shared secret.
// The private half never leaves libcrypto and is cleared with its key object. Throws as x25519_dh.
struct EphemeralAgreement {
  Bytes public_key;
  Bytes shared_secret;
};
EphemeralAgreement x25519_ephemeral_agree(ByteView peer_public_key);

// Random bytes for values that are unpredictable but not secret (a message's reuse guard): drawn from
// the same source as random_bytes, a block at a time, so that a short draw costs a copy. The block
// left over is dropped in a child after fork, so parent and child never draw the same bytes.
void fill_public_random(uint8_t* out, size_t count);

// Ed25519 (RFC 8032, pure). Keys are 32-byte seeds.
KeyPair ed25519_generate();
KeyPair ed25519_from_seed(ByteView seed);
Bytes ed25519_sign(ByteView seed, ByteView message);

// An Ed25519 signing key loaded once: its public key is derived from the seed when it is built, and
// every signature after that reuses the loaded key. Copies share the key, which is immutable (libcrypto
// clears the private key when the last copy goes).
class SigningKey {
 public:
  // Throws CryptoError unless `seed` is 32 bytes.
  explicit SigningKey(ByteView seed);
  // The same key, taken from a small process-wide store of recently loaded keys when the seed is
  // there: a device that signs on every call derives its public key once per process, not once per
  // call. The store keeps a few keys only; a seed it drops is wiped.
  static SigningKey loaded(ByteView seed);
  const Bytes& public_key() const { return public_key_; }
  Bytes sign(ByteView message) const;

 private:
  SigningKey() = default;
  struct Ready;
  std::shared_ptr<void> key_;  // the EVP_PKEY, freed by its deleter
  // A signing context set up once for the key; each signature starts from a copy of it, which costs
  // a tenth of setting one up.
  std::shared_ptr<Ready> ready_;
  Bytes public_key_;
};

// False for any key or signature of the wrong length or shape; never throws.
bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature) noexcept;

// ECDSA over P-256 with SHA-256: public key as a SEC1 point (compressed or uncompressed), signature
// ASN.1 DER. False for anything malformed; never throws.
bool p256_verify(ByteView public_key, ByteView message, ByteView der_signature) noexcept;

}  // namespace veko::mls
