#pragma once

// MLSMessage: the outer envelope of everything that travels (group messages, Welcome, GroupInfo,
// KeyPackage), tagged with protocol version and wire format.

#include <cstdint>
#include <span>
#include <variant>

#include "e2ee/mls/codec.h"
#include "e2ee/mls/framing.h"
#include "e2ee/mls/group_info.h"
#include "e2ee/mls/key_package.h"
#include "e2ee/mls/welcome.h"

namespace veko::mls {

struct MlsMessage {
  uint16_t version = kProtocolVersionMls10;
  std::variant<PublicMessage, PrivateMessage, Welcome, GroupInfo, KeyPackage> value;
  uint16_t wire_format() const { return static_cast<uint16_t>(value.index() + 1); }
  bool operator==(const MlsMessage&) const = default;
};

void encode(Writer& w, const MlsMessage& m);
// Only protocol version mls10 is understood.
void decode(Reader& r, MlsMessage& m);

inline Bytes encode_mls_message(const MlsMessage& m) { return encode_to_bytes(m); }
inline MlsMessage decode_mls_message(std::span<const uint8_t> data) {
  return decode_from_bytes<MlsMessage>(data, "MLS message");
}

}  // namespace veko::mls
