/*
 * Writes and reads a GroupContext as one fixed run of fields. Both functions must handle the same
 * fields in the same order, or stored contexts no longer decode.
 */
#include "e2ee/mls/group_context.h"

namespace veko::mls {

void encode(Writer& w, const GroupContext& c) {
  w.u16(c.version);
  w.u16(c.cipher_suite);
  w.opaque(c.group_id);
  w.u64(c.epoch);
  w.opaque(c.tree_hash);
  w.opaque(c.confirmed_transcript_hash);
  encode_vec(w, c.extensions);
}

void decode(Reader& r, GroupContext& c) {
  c.version = r.u16();
  c.cipher_suite = r.u16();
  c.group_id = r.opaque();
  c.epoch = r.u64();
  c.tree_hash = r.opaque();
  c.confirmed_transcript_hash = r.opaque();
  decode_vec(r, c.extensions);
}

}  // namespace veko::mls
