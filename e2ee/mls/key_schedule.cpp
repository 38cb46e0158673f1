/*
 * Derives the secrets of an epoch through a chain of HKDF extracts and labelled expansions. An
 * existing member calls advance_epoch, which makes the joiner secret and hands it to
 * derive_epoch_secrets; a new member that holds the joiner secret starts at the latter. The
 * init_secret of one result is the input to the next advance. Local intermediate secrets are wiped
 * as soon as the next value exists.
 */
#include "e2ee/mls/key_schedule.h"

#include <limits>

#include "e2ee/mls/cipher_suite.h"
#include "e2ee/mls/hpke.h"
#include "e2ee/mls/labels.h"

namespace veko::mls {
namespace {

constexpr uint16_t kNh = static_cast<uint16_t>(kHashSize);

}  // namespace

Bytes zero_secret() { return Bytes(kHashSize, 0); }

// The list is kept by hand: a secret added to the struct must be added here too, or its bytes stay
// behind in freed memory.
EpochSecrets::~EpochSecrets() {
  for (Bytes* b :
       {&joiner_secret, &welcome_secret, &epoch_secret, &sender_data_secret, &encryption_secret, &exporter_secret,
        &epoch_authenticator, &external_secret, &confirmation_key, &membership_key, &resumption_psk, &init_secret})
    wipe(*b);
}

Bytes derive_joiner_secret(ByteView previous_init_secret, ByteView commit_secret, ByteView group_context) {
  Bytes prk = hkdf_extract(previous_init_secret, commit_secret);
  Bytes joiner = expand_with_label(prk, "joiner", group_context, kNh);
  wipe(prk);
  return joiner;
}

// Repeats the first two steps of derive_epoch_secrets, and both must give the same welcome secret,
// or a new member could not open what the committer encrypted.
Bytes derive_welcome_secret(ByteView joiner_secret, ByteView psk_secret) {
  Bytes member = hkdf_extract(joiner_secret, psk_secret);
  Bytes welcome = derive_secret(member, "welcome");
  wipe(member);
  return welcome;
}

EpochSecrets derive_epoch_secrets(ByteView joiner_secret, ByteView psk_secret, ByteView group_context) {
  EpochSecrets s;
  // A copy, because the view may point at memory that the caller wipes afterwards, as
  // advance_epoch does.
  s.joiner_secret.assign(joiner_secret.begin(), joiner_secret.end());
  Bytes member = hkdf_extract(joiner_secret, psk_secret);
  s.welcome_secret = derive_secret(member, "welcome");
  // The group context enters here, so members that disagree on it get different values for all the
  // secrets derived from epoch_secret below.
  s.epoch_secret = expand_with_label(member, "epoch", group_context, kNh);
  wipe(member);
  s.sender_data_secret = derive_secret(s.epoch_secret, "sender data");
  s.encryption_secret = derive_secret(s.epoch_secret, "encryption");
  s.exporter_secret = derive_secret(s.epoch_secret, "exporter");
  s.external_secret = derive_secret(s.epoch_secret, "external");
  s.confirmation_key = derive_secret(s.epoch_secret, "confirm");
  s.membership_key = derive_secret(s.epoch_secret, "membership");
  s.resumption_psk = derive_secret(s.epoch_secret, "resumption");
  s.epoch_authenticator = derive_secret(s.epoch_secret, "authentication");
  s.init_secret = derive_secret(s.epoch_secret, "init");
  return s;
}

EpochSecrets advance_epoch(ByteView previous_init_secret, ByteView commit_secret, ByteView psk_secret,
                           ByteView group_context) {
  Bytes joiner = derive_joiner_secret(previous_init_secret, commit_secret, group_context);
  EpochSecrets s = derive_epoch_secrets(joiner, psk_secret, group_context);
  wipe(joiner);
  return s;
}

// Key and nonce depend on nothing but the welcome secret, so one welcome secret must encrypt only
// one GroupInfo.
WelcomeKey welcome_key(ByteView welcome_secret) {
  return WelcomeKey{expand_with_label(welcome_secret, "key", {}, static_cast<uint16_t>(kAeadKeySize)),
                    expand_with_label(welcome_secret, "nonce", {}, static_cast<uint16_t>(kAeadNonceSize))};
}

KeyPair external_key_pair(ByteView external_secret) { return hpke::derive_key_pair(external_secret); }

Bytes mls_exporter(ByteView exporter_secret, std::string_view label, ByteView context, uint16_t length) {
  Bytes derived = derive_secret(exporter_secret, label);
  // The context is hashed first, so a long one still adds just 32 bytes to the expansion.
  Bytes out = expand_with_label(derived, "exported", sha256(context), length);
  wipe(derived);
  return out;
}

Bytes derive_psk_secret(const std::vector<PskInput>& psks) {
  // Index and count each take two bytes in the label, so 65535 keys is the limit.
  if (psks.size() > std::numeric_limits<uint16_t>::max()) throw CryptoError("too many pre-shared keys");
  const uint16_t count = static_cast<uint16_t>(psks.size());
  Bytes secret = zero_secret();
  for (uint16_t i = 0; i < count; ++i) {
    // PSKLabel { PreSharedKeyID id; uint16 index; uint16 count; }
    Bytes label = psks[i].encoded_id;
    // Big-endian: the second of two keys (i = 1, count = 2) appends 00 01 00 02.
    label.push_back(static_cast<uint8_t>(i >> 8));
    label.push_back(static_cast<uint8_t>(i));
    label.push_back(static_cast<uint8_t>(count >> 8));
    label.push_back(static_cast<uint8_t>(count));
    Bytes extracted = hkdf_extract({}, psks[i].value);
    Bytes input = expand_with_label(extracted, "derived psk", label, kNh);
    // The secret so far is an input to each round, so the same keys in another order give another
    // result.
    Bytes next = hkdf_extract(input, secret);
    wipe(extracted);
    wipe(input);
    wipe(secret);
    secret = std::move(next);
  }
  return secret;
}

Bytes confirmation_tag(ByteView confirmation_key, ByteView confirmed_transcript_hash) {
  return hmac_sha256(confirmation_key, confirmed_transcript_hash);
}

bool verify_confirmation_tag(ByteView confirmation_key, ByteView confirmed_transcript_hash, ByteView tag) {
  // Compared in constant time, so that timing does not tell how many bytes matched.
  return equal_constant_time(confirmation_tag(confirmation_key, confirmed_transcript_hash), tag);
}

}  // namespace veko::mls
