/*
 * Writes and reads the records that bring a joiner into an MLS group, one field after another
 * through a Writer or Reader. The bytes name no fields, so each decode must take them in exactly
 * the order its encode wrote them; change the two together.
 */
#include "e2ee/mls/welcome.h"

namespace veko::mls {

void encode(Writer& w, const GroupSecrets& g) {
  w.opaque(g.joiner_secret);
  encode(w, g.path_secret);  // optional<PathSecret>, PathSecret being one opaque<V>
  encode_vec(w, g.psks);
}

void decode(Reader& r, GroupSecrets& g) {
  g.joiner_secret = r.opaque();
  decode(r, g.path_secret);
  decode_vec(r, g.psks);
}

void encode(Writer& w, const EncryptedGroupSecrets& e) {
  w.opaque(e.new_member);
  encode(w, e.encrypted_group_secrets);
}

void decode(Reader& r, EncryptedGroupSecrets& e) {
  e.new_member = r.opaque();
  decode(r, e.encrypted_group_secrets);
}

void encode(Writer& w, const Welcome& m) {
  w.u16(m.cipher_suite);
  encode_vec(w, m.secrets);
  w.opaque(m.encrypted_group_info);
}

void decode(Reader& r, Welcome& m) {
  m.cipher_suite = r.u16();
  decode_vec(r, m.secrets);
  m.encrypted_group_info = r.opaque();
}

}  // namespace veko::mls
