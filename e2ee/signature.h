#pragma once
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace veko::e2ee {

// TLS signature schemes a state record's signer may carry.
enum class SignatureScheme : std::uint16_t {
  Ed25519 = 0x0807,
  Ed448 = 0x0808,
  EcdsaP256Sha256 = 0x0403,
  EcdsaP384Sha384 = 0x0503,
  EcdsaP521Sha512 = 0x0603,
};

std::optional<SignatureScheme> signatureSchemeFromName(std::string_view name);
std::string_view signatureSchemeName(SignatureScheme scheme);

struct Ed25519KeyPair {
  std::vector<std::uint8_t> seed;       // 32 bytes
  std::vector<std::uint8_t> publicKey;  // 32 bytes
};

// A new key pair from the operating system's random source; nullopt when that fails.
std::optional<Ed25519KeyPair> generateEd25519();

// Signs exactly the given bytes (no prefix, no pre-hash beyond the scheme's own). The private key is
// the Ed25519/Ed448 seed or the ECDSA scalar; the public key is needed only for ECDSA. nullopt when
// the key does not fit the scheme or signing fails.
std::optional<std::vector<std::uint8_t>> signWithScheme(SignatureScheme scheme,
                                                        const std::vector<std::uint8_t>& privateKey,
                                                        const std::vector<std::uint8_t>& publicKey,
                                                        const std::uint8_t* message, std::size_t size);

// False for any key or signature of the wrong length or shape, never an error.
bool verifyEd25519(const std::vector<std::uint8_t>& publicKey, const std::vector<std::uint8_t>& signature,
                   const std::vector<std::uint8_t>& message);
// SEC1 public key (compressed or uncompressed), DER signature, SHA-256 digest.
bool verifyP256(const std::vector<std::uint8_t>& publicKey, const std::vector<std::uint8_t>& signature,
                const std::vector<std::uint8_t>& message);

}  // namespace veko::e2ee
