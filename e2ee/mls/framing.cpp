/*
 * Turns framed messages into bytes and back, with each encode and decode pair keeping the same
 * field order. Optional fields have no presence flag: the sender type decides whether an index or
 * membership tag follows, and the content type decides the body's form and whether a confirmation
 * tag follows, so the deciding field must be known first. The same helpers build the inputs for
 * signing, tagging and encryption, so changing one layout changes those bytes too.
 */
#include "e2ee/mls/framing.h"

namespace veko::mls {

void encode(Writer& w, const Sender& s) {
  w.u8(static_cast<uint8_t>(s.type));
  switch (s.type) {
    case SenderType::kMember:
    case SenderType::kExternal:
      w.u32(s.index);
      break;
    case SenderType::kNewMemberProposal:
    case SenderType::kNewMemberCommit:
      break;
    default:
      throw EncodeError("unknown sender type");
  }
}

void decode(Reader& r, Sender& s) {
  const uint8_t type = r.u8();
  // Checked before the cast, so a decoded Sender holds only a listed enumerator.
  if (type < 1 || type > 4) throw DecodeError("unknown sender type");
  s.type = static_cast<SenderType>(type);
  // Types 1 and 2 carry an index; for 3 and 4 it is reset to 0, so a reused Sender keeps no stale
  // value.
  s.index = (type <= 2) ? r.u32() : 0;
}

namespace {

void encode_body(Writer& w, const FramedContent& c) {
  std::visit(
      [&](const auto& body) {
        if constexpr (std::is_same_v<std::decay_t<decltype(body)>, Bytes>)
          w.opaque(body);
        else
          encode(w, body);
      },
      c.content);
}

void decode_body(Reader& r, FramedContent& c, ContentType type) {
  switch (type) {
    case ContentType::kApplication:
      c.content = r.opaque();
      break;
    case ContentType::kProposal: {
      Proposal p;
      decode(r, p);
      c.content = std::move(p);
      break;
    }
    case ContentType::kCommit: {
      Commit commit;
      decode(r, commit);
      c.content = std::move(commit);
      break;
    }
    default:
      throw DecodeError("unknown content type");
  }
}

ContentType read_content_type(Reader& r) {
  const uint8_t type = r.u8();
  if (type < 1 || type > 3) throw DecodeError("unknown content type");
  return static_cast<ContentType>(type);
}

}  // namespace

void encode(Writer& w, const FramedContent& c) {
  w.opaque(c.group_id);
  w.u64(c.epoch);
  encode(w, c.sender);
  w.opaque(c.authenticated_data);
  // The type is the variant index plus one: a Commit at index 2 writes 3. Reordering the variant's
  // alternatives would change the bytes sent.
  w.u8(static_cast<uint8_t>(c.content_type()));
  encode_body(w, c);
}

void decode(Reader& r, FramedContent& c) {
  c.group_id = r.opaque();
  c.epoch = r.u64();
  decode(r, c.sender);
  c.authenticated_data = r.opaque();
  // The argument is evaluated before the call, so the type octet is consumed before the body is
  // read.
  decode_body(r, c, read_content_type(r));
}

void encode_auth(Writer& w, const FramedContentAuthData& a, ContentType type) {
  w.opaque(a.signature);
  if (type == ContentType::kCommit) w.opaque(a.confirmation_tag);
}

void decode_auth(Reader& r, FramedContentAuthData& a, ContentType type) {
  a.signature = r.opaque();
  // Clears a tag left from an earlier commit when the struct is reused for another type.
  a.confirmation_tag.clear();
  if (type == ContentType::kCommit) a.confirmation_tag = r.opaque();
}

void encode(Writer& w, const AuthenticatedContent& a) {
  w.u16(a.wire_format);
  encode(w, a.content);
  encode_auth(w, a.auth, a.content.content_type());
}

void decode(Reader& r, AuthenticatedContent& a) {
  a.wire_format = r.u16();
  decode(r, a.content);
  decode_auth(r, a.auth, a.content.content_type());
}

void encode(Writer& w, const PublicMessage& m) {
  encode(w, m.content);
  encode_auth(w, m.auth, m.content.content_type());
  if (m.content.sender.type == SenderType::kMember) w.opaque(m.membership_tag);
}

void decode(Reader& r, PublicMessage& m) {
  decode(r, m.content);
  decode_auth(r, m.auth, m.content.content_type());
  m.membership_tag.clear();
  if (m.content.sender.type == SenderType::kMember) m.membership_tag = r.opaque();
}

void encode(Writer& w, const PrivateMessage& m) {
  w.opaque(m.group_id);
  w.u64(m.epoch);
  w.u8(static_cast<uint8_t>(m.content_type));
  w.opaque(m.authenticated_data);
  w.opaque(m.encrypted_sender_data);
  w.opaque(m.ciphertext);
}

void decode(Reader& r, PrivateMessage& m) {
  m.group_id = r.opaque();
  m.epoch = r.u64();
  m.content_type = read_content_type(r);
  m.authenticated_data = r.opaque();
  m.encrypted_sender_data = r.opaque();
  m.ciphertext = r.opaque();
}

void encode(Writer& w, const SenderData& s) {
  w.u32(s.leaf_index);
  w.u32(s.generation);
  w.raw(s.reuse_guard);
}

void decode(Reader& r, SenderData& s) {
  s.leaf_index = r.u32();
  s.generation = r.u32();
  for (auto& b : s.reuse_guard) b = r.u8();
}

namespace {

// Common start of the signature and membership tag inputs. External and new-member-proposal
// senders get no context bytes, even when a context is passed.
void write_tbs(Writer& w, uint16_t wire_format, const FramedContent& content, const GroupContext* context) {
  w.u16(kProtocolVersionMls10);
  w.u16(wire_format);
  encode(w, content);
  if (content.sender.type == SenderType::kMember || content.sender.type == SenderType::kNewMemberCommit) {
    if (!context) throw EncodeError("group context required for a member sender");
    encode(w, *context);
  }
}

}  // namespace

Bytes framed_content_tbs(uint16_t wire_format, const FramedContent& content, const GroupContext* context) {
  Writer w;
  write_tbs(w, wire_format, content, context);
  return w.take();
}

Bytes authenticated_content_tbm(const FramedContent& content, const FramedContentAuthData& auth,
                                const GroupContext& context) {
  Writer w;
  write_tbs(w, wire_format::kPublicMessage, content, &context);
  // Appending the auth data makes the membership tag cover the signature and, for a commit, the
  // confirmation tag.
  encode_auth(w, auth, content.content_type());
  return w.take();
}

Bytes encode_private_content(const FramedContent& content, const FramedContentAuthData& auth, size_t padding) {
  Writer w;
  encode_body(w, content);
  encode_auth(w, auth, content.content_type());
  Bytes out = w.take();
  // The padding length is not stored: 100 bytes of fields with padding 28 simply become 128.
  out.resize(out.size() + padding, 0);
  return out;
}

void decode_private_content(std::span<const uint8_t> plaintext, ContentType type, FramedContent& content,
                            FramedContentAuthData& auth) {
  Reader r(plaintext);
  // The plaintext has no type octet, so the caller supplies the type; the other fields of content
  // stay untouched.
  decode_body(r, content, type);
  decode_auth(r, auth, type);
  // Whatever follows the auth data counts as padding: if the fields end at 100 of 128 bytes, bytes
  // 100 to 127 must be zero.
  for (size_t i = r.position(); i < plaintext.size(); ++i)
    if (plaintext[i] != 0) throw DecodeError("non-zero padding");
}

Bytes private_content_aad(const PrivateMessage& m) {
  Writer w;
  w.opaque(m.group_id);
  w.u64(m.epoch);
  w.u8(static_cast<uint8_t>(m.content_type));
  w.opaque(m.authenticated_data);
  return w.take();
}

// Same leading fields as private_content_aad, but without authenticated_data.
Bytes sender_data_aad(const PrivateMessage& m) {
  Writer w;
  w.opaque(m.group_id);
  w.u64(m.epoch);
  w.u8(static_cast<uint8_t>(m.content_type));
  return w.take();
}

}  // namespace veko::mls
