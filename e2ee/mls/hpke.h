#pragma once
// HPKE base mode (RFC 9180) for the suite MLS ciphersuite 1 uses:
// DHKEM(X25519, HKDF-SHA256), HKDF-SHA256, AES-128-GCM.
//
// Errors follow crypto.h: misuse and a degenerate key agreement throw CryptoError, a ciphertext that
// does not authenticate is std::nullopt.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "e2ee/mls/bytes.h"
#include "e2ee/mls/crypto.h"

namespace veko::mls::hpke {

inline constexpr size_t kEncSize = 32;
inline constexpr size_t kKeySize = 16;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kSecretSize = 32;

// DeriveKeyPair(ikm): deterministic X25519 key pair, private key in its serialised form.
KeyPair derive_key_pair(ByteView ikm);

// The KEM on its own (Encap with a given ephemeral key pair, and Decap).
struct Encapsulation {
  Bytes shared_secret;
  Bytes enc;
};
Encapsulation encap(ByteView recipient_public_key, const KeyPair& ephemeral);
Bytes decap(ByteView enc, ByteView recipient_private_key);
// The same when the recipient's public key is known (it goes into the KEM context): nothing is
// derived from the private key.
Bytes decap(ByteView enc, ByteView recipient_private_key, ByteView recipient_public_key);

// The key schedule reads `info` only through its hash; a sender sealing to many recipients under one
// long info (a Welcome's GroupInfo) hashes it once and passes the hash.
struct InfoHash {
  Bytes value;
};
InfoHash hash_info(ByteView info);

// An encryption context: one direction of a session. Every seal or open uses the next sequence
// number; a failed open does not consume one.
class Context {
 public:
  Bytes seal(ByteView aad, ByteView plaintext);
  std::optional<Bytes> open(ByteView aad, ByteView ciphertext);
  Bytes export_secret(ByteView exporter_context, size_t length) const;

  uint64_t sequence() const { return sequence_; }
  Bytes nonce(uint64_t sequence) const;
  const Bytes& key() const { return key_; }
  const Bytes& base_nonce() const { return base_nonce_; }
  const Bytes& exporter_secret() const { return exporter_secret_; }

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  Context(Context&&) noexcept = default;
  Context& operator=(Context&&) noexcept = default;
  ~Context();

 private:
  friend Context key_schedule_base(ByteView shared_secret, const InfoHash& info);
  Context() = default;
  void advance();

  Bytes key_;
  Bytes base_nonce_;
  Bytes exporter_secret_;
  uint64_t sequence_ = 0;
};

// KeySchedule(mode_base, shared_secret, info, default_psk, default_psk_id).
Context key_schedule_base(ByteView shared_secret, ByteView info);
Context key_schedule_base(ByteView shared_secret, const InfoHash& info);

struct SenderContext {
  Bytes enc;
  Context context;
};
SenderContext setup_base_s(ByteView recipient_public_key, ByteView info);
// The same with a chosen ephemeral key pair, for known-answer tests only.
SenderContext setup_base_s(ByteView recipient_public_key, ByteView info, const KeyPair& ephemeral);
Context setup_base_r(ByteView enc, ByteView recipient_private_key, ByteView info);
Context setup_base_r(ByteView enc, ByteView recipient_private_key, ByteView recipient_public_key, ByteView info);

// Single-shot forms.
struct Sealed {
  Bytes enc;
  Bytes ciphertext;
};
Sealed seal_base(ByteView recipient_public_key, ByteView info, ByteView aad, ByteView plaintext);
Sealed seal_base(ByteView recipient_public_key, const InfoHash& info, ByteView aad, ByteView plaintext);
// nullopt when the ciphertext does not authenticate; CryptoError for a malformed or low-order enc.
std::optional<Bytes> open_base(ByteView enc, ByteView recipient_private_key, ByteView info, ByteView aad,
                               ByteView ciphertext);
// With the recipient's public key known, as for decap.
std::optional<Bytes> open_base(ByteView enc, ByteView recipient_private_key, ByteView recipient_public_key,
                               ByteView info, ByteView aad, ByteView ciphertext);

}  // namespace veko::mls::hpke
