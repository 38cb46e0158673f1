/*
 * Writes and reads a key package; encode and key_package_tbs share one field writer, so the
 * signature covers exactly the bytes that precede it on the wire.
 */
#include "e2ee/mls/key_package.h"

namespace veko::mls {

namespace {

void encode_content(Writer& w, const KeyPackage& kp) {
  w.u16(kp.version);
  w.u16(kp.cipher_suite);
  w.opaque(kp.init_key);
  encode(w, kp.leaf_node);
  encode_vec(w, kp.extensions);
}

}  // namespace

void encode(Writer& w, const KeyPackage& kp) {
  encode_content(w, kp);
  w.opaque(kp.signature);
}

// Reads must keep encode_content's order, since fields carry no names.
void decode(Reader& r, KeyPackage& kp) {
  kp.version = r.u16();
  kp.cipher_suite = r.u16();
  kp.init_key = r.opaque();
  decode(r, kp.leaf_node);
  decode_vec(r, kp.extensions);
  kp.signature = r.opaque();
}

Bytes key_package_tbs(const KeyPackage& kp) {
  Writer w;
  encode_content(w, kp);
  return w.take();
}

}  // namespace veko::mls
