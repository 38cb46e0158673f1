/*
 * Joins a GroupContext to its own extensions, a confirmation tag, and a signer number with
 * signature. Changing any field but the signature changes the bytes group_info_tbs returns.
 */
#pragma once

#include <cstdint>

#include "e2ee/mls/codec.h"
#include "e2ee/mls/extensions.h"
#include "e2ee/mls/group_context.h"

namespace veko::mls {

struct GroupInfo {
  GroupContext group_context;
  Extensions extensions;
  Bytes confirmation_tag;
  uint32_t signer = 0;
  Bytes signature;
  bool operator==(const GroupInfo&) const = default;
};

void encode(Writer& w, const GroupInfo& g);
void decode(Reader& r, GroupInfo& g);

// GroupInfoTBS: everything but the signature.
Bytes group_info_tbs(const GroupInfo& g);

}  // namespace veko::mls
