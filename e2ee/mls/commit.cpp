/*
 * Encodes and decodes a commit by nesting: a commit holds proposals and an optional path, the path
 * holds nodes, and the nodes hold ciphertexts. Each decode reads fields in the order its encode
 * wrote them, so a change to one needs the same change in the other.
 */
#include "e2ee/mls/commit.h"

namespace veko::mls {

void encode(Writer& w, const HpkeCiphertext& c) {
  w.opaque(c.kem_output);
  w.opaque(c.ciphertext);
}

void decode(Reader& r, HpkeCiphertext& c) {
  c.kem_output = r.opaque();
  c.ciphertext = r.opaque();
}

void encode(Writer& w, const UpdatePathNode& n) {
  w.opaque(n.encryption_key);
  encode_vec(w, n.encrypted_path_secret);
}

void decode(Reader& r, UpdatePathNode& n) {
  n.encryption_key = r.opaque();
  decode_vec(r, n.encrypted_path_secret);
}

void encode(Writer& w, const UpdatePath& p) {
  encode(w, p.leaf_node);
  encode_vec(w, p.nodes);
}

void decode(Reader& r, UpdatePath& p) {
  decode(r, p.leaf_node);
  decode_vec(r, p.nodes);
}

void encode(Writer& w, const ProposalOrRef& p) {
  if (const auto* proposal = std::get_if<Proposal>(&p.value)) {
    w.u8(1);
    encode(w, *proposal);
  } else {
    w.u8(2);
    w.opaque(std::get<Bytes>(p.value));
  }
}

void decode(Reader& r, ProposalOrRef& p) {
  // The octet must match the one encode writes for the variant's alternative: 1 for a full
  // proposal, 2 for a reference.
  switch (r.u8()) {
    case 1: {
      Proposal proposal;
      decode(r, proposal);
      p.value = std::move(proposal);
      break;
    }
    case 2:
      p.value = r.opaque();
      break;
    default:
      throw DecodeError("unknown proposal-or-reference type");
  }
}

void encode(Writer& w, const Commit& c) {
  encode_vec(w, c.proposals);
  encode(w, c.path);
}

void decode(Reader& r, Commit& c) {
  decode_vec(r, c.proposals);
  decode(r, c.path);
}

}  // namespace veko::mls
