/*
 * Encodes and decodes leaf nodes with their capabilities and lifetime, and builds the bytes that a
 * leaf's signature covers. The source field decides which extra field follows it, and the wire
 * form and the signed form share encode_content so that they cannot drift apart.
 */
#include "e2ee/mls/leaf_node.h"

namespace veko::mls {

void encode(Writer& w, const Capabilities& c) {
  encode_vec(w, c.versions);
  encode_vec(w, c.cipher_suites);
  encode_vec(w, c.extensions);
  encode_vec(w, c.proposals);
  encode_vec(w, c.credentials);
}

void decode(Reader& r, Capabilities& c) {
  decode_vec(r, c.versions);
  decode_vec(r, c.cipher_suites);
  decode_vec(r, c.extensions);
  decode_vec(r, c.proposals);
  decode_vec(r, c.credentials);
}

void encode(Writer& w, const Lifetime& l) {
  w.u64(l.not_before);
  w.u64(l.not_after);
}

void decode(Reader& r, Lifetime& l) {
  l.not_before = r.u64();
  l.not_after = r.u64();
}

namespace {

void encode_content(Writer& w, const LeafNode& n) {
  w.opaque(n.encryption_key);
  w.opaque(n.signature_key);
  encode(w, n.credential);
  encode(w, n.capabilities);
  // The source goes before the field that depends on it, because the reader needs it to know what
  // comes next. A lifetime or parent_hash that does not belong to the source is not written.
  w.u8(static_cast<uint8_t>(n.source));
  switch (n.source) {
    case LeafNodeSource::kKeyPackage:
      encode(w, n.lifetime);
      break;
    case LeafNodeSource::kUpdate:
      break;
    case LeafNodeSource::kCommit:
      w.opaque(n.parent_hash);
      break;
    default:
      throw EncodeError("unknown leaf node source");
  }
  encode_vec(w, n.extensions);
}

}  // namespace

void encode(Writer& w, const LeafNode& n) {
  encode_content(w, n);
  w.opaque(n.signature);
}

void decode(Reader& r, LeafNode& n) {
  // Clears a reused object, so that a lifetime or parent_hash the new source lacks does not
  // survive and upset operator==.
  n = LeafNode{};
  n.encryption_key = r.opaque();
  n.signature_key = r.opaque();
  decode(r, n.credential);
  decode(r, n.capabilities);
  const uint8_t source = r.u8();
  // Switches on the raw byte, so n.source is only ever set to a declared value.
  switch (source) {
    case 1:
      n.source = LeafNodeSource::kKeyPackage;
      decode(r, n.lifetime);
      break;
    case 2:
      n.source = LeafNodeSource::kUpdate;
      break;
    case 3:
      n.source = LeafNodeSource::kCommit;
      n.parent_hash = r.opaque();
      break;
    default:
      throw DecodeError("unknown leaf node source");
  }
  decode_vec(r, n.extensions);
  n.signature = r.opaque();
}

Bytes leaf_node_tbs(const LeafNode& n, std::span<const uint8_t> group_id, uint32_t leaf_index) {
  Writer w;
  encode_content(w, n);
  // These two values are signed but not sent by encode, so a verifier must supply them from its
  // own view of the group.
  if (n.source == LeafNodeSource::kUpdate || n.source == LeafNodeSource::kCommit) {
    w.opaque(group_id);
    w.u32(leaf_index);
  }
  return w.take();
}

}  // namespace veko::mls
