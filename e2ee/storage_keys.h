#pragma once
#include <string_view>

#include "e2ee/base64.h"
#include "e2ee/state.h"

namespace veko::e2ee {

// Storage keys are a kind label, a NUL, and the entry's id bytes, so no two kinds can collide.
Bytes storageKey(std::string_view kind, const std::uint8_t* id, std::size_t size);
inline Bytes storageKey(std::string_view kind, const Bytes& id) { return storageKey(kind, id.data(), id.size()); }
inline Bytes storageKey(std::string_view kind, std::string_view id) {
  return storageKey(kind, reinterpret_cast<const std::uint8_t*>(id.data()), id.size());
}

inline Bytes signerStorageKey(const Bytes& publicKey) { return storageKey("signature_key_pair", publicKey); }
Bytes encodeSignerEntry(const Signer& signer);

}  // namespace veko::e2ee
