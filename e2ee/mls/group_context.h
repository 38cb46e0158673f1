/*
 * Holds the values that describe one epoch of a group. Equality compares all seven fields, and the
 * encoder and decoder carry the same seven.
 */
#pragma once

#include <cstdint>

#include "e2ee/mls/codec.h"
#include "e2ee/mls/extensions.h"
#include "e2ee/mls/leaf_node.h"

namespace veko::mls {

struct GroupContext {
  uint16_t version = kProtocolVersionMls10;
  uint16_t cipher_suite = kCipherSuite1;
  Bytes group_id;
  uint64_t epoch = 0;
  Bytes tree_hash;
  Bytes confirmed_transcript_hash;
  Extensions extensions;
  bool operator==(const GroupContext&) const = default;
};

void encode(Writer& w, const GroupContext& c);
void decode(Reader& r, GroupContext& c);

}  // namespace veko::mls
