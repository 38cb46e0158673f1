/*
 * Frames a message body with its version and wire format, and picks the body type to decode from
 * that tag.
 */
#include "e2ee/mls/messages.h"

namespace veko::mls {

void encode(Writer& w, const MlsMessage& m) {
  w.u16(m.version);
  // The tag is the variant index plus one: a Welcome, at index 2, is sent as 3. Reordering the
  // variant therefore changes the wire format.
  w.u16(m.wire_format());
  std::visit([&](const auto& body) { encode(w, body); }, m.value);
}

namespace {

template <class T>
void decode_into(Reader& r, MlsMessage& m) {
  T body{};
  decode(r, body);
  m.value = std::move(body);
}

}  // namespace

void decode(Reader& r, MlsMessage& m) {
  m.version = r.u16();
  if (m.version != kProtocolVersionMls10) throw DecodeError("unsupported protocol version");
  switch (r.u16()) {
    case wire_format::kPublicMessage:
      decode_into<PublicMessage>(r, m);
      break;
    case wire_format::kPrivateMessage:
      decode_into<PrivateMessage>(r, m);
      break;
    case wire_format::kWelcome:
      decode_into<Welcome>(r, m);
      break;
    case wire_format::kGroupInfo:
      decode_into<GroupInfo>(r, m);
      break;
    case wire_format::kKeyPackage:
      decode_into<KeyPackage>(r, m);
      break;
    default:
      throw DecodeError("unknown wire format");
  }
}

}  // namespace veko::mls
