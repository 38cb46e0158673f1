/*
 * Makes Ed25519 key pairs, signs under five schemes and verifies Ed25519 and P-256 signatures, all
 * through OpenSSL's EVP interface. Edwards keys are loaded from raw bytes, while ECDSA keys are
 * assembled from a curve name, a point and, for signing, a scalar. Both kinds then go through the
 * same one-shot sign and verify helpers. OpenSSL objects are held by owning pointers, so an early
 * return frees them, and a failure comes back as nullopt, null or false.
 */
#include "e2ee/signature.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <memory>

namespace veko::e2ee {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
// The number held here is a private scalar, so its memory is cleared before it is freed.
struct BnFree {
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Curve name and digest belong together: the scheme fixes both. The digest is kept as a function
// and is called only when signing.
struct EcdsaParams {
  const char* group;
  const EVP_MD* (*digest)();
};

std::optional<EcdsaParams> ecdsaParams(SignatureScheme scheme) {
  switch (scheme) {
    case SignatureScheme::EcdsaP256Sha256:
      return EcdsaParams{"prime256v1", &EVP_sha256};
    case SignatureScheme::EcdsaP384Sha384:
      return EcdsaParams{"secp384r1", &EVP_sha384};
    case SignatureScheme::EcdsaP521Sha512:
      return EcdsaParams{"secp521r1", &EVP_sha512};
    default:
      return std::nullopt;
  }
}

// An EC key from its parts; the private scalar is optional (absent for verification keys).
Pkey ecKey(const char* group, const std::vector<std::uint8_t>* scalar, const std::vector<std::uint8_t>& point) {
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld) return nullptr;
  // The builder keeps only a pointer to this number until OSSL_PARAM_BLD_to_param copies it, so it
  // must be declared out here and not inside the block that fills it.
  std::unique_ptr<BIGNUM, BnFree> priv;
  if (!OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0)) return nullptr;
  // An empty point is left out of the parameters, not pushed as a zero-length key. Callers that
  // need a public key must therefore refuse an empty one themselves, as verifyP256 does.
  if (!point.empty() &&
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size())) {
    return nullptr;
  }
  if (scalar != nullptr) {
    priv.reset(BN_bin2bn(scalar->data(), static_cast<int>(scalar->size()), nullptr));
    if (!priv || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get())) return nullptr;
  }
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0) return nullptr;
  EVP_PKEY* key = nullptr;
  // The selection must match what was pushed: asking for a key pair when there is no scalar would
  // not describe a verification key.
  const int selection = scalar != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY;
  if (EVP_PKEY_fromdata(ctx.get(), &key, selection, params.get()) <= 0) return nullptr;
  return Pkey(key);
}

// The digest is null for Ed25519 and Ed448, which hash internally. They also accept only the
// one-shot call, so the message is not fed in pieces.
std::optional<std::vector<std::uint8_t>> digestSign(EVP_PKEY* key, const EVP_MD* md, const std::uint8_t* message,
                                                    std::size_t size) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key) <= 0) return std::nullopt;
  std::size_t length = 0;
  // Without a buffer this call only reports the largest possible size. A DER signature can be
  // shorter: for P-256 the bound is 72 bytes and the second call may write 70, so the vector is
  // cut to the length that call returns.
  if (EVP_DigestSign(ctx.get(), nullptr, &length, message, size) <= 0) return std::nullopt;
  std::vector<std::uint8_t> signature(length);
  if (EVP_DigestSign(ctx.get(), signature.data(), &length, message, size) <= 0) return std::nullopt;
  signature.resize(length);
  return signature;
}

bool digestVerify(EVP_PKEY* key, const EVP_MD* md, const std::vector<std::uint8_t>& signature,
                  const std::vector<std::uint8_t>& message) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) <= 0) return false;
  // Only 1 means a valid signature. A mismatch gives 0 and other failures may give a negative
  // value, which a plain truth test would accept.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

}  // namespace

// The match is exact, including case. These names must stay the same as those signatureSchemeName
// returns, because a state record is written with one function and read with the other.
std::optional<SignatureScheme> signatureSchemeFromName(std::string_view name) {
  if (name == "ED25519") return SignatureScheme::Ed25519;
  if (name == "ED448") return SignatureScheme::Ed448;
  if (name == "ECDSA_SECP256R1_SHA256") return SignatureScheme::EcdsaP256Sha256;
  if (name == "ECDSA_SECP384R1_SHA384") return SignatureScheme::EcdsaP384Sha384;
  if (name == "ECDSA_SECP521R1_SHA512") return SignatureScheme::EcdsaP521Sha512;
  return std::nullopt;
}

std::string_view signatureSchemeName(SignatureScheme scheme) {
  switch (scheme) {
    case SignatureScheme::Ed25519:
      return "ED25519";
    case SignatureScheme::Ed448:
      return "ED448";
    case SignatureScheme::EcdsaP256Sha256:
      return "ECDSA_SECP256R1_SHA256";
    case SignatureScheme::EcdsaP384Sha384:
      return "ECDSA_SECP384R1_SHA384";
    case SignatureScheme::EcdsaP521Sha512:
      return "ECDSA_SECP521R1_SHA512";
  }
  // Reached only for a value that is none of the enumerators.
  return "ED25519";
}

std::optional<Ed25519KeyPair> generateEd25519() {
  Ed25519KeyPair pair;
  pair.seed.resize(32);
  if (RAND_priv_bytes(pair.seed.data(), 32) != 1) return std::nullopt;
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, pair.seed.data(), 32));
  if (!key) return std::nullopt;
  pair.publicKey.resize(32);
  std::size_t length = 32;
  // The public key is derived from the seed. The length goes in as the buffer's capacity and comes
  // back as the number of bytes written.
  if (EVP_PKEY_get_raw_public_key(key.get(), pair.publicKey.data(), &length) != 1 || length != 32) {
    return std::nullopt;
  }
  return pair;
}

std::optional<std::vector<std::uint8_t>> signWithScheme(SignatureScheme scheme,
                                                        const std::vector<std::uint8_t>& privateKey,
                                                        const std::vector<std::uint8_t>& publicKey,
                                                        const std::uint8_t* message, std::size_t size) {
  // Edwards schemes ignore publicKey. OpenSSL refuses a private key of the wrong length, 32 bytes
  // for Ed25519 and 57 for Ed448, and that becomes nullopt.
  if (scheme == SignatureScheme::Ed25519 || scheme == SignatureScheme::Ed448) {
    const int type = scheme == SignatureScheme::Ed25519 ? EVP_PKEY_ED25519 : EVP_PKEY_ED448;
    Pkey key(EVP_PKEY_new_raw_private_key(type, nullptr, privateKey.data(), privateKey.size()));
    if (!key) return std::nullopt;
    return digestSign(key.get(), nullptr, message, size);
  }
  const auto params = ecdsaParams(scheme);
  // An empty scalar would otherwise be read as the number zero.
  if (!params || privateKey.empty()) return std::nullopt;
  Pkey key = ecKey(params->group, &privateKey, publicKey);
  if (!key) return std::nullopt;
  return digestSign(key.get(), params->digest(), message, size);
}

bool verifyEd25519(const std::vector<std::uint8_t>& publicKey, const std::vector<std::uint8_t>& signature,
                   const std::vector<std::uint8_t>& message) {
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
  if (!key) return false;
  return digestVerify(key.get(), nullptr, signature, message);
}

bool verifyP256(const std::vector<std::uint8_t>& publicKey, const std::vector<std::uint8_t>& signature,
                const std::vector<std::uint8_t>& message) {
  // The signature's length is not tested here because DER signatures vary in size.
  if (publicKey.empty()) return false;
  Pkey key = ecKey("prime256v1", nullptr, publicKey);
  if (!key) return false;
  return digestVerify(key.get(), EVP_sha256(), signature, message);
}

}  // namespace veko::e2ee
