#pragma once

// Framing of group messages: the content a sender authenticates, and the two envelopes that carry
// it (PublicMessage with a signature and membership tag, PrivateMessage encrypted under the secret
// tree). The cryptography lives elsewhere; this file only fixes the bytes.

#include <array>
#include <cstdint>
#include <span>
#include <variant>

#include "e2ee/mls/codec.h"
#include "e2ee/mls/commit.h"
#include "e2ee/mls/group_context.h"
#include "e2ee/mls/proposals.h"

namespace veko::mls {

namespace wire_format {
inline constexpr uint16_t kPublicMessage = 1;
inline constexpr uint16_t kPrivateMessage = 2;
inline constexpr uint16_t kWelcome = 3;
inline constexpr uint16_t kGroupInfo = 4;
inline constexpr uint16_t kKeyPackage = 5;
}  // namespace wire_format

enum class ContentType : uint8_t { kApplication = 1, kProposal = 2, kCommit = 3 };
enum class SenderType : uint8_t { kMember = 1, kExternal = 2, kNewMemberProposal = 3, kNewMemberCommit = 4 };

struct Sender {
  SenderType type = SenderType::kMember;
  uint32_t index = 0;  // leaf_index for a member, sender_index for an external sender
  bool operator==(const Sender&) const = default;
};

struct FramedContent {
  Bytes group_id;
  uint64_t epoch = 0;
  Sender sender;
  Bytes authenticated_data;
  // application_data (Bytes), a Proposal or a Commit; the alternative decides the content type.
  std::variant<Bytes, Proposal, Commit> content;
  ContentType content_type() const { return static_cast<ContentType>(content.index() + 1); }
  bool operator==(const FramedContent&) const = default;
};

struct FramedContentAuthData {
  Bytes signature;
  Bytes confirmation_tag;  // commits only
  bool operator==(const FramedContentAuthData&) const = default;
};

struct AuthenticatedContent {
  uint16_t wire_format = wire_format::kPrivateMessage;
  FramedContent content;
  FramedContentAuthData auth;
  bool operator==(const AuthenticatedContent&) const = default;
};

struct PublicMessage {
  FramedContent content;
  FramedContentAuthData auth;
  Bytes membership_tag;  // member senders only
  bool operator==(const PublicMessage&) const = default;
};

struct PrivateMessage {
  Bytes group_id;
  uint64_t epoch = 0;
  ContentType content_type = ContentType::kApplication;
  Bytes authenticated_data;
  Bytes encrypted_sender_data;
  Bytes ciphertext;
  bool operator==(const PrivateMessage&) const = default;
};

struct SenderData {
  uint32_t leaf_index = 0;
  uint32_t generation = 0;
  std::array<uint8_t, 4> reuse_guard{};
  bool operator==(const SenderData&) const = default;
};

void encode(Writer& w, const Sender& s);
void decode(Reader& r, Sender& s);
void encode(Writer& w, const FramedContent& c);
void decode(Reader& r, FramedContent& c);
void encode_auth(Writer& w, const FramedContentAuthData& a, ContentType type);
void decode_auth(Reader& r, FramedContentAuthData& a, ContentType type);
void encode(Writer& w, const AuthenticatedContent& a);
void decode(Reader& r, AuthenticatedContent& a);
void encode(Writer& w, const PublicMessage& m);
void decode(Reader& r, PublicMessage& m);
void encode(Writer& w, const PrivateMessage& m);
void decode(Reader& r, PrivateMessage& m);
void encode(Writer& w, const SenderData& s);
void decode(Reader& r, SenderData& s);

// FramedContentTBS: what the sender signs. The group context is part of it for member and
// new-member-commit senders and must then be given.
Bytes framed_content_tbs(uint16_t wire_format, const FramedContent& content, const GroupContext* context);
// AuthenticatedContentTBM: what the membership tag covers.
Bytes authenticated_content_tbm(const FramedContent& content, const FramedContentAuthData& auth,
                                const GroupContext& context);

// PrivateMessageContent: the body of the content (no type octet), the auth data, then zero padding.
Bytes encode_private_content(const FramedContent& content, const FramedContentAuthData& auth, size_t padding);
// Fills `content.content` and `auth` from a decrypted body of the given type. Padding must be all
// zero bytes.
void decode_private_content(std::span<const uint8_t> plaintext, ContentType type, FramedContent& content,
                            FramedContentAuthData& auth);
// PrivateContentAAD and SenderDataAAD.
Bytes private_content_aad(const PrivateMessage& m);
Bytes sender_data_aad(const PrivateMessage& m);

}  // namespace veko::mls
