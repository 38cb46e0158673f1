/*
 * Builds the keys under which entries are stored and the stored form of a signer, whose two keys
 * each carry a length prefix so that their boundary can be found.
 */
#include "e2ee/storage_keys.h"

namespace veko::e2ee {

namespace {

// Four bytes, highest first: 300 becomes 00 00 01 2c.
void putLength(Bytes& out, std::size_t n) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>((n >> shift) & 0xff));
}

}  // namespace

Bytes storageKey(std::string_view kind, const std::uint8_t* id, std::size_t size) {
  Bytes key(kind.begin(), kind.end());
  key.push_back(0);
  key.insert(key.end(), id, id + size);
  return key;
}

Bytes encodeSignerEntry(const Signer& signer) {
  Bytes out;
  const auto scheme = static_cast<std::uint16_t>(signer.scheme);
  out.push_back(static_cast<std::uint8_t>(scheme >> 8));
  out.push_back(static_cast<std::uint8_t>(scheme & 0xff));
  putLength(out, signer.privateKey.size());
  out.insert(out.end(), signer.privateKey.begin(), signer.privateKey.end());
  putLength(out, signer.publicKey.size());
  out.insert(out.end(), signer.publicKey.begin(), signer.publicKey.end());
  return out;
}

}  // namespace veko::e2ee
