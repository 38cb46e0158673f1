#pragma once
// The two transcript hashes that chain every commit of a group into its GroupContext.
//
//   confirmed_n = Hash(interim_{n-1} || ConfirmedTranscriptHashInput_n)
//   interim_n   = Hash(confirmed_n || InterimTranscriptHashInput_n)
//
// ConfirmedTranscriptHashInput is {wire_format, FramedContent, signature<V>}, i.e. the encoded
// AuthenticatedContent of the commit without its confirmation tag; it is taken encoded.

#include "e2ee/mls/bytes.h"

namespace veko::mls {

Bytes confirmed_transcript_hash(ByteView interim_transcript_hash, ByteView encoded_confirmed_input);
// The confirmation tag is hashed as the vector InterimTranscriptHashInput{opaque confirmation_tag<V>}.
Bytes interim_transcript_hash(ByteView confirmed_transcript_hash, ByteView confirmation_tag);

}  // namespace veko::mls
