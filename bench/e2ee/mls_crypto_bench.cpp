// Our HPKE and Ed25519 wrappers beside the bare libcrypto calls they are made of, in the same run.
// Each wrapper benchmark also reports `ratio`: its time per call over the bare baseline's, measured
// right before it, so the overhead of the wrappers reads off one line.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <memory>

#include "e2ee/mls/crypto.h"
#include "e2ee/mls/hpke.h"

using namespace veko::mls;

namespace {

// Both fixtures size their plaintext or message from this, so a wrapper and its baseline handle
// the same number of bytes and `ratio` stays a like-for-like figure when it changes.
constexpr size_t kPayload = 256;  // about a GroupSecrets or a path secret with its framing

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Mean wall time over `calls` runs, loop included. Nothing is warmed up first, so one-time costs
// of the first call are spread over the 300. `calls` must be above zero, as it is the divisor.
template <typename F>
double seconds_per_call(F&& f, int calls = 300) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / calls;
}

// X25519 key generation and agreement, then one AES-128-GCM seal: the public-key and AEAD work of one
// HPKE single-shot seal, without the key schedule's HKDF calls.
void raw_x25519_aes_gcm(const Pkey& recipient, const Bytes& key, const Bytes& nonce, const Bytes& pt, Bytes& out) {
  // Null makes keygen allocate a new key, which this function then owns and frees once the
  // agreement is done.
  EVP_PKEY* eph = nullptr;
  EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
  EVP_PKEY_keygen_init(kctx);
  EVP_PKEY_keygen(kctx, &eph);
  EVP_PKEY_CTX_free(kctx);
  EVP_PKEY_CTX* dctx = EVP_PKEY_CTX_new(eph, nullptr);
  uint8_t shared[32];
  // In and out: derive reads it as the room in `shared` and writes back the secret's length, 32
  // for X25519.
  size_t len = sizeof shared;
  EVP_PKEY_derive_init(dctx);
  EVP_PKEY_derive_set_peer(dctx, recipient.get());
  EVP_PKEY_derive(dctx, shared, &len);
  EVP_PKEY_CTX_free(dctx);
  EVP_PKEY_free(eph);
  // The secret is not used as the AES key below, so this keeps the agreement from looking like
  // unused work.
  benchmark::DoNotOptimize(shared);

  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  // GCM ciphertext is as long as its plaintext, and the 16-byte tag follows it: 256 bytes give
  // 272, with the tag at offset 256.
  out.resize(pt.size() + 16);
  EVP_EncryptInit_ex(c, EVP_aes_128_gcm(), nullptr, key.data(), nonce.data());
  EVP_EncryptUpdate(c, out.data(), &n, pt.data(), static_cast<int>(pt.size()));
  // GCM has no padding, so this writes no bytes and sets `n` to 0. It must still run before the
  // tag can be read, and the tag's offset therefore comes from `pt.size()`, not `n`.
  EVP_EncryptFinal_ex(c, out.data() + n, &n);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, out.data() + pt.size());
  EVP_CIPHER_CTX_free(c);
}

struct HpkeFixture {
  KeyPair recipient = x25519_generate();
  // Members initialise in declaration order, so `recipient` has to stay above this line.
  Pkey recipient_pkey{EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, recipient.public_key.data(), 32)};
  Bytes info = bytes_of("MLS 1.0 UpdatePathNode");
  Bytes pt = Bytes(kPayload, 0x42);
  Bytes key = Bytes(16, 1), nonce = Bytes(12, 2);
};

// `out` lives outside the lambda, so its buffer is allocated once and reused by the later calls.
double raw_hpke_baseline(HpkeFixture& f) {
  Bytes out;
  return seconds_per_call([&] { raw_x25519_aes_gcm(f.recipient_pkey, f.key, f.nonce, f.pt, out); });
}

void BM_RawX25519AndAesGcmSeal(benchmark::State& state) {
  HpkeFixture f;
  Bytes out;
  for (auto _ : state) {
    raw_x25519_aes_gcm(f.recipient_pkey, f.key, f.nonce, f.pt, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_RawX25519AndAesGcmSeal);

void BM_HpkeSealBase(benchmark::State& state) {
  HpkeFixture f;
  const double raw = raw_hpke_baseline(f);
  // Started after the fixture and the baseline, so neither counts towards `ours`.
  auto start = std::chrono::steady_clock::now();
  int64_t calls = 0;
  for (auto _ : state) {
    hpke::Sealed s = hpke::seal_base(f.recipient.public_key, f.info, {}, f.pt);
    benchmark::DoNotOptimize(s.ciphertext.data());
    ++calls;
  }
  const double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / calls;
  // With 40 us for the baseline and 50 us for the wrapper, this reports 1.25.
  state.counters["ratio"] = ours / raw;
}
BENCHMARK(BM_HpkeSealBase);

void BM_HpkeOpenBase(benchmark::State& state) {
  HpkeFixture f;
  hpke::Sealed s = hpke::seal_base(f.recipient.public_key, f.info, {}, f.pt);
  // The baseline is the sealing one here too, so this ratio sets an open against the work of a
  // seal.
  const double raw = raw_hpke_baseline(f);
  auto start = std::chrono::steady_clock::now();
  int64_t calls = 0;
  for (auto _ : state) {
    // `info` and the empty associated data must match those given to `seal_base`, or
    // authentication fails.
    auto pt = hpke::open_base(s.enc, f.recipient.private_key, f.info, {}, s.ciphertext);
    benchmark::DoNotOptimize(pt);
    ++calls;
  }
  const double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / calls;
  state.counters["ratio"] = ours / raw;
}
BENCHMARK(BM_HpkeOpenBase);

// Order matters: the key objects and `sig` are built from `kp`, and `sig` also needs `msg`, so
// both must be declared before it.
struct SignFixture {
  KeyPair kp = ed25519_generate();
  Pkey priv{EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, kp.private_key.data(), 32)};
  Pkey pub{EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, kp.public_key.data(), 32)};
  Bytes msg = Bytes(kPayload, 0x17);
  Bytes sig = ed25519_sign(kp.private_key, msg);
};

// One-shot EVP calls on a key object built once: the floor under our seed-based calls.
void raw_sign(SignFixture& f, Bytes& sig) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = 64;
  sig.resize(64);
  // The digest stays null because Ed25519 does its own hashing and takes the message in one call.
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, f.priv.get());
  EVP_DigestSign(ctx, sig.data(), &len, f.msg.data(), f.msg.size());
  EVP_MD_CTX_free(ctx);
}
bool raw_verify(SignFixture& f) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, f.pub.get());
  // Only 1 means a valid signature; 0 and negative error codes both become false.
  bool ok = EVP_DigestVerify(ctx, f.sig.data(), f.sig.size(), f.msg.data(), f.msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

void BM_RawEd25519Sign(benchmark::State& state) {
  SignFixture f;
  Bytes sig;
  for (auto _ : state) {
    raw_sign(f, sig);
    benchmark::DoNotOptimize(sig.data());
  }
}
BENCHMARK(BM_RawEd25519Sign);

void BM_Ed25519Sign(benchmark::State& state) {
  SignFixture f;
  Bytes tmp;
  // `tmp` keeps its 64 bytes between calls, whereas the timed loop below receives a new `Bytes`
  // each time.
  const double raw = seconds_per_call([&] { raw_sign(f, tmp); });
  auto start = std::chrono::steady_clock::now();
  int64_t calls = 0;
  for (auto _ : state) {
    Bytes sig = ed25519_sign(f.kp.private_key, f.msg);
    benchmark::DoNotOptimize(sig.data());
    ++calls;
  }
  const double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / calls;
  state.counters["ratio"] = ours / raw;
}
BENCHMARK(BM_Ed25519Sign);

void BM_RawEd25519Verify(benchmark::State& state) {
  SignFixture f;
  for (auto _ : state) benchmark::DoNotOptimize(raw_verify(f));
}
BENCHMARK(BM_RawEd25519Verify);

void BM_Ed25519Verify(benchmark::State& state) {
  SignFixture f;
  const double raw = seconds_per_call([&] { benchmark::DoNotOptimize(raw_verify(f)); });
  auto start = std::chrono::steady_clock::now();
  int64_t calls = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ed25519_verify(f.kp.public_key, f.msg, f.sig));
    ++calls;
  }
  const double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / calls;
  state.counters["ratio"] = ours / raw;
}
BENCHMARK(BM_Ed25519Verify);

}  // namespace

// Stays outside the unnamed namespace because it defines the program's `main`; the benchmarks
// above have registered themselves during static initialisation by then.
BENCHMARK_MAIN();
