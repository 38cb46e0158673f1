#include "e2ee/mls/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <vector>

namespace veko::mls {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// libcrypto leaves a queue of error records behind a failed call; drop it so that it cannot be
// mistaken later for the cause of an unrelated failure.
[[noreturn]] void fail(const char* what) {
  ERR_clear_error();
  throw CryptoError(what);
}

// Fetched algorithm objects are immutable and shareable across threads; fetching them once avoids a
// provider lookup on every call. They live for the whole process on purpose.
const EVP_MD* sha256_md() {
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) fail("SHA-256 is unavailable");
  return md;
}
const EVP_CIPHER* gcm_cipher(size_t key_size) {
  static const EVP_CIPHER* aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  static const EVP_CIPHER* aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  const EVP_CIPHER* c = nullptr;
  if (key_size == kAes128KeySize)
    c = aes128;
  else if (key_size == kAes256KeySize)
    c = aes256;
  else
    throw CryptoError("AES-GCM key must be 16 or 32 bytes");
  if (c == nullptr) fail("AES-GCM is unavailable");
  return c;
}

// A non-null pointer for zero-length inputs: some libcrypto calls treat NULL as "no argument".
const unsigned char* ptr(ByteView v) {
  static const unsigned char empty = 0;
  return v.empty() ? &empty : v.data();
}

bool fits_int(size_t n) { return n <= static_cast<size_t>(INT_MAX); }

Pkey raw_private(int type, ByteView key) {
  Pkey pkey(EVP_PKEY_new_raw_private_key(type, nullptr, ptr(key), key.size()));
  if (!pkey) fail("cannot load private key");
  return pkey;
}

// A public key object of the named algorithm through a context kept per thread and per algorithm:
// EVP_PKEY_new_raw_public_key looks the algorithm up again on every call, which cost as much as
// loading the key. Null when the key does not load.
EVP_PKEY* load_public(const char* algorithm, ByteView key) noexcept {
  thread_local PkeyCtx x25519(EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr));
  thread_local PkeyCtx ed25519(EVP_PKEY_CTX_new_from_name(nullptr, "ED25519", nullptr));
  EVP_PKEY_CTX* ctx = std::strcmp(algorithm, "X25519") == 0 ? x25519.get() : ed25519.get();
  if (ctx == nullptr || EVP_PKEY_fromdata_init(ctx) != 1) return nullptr;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(ptr(key)), key.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(ctx, &raw, EVP_PKEY_PUBLIC_KEY, params) != 1) return nullptr;
  return raw;
}

Pkey raw_public_x25519(ByteView key) {
  Pkey pkey(load_public("X25519", key));
  if (!pkey) fail("cannot load public key");
  return pkey;
}

Bytes raw_public_of(const Pkey& pkey) {
  size_t len = 0;
  if (EVP_PKEY_get_raw_public_key(pkey.get(), nullptr, &len) != 1) fail("cannot read public key");
  Bytes out(len);
  if (EVP_PKEY_get_raw_public_key(pkey.get(), out.data(), &len) != 1) fail("cannot read public key");
  out.resize(len);
  return out;
}

}  // namespace

Bytes random_bytes(size_t count) {
  Bytes out(count);
  if (count == 0) return out;
  if (!fits_int(count) || RAND_bytes(out.data(), static_cast<int>(count)) != 1) fail("random source failed");
  return out;
}

Bytes sha256(ByteView data) {
  Bytes out(kSha256Size);
  unsigned int len = 0;
  if (EVP_Digest(ptr(data), data.size(), out.data(), &len, sha256_md(), nullptr) != 1 || len != kSha256Size)
    fail("SHA-256 failed");
  return out;
}

namespace {

constexpr size_t kSha256Block = 64;

// HMAC-SHA256 (RFC 2104) of the concatenated `parts`, written to `out` (32 bytes), on a digest context
// kept per thread. libcrypto's MAC interface sets up three digest contexts on every keying and copies
// one for every result, which cost more than hashing the short inputs of the key schedule.
void hmac_sha256_into(ByteView key, std::initializer_list<ByteView> parts, uint8_t* out) {
  thread_local MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) fail("digest context");
  uint8_t block[kSha256Block] = {};
  unsigned int len = 0;
  if (key.size() > kSha256Block) {
    if (EVP_Digest(key.data(), key.size(), block, &len, sha256_md(), nullptr) != 1) fail("SHA-256 failed");
  } else if (!key.empty()) {
    std::memcpy(block, key.data(), key.size());
  }
  uint8_t pad[kSha256Block];
  uint8_t inner[kSha256Size];
  for (size_t i = 0; i < kSha256Block; ++i) pad[i] = block[i] ^ 0x36;
  bool ok =
      EVP_DigestInit_ex2(ctx.get(), sha256_md(), nullptr) == 1 && EVP_DigestUpdate(ctx.get(), pad, sizeof pad) == 1;
  for (const ByteView part : parts) ok = ok && EVP_DigestUpdate(ctx.get(), ptr(part), part.size()) == 1;
  ok = ok && EVP_DigestFinal_ex(ctx.get(), inner, &len) == 1;
  for (size_t i = 0; i < kSha256Block; ++i) pad[i] = block[i] ^ 0x5c;
  ok = ok && EVP_DigestInit_ex2(ctx.get(), sha256_md(), nullptr) == 1 &&
       EVP_DigestUpdate(ctx.get(), pad, sizeof pad) == 1 && EVP_DigestUpdate(ctx.get(), inner, sizeof inner) == 1 &&
       EVP_DigestFinal_ex(ctx.get(), out, &len) == 1 && len == kSha256Size;
  secure_zero(block, sizeof block);
  secure_zero(pad, sizeof pad);
  secure_zero(inner, sizeof inner);
  if (!ok) fail("HMAC-SHA256 failed");
}

}  // namespace

Bytes hmac_sha256(ByteView key, ByteView data) {
  Bytes out(kSha256Size);
  hmac_sha256_into(key, {data}, out.data());
  return out;
}

Bytes hkdf_extract(ByteView salt, ByteView ikm) {
  if (salt.empty()) {
    static const uint8_t zeros[kSha256Size] = {};
    return hmac_sha256(ByteView(zeros, sizeof zeros), ikm);
  }
  return hmac_sha256(salt, ikm);
}

Bytes hkdf_expand(ByteView prk, ByteView info, size_t length) {
  if (length > 255 * kSha256Size) throw CryptoError("HKDF-Expand length over 255 blocks");
  if (prk.size() < kSha256Size) throw CryptoError("HKDF-Expand key shorter than the hash");
  Bytes out(length);
  // T(i) = HMAC(PRK, T(i-1) || info || i), hashed from its parts rather than put together first.
  uint8_t block[kSha256Size];
  size_t done = 0;
  for (uint8_t counter = 1; done < length; ++counter) {
    const ByteView previous = counter == 1 ? ByteView() : ByteView(out.data() + done - kSha256Size, kSha256Size);
    hmac_sha256_into(prk, {previous, info, ByteView(&counter, 1)}, block);
    const size_t take = std::min(kSha256Size, length - done);
    std::memcpy(out.data() + done, block, take);
    done += take;
  }
  secure_zero(block, sizeof block);
  return out;
}

Bytes aes_gcm_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) {
  const EVP_CIPHER* cipher = gcm_cipher(key.size());
  if (nonce.size() != kGcmNonceSize) throw CryptoError("AES-GCM nonce must be 12 bytes");
  if (!fits_int(aad.size()) || !fits_int(plaintext.size() + kGcmTagSize)) throw CryptoError("AES-GCM input too large");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) fail("cipher context");
  Bytes out(plaintext.size() + kGcmTagSize);
  int len = 0;
  if (EVP_EncryptInit_ex2(ctx.get(), cipher, key.data(), nonce.data(), nullptr) != 1) fail("AES-GCM init");
  if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    fail("AES-GCM aad");
  int written = 0;
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1)
      fail("AES-GCM encrypt");
    written = len;
  }
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &len) != 1) fail("AES-GCM final");
  written += len;
  if (static_cast<size_t>(written) != plaintext.size()) fail("AES-GCM length");
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize), out.data() + written) != 1)
    fail("AES-GCM tag");
  return out;
}

std::optional<Bytes> aes_gcm_open(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext) {
  const EVP_CIPHER* cipher = gcm_cipher(key.size());
  if (nonce.size() != kGcmNonceSize) throw CryptoError("AES-GCM nonce must be 12 bytes");
  if (ciphertext.size() < kGcmTagSize) return std::nullopt;
  if (!fits_int(aad.size()) || !fits_int(ciphertext.size())) throw CryptoError("AES-GCM input too large");
  const size_t body = ciphertext.size() - kGcmTagSize;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) fail("cipher context");
  Bytes out(body);
  int len = 0;
  if (EVP_DecryptInit_ex2(ctx.get(), cipher, key.data(), nonce.data(), nullptr) != 1) fail("AES-GCM init");
  if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    fail("AES-GCM aad");
  int written = 0;
  if (body > 0) {
    if (EVP_DecryptUpdate(ctx.get(), out.data(), &len, ciphertext.data(), static_cast<int>(body)) != 1)
      fail("AES-GCM decrypt");
    written = len;
  }
  // The tag buffer is only read, despite the non-const parameter of the control call.
  Bytes tag(ciphertext.begin() + static_cast<std::ptrdiff_t>(body), ciphertext.end());
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize), tag.data()) != 1)
    fail("AES-GCM tag");
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &len) != 1) {
    ERR_clear_error();
    wipe(out);
    return std::nullopt;
  }
  return out;
}

KeyPair x25519_generate() {
  KeyPair kp;
  kp.private_key = random_bytes(kX25519KeySize);
  kp.public_key = x25519_public_from_private(kp.private_key);
  return kp;
}

Bytes x25519_public_from_private(ByteView private_key) {
  if (private_key.size() != kX25519KeySize) throw CryptoError("X25519 private key must be 32 bytes");
  return raw_public_of(raw_private(EVP_PKEY_X25519, private_key));
}

namespace {

Bytes x25519_agree(const Pkey& own, ByteView peer_public_key) {
  Pkey peer = raw_public_x25519(peer_public_key);
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
  if (!ctx) fail("X25519 context");
  Bytes out(kX25519KeySize);
  size_t len = out.size();
  if (EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != kX25519KeySize)
    fail("X25519 key agreement failed");
  // A low-order peer point yields zero; such a secret carries no entropy (RFC 7748, section 6.1).
  static const uint8_t zeros[kX25519KeySize] = {};
  if (CRYPTO_memcmp(out.data(), zeros, kX25519KeySize) == 0) {
    wipe(out);
    throw CryptoError("X25519 shared secret is zero");
  }
  return out;
}

// An X25519 key pair from both halves, so that libcrypto takes the public key as given instead of
// computing it from the private one.
Pkey x25519_pair(ByteView private_key, ByteView public_key) {
  thread_local PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) fail("X25519 key context");
  OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(
                             OSSL_PKEY_PARAM_PRIV_KEY, const_cast<uint8_t*>(private_key.data()), private_key.size()),
                         OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                                           const_cast<uint8_t*>(public_key.data()), public_key.size()),
                         OSSL_PARAM_construct_end()};
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params) != 1) fail("cannot load key pair");
  return Pkey(raw);
}

}  // namespace

Bytes x25519_dh(ByteView private_key, ByteView peer_public_key) {
  if (private_key.size() != kX25519KeySize) throw CryptoError("X25519 private key must be 32 bytes");
  if (peer_public_key.size() != kX25519KeySize) throw CryptoError("X25519 public key must be 32 bytes");
  return x25519_agree(raw_private(EVP_PKEY_X25519, private_key), peer_public_key);
}

Bytes x25519_dh(ByteView private_key, ByteView own_public_key, ByteView peer_public_key) {
  if (private_key.size() != kX25519KeySize) throw CryptoError("X25519 private key must be 32 bytes");
  if (own_public_key.size() != kX25519KeySize || peer_public_key.size() != kX25519KeySize)
    throw CryptoError("X25519 public key must be 32 bytes");
  return x25519_agree(x25519_pair(private_key, own_public_key), peer_public_key);
}

EphemeralAgreement x25519_ephemeral_agree(ByteView peer_public_key) {
  if (peer_public_key.size() != kX25519KeySize) throw CryptoError("X25519 public key must be 32 bytes");
  // Generated as a key object and agreed with as it is: loading the private half back from bytes
  // for the agreement would build a second key object.
  thread_local PkeyCtx generator(EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!generator || EVP_PKEY_keygen_init(generator.get()) != 1 || EVP_PKEY_generate(generator.get(), &raw) != 1)
    fail("X25519 key generation failed");
  const Pkey own(raw);
  EphemeralAgreement out;
  out.public_key = raw_public_of(own);
  out.shared_secret = x25519_agree(own, peer_public_key);
  return out;
}

namespace {

// Bumped in the child of every fork, so that a block of random bytes drawn before it is not used
// again on both sides.
std::atomic<unsigned> fork_count{0};
void note_fork() { fork_count.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

void fill_public_random(uint8_t* out, size_t count) {
  static const bool fork_noted = pthread_atfork(nullptr, nullptr, note_fork) == 0;
  struct Block {
    std::array<uint8_t, 256> bytes{};
    size_t left = 0;
    unsigned forks = 0;
  };
  thread_local Block block;
  const unsigned forks = fork_count.load(std::memory_order_relaxed);
  if (!fork_noted || count > block.bytes.size()) {
    if (!fits_int(count) || RAND_bytes(out, static_cast<int>(count)) != 1) fail("random source failed");
    return;
  }
  if (block.forks != forks || block.left < count) {
    block.left = 0;
    if (RAND_bytes(block.bytes.data(), static_cast<int>(block.bytes.size())) != 1) fail("random source failed");
    block.left = block.bytes.size();
    block.forks = forks;
  }
  uint8_t* from = block.bytes.data() + (block.bytes.size() - block.left);
  std::memcpy(out, from, count);
  std::memset(from, 0, count);  // drawn bytes are not kept
  block.left -= count;
}

KeyPair ed25519_generate() { return ed25519_from_seed(random_bytes(kEd25519SeedSize)); }

KeyPair ed25519_from_seed(ByteView seed) {
  if (seed.size() != kEd25519SeedSize) throw CryptoError("Ed25519 seed must be 32 bytes");
  KeyPair kp;
  kp.private_key.assign(seed.begin(), seed.end());
  kp.public_key = raw_public_of(raw_private(EVP_PKEY_ED25519, seed));
  return kp;
}

namespace {

Bytes ed25519_sign_with(EVP_PKEY* key, ByteView message) {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) fail("signature context");
  Bytes sig(kEd25519SignatureSize);
  size_t len = sig.size();
  if (EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key, nullptr) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, ptr(message), message.size()) != 1 || len != kEd25519SignatureSize)
    fail("Ed25519 signing failed");
  return sig;
}

}  // namespace

Bytes ed25519_sign(ByteView seed, ByteView message) {
  if (seed.size() != kEd25519SeedSize) throw CryptoError("Ed25519 seed must be 32 bytes");
  Pkey key = raw_private(EVP_PKEY_ED25519, seed);
  return ed25519_sign_with(key.get(), message);
}

// Copies of one SigningKey may sign on several threads at once; each copies the context under the lock.
struct SigningKey::Ready {
  std::mutex guard;
  MdCtx ctx;
};

namespace {

// A context for one signature or verification, copied from one set up for the key; null on failure.
MdCtx copy_of(const EVP_MD_CTX* ready) noexcept {
  MdCtx ctx(EVP_MD_CTX_new());
  if (ctx && EVP_MD_CTX_copy_ex(ctx.get(), ready) == 1) return ctx;
  ERR_clear_error();
  return nullptr;
}

}  // namespace

SigningKey::SigningKey(ByteView seed) {
  if (seed.size() != kEd25519SeedSize) throw CryptoError("Ed25519 seed must be 32 bytes");
  Pkey key = raw_private(EVP_PKEY_ED25519, seed);
  public_key_ = raw_public_of(key);
  auto ready = std::make_shared<Ready>();
  ready->ctx.reset(EVP_MD_CTX_new());
  if (ready->ctx &&
      EVP_DigestSignInit_ex(ready->ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(), nullptr) == 1) {
    ready_ = std::move(ready);
  } else {
    ERR_clear_error();  // signing sets a context up each time instead
  }
  key_ = std::shared_ptr<void>(key.release(), [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
}

namespace {

// Keys by seed, most recently used first. Each seed is wiped when its entry goes (dropped for room,
// or at exit); libcrypto clears the key object's own copy when the last SigningKey sharing it goes.
class LoadedKeys {
 public:
  static constexpr size_t kCapacity = 8;

  ~LoadedKeys() {
    for (auto& entry : entries_) wipe(entry.seed);
  }

  std::optional<SigningKey> find(ByteView seed) {
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (!equal_constant_time(entries_[i].seed, seed)) continue;
      std::rotate(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(i),
                  entries_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      return entries_.front().key;
    }
    return std::nullopt;
  }

  void put(ByteView seed, const SigningKey& key) {
    std::lock_guard lock(mutex_);
    if (entries_.size() == kCapacity) {
      wipe(entries_.back().seed);
      entries_.pop_back();
    }
    entries_.insert(entries_.begin(), Entry{Bytes(seed.begin(), seed.end()), key});
  }

 private:
  struct Entry {
    Bytes seed;
    SigningKey key;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

LoadedKeys& loaded_keys() {
  static LoadedKeys keys;
  return keys;
}

}  // namespace

SigningKey SigningKey::loaded(ByteView seed) {
  if (seed.size() != kEd25519SeedSize) throw CryptoError("Ed25519 seed must be 32 bytes");
  if (auto found = loaded_keys().find(seed)) return *found;
  SigningKey key(seed);
  loaded_keys().put(seed, key);
  return key;
}

Bytes SigningKey::sign(ByteView message) const {
  if (!key_) throw CryptoError("no signing key");
  if (ready_) {
    MdCtx ctx;
    {
      const std::lock_guard lock(ready_->guard);
      ctx = copy_of(ready_->ctx.get());
    }
    if (ctx) {
      Bytes sig(kEd25519SignatureSize);
      size_t len = sig.size();
      if (EVP_DigestSign(ctx.get(), sig.data(), &len, ptr(message), message.size()) != 1 ||
          len != kEd25519SignatureSize)
        fail("Ed25519 signing failed");
      return sig;
    }
  }
  return ed25519_sign_with(static_cast<EVP_PKEY*>(key_.get()), message);
}

namespace {

// Verification contexts by public key, most recently used first, each set up once for its key: a
// device checks the same few senders' signatures again and again, and building the key object and
// setting a context up for it cost a twentieth of a receive. Each verification runs on a copy.
// Public keys only, so nothing here needs wiping.
class VerifyingKeys {
 public:
  static constexpr size_t kCapacity = 32;

  VerifyingKeys() { entries_.reserve(kCapacity); }  // inserting never allocates, so never throws
  ~VerifyingKeys() {
    for (auto& entry : entries_) EVP_MD_CTX_free(entry.ready);
  }

  // A verification context of the caller's own for `public_key`, or null.
  MdCtx context_for(ByteView public_key) noexcept {
    {
      std::lock_guard lock(mutex_);
      for (size_t i = 0; i < entries_.size(); ++i) {
        if (std::memcmp(entries_[i].public_key.data(), public_key.data(), kEd25519PublicKeySize) != 0) continue;
        std::rotate(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(i),
                    entries_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        return copy_of(entries_.front().ready);
      }
    }
    // The context holds its own reference to the key.
    const Pkey key(load_public("ED25519", public_key));
    MdCtx ready(EVP_MD_CTX_new());
    if (!key || !ready ||
        EVP_DigestVerifyInit_ex(ready.get(), nullptr, nullptr, nullptr, nullptr, key.get(), nullptr) != 1)
      return nullptr;
    Entry entry{{}, ready.release()};
    std::memcpy(entry.public_key.data(), public_key.data(), kEd25519PublicKeySize);
    std::lock_guard lock(mutex_);
    if (entries_.size() == kCapacity) {
      EVP_MD_CTX_free(entries_.back().ready);
      entries_.pop_back();
    }
    entries_.insert(entries_.begin(), entry);
    return copy_of(entry.ready);
  }

 private:
  struct Entry {
    std::array<uint8_t, kEd25519PublicKeySize> public_key;
    EVP_MD_CTX* ready;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace

bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature) noexcept {
  if (public_key.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) return false;
  static VerifyingKeys keys;
  const MdCtx ctx = keys.context_for(public_key);
  const bool ok =
      ctx && EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), ptr(message), message.size()) == 1;
  ERR_clear_error();
  return ok;
}

bool p256_verify(ByteView public_key, ByteView message, ByteView der_signature) noexcept {
  // Only the two point encodings of SEC1 section 2.3.3; the lone 0x00 (point at infinity) is no key.
  const bool compressed = public_key.size() == 33 && (public_key[0] == 0x02 || public_key[0] == 0x03);
  const bool uncompressed = public_key.size() == 65 && public_key[0] == 0x04;
  if ((!compressed && !uncompressed) || der_signature.empty()) return false;
  char group[] = "prime256v1";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
                         OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                                           const_cast<uint8_t*>(public_key.data()), public_key.size()),
                         OSSL_PARAM_construct_end()};
  bool ok = false;
  PkeyCtx build(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (build && EVP_PKEY_fromdata_init(build.get()) == 1 &&
      EVP_PKEY_fromdata(build.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) == 1) {
    Pkey key(raw);
    MdCtx ctx(EVP_MD_CTX_new());
    ok = ctx && EVP_DigestVerifyInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, key.get(), nullptr) == 1 &&
         EVP_DigestVerify(ctx.get(), der_signature.data(), der_signature.size(), ptr(message), message.size()) == 1;
  }
  ERR_clear_error();
  return ok;
}

}  // namespace veko::mls
