/*
 * Holds the records that hand a joiner its secrets, and declares their encoding. A Welcome carries
 * one cipher suite, one encrypted group info and a list of entries, each pairing a joiner's
 * reference with its own ciphertext.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "e2ee/mls/codec.h"
#include "e2ee/mls/commit.h"
#include "e2ee/mls/proposals.h"

namespace veko::mls {

struct GroupSecrets {
  Bytes joiner_secret;
  // Absent and present but empty are different values, also to the defaulted comparison.
  std::optional<Bytes> path_secret;
  std::vector<PreSharedKeyId> psks;
  bool operator==(const GroupSecrets&) const = default;
};

struct EncryptedGroupSecrets {
  Bytes new_member;  // KeyPackageRef of the joiner
  HpkeCiphertext encrypted_group_secrets;
  bool operator==(const EncryptedGroupSecrets&) const = default;
};

struct Welcome {
  uint16_t cipher_suite = 0;
  std::vector<EncryptedGroupSecrets> secrets;
  Bytes encrypted_group_info;
  bool operator==(const Welcome&) const = default;
};

void encode(Writer& w, const GroupSecrets& g);
void decode(Reader& r, GroupSecrets& g);
void encode(Writer& w, const EncryptedGroupSecrets& e);
void decode(Reader& r, EncryptedGroupSecrets& e);
void encode(Writer& w, const Welcome& m);
void decode(Reader& r, Welcome& m);

}  // namespace veko::mls
