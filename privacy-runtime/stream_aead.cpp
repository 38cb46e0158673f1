/*
 * Turns a byte stream into a header followed by AES-GCM segments and back again, counting and
 * hashing both sides on the way. Sealing and opening are mirror loops: hkdf makes a key from the
 * header's salt and the aad, segmentNonce builds a nonce per segment, and gcmSeal or gcmOpen
 * handles the segment before writeAll sends it out. Both loops read one segment ahead, because the
 * nonce depends on whether more input follows. Errors leave by exception, so `out` may be partly
 * written by then.
 */
#include "privacy-runtime/stream_aead.h"

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

namespace veko::privacy {
namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

class Sha256 {
 public:
  Sha256() : _ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    if (!_ctx || EVP_DigestInit_ex(_ctx.get(), EVP_sha256(), nullptr) != 1) throw FormatError("hash unavailable");
  }
  void update(const unsigned char* p, std::size_t n) {
    if (n && EVP_DigestUpdate(_ctx.get(), p, n) != 1) throw FormatError("hash failed");
  }
  // Finishes the context, so call it once, after the last update.
  std::string hex();

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> _ctx;
};

std::string toHex(const unsigned char* p, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = digits[p[i] >> 4];
    out[2 * i + 1] = digits[p[i] & 15];
  }
  return out;
}

std::string Sha256::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(_ctx.get(), digest, &len) != 1) throw FormatError("hash failed");
  return toHex(digest, len);
}

// `outLen` goes in as the buffer size and comes back as the bytes produced, so a short result is
// refused like a failed step.
Bytes hkdf(const Bytes& ikm, const Bytes& salt, const std::string& info, std::size_t length) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr),
                                                                  &EVP_PKEY_CTX_free);
  Bytes out(length);
  std::size_t outLen = length;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), salt.data(), static_cast<int>(salt.size())) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), ikm.data(), static_cast<int>(ikm.size())) <= 0 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), reinterpret_cast<const unsigned char*>(info.data()),
                                  static_cast<int>(info.size())) <= 0 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &outLen) <= 0 || outLen != length) {
    throw FormatError("key derivation failed");
  }
  return out;
}

// `prefix` must hold at least 7 bytes, which is not checked here: sealStream tests the size and
// openStream cuts it from a full header. The counter is big-endian, so index 258 on the last
// segment gives bytes 7 to 11 as 0, 0, 1, 2, 1.
void segmentNonce(unsigned char nonce[12], const Bytes& prefix, uint32_t index, bool last) {
  std::memcpy(nonce, prefix.data(), kNoncePrefixSize);
  nonce[7] = static_cast<unsigned char>(index >> 24);
  nonce[8] = static_cast<unsigned char>(index >> 16);
  nonce[9] = static_cast<unsigned char>(index >> 8);
  nonce[10] = static_cast<unsigned char>(index);
  nonce[11] = last ? 1 : 0;
}

// Fills `buf` with up to `want` bytes; returns the count (short only at end of input).
std::size_t readFully(std::FILE* in, unsigned char* buf, std::size_t want) {
  std::size_t got = 0;
  while (got < want) {
    const std::size_t n = std::fread(buf + got, 1, want - got, in);
    if (n == 0) {
      // A zero count means either end of input or a read error. Without this test an error would
      // pass for the end, and sealStream would seal a cut-off input as if it were whole.
      if (std::ferror(in)) throw FormatError("read failed");
      break;
    }
    got += n;
  }
  return got;
}

void writeAll(std::FILE* out, const unsigned char* p, std::size_t n, Sha256& hash) {
  if (n && std::fwrite(p, 1, n, out) != n) throw FormatError("write failed");
  hash.update(p, n);
}

struct Gcm {
  CipherCtx ctx{EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free};
};

// `out` needs n + kTagSize bytes: GCM adds no padding, so the tag sits at out + n. Key and nonce
// are set anew on each call, which lets one context serve the whole stream.
void gcmSeal(Gcm& gcm, const Bytes& key, const unsigned char nonce[12], const unsigned char* plain, std::size_t n,
             unsigned char* out) {
  int len = 0;
  auto* c = gcm.ctx.get();
  if (EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
      EVP_EncryptUpdate(c, out, &len, plain, static_cast<int>(n)) != 1 ||
      EVP_EncryptFinal_ex(c, out + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, kTagSize, out + n) != 1) {
    throw FormatError("encryption failed");
  }
}

// The plaintext is in `out` before the final call checks the tag, so use it only after a true
// result.
bool gcmOpen(Gcm& gcm, const Bytes& key, const unsigned char nonce[12], const unsigned char* cipher, std::size_t n,
             unsigned char* out) {
  // Keeps the subtraction below from wrapping. Exactly 16 bytes may pass: a tag over an empty
  // body, as an empty input produces.
  if (n < kTagSize) return false;
  const std::size_t body = n - kTagSize;
  int len = 0;
  auto* c = gcm.ctx.get();
  unsigned char tag[kTagSize];
  std::memcpy(tag, cipher + body, kTagSize);
  if (EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
      EVP_DecryptUpdate(c, out, &len, cipher, static_cast<int>(body)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, kTagSize, tag) != 1) {
    return false;
  }
  return EVP_DecryptFinal_ex(c, out + len, &len) == 1;
}

}  // namespace

Bytes randomBytes(std::size_t n) {
  Bytes out(n);
  if (n && RAND_bytes(out.data(), static_cast<int>(n)) != 1) throw FormatError("random source failed");
  return out;
}

std::string hexSha256(const Bytes& data) {
  Sha256 hash;
  hash.update(data.data(), data.size());
  return hash.hex();
}

// An empty input still has one segment, so it gives 40 + 0 + 16 = 56 bytes. One byte past the
// first segment, 1,048,521, gives rest 1 and one more segment: 1,048,576 + 1 + 16 = 1,048,593.
uint64_t cipherSizeFor(uint64_t plainSize) {
  if (plainSize <= kFirstPlainSegment) return kHeaderSize + plainSize + kTagSize;
  const uint64_t rest = plainSize - kFirstPlainSegment;
  const uint64_t segments = (rest + kPlainSegment - 1) / kPlainSegment;
  return kSegmentSize + rest + segments * kTagSize;
}

// Inverse of cipherSizeFor by arithmetic alone; the content is not looked at. A size of 1,048,593
// leaves a tail of 17, hence 1,048,520 + 0 + 1 = 1,048,521 plaintext bytes.
int64_t plainSizeFor(uint64_t cipherSize) {
  if (cipherSize < kHeaderSize + kTagSize) return -1;
  if (cipherSize <= kSegmentSize) return static_cast<int64_t>(cipherSize - kHeaderSize - kTagSize);
  const uint64_t rest = cipherSize - kSegmentSize;
  const uint64_t full = rest / kSegmentSize;
  const uint64_t tail = rest % kSegmentSize;
  // A trailing segment must carry at least one byte besides its tag; the first segment is full here.
  if (tail != 0 && tail <= kTagSize) return -1;
  const uint64_t plain = kFirstPlainSegment + full * kPlainSegment + (tail ? tail - kTagSize : 0);
  return static_cast<int64_t>(plain);
}

SealResult sealStream(std::FILE* in, std::FILE* out, const Bytes& key, const std::string& aad, const Bytes* salt,
                      const Bytes* noncePrefix) {
  if (key.size() != kKeySize) throw FormatError("key must be 32 bytes");
  // Salt and prefix must not be repeated together under the same key and aad: the segment key and
  // nonces would be the same again, which GCM does not tolerate.
  const Bytes saltBytes = salt ? *salt : randomBytes(kKeySize);
  const Bytes prefix = noncePrefix ? *noncePrefix : randomBytes(kNoncePrefixSize);
  if (saltBytes.size() != kKeySize || prefix.size() != kNoncePrefixSize) throw FormatError("bad header values");
  const Bytes segmentKey = hkdf(key, saltBytes, aad, kKeySize);

  SealResult result;
  Sha256 plainHash, cipherHash;

  unsigned char header[kHeaderSize];
  header[0] = static_cast<unsigned char>(kHeaderSize);
  std::memcpy(header + 1, saltBytes.data(), kKeySize);
  std::memcpy(header + 1 + kKeySize, prefix.data(), kNoncePrefixSize);
  writeAll(out, header, kHeaderSize, cipherHash);
  result.cipherSize = kHeaderSize;

  // Read one segment ahead so the last segment is known before it is sealed.
  Bytes current(kPlainSegment), next(kPlainSegment), sealed(kSegmentSize);
  std::size_t currentLen = readFully(in, current.data(), kFirstPlainSegment);
  Gcm gcm;
  uint32_t index = 0;
  for (;;) {
    const std::size_t want = kPlainSegment;
    std::size_t nextLen = 0;
    bool last = true;
    // A short segment already proves the end of input; only a full one needs the look ahead. With
    // exactly 1,048,520 bytes the extra read returns 0, so the first segment is marked last and no
    // empty one follows.
    if (currentLen == (index == 0 ? kFirstPlainSegment : kPlainSegment)) {
      nextLen = readFully(in, next.data(), want);
      last = nextLen == 0;
    }
    // Stops before the counter can wrap to 0 and reuse a nonce.
    if (index == UINT32_MAX) throw FormatError("input too large");
    unsigned char nonce[12];
    segmentNonce(nonce, prefix, index, last);
    gcmSeal(gcm, segmentKey, nonce, current.data(), currentLen, sealed.data());
    plainHash.update(current.data(), currentLen);
    writeAll(out, sealed.data(), currentLen + kTagSize, cipherHash);
    result.plainSize += currentLen;
    result.cipherSize += currentLen + kTagSize;
    if (last) break;
    std::swap(current, next);
    currentLen = nextLen;
    ++index;
  }
  // Buffered bytes may fail only when flushed, so success is reported after this. The file stays
  // open for the caller.
  if (std::fflush(out) != 0) throw FormatError("write failed");
  result.plainHash = plainHash.hex();
  result.cipherHash = cipherHash.hex();
  return result;
}

SealResult openStream(std::FILE* in, std::FILE* out, const Bytes& key, const std::string& aad) {
  if (key.size() != kKeySize) throw FormatError("key must be 32 bytes");
  SealResult result;
  Sha256 plainHash, cipherHash;

  unsigned char header[kHeaderSize];
  if (readFully(in, header, kHeaderSize) != kHeaderSize || header[0] != kHeaderSize) {
    throw AuthenticationError("ciphertext header is missing or malformed");
  }
  cipherHash.update(header, kHeaderSize);
  result.cipherSize = kHeaderSize;
  const Bytes saltBytes(header + 1, header + 1 + kKeySize);
  const Bytes prefix(header + 1 + kKeySize, header + kHeaderSize);
  const Bytes segmentKey = hkdf(key, saltBytes, aad, kKeySize);

  Bytes current(kSegmentSize), next(kSegmentSize), plain(kSegmentSize);
  std::size_t currentLen = readFully(in, current.data(), kSegmentSize - kHeaderSize);
  Gcm gcm;
  uint32_t index = 0;
  for (;;) {
    const std::size_t full = index == 0 ? kSegmentSize - kHeaderSize : kSegmentSize;
    std::size_t nextLen = 0;
    bool last = true;
    if (currentLen == full) {
      nextLen = readFully(in, next.data(), kSegmentSize);
      last = nextLen == 0;
    }
    unsigned char nonce[12];
    segmentNonce(nonce, prefix, index, last);
    // If the stream was cut after a full segment, that segment is now taken as last and its nonce
    // ends in 1, though it was sealed with 0, so it fails here. Earlier segments are already in
    // `out`: the plaintext is complete only once openStream returns.
    if (!gcmOpen(gcm, segmentKey, nonce, current.data(), currentLen, plain.data())) {
      throw AuthenticationError("segment does not authenticate");
    }
    // Cannot go below zero: gcmOpen returned true, so currentLen is at least kTagSize.
    const std::size_t plainLen = currentLen - kTagSize;
    cipherHash.update(current.data(), currentLen);
    writeAll(out, plain.data(), plainLen, plainHash);
    result.plainSize += plainLen;
    result.cipherSize += currentLen;
    if (last) break;
    std::swap(current, next);
    currentLen = nextLen;
    if (index == UINT32_MAX) throw AuthenticationError("too many segments");
    ++index;
  }
  if (std::fflush(out) != 0) throw FormatError("write failed");
  result.plainHash = plainHash.hex();
  result.cipherHash = cipherHash.hex();
  return result;
}

}  // namespace veko::privacy
