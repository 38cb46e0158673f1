#include "e2ee/mls/transcript_hash.h"

#include "e2ee/mls/crypto.h"

namespace veko::mls {

Bytes confirmed_transcript_hash(ByteView interim_transcript_hash, ByteView encoded_confirmed_input) {
  return sha256(concat({interim_transcript_hash, encoded_confirmed_input}));
}

Bytes interim_transcript_hash(ByteView confirmed_transcript_hash, ByteView confirmation_tag) {
  // A MAC is at most a hash long, so its vector length always fits the one-byte varint.
  if (confirmation_tag.size() >= 64) throw CryptoError("confirmation tag too long");
  const uint8_t len = static_cast<uint8_t>(confirmation_tag.size());
  return sha256(concat({confirmed_transcript_hash, ByteView(&len, 1), confirmation_tag}));
}

}  // namespace veko::mls
