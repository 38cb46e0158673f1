#pragma once
// The labelled constructions of MLS: every hash, KDF, signature and public-key encryption of the
// protocol goes through one of these, so that a value made for one purpose can never pass for another.

#include <cstdint>
#include <optional>
#include <string_view>

#include "e2ee/mls/bytes.h"
#include "e2ee/mls/crypto.h"
#include "e2ee/mls/hpke.h"

namespace veko::mls {

// RefHash(label, value) = Hash(RefHashInput{label, value}); the label is used as given.
Bytes ref_hash(std::string_view label, ByteView value);

// ExpandWithLabel(secret, label, context, length); "MLS 1.0 " is put before the label here.
Bytes expand_with_label(ByteView secret, std::string_view label, ByteView context, uint16_t length);
// DeriveSecret(secret, label) = ExpandWithLabel(secret, label, "", Nh).
Bytes derive_secret(ByteView secret, std::string_view label);
// DeriveTreeSecret(secret, label, generation, length): the context is the generation as uint32.
Bytes derive_tree_secret(ByteView secret, std::string_view label, uint32_t generation, uint16_t length);

// SignWithLabel / VerifyWithLabel over SignContent{"MLS 1.0 " + label, content} with Ed25519.
// Verification is false for any malformed key or signature.
Bytes sign_with_label(ByteView signature_private_key, std::string_view label, ByteView content);
Bytes sign_with_label(const SigningKey& key, std::string_view label, ByteView content);
bool verify_with_label(ByteView signature_public_key, std::string_view label, ByteView content,
                       ByteView signature) noexcept;

// EncryptWithLabel / DecryptWithLabel: HPKE base mode with info = EncryptContext{"MLS 1.0 " + label,
// context} and an empty aad. Decryption is nullopt when the ciphertext does not authenticate and throws
// CryptoError for a malformed or low-order kem_output.
struct LabeledCiphertext {
  Bytes kem_output;
  Bytes ciphertext;
};
LabeledCiphertext encrypt_with_label(ByteView public_key, std::string_view label, ByteView context, ByteView plaintext);
// EncryptWithLabel to many recipients under one label and context: the context (a Welcome's whole
// encrypted GroupInfo) reaches the HPKE key schedule through its hash, computed once here.
class LabeledSealer {
 public:
  LabeledSealer(std::string_view label, ByteView context);
  LabeledCiphertext encrypt(ByteView public_key, ByteView plaintext) const;

 private:
  hpke::InfoHash info_;
};
std::optional<Bytes> decrypt_with_label(ByteView private_key, std::string_view label, ByteView context,
                                        ByteView kem_output, ByteView ciphertext);
// The same for a private key whose public key is known (a tree node's, a key package's init key).
std::optional<Bytes> decrypt_with_label(ByteView private_key, ByteView public_key, std::string_view label,
                                        ByteView context, ByteView kem_output, ByteView ciphertext);

// KeyPackageRef over the encoded KeyPackage; ProposalRef over the encoded AuthenticatedContent.
Bytes make_key_package_ref(ByteView encoded_key_package);
Bytes make_proposal_ref(ByteView encoded_authenticated_content);

}  // namespace veko::mls
