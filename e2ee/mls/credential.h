#pragma once

#include <cstdint>
#include <vector>

#include "e2ee/mls/codec.h"

namespace veko::mls {

namespace credential_type {
inline constexpr uint16_t kBasic = 1;
inline constexpr uint16_t kX509 = 2;
}  // namespace credential_type

// A Basic credential carries `identity`; an X.509 one carries `certificates` (leaf first).
struct Credential {
  uint16_t type = credential_type::kBasic;
  Bytes identity;
  std::vector<Bytes> certificates;
  bool operator==(const Credential&) const = default;

  static Credential basic(Bytes identity) { return Credential{credential_type::kBasic, std::move(identity), {}}; }
};

void encode(Writer& w, const Credential& c);
// A credential of a type we cannot parse has no length we could skip by, so it is a decode error.
void decode(Reader& r, Credential& c);

}  // namespace veko::mls
