#pragma once
// The one MLS ciphersuite this implementation speaks:
// MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519 (0x0001).

#include <cstddef>
#include <cstdint>

namespace veko::mls {

inline constexpr uint16_t kCipherSuite = 0x0001;
inline constexpr uint16_t kSignatureScheme = 0x0807;  // ed25519
inline constexpr uint16_t kHpkeKem = 0x0020;          // DHKEM(X25519, HKDF-SHA256)
inline constexpr uint16_t kHpkeKdf = 0x0001;          // HKDF-SHA256
inline constexpr uint16_t kHpkeAead = 0x0001;         // AES-128-GCM

inline constexpr size_t kHashSize = 32;       // Nh
inline constexpr size_t kAeadKeySize = 16;    // Nk
inline constexpr size_t kAeadNonceSize = 12;  // Nn
inline constexpr size_t kAeadTagSize = 16;
inline constexpr size_t kKemOutputSize = 32;  // Nenc
inline constexpr size_t kHpkeKeySize = 32;    // Npk = Nsk
inline constexpr size_t kSignatureKeySize = 32;
inline constexpr size_t kSignatureSize = 64;

}  // namespace veko::mls
