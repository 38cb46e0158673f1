/*
 * Encodes a GroupInfo in two layers. encode_content writes everything before the signature, and
 * both the full encoding and the bytes to be signed are built on it, so the two cannot drift
 * apart.
 */
#include "e2ee/mls/group_info.h"

namespace veko::mls {

namespace {

void encode_content(Writer& w, const GroupInfo& g) {
  encode(w, g.group_context);
  encode_vec(w, g.extensions);
  w.opaque(g.confirmation_tag);
  w.u32(g.signer);
}

}  // namespace

void encode(Writer& w, const GroupInfo& g) {
  encode_content(w, g);
  w.opaque(g.signature);
}

void decode(Reader& r, GroupInfo& g) {
  decode(r, g.group_context);
  decode_vec(r, g.extensions);
  g.confirmation_tag = r.opaque();
  g.signer = r.u32();
  g.signature = r.opaque();
}

Bytes group_info_tbs(const GroupInfo& g) {
  Writer w;
  encode_content(w, g);
  return w.take();
}

}  // namespace veko::mls
