/*
 * Reads and writes an extension as a type followed by opaque data, and searches lists by type with
 * no check that a type is known.
 */
#include "e2ee/mls/extensions.h"

#include <set>

namespace veko::mls {

void encode(Writer& w, const Extension& e) {
  w.u16(e.type);
  w.opaque(e.data);
}

void decode(Reader& r, Extension& e) {
  e.type = r.u16();
  e.data = r.opaque();
}

const Extension* find_extension(const Extensions& list, uint16_t type) {
  // Among duplicates the first match wins.
  for (const auto& e : list)
    if (e.type == type) return &e;
  return nullptr;
}

bool has_duplicate_extensions(const Extensions& list) {
  std::set<uint16_t> seen;
  for (const auto& e : list)
    if (!seen.insert(e.type).second) return true;
  return false;
}

}  // namespace veko::mls
