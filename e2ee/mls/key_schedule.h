#pragma once
// The epoch key schedule: from the previous epoch's init secret, the commit secret, the PSK secret and
// the new GroupContext to every secret of the new epoch. GroupContext and PreSharedKeyID are taken in
// their encoded form so that this file needs no wire structs.

#include <cstdint>
#include <string_view>
#include <vector>

#include "e2ee/mls/bytes.h"
#include "e2ee/mls/crypto.h"

namespace veko::mls {

// The all-zero Nh-byte value that stands in for an absent commit secret, PSK secret or first init secret.
Bytes zero_secret();

// Everything derived from one epoch secret. The destructor wipes every member.
struct EpochSecrets {
  Bytes joiner_secret;
  Bytes welcome_secret;
  Bytes epoch_secret;
  Bytes sender_data_secret;
  Bytes encryption_secret;
  Bytes exporter_secret;
  Bytes epoch_authenticator;
  Bytes external_secret;
  Bytes confirmation_key;
  Bytes membership_key;
  Bytes resumption_psk;
  Bytes init_secret;  // the next epoch's init secret

  EpochSecrets() = default;
  EpochSecrets(const EpochSecrets&) = default;
  EpochSecrets& operator=(const EpochSecrets&) = default;
  EpochSecrets(EpochSecrets&&) noexcept = default;
  EpochSecrets& operator=(EpochSecrets&&) noexcept = default;
  ~EpochSecrets();
};

// joiner_secret = ExpandWithLabel(Extract(init_secret, commit_secret), "joiner", GroupContext, Nh).
Bytes derive_joiner_secret(ByteView previous_init_secret, ByteView commit_secret, ByteView group_context);

// From a joiner secret (a new member learns it from the Welcome) to all epoch secrets.
EpochSecrets derive_epoch_secrets(ByteView joiner_secret, ByteView psk_secret, ByteView group_context);

// The whole step for an existing member.
EpochSecrets advance_epoch(ByteView previous_init_secret, ByteView commit_secret, ByteView psk_secret,
                           ByteView group_context);

// welcome_secret from a joiner secret alone (to open a Welcome's GroupInfo before the epoch is known),
// and the AEAD key and nonce that encrypt the GroupInfo.
Bytes derive_welcome_secret(ByteView joiner_secret, ByteView psk_secret);
struct WelcomeKey {
  Bytes key;
  Bytes nonce;
};
WelcomeKey welcome_key(ByteView welcome_secret);

// The HPKE key pair whose public half is the GroupInfo's external_pub.
KeyPair external_key_pair(ByteView external_secret);

// MLS-Exporter(label, context, length).
Bytes mls_exporter(ByteView exporter_secret, std::string_view label, ByteView context, uint16_t length);

// One pre-shared key for the PSK secret: the encoded PreSharedKeyID and the key's value.
struct PskInput {
  Bytes encoded_id;
  Bytes value;
};
// psk_secret folded over the list in order; zero_secret() for an empty list.
Bytes derive_psk_secret(const std::vector<PskInput>& psks);

// confirmation_tag = MAC(confirmation_key, confirmed_transcript_hash).
Bytes confirmation_tag(ByteView confirmation_key, ByteView confirmed_transcript_hash);
bool verify_confirmation_tag(ByteView confirmation_key, ByteView confirmed_transcript_hash, ByteView tag);

}  // namespace veko::mls
