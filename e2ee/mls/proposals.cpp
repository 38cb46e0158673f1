/*
 * Encodes and decodes the proposals and the pre-shared key identifier they may carry. A Proposal
 * is a 16-bit type followed by the body without a length; encoding picks the body's overload
 * through std::visit, and decoding picks it by a switch on the type. Each decoder must therefore
 * consume exactly what its encoder wrote, or everything after it is read from the wrong place.
 */
#include "e2ee/mls/proposals.h"

namespace veko::mls {

void encode(Writer& w, const Add& p) { encode(w, p.key_package); }
void decode(Reader& r, Add& p) { decode(r, p.key_package); }
void encode(Writer& w, const Update& p) { encode(w, p.leaf_node); }
void decode(Reader& r, Update& p) { decode(r, p.leaf_node); }
void encode(Writer& w, const Remove& p) { w.u32(p.removed); }
void decode(Reader& r, Remove& p) { p.removed = r.u32(); }

void encode(Writer& w, const PreSharedKeyId& p) {
  // The type byte selects the fields that follow; those of the other type are not written, even if
  // set.
  w.u8(static_cast<uint8_t>(p.type));
  switch (p.type) {
    case PskType::kExternal:
      w.opaque(p.psk_id);
      break;
    case PskType::kResumption:
      w.u8(p.usage);
      w.opaque(p.psk_group_id);
      w.u64(p.psk_epoch);
      break;
    default:
      throw EncodeError("unknown psk type");
  }
  w.opaque(p.psk_nonce);
}

void decode(Reader& r, PreSharedKeyId& p) {
  // Starts from defaults, so a reused object keeps no fields of the other type.
  p = PreSharedKeyId{};
  switch (r.u8()) {
    case 1:
      p.type = PskType::kExternal;
      p.psk_id = r.opaque();
      break;
    case 2:
      p.type = PskType::kResumption;
      p.usage = r.u8();
      p.psk_group_id = r.opaque();
      p.psk_epoch = r.u64();
      break;
    default:
      throw DecodeError("unknown psk type");
  }
  // The nonce follows both kinds, so it is read after the switch.
  p.psk_nonce = r.opaque();
}

void encode(Writer& w, const PreSharedKey& p) { encode(w, p.psk); }
void decode(Reader& r, PreSharedKey& p) { decode(r, p.psk); }

void encode(Writer& w, const ReInit& p) {
  w.opaque(p.group_id);
  w.u16(p.version);
  w.u16(p.cipher_suite);
  encode_vec(w, p.extensions);
}

void decode(Reader& r, ReInit& p) {
  p.group_id = r.opaque();
  // Any version or cipher suite number is accepted at this level, unlike the version of an
  // MlsMessage, which its decoder checks.
  p.version = r.u16();
  p.cipher_suite = r.u16();
  decode_vec(r, p.extensions);
}

void encode(Writer& w, const ExternalInit& p) { w.opaque(p.kem_output); }
void decode(Reader& r, ExternalInit& p) { p.kem_output = r.opaque(); }
void encode(Writer& w, const GroupContextExtensions& p) { encode_vec(w, p.extensions); }
void decode(Reader& r, GroupContextExtensions& p) { decode_vec(r, p.extensions); }

void encode(Writer& w, const Proposal& p) {
  // The type comes from the variant's position, so it always agrees with the body written next.
  w.u16(p.type());
  std::visit([&](const auto& body) { encode(w, body); }, p.value);
}

namespace {

template <class T>
void decode_into(Reader& r, Proposal& p) {
  // Decoded into a local first: if the body is malformed, the exception leaves p.value as it was.
  T body{};
  decode(r, body);
  p.value = std::move(body);
}

}  // namespace

void decode(Reader& r, Proposal& p) {
  switch (r.u16()) {
    case proposal_type::kAdd:
      decode_into<Add>(r, p);
      break;
    case proposal_type::kUpdate:
      decode_into<Update>(r, p);
      break;
    case proposal_type::kRemove:
      decode_into<Remove>(r, p);
      break;
    case proposal_type::kPsk:
      decode_into<PreSharedKey>(r, p);
      break;
    case proposal_type::kReInit:
      decode_into<ReInit>(r, p);
      break;
    case proposal_type::kExternalInit:
      decode_into<ExternalInit>(r, p);
      break;
    case proposal_type::kGroupContextExtensions:
      decode_into<GroupContextExtensions>(r, p);
      break;
    default:
      throw DecodeError("unknown proposal type");
  }
}

}  // namespace veko::mls
