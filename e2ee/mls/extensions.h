#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "e2ee/mls/codec.h"

namespace veko::mls {

namespace extension_type {
inline constexpr uint16_t kApplicationId = 1;
inline constexpr uint16_t kRatchetTree = 2;
inline constexpr uint16_t kRequiredCapabilities = 3;
inline constexpr uint16_t kExternalPub = 4;
inline constexpr uint16_t kExternalSenders = 5;
}  // namespace extension_type

struct Extension {
  uint16_t type = 0;
  Bytes data;
  bool operator==(const Extension&) const = default;
};

void encode(Writer& w, const Extension& e);
void decode(Reader& r, Extension& e);

using Extensions = std::vector<Extension>;

// The extension of the given type, if present.
const Extension* find_extension(const Extensions& list, uint16_t type);
// True when a type occurs more than once (which every extension list must not do).
bool has_duplicate_extensions(const Extensions& list);

}  // namespace veko::mls
