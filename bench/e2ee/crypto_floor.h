#pragma once
// The floor under an engine operation: the primitive calls it cannot do without, made straight on
// libcrypto with every key object built once, timed in the same run as the operation it bounds. A
// bench names its operation's calls in a Recipe and reports `floor_us` and `x_floor` (its own time
// over the floor's) beside its own figure, so the ratio holds however loaded the machine is.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

namespace veko::bench {

// What an operation needs at the least. Signatures, verifications, seals, opens and hashes are listed
// by the length of their input, since Ed25519 hashes its whole message and AES-GCM and SHA-256 are
// linear in theirs.
struct Recipe {
  std::vector<std::size_t> signs;     // Ed25519 signatures
  std::vector<std::size_t> verifies;  // Ed25519 verifications
  int ed25519_keygens = 0;            // Ed25519 key pairs made
  int x25519_keygens = 0;             // X25519 public keys computed (key generation or derivation)
  int x25519_dhs = 0;                 // X25519 key agreements
  std::vector<std::size_t> seals;     // AES-128-GCM seals
  std::vector<std::size_t> opens;     // AES-128-GCM opens
  std::vector<std::size_t> hashes;    // SHA-256 passes

  Recipe& sign(std::size_t bytes, int times = 1) { return add(signs, bytes, times); }
  Recipe& verify(std::size_t bytes, int times = 1) { return add(verifies, bytes, times); }
  Recipe& seal(std::size_t bytes, int times = 1) { return add(seals, bytes, times); }
  Recipe& open(std::size_t bytes, int times = 1) { return add(opens, bytes, times); }
  Recipe& hash(std::size_t bytes, int times = 1) { return add(hashes, bytes, times); }
  // One HPKE single-shot seal (RFC 9180 base mode): an ephemeral key, one agreement, one AEAD seal.
  Recipe& hpke_seal(std::size_t bytes, int times = 1) {
    x25519_keygens += times;
    x25519_dhs += times;
    return seal(bytes, times);
  }
  Recipe& hpke_open(std::size_t bytes, int times = 1) {
    x25519_dhs += times;
    return open(bytes, times);
  }

 private:
  Recipe& add(std::vector<std::size_t>& list, std::size_t bytes, int times) {
    for (int i = 0; i < times; ++i) list.push_back(bytes);
    return *this;
  }
};

// Nodes on a leaf's path to the root of a tree of `leaves` leaves: the path keys a commit derives.
inline int pathLength(std::size_t leaves) {
  return leaves <= 1 ? 0 : static_cast<int>(std::ceil(std::log2(static_cast<double>(leaves))));
}

// CPU time of the calling thread. The machine is shared: wall time also counts the time a thread
// waited for a core, which swung an operation's ratio to its floor by twofold under load. Both
// sides of a ratio are timed with this clock.
struct ThreadClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<ThreadClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return time_point(duration(static_cast<rep>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec));
  }
};

class Floor {
 public:
  explicit Floor(Recipe recipe) : recipe_(std::move(recipe)) {
    std::uint8_t seed[32], peer_secret[32];
    RAND_bytes(seed, sizeof seed);
    RAND_bytes(peer_secret, sizeof peer_secret);
    RAND_bytes(key_, sizeof key_);
    RAND_bytes(nonce_, sizeof nonce_);
    signer_.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed));
    std::uint8_t pub[32];
    std::size_t len = sizeof pub;
    EVP_PKEY_get_raw_public_key(signer_.get(), pub, &len);
    verifier_.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub, len));
    own_.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, seed, sizeof seed));
    Pkey peer_private(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, peer_secret, sizeof peer_secret));
    len = sizeof pub;
    EVP_PKEY_get_raw_public_key(peer_private.get(), pub, &len);
    peer_.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub, len));
    if (!signer_ || !verifier_ || !own_ || !peer_) throw std::runtime_error("floor keys");
    std::size_t longest = 64;
    for (const auto* list : {&recipe_.signs, &recipe_.verifies, &recipe_.seals, &recipe_.opens, &recipe_.hashes})
      for (std::size_t n : *list) longest = std::max(longest, n);
    message_.assign(longest, 0x5a);
    out_.resize(longest + 64);
    for (std::size_t n : recipe_.verifies) signatureFor(n);
    for (std::size_t n : recipe_.opens) sealedFor(n);
  }

  // Mean time of one run of the recipe, over at least 20 ms of runs (and at least one).
  double nanoseconds() {
    using Clock = ThreadClock;
    const auto start = Clock::now();
    int runs = 0;
    do {
      runOnce();
      ++runs;
    } while (Clock::now() - start < std::chrono::milliseconds(20));
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / runs;
  }

  // Puts the floor and the ratio of `operationNanoseconds` to it on the bench's line.
  void report(benchmark::State& state, double operationNanoseconds) {
    const double floor = nanoseconds();
    state.counters["floor_us"] = floor / 1000.0;
    if (floor > 0) state.counters["x_floor"] = operationNanoseconds / floor;
  }

 private:
  struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  };
  using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

  void runOnce() {
    for (std::size_t n : recipe_.signs) sign(n, out_.data());
    for (std::size_t n : recipe_.verifies) verify(n, signatureFor(n));
    for (int i = 0; i < recipe_.ed25519_keygens; ++i) keygen(EVP_PKEY_ED25519);
    for (int i = 0; i < recipe_.x25519_keygens; ++i) keygen(EVP_PKEY_X25519);
    for (int i = 0; i < recipe_.x25519_dhs; ++i) agree();
    for (std::size_t n : recipe_.seals) seal(n, out_.data());
    for (std::size_t n : recipe_.opens) open(n, sealedFor(n));
    for (std::size_t n : recipe_.hashes) {
      unsigned int len = 0;
      EVP_Digest(message_.data(), n, out_.data(), &len, EVP_sha256(), nullptr);
    }
    benchmark::DoNotOptimize(out_.data());
  }

  void sign(std::size_t n, std::uint8_t* signature) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t len = 64;
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, signer_.get());
    EVP_DigestSign(ctx, signature, &len, message_.data(), n);
    EVP_MD_CTX_free(ctx);
  }

  void verify(std::size_t n, const std::vector<std::uint8_t>& signature) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, verifier_.get());
    if (EVP_DigestVerify(ctx, signature.data(), signature.size(), message_.data(), n) != 1)
      throw std::runtime_error("floor signature does not verify");
    EVP_MD_CTX_free(ctx);
  }

  static void keygen(int type) {
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(type, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
  }

  void agree() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(own_.get(), nullptr);
    std::uint8_t shared[32];
    std::size_t len = sizeof shared;
    EVP_PKEY_derive_init(ctx);
    EVP_PKEY_derive_set_peer(ctx, peer_.get());
    EVP_PKEY_derive(ctx, shared, &len);
    EVP_PKEY_CTX_free(ctx);
    benchmark::DoNotOptimize(shared);
  }

  void seal(std::size_t n, std::uint8_t* out) {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_EncryptInit_ex(c, EVP_aes_128_gcm(), nullptr, key_, nonce_);
    EVP_EncryptUpdate(c, out, &len, message_.data(), static_cast<int>(n));
    EVP_EncryptFinal_ex(c, out + len, &len);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, out + n);
    EVP_CIPHER_CTX_free(c);
  }

  void open(std::size_t n, std::vector<std::uint8_t>& sealed) {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_DecryptInit_ex(c, EVP_aes_128_gcm(), nullptr, key_, nonce_);
    EVP_DecryptUpdate(c, out_.data(), &len, sealed.data(), static_cast<int>(n));
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, sealed.data() + n);
    if (EVP_DecryptFinal_ex(c, out_.data() + len, &len) != 1) throw std::runtime_error("floor seal does not open");
    EVP_CIPHER_CTX_free(c);
  }

  const std::vector<std::uint8_t>& signatureFor(std::size_t n) {
    auto [it, fresh] = signatures_.try_emplace(n);
    if (fresh) {
      it->second.resize(64);
      sign(n, it->second.data());
    }
    return it->second;
  }

  std::vector<std::uint8_t>& sealedFor(std::size_t n) {
    auto [it, fresh] = sealed_.try_emplace(n);
    if (fresh) {
      it->second.resize(n + 16);
      seal(n, it->second.data());
    }
    return it->second;
  }

  Recipe recipe_;
  Pkey signer_, verifier_, own_, peer_;
  std::uint8_t key_[16] = {}, nonce_[12] = {};
  std::vector<std::uint8_t> message_, out_;
  std::map<std::size_t, std::vector<std::uint8_t>> signatures_, sealed_;
};

}  // namespace veko::bench
