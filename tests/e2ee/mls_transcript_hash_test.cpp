// Transcript hashes and the confirmation tag against transcript-hashes.json (ciphersuite 1).

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "e2ee/mls/cipher_suite.h"
#include "e2ee/mls/key_schedule.h"
#include "e2ee/mls/transcript_hash.h"
#include "tests/support/paths/build_paths.h"

using namespace veko::mls;
using json = nlohmann::json;

namespace {

// Recomputes one commit's step of the transcript. The serialized content is cut into the part the
// confirmed hash covers and the trailing tag; the confirmed hash then feeds both the tag check and
// the interim hash, so a wrong cut would upset all of the comparisons.
Bytes hx(const json& v) { return from_hex(v.get<std::string>()); }

TEST(MlsTranscriptHash, MatchesVectors) {
  std::ifstream in(veko::test::testdataDir() + "/mls/transcript-hashes.json");
  ASSERT_TRUE(in);
  int seen = 0;
  for (const auto& c : json::parse(in)) {
    if (c["cipher_suite"] != kCipherSuite) continue;
    ++seen;
    // The AuthenticatedContent of a commit ends with its confirmation tag, a vector of Nh bytes.
    Bytes content = hx(c["authenticated_content"]);
    // Keeps the two unsigned subtractions below from wrapping on short content.
    ASSERT_GT(content.size(), kHashSize + 1);
    const size_t tag_at = content.size() - kHashSize;
    // The byte before the tag is its length prefix and belongs to neither part. With a 32-byte
    // hash and 200 bytes of content, the tag starts at 168, the prefix is byte 167 and the
    // confirmed input is the first 167 bytes.
    ASSERT_EQ(content[tag_at - 1], kHashSize);
    Bytes tag(content.begin() + static_cast<std::ptrdiff_t>(tag_at), content.end());
    Bytes confirmed_input(content.begin(), content.begin() + static_cast<std::ptrdiff_t>(tag_at - 1));

    Bytes confirmed = confirmed_transcript_hash(hx(c["interim_transcript_hash_before"]), confirmed_input);
    EXPECT_EQ(confirmed, hx(c["confirmed_transcript_hash_after"]));
    EXPECT_TRUE(verify_confirmation_tag(hx(c["confirmation_key"]), confirmed, tag));
    EXPECT_EQ(interim_transcript_hash(confirmed, tag), hx(c["interim_transcript_hash_after"]));
  }
  EXPECT_EQ(seen, 1);
}

}  // namespace
