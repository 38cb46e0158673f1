/*
 * Writes a credential as a two-byte type followed by the one field that type uses, and reads it
 * back the same way.
 */
#include "e2ee/mls/credential.h"

namespace veko::mls {

void encode(Writer& w, const Credential& c) {
  w.u16(c.type);
  switch (c.type) {
    case credential_type::kBasic:
      w.opaque(c.identity);
      break;
    case credential_type::kX509:
      encode_vec(w, c.certificates);
      break;
    default:
      throw EncodeError("unknown credential type");
  }
}

void decode(Reader& r, Credential& c) {
  // Clears a reused object, so no identity or certificates survive from its earlier value.
  c = Credential{};
  c.type = r.u16();
  switch (c.type) {
    case credential_type::kBasic:
      c.identity = r.opaque();
      break;
    case credential_type::kX509:
      decode_vec(r, c.certificates);
      break;
    default:
      throw DecodeError("unknown credential type");
  }
}

}  // namespace veko::mls
