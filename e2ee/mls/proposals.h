/*
 * Defines the proposals, their numeric types and the variant that holds one of them. The body held
 * by a Proposal determines its type number, so no separate tag can disagree with it. A new kind
 * needs a constant, a place at the end of the variant, an encode and decode pair and a case in the
 * Proposal decoder.
 */
#pragma once

#include <cstdint>
#include <variant>

#include "e2ee/mls/codec.h"
#include "e2ee/mls/extensions.h"
#include "e2ee/mls/key_package.h"
#include "e2ee/mls/leaf_node.h"

namespace veko::mls {

namespace proposal_type {
// These numbers must equal the position in Proposal's variant plus one, because type() computes
// what is sent while the decoder compares against these.
inline constexpr uint16_t kAdd = 1;
inline constexpr uint16_t kUpdate = 2;
inline constexpr uint16_t kRemove = 3;
inline constexpr uint16_t kPsk = 4;
inline constexpr uint16_t kReInit = 5;
inline constexpr uint16_t kExternalInit = 6;
inline constexpr uint16_t kGroupContextExtensions = 7;
}  // namespace proposal_type

struct Add {
  KeyPackage key_package;
  bool operator==(const Add&) const = default;
};

struct Update {
  LeafNode leaf_node;
  bool operator==(const Update&) const = default;
};

struct Remove {
  uint32_t removed = 0;
  bool operator==(const Remove&) const = default;
};

// The values are the bytes on the wire; the decoder matches them as the literals 1 and 2.
enum class PskType : uint8_t { kExternal = 1, kResumption = 2 };

// Equality compares all fields, including those the current type does not send. Setting
// psk_group_id on an external key, for example, gives a value that differs from its own decoded
// copy.
struct PreSharedKeyId {
  PskType type = PskType::kExternal;
  Bytes psk_id;            // external
  uint8_t usage = 0;       // resumption
  Bytes psk_group_id;      // resumption
  uint64_t psk_epoch = 0;  // resumption
  Bytes psk_nonce;
  bool operator==(const PreSharedKeyId&) const = default;
};

struct PreSharedKey {
  PreSharedKeyId psk;
  bool operator==(const PreSharedKey&) const = default;
};

struct ReInit {
  Bytes group_id;
  // Version and suite start at 0, not at the supported values as in KeyPackage, so whoever builds
  // a ReInit must fill them in.
  uint16_t version = 0;
  uint16_t cipher_suite = 0;
  Extensions extensions;
  bool operator==(const ReInit&) const = default;
};

struct ExternalInit {
  Bytes kem_output;
  bool operator==(const ExternalInit&) const = default;
};

struct GroupContextExtensions {
  Extensions extensions;
  bool operator==(const GroupContextExtensions&) const = default;
};

struct Proposal {
  // The order is part of the wire format: Remove, at index 2, has type 3. A default-constructed
  // Proposal holds an Add, the first alternative.
  std::variant<Add, Update, Remove, PreSharedKey, ReInit, ExternalInit, GroupContextExtensions> value;
  uint16_t type() const { return static_cast<uint16_t>(value.index() + 1); }
  bool operator==(const Proposal&) const = default;
};

void encode(Writer& w, const Add& p);
void decode(Reader& r, Add& p);
void encode(Writer& w, const Update& p);
void decode(Reader& r, Update& p);
void encode(Writer& w, const Remove& p);
void decode(Reader& r, Remove& p);
void encode(Writer& w, const PreSharedKeyId& p);
void decode(Reader& r, PreSharedKeyId& p);
void encode(Writer& w, const PreSharedKey& p);
void decode(Reader& r, PreSharedKey& p);
void encode(Writer& w, const ReInit& p);
void decode(Reader& r, ReInit& p);
void encode(Writer& w, const ExternalInit& p);
void decode(Reader& r, ExternalInit& p);
void encode(Writer& w, const GroupContextExtensions& p);
void decode(Reader& r, GroupContextExtensions& p);
void encode(Writer& w, const Proposal& p);
// Proposals of an unknown type carry no length and cannot be skipped: a decode error.
void decode(Reader& r, Proposal& p);

}  // namespace veko::mls
