/*
 * Builds the length-prefixed, labelled inputs for hashing, key derivation, signing and HPKE, then
 * passes them to the primitives. put_vector writes one length and its bytes, and put_labeled does
 * so with the protocol prefix before the label. The derivations all end in expand_with_label,
 * while signatures and encryption share labeled_pair. Both ends must build identical bytes, or
 * derived keys differ and signatures and ciphertexts are rejected.
 */
#include "e2ee/mls/labels.h"

#include "e2ee/mls/cipher_suite.h"
#include "e2ee/mls/crypto.h"
#include "e2ee/mls/hpke.h"

namespace veko::mls {
namespace {

// The trailing space is part of the prefix and counts towards the encoded length.
constexpr std::string_view kLabelPrefix = "MLS 1.0 ";

// A variable-length vector (RFC 9420, section 2.1.2): a 1-, 2- or 4-byte varint length, then the bytes.
void put_vector(Bytes& out, ByteView data) {
  const size_t n = data.size();
  // The top two bits of the first byte give the size of the length field, which is why the limits
  // are 2^6, 2^14 and 2^30. A length of 300 (0x012C) becomes 41 2C, and 70000 (0x011170) becomes
  // 80 01 11 70. The shortest form that fits is used, so each length has one encoding.
  if (n < (size_t{1} << 6)) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < (size_t{1} << 14)) {
    out.push_back(static_cast<uint8_t>(0x40 | (n >> 8)));
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < (size_t{1} << 30)) {
    out.push_back(static_cast<uint8_t>(0x80 | (n >> 24)));
    out.push_back(static_cast<uint8_t>(n >> 16));
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
  } else {
    // Thrown before this call has appended anything to out.
    throw CryptoError("vector too long to encode");
  }
  out.insert(out.end(), data.begin(), data.end());
}

// Prefix and label form one vector under one length: "joiner" is written as length 14, 8 for the
// prefix and 6 for the label.
void put_labeled(Bytes& out, std::string_view label) {
  Bytes full = bytes_of(kLabelPrefix);
  full.insert(full.end(), label.begin(), label.end());
  put_vector(out, full);
}

// The {label, content} pair shared by SignContent and EncryptContext.
Bytes labeled_pair(std::string_view label, ByteView content) {
  Bytes out;
  // The extra 8 bytes leave room for two length fields of up to four bytes each.
  out.reserve(kLabelPrefix.size() + label.size() + content.size() + 8);
  put_labeled(out, label);
  put_vector(out, content);
  return out;
}

}  // namespace

Bytes ref_hash(std::string_view label, ByteView value) {
  Bytes input;
  input.reserve(label.size() + value.size() + 8);
  put_vector(input, bytes_of(label));
  put_vector(input, value);
  return sha256(input);
}

Bytes expand_with_label(ByteView secret, std::string_view label, ByteView context, uint16_t length) {
  Bytes kdf_label;
  kdf_label.reserve(2 + kLabelPrefix.size() + label.size() + context.size() + 8);
  // The output length is part of the derivation input, so a 16-byte result is not merely the start
  // of a 32-byte one under the same label.
  kdf_label.push_back(static_cast<uint8_t>(length >> 8));
  kdf_label.push_back(static_cast<uint8_t>(length));
  put_labeled(kdf_label, label);
  put_vector(kdf_label, context);
  return hkdf_expand(secret, kdf_label, length);
}

Bytes derive_secret(ByteView secret, std::string_view label) {
  return expand_with_label(secret, label, {}, static_cast<uint16_t>(kHashSize));
}

Bytes derive_tree_secret(ByteView secret, std::string_view label, uint32_t generation, uint16_t length) {
  // Big-endian, independent of the host: generation 258 gives 00 00 01 02.
  const uint8_t context[4] = {static_cast<uint8_t>(generation >> 24), static_cast<uint8_t>(generation >> 16),
                              static_cast<uint8_t>(generation >> 8), static_cast<uint8_t>(generation)};
  return expand_with_label(secret, label, ByteView(context, 4), length);
}

Bytes sign_with_label(ByteView signature_private_key, std::string_view label, ByteView content) {
  return ed25519_sign(signature_private_key, labeled_pair(label, content));
}

Bytes sign_with_label(const SigningKey& key, std::string_view label, ByteView content) {
  return key.sign(labeled_pair(label, content));
}

bool verify_with_label(ByteView signature_public_key, std::string_view label, ByteView content,
                       ByteView signature) noexcept {
  // Building the signed content may throw, and an exception leaving a noexcept function would end
  // the process; it counts as a failed verification instead.
  try {
    return ed25519_verify(signature_public_key, labeled_pair(label, content), signature);
  } catch (...) {
    return false;  // only an allocation failure or an over-long content can land here
  }
}

LabeledCiphertext encrypt_with_label(ByteView public_key, std::string_view label, ByteView context,
                                     ByteView plaintext) {
  hpke::Sealed sealed = hpke::seal_base(public_key, labeled_pair(label, context), {}, plaintext);
  return LabeledCiphertext{std::move(sealed.enc), std::move(sealed.ciphertext)};
}

LabeledSealer::LabeledSealer(std::string_view label, ByteView context)
    : info_(hpke::hash_info(labeled_pair(label, context))) {}

// Leaves info_ unchanged, so one sealer can serve many recipients without hashing the context
// again.
LabeledCiphertext LabeledSealer::encrypt(ByteView public_key, ByteView plaintext) const {
  hpke::Sealed sealed = hpke::seal_base(public_key, info_, {}, plaintext);
  return LabeledCiphertext{std::move(sealed.enc), std::move(sealed.ciphertext)};
}

std::optional<Bytes> decrypt_with_label(ByteView private_key, std::string_view label, ByteView context,
                                        ByteView kem_output, ByteView ciphertext) {
  return hpke::open_base(kem_output, private_key, labeled_pair(label, context), {}, ciphertext);
}

// Both keys are passed on as given, so the caller must supply a matching pair.
std::optional<Bytes> decrypt_with_label(ByteView private_key, ByteView public_key, std::string_view label,
                                        ByteView context, ByteView kem_output, ByteView ciphertext) {
  return hpke::open_base(kem_output, private_key, public_key, labeled_pair(label, context), {}, ciphertext);
}

Bytes make_key_package_ref(ByteView encoded_key_package) {
  // The prefix is spelled out because ref_hash adds none. The label differs from the proposal one,
  // so equal bytes do not give equal references.
  return ref_hash("MLS 1.0 KeyPackage Reference", encoded_key_package);
}

Bytes make_proposal_ref(ByteView encoded_authenticated_content) {
  return ref_hash("MLS 1.0 Proposal Reference", encoded_authenticated_content);
}

}  // namespace veko::mls
