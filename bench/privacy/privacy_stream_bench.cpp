// Attachment sealing throughput against raw AES-256-GCM over the same bytes, in the same run.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

#include "privacy-runtime/stream_aead.h"

namespace {

using veko::privacy::Bytes;

// 8 MiB, or 8,388,608 bytes, which also fits the int length that EVP_EncryptUpdate takes.
constexpr std::size_t kSize = 8u << 20;

Bytes sealed(const Bytes& plain, const Bytes& key) {
  char* mem = nullptr;
  std::size_t len = 0;
  // fmemopen wants a writable pointer, but the stream is opened for reading only, so `plain` is
  // not changed through the cast.
  std::FILE* in = fmemopen(const_cast<uint8_t*>(plain.data()), plain.size(), "rb");
  std::FILE* out = open_memstream(&mem, &len);
  veko::privacy::sealStream(in, out, key, "bench");
  std::fclose(in);
  // open_memstream guarantees `mem` and `len` only after a flush or close, so the stream is closed
  // before the copy. The buffer then belongs to the caller and is freed below.
  std::fclose(out);
  Bytes result(mem, mem + len);
  std::free(mem);
  return result;
}

void BM_StreamSeal(benchmark::State& state) {
  const Bytes plain = veko::privacy::randomBytes(kSize), key = veko::privacy::randomBytes(32);
  for (auto _ : state) benchmark::DoNotOptimize(sealed(plain, key));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_StreamSeal)->Unit(benchmark::kMillisecond);

void BM_StreamOpen(benchmark::State& state) {
  const Bytes plain = veko::privacy::randomBytes(kSize), key = veko::privacy::randomBytes(32);
  // Sealed once outside the loop, so the iterations time opening alone, along with setting up and
  // freeing the memory streams.
  Bytes cipher = sealed(plain, key);
  for (auto _ : state) {
    char* mem = nullptr;
    std::size_t len = 0;
    std::FILE* in = fmemopen(cipher.data(), cipher.size(), "rb");
    std::FILE* out = open_memstream(&mem, &len);
    veko::privacy::openStream(in, out, key, "bench");
    std::fclose(in);
    std::fclose(out);
    std::free(mem);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_StreamOpen)->Unit(benchmark::kMillisecond);

// The floor: one AES-256-GCM pass over the same bytes with no framing, hashing or copying.
void BM_RawAes256Gcm(benchmark::State& state) {
  const Bytes plain = veko::privacy::randomBytes(kSize), key = veko::privacy::randomBytes(32);
  const Bytes nonce = veko::privacy::randomBytes(12);
  Bytes out(kSize + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    int len = 0;
    // The context is reused, but the key is set in every iteration, so key setup is part of the
    // floor.
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data());
    EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), static_cast<int>(plain.size()));
    // `out.data() + len` is worked out before the call, so it points just past the ciphertext; the
    // call then overwrites `len`. For GCM this step writes no further bytes but completes the tag,
    // whose cost is thereby included.
    EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_RawAes256Gcm)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
