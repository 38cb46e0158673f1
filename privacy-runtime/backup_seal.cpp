/*
 * Seals and opens a backup value under a key derived afresh in each call from the recovery code
 * and the context. Sealing and opening share that derivation, so they agree only when both inputs
 * are the same. The context is not stored in the sealed bytes, so the caller must supply it again
 * to open them.
 */
#include "privacy-runtime/backup_seal.h"

#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cstring>
#include <memory>

namespace veko::privacy {
namespace {

// Maps a character to its 6-bit value; '+', '/' and the padding '=' give -1, so the standard
// Base64 alphabet is refused.
int urlSafeValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

Bytes backupKey(const std::string& code, const std::string& context) {
  const Bytes ikm = recoveryCodeBytes(code);
  // Part of the format: with another salt, existing backups would no longer open.
  static const std::string salt = "veko-backup-v1";
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr),
                                                                  &EVP_PKEY_CTX_free);
  Bytes key(32);
  std::size_t len = key.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), reinterpret_cast<const unsigned char*>(salt.data()),
                                  static_cast<int>(salt.size())) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), ikm.data(), static_cast<int>(ikm.size())) <= 0 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), reinterpret_cast<const unsigned char*>(context.data()),
                                  static_cast<int>(context.size())) <= 0 ||
      EVP_PKEY_derive(ctx.get(), key.data(), &len) <= 0) {
    throw FormatError("key derivation failed");
  }
  return key;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

Bytes recoveryCodeBytes(const std::string& code) {
  if (code.size() != 43) throw FormatError("recovery code must have 43 characters");
  Bytes out;
  out.reserve(32);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : code) {
    const int v = urlSafeValue(c);
    if (v < 0) throw FormatError("recovery code has a character outside the URL-safe alphabet");
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      // Emits the top 8 pending bits and keeps the rest: after two characters 12 bits are pending,
      // so one byte goes out and 4 bits wait. Bits already emitted stay in acc but are cut off by
      // the cast.
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  // 43 characters carry 258 bits: the two spare bits must be zero for the text to be canonical.
  if ((acc & ((1u << bits) - 1)) != 0 || out.size() != 32) throw FormatError("recovery code is not canonical");
  return out;
}

Bytes backupSeal(const std::string& code, const std::string& context, const Bytes& value) {
  const Bytes key = backupKey(code, context);
  // The same code and context give the same key each time, and GCM must not reuse a nonce under
  // one key, so each seal draws a new one.
  const Bytes nonce = randomBytes(12);
  Bytes out(12 + value.size() + kTagSize);
  std::memcpy(out.data(), nonce.data(), 12);
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  // GCM ciphertext is as long as the value, which puts the tag at 12 + value.size(). The tag
  // exists only after the final call.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data() + 12, &len, value.data(), static_cast<int>(value.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + 12 + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + 12 + value.size()) != 1) {
    throw FormatError("encryption failed");
  }
  return out;
}

Bytes backupOpen(const std::string& code, const std::string& context, const Bytes& sealed) {
  // Keeps the subtraction for the body length from wrapping below zero; exactly 28 bytes passes,
  // with an empty body.
  if (sealed.size() < kBackupOverhead) throw AuthenticationError("sealed backup too short");
  const Bytes key = backupKey(code, context);
  const std::size_t body = sealed.size() - kBackupOverhead;
  Bytes out(body);
  Bytes tag(sealed.end() - kTagSize, sealed.end());
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  // The update call writes plaintext before anything is verified. The final call compares the tag,
  // so the tag must be set before it, and the plaintext is returned only once it succeeds.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), sealed.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data() + 12, static_cast<int>(body)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &len) != 1) {
    throw AuthenticationError("backup does not open with this code and context");
  }
  return out;
}

}  // namespace veko::privacy
