/*
 * Encrypts to an X25519 public key and decrypts with the matching private key. A Diffie-Hellman
 * result becomes a shared secret in extract_and_expand, key_schedule_base mixes that with the hash
 * of info into a Context, and the Context seals or opens messages under a counted nonce. Sender
 * and recipient must feed identical bytes into each step: a different info raises no error during
 * setup and shows up only when open fails.
 */
#include "e2ee/mls/hpke.h"

#include <limits>
#include <string_view>

namespace veko::mls::hpke {
namespace {

constexpr std::string_view kVersion = "HPKE-v1";
// suite_id of the KEM ("KEM" || kem_id) and of the whole scheme ("HPKE" || kem_id || kdf_id || aead_id).
constexpr uint8_t kKemSuite[] = {'K', 'E', 'M', 0x00, 0x20};
constexpr uint8_t kHpkeSuite[] = {'H', 'P', 'K', 'E', 0x00, 0x20, 0x00, 0x01, 0x00, 0x01};
constexpr uint8_t kModeBase = 0x00;

ByteView view(std::string_view s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// The version, suite and label go in front of ikm, so one input gives unrelated outputs for
// different purposes. The joined buffer holds a copy of ikm, which may be secret, so it is wiped.
Bytes labeled_extract(ByteView suite, ByteView salt, std::string_view label, ByteView ikm) {
  Bytes input = concat({view(kVersion), suite, view(label), ikm});
  Bytes out = hkdf_extract(salt, input);
  wipe(input);
  return out;
}

Bytes labeled_expand(ByteView suite, ByteView prk, std::string_view label, ByteView info, size_t length) {
  // The length is written below as two big-endian bytes (32 becomes 00 20), and a larger value
  // would be cut silently. Since it is part of the info, asking for another length changes the
  // whole output instead of shortening it.
  if (length > std::numeric_limits<uint16_t>::max()) throw CryptoError("HPKE expand length too large");
  const uint8_t len[2] = {static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  Bytes labeled_info = concat({ByteView(len, 2), view(kVersion), suite, view(label), info});
  return hkdf_expand(prk, labeled_info, length);
}

Bytes extract_and_expand(ByteView dh, ByteView kem_context) {
  Bytes prk = labeled_extract(kKemSuite, {}, "eae_prk", dh);
  Bytes shared = labeled_expand(kKemSuite, prk, "shared_secret", kem_context, kSecretSize);
  wipe(prk);
  return shared;
}

}  // namespace

// Any 32 bytes can serve as an X25519 private key, so one expansion is enough and no candidate has
// to be rejected and retried.
KeyPair derive_key_pair(ByteView ikm) {
  Bytes prk = labeled_extract(kKemSuite, {}, "dkp_prk", ikm);
  KeyPair kp;
  kp.private_key = labeled_expand(kKemSuite, prk, "sk", {}, kX25519KeySize);
  wipe(prk);
  kp.public_key = x25519_public_from_private(kp.private_key);
  return kp;
}

Encapsulation encap(ByteView recipient_public_key, const KeyPair& ephemeral) {
  Bytes dh = x25519_dh(ephemeral.private_key, ephemeral.public_key, recipient_public_key);
  Encapsulation out;
  out.enc = ephemeral.public_key;
  // enc comes first, then the recipient's key. decap joins them in the same order; swapping them
  // on one side would give the two sides different secrets.
  Bytes kem_context = concat({out.enc, recipient_public_key});
  out.shared_secret = extract_and_expand(dh, kem_context);
  wipe(dh);
  return out;
}

Bytes decap(ByteView enc, ByteView recipient_private_key) {
  return decap(enc, recipient_private_key, x25519_public_from_private(recipient_private_key));
}

// The public key must belong to the private key: it enters kem_context, so a mismatched one cannot
// yield the sender's secret.
Bytes decap(ByteView enc, ByteView recipient_private_key, ByteView recipient_public_key) {
  Bytes dh = x25519_dh(recipient_private_key, recipient_public_key, enc);
  Bytes kem_context = concat({enc, recipient_public_key});
  Bytes shared = extract_and_expand(dh, kem_context);
  wipe(dh);
  return shared;
}

// Copying a Context is deleted, so no duplicate can outlive this wipe or seal again under the same
// sequence numbers.
Context::~Context() {
  wipe(key_);
  wipe(base_nonce_);
  wipe(exporter_secret_);
}

InfoHash hash_info(ByteView info) { return InfoHash{labeled_extract(kHpkeSuite, {}, "info_hash", info)}; }

Context key_schedule_base(ByteView shared_secret, ByteView info) {
  return key_schedule_base(shared_secret, hash_info(info));
}

Context key_schedule_base(ByteView shared_secret, const InfoHash& info) {
  // Base mode: no PSK, so psk and psk_id are empty and the psk_id hash is one constant.
  static const Bytes psk_id_hash = labeled_extract(kHpkeSuite, {}, "psk_id_hash", {});
  const uint8_t mode = kModeBase;
  // One mode byte and two 32-byte hashes, 65 bytes in all, whatever the length of info.
  Bytes context = concat({ByteView(&mode, 1), psk_id_hash, info.value});
  // The shared secret is the salt here, and the empty last argument is the absent PSK.
  Bytes secret = labeled_extract(kHpkeSuite, shared_secret, "secret", {});
  Context ctx;
  ctx.key_ = labeled_expand(kHpkeSuite, secret, "key", context, kKeySize);
  ctx.base_nonce_ = labeled_expand(kHpkeSuite, secret, "base_nonce", context, kNonceSize);
  ctx.exporter_secret_ = labeled_expand(kHpkeSuite, secret, "exp", context, kSecretSize);
  wipe(secret);
  return ctx;
}

Bytes Context::nonce(uint64_t sequence) const {
  Bytes n = base_nonce_;
  // XORs the sequence, big-endian, into the last 8 of the 12 nonce bytes. For 258 (0x0102), byte
  // 11 is XORed with 02 and byte 10 with 01; sequence 0 leaves the base nonce as it is.
  for (size_t i = 0; i < 8 && i < n.size(); ++i) n[n.size() - 1 - i] ^= static_cast<uint8_t>(sequence >> (8 * i));
  return n;
}

void Context::advance() {
  // The nonce space is 2^96; a 64-bit counter runs out first, and must never wrap to a used nonce.
  if (sequence_ == std::numeric_limits<uint64_t>::max()) throw CryptoError("HPKE message limit reached");
  ++sequence_;
}

Bytes Context::seal(ByteView aad, ByteView plaintext) {
  // Checked before encrypting, so the call fails before a ciphertext exists that advance() could
  // not count. The last usable sequence is therefore 2^64 - 2.
  if (sequence_ == std::numeric_limits<uint64_t>::max()) throw CryptoError("HPKE message limit reached");
  Bytes ct = aes_gcm_seal(key_, nonce(sequence_), aad, plaintext);
  advance();
  return ct;
}

std::optional<Bytes> Context::open(ByteView aad, ByteView ciphertext) {
  if (sequence_ == std::numeric_limits<uint64_t>::max()) throw CryptoError("HPKE message limit reached");
  auto pt = aes_gcm_open(key_, nonce(sequence_), aad, ciphertext);
  // A damaged ciphertext leaves the counter in place, so the genuine message can still be opened.
  // Only the current number is tried, so messages must be opened in the order they were sealed.
  if (pt) advance();
  return pt;
}

Bytes Context::export_secret(ByteView exporter_context, size_t length) const {
  // HKDF-SHA256 can produce at most 255 blocks of 32 bytes, 8160 in total.
  if (length > 255 * kSecretSize) throw CryptoError("HPKE export length too large");
  return labeled_expand(kHpkeSuite, exporter_secret_, "sec", exporter_context, length);
}

SenderContext setup_base_s(ByteView recipient_public_key, ByteView info) {
  KeyPair ephemeral = x25519_generate();
  SenderContext out = setup_base_s(recipient_public_key, info, ephemeral);
  wipe(ephemeral.private_key);
  return out;
}

namespace {

SenderContext setup_hashed_s(ByteView recipient_public_key, const InfoHash& info, const KeyPair& ephemeral) {
  if (recipient_public_key.size() != kX25519KeySize) throw CryptoError("HPKE public key must be 32 bytes");
  Encapsulation e = encap(recipient_public_key, ephemeral);
  // Only enc is moved out of e; shared_secret stays readable for the key schedule and for the wipe
  // below.
  SenderContext out{std::move(e.enc), key_schedule_base(e.shared_secret, info)};
  wipe(e.shared_secret);
  return out;
}

}  // namespace

SenderContext setup_base_s(ByteView recipient_public_key, ByteView info, const KeyPair& ephemeral) {
  return setup_hashed_s(recipient_public_key, hash_info(info), ephemeral);
}

Context setup_base_r(ByteView enc, ByteView recipient_private_key, ByteView info) {
  // Checked before the public key is derived from it; the overload called next checks only enc.
  if (recipient_private_key.size() != kX25519KeySize) throw CryptoError("X25519 private key must be 32 bytes");
  return setup_base_r(enc, recipient_private_key, x25519_public_from_private(recipient_private_key), info);
}

Context setup_base_r(ByteView enc, ByteView recipient_private_key, ByteView recipient_public_key, ByteView info) {
  if (enc.size() != kEncSize) throw CryptoError("HPKE enc must be 32 bytes");
  Bytes shared = decap(enc, recipient_private_key, recipient_public_key);
  Context ctx = key_schedule_base(shared, info);
  wipe(shared);
  return ctx;
}

Sealed seal_base(ByteView recipient_public_key, ByteView info, ByteView aad, ByteView plaintext) {
  return seal_base(recipient_public_key, hash_info(info), aad, plaintext);
}

Sealed seal_base(ByteView recipient_public_key, const InfoHash& info, ByteView aad, ByteView plaintext) {
  if (recipient_public_key.size() != kX25519KeySize) throw CryptoError("HPKE public key must be 32 bytes");
  // Encap with a fresh key pair whose private half stays inside libcrypto (the same steps as encap).
  EphemeralAgreement agreed = x25519_ephemeral_agree(recipient_public_key);
  const Bytes kem_context = concat({agreed.public_key, recipient_public_key});
  Bytes shared = extract_and_expand(agreed.shared_secret, kem_context);
  wipe(agreed.shared_secret);
  // Each call has its own ephemeral key and thus its own context, so sealing at sequence 0 every
  // time does not repeat a key and nonce pair.
  Context ctx = key_schedule_base(shared, info);
  wipe(shared);
  return Sealed{std::move(agreed.public_key), ctx.seal(aad, plaintext)};
}

std::optional<Bytes> open_base(ByteView enc, ByteView recipient_private_key, ByteView info, ByteView aad,
                               ByteView ciphertext) {
  // The new context starts at sequence 0, so this opens a seal_base result or the first message of
  // a longer session, but no later one.
  Context ctx = setup_base_r(enc, recipient_private_key, info);
  return ctx.open(aad, ciphertext);
}

std::optional<Bytes> open_base(ByteView enc, ByteView recipient_private_key, ByteView recipient_public_key,
                               ByteView info, ByteView aad, ByteView ciphertext) {
  Context ctx = setup_base_r(enc, recipient_private_key, recipient_public_key, info);
  return ctx.open(aad, ciphertext);
}

}  // namespace veko::mls::hpke
