#pragma once
// Streaming authenticated encryption of files and images ("tink-stream-v1").
//
// Format (the published AES-GCM-HKDF streaming construction with AES-256, HKDF-SHA256 and
// 1 MiB ciphertext segments):
//   header   = header_length (1 byte, = 40) || salt (32 bytes) || nonce_prefix (7 bytes)
//   key      = HKDF-SHA256(ikm = main key (32 bytes), salt = salt, info = aad, length 32)
//   segment i: AES-256-GCM under `key`, nonce = nonce_prefix || uint32_be(i) || last (1 byte: 1 on the
//              final segment, else 0), no GCM associated data, 16-byte tag appended.
//   The ciphertext is header || seg_0 || seg_1 || ...; every ciphertext segment is 1,048,576 bytes
//   except the last, which may be shorter; the first segment shares its 1 MiB with the header, so it
//   carries 1,048,576 - 40 - 16 plaintext bytes and the others 1,048,576 - 16.
// Binding the aad into the key derivation ties a ciphertext to its context: the wrong aad yields a
// different key and every segment fails authentication. The last-segment flag and the segment counter
// in the nonce make truncation, extension and reordering fail authentication too.

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace veko::privacy {

using Bytes = std::vector<uint8_t>;

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNoncePrefixSize = 7;
inline constexpr std::size_t kHeaderSize = 1 + kKeySize + kNoncePrefixSize;  // 40
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kSegmentSize = 1 << 20;
inline constexpr std::size_t kFirstPlainSegment = kSegmentSize - kHeaderSize - kTagSize;
inline constexpr std::size_t kPlainSegment = kSegmentSize - kTagSize;

// Thrown when a ciphertext does not authenticate (tampered, truncated, reordered, wrong key or aad).
class AuthenticationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Thrown for I/O failures and malformed input.
class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SealResult {
  uint64_t plainSize = 0;
  uint64_t cipherSize = 0;
  std::string plainHash;   // lowercase hex SHA-256 of the plaintext
  std::string cipherHash;  // lowercase hex SHA-256 of the ciphertext
};

Bytes randomBytes(std::size_t n);
std::string hexSha256(const Bytes& data);

// Reads the whole plaintext from `in` and writes the ciphertext to `out`, streaming segment by segment.
// `salt` and `noncePrefix` are random unless given (tests pin them).
SealResult sealStream(std::FILE* in, std::FILE* out, const Bytes& key, const std::string& aad,
                      const Bytes* salt = nullptr, const Bytes* noncePrefix = nullptr);

// Verifies and decrypts; writes plaintext segment by segment to `out` (a segment is only written after
// it authenticated). Returns the sizes and hashes of what it read and wrote.
SealResult openStream(std::FILE* in, std::FILE* out, const Bytes& key, const std::string& aad);

// The plaintext size a ciphertext of `cipherSize` bytes holds, or -1 when no ciphertext has that size.
int64_t plainSizeFor(uint64_t cipherSize);
uint64_t cipherSizeFor(uint64_t plainSize);

}  // namespace veko::privacy
