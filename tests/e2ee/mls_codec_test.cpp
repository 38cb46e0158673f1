// The wire codec against the interop vectors, plus malformed and random input for every decoder.

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

#include "e2ee/mls/messages.h"
#include "e2ee/mls/tree_nodes.h"
#include "tests/e2ee/mls_vectors.h"

using namespace veko::mls;
using veko::mls::testing::load_mls_vectors;

namespace {

// Checks the codec mainly by decoding bytes and encoding the value again, which must give back the
// input exactly. A table pairs each vector field with its round trip, and both the vector test and
// the random-input test walk it, so a new row is covered by both. Handwritten hex covers the
// refusals, each of which must end in DecodeError. The varint tests check length headers in both
// directions and at the upper limit.
template <class T>
Bytes round_trip(const Bytes& in) {
  return encode_to_bytes(decode_from_bytes<T>(in, "value"));
}

// Every decoder the wire can reach, keyed by the vector field that exercises it.
struct Decoder {
  // Key into each case of messages.json, also printed when a check fails.
  const char* field;
  // Bytes in and bytes out hides the decoded type, so structs of different types can share one
  // table.
  std::function<Bytes(const Bytes&)> round_trip;
  uint16_t wire_format;  // 0 when the field is not an MLSMessage
};

// The table is built on the first call and shared by later ones, so the returned reference stays
// valid.
const std::vector<Decoder>& decoders() {
  static const std::vector<Decoder> table = {
      {"mls_welcome", round_trip<MlsMessage>, wire_format::kWelcome},
      {"mls_group_info", round_trip<MlsMessage>, wire_format::kGroupInfo},
      {"mls_key_package", round_trip<MlsMessage>, wire_format::kKeyPackage},
      {"ratchet_tree", [](const Bytes& b) { return encode_tree_nodes(decode_tree_nodes(b)); }, 0},
      {"group_secrets", round_trip<GroupSecrets>, 0},
      {"add_proposal", round_trip<Add>, 0},
      {"update_proposal", round_trip<Update>, 0},
      {"remove_proposal", round_trip<Remove>, 0},
      {"pre_shared_key_proposal", round_trip<PreSharedKey>, 0},
      {"re_init_proposal", round_trip<ReInit>, 0},
      {"external_init_proposal", round_trip<ExternalInit>, 0},
      {"group_context_extensions_proposal", round_trip<GroupContextExtensions>, 0},
      {"commit", round_trip<Commit>, 0},
      {"public_message_application", round_trip<MlsMessage>, wire_format::kPublicMessage},
      {"public_message_proposal", round_trip<MlsMessage>, wire_format::kPublicMessage},
      {"public_message_commit", round_trip<MlsMessage>, wire_format::kPublicMessage},
      {"private_message", round_trip<MlsMessage>, wire_format::kPrivateMessage},
  };
  return table;
}

}  // namespace

TEST(MlsCodec, VarintHeadersDecodeToTheirLength) {
  const auto cases = load_mls_vectors("deserialization.json");
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    const Bytes header = from_hex(c.at("vlbytes_header").get<std::string>());
    const uint64_t length = c.at("length").get<uint64_t>();
    const VarintHeader h = read_varint_header(header);
    EXPECT_EQ(h.value, length);
    // The header must be consumed to its last byte, no more and no less.
    EXPECT_EQ(h.size, header.size());
    Writer w;
    // Writing the length must give the vector's own header, which ties the writer to the shortest
    // form: 63 is 3f and 64 is 4040.
    w.varint(length);
    EXPECT_EQ(w.bytes(), header) << "length " << length;
  }
}

TEST(MlsCodec, EveryStructRoundTripsToTheSameBytes) {
  const auto cases = load_mls_vectors("messages.json");
  ASSERT_FALSE(cases.empty());
  size_t index = 0;
  for (const auto& c : cases) {
    for (const auto& d : decoders()) {
      const Bytes in = from_hex(c.at(d.field).get<std::string>());
      Bytes out;
      // Stops the test at the first throw, since out would still be empty and the comparison below
      // would mean nothing.
      ASSERT_NO_THROW(out = d.round_trip(in)) << "case " << index << " field " << d.field;
      EXPECT_EQ(out, in) << "case " << index << " field " << d.field;
      if (d.wire_format) {
        // Equal bytes alone don't show which kind of message was decoded, so the kind is checked
        // separately; rows with 0 have no such wrapper.
        EXPECT_EQ(decode_mls_message(in).wire_format(), d.wire_format) << d.field;
      }
    }
    ++index;
  }
}

TEST(MlsCodec, MalformedInputIsRefused) {
  struct Case {
    const char* name;
    std::function<void()> decode;
  };
  // Returns a closure that owns its copy of the text, reads one length-prefixed value and then
  // demands the end of the buffer. Input that is too short and input with bytes left over must
  // both throw.
  auto opaque = [](const char* hex) {
    return [h = std::string(hex)] {
      const Bytes data = from_hex(h);
      Reader r(data);
      r.opaque();
      r.expect_end("opaque");
    };
  };
  // The top two bits of the first byte give the size of a length. 4001 spends two bytes on the
  // value 1, which fits in one; c0 has both bits set, which is reserved; 05aabb promises five
  // bytes and holds two.
  const Case cases[] = {
      {"empty buffer", opaque("")},
      {"two-byte length written long", opaque("4001aa")},
      {"four-byte length written long", opaque("80000001aa")},
      {"reserved length prefix", opaque("c0000000000000")},
      {"length past the end", opaque("05aabb")},
      {"truncated length", opaque("40")},
      {"trailing byte", opaque("01aabb")},
      {"optional presence 2",
       [] {
         // 00 is an empty joiner secret and 02 sits where the optional path secret says absent (0)
         // or present (1). The last 00 is an empty list.
         decode_from_bytes<GroupSecrets>(from_hex("0002"
                                                  "00"),
                                         "gs");
       }},
      {"unknown wire format", [] { decode_mls_message(from_hex("00010009")); }},
      {"unknown protocol version", [] { decode_mls_message(from_hex("00020001")); }},
      {"unknown proposal type", [] { decode_from_bytes<Proposal>(from_hex("0008"), "p"); }},
      {"unknown credential type", [] { decode_from_bytes<Credential>(from_hex("000300"), "c"); }},
      {"unknown node type",
       [] {
         // A two-byte vector holding one node: 01 marks it present and 03 is its type.
         decode_tree_nodes(
             from_hex("02"
                      "0103"));
       }},
      {"unknown sender type", [] { decode_from_bytes<Sender>(from_hex("05"), "s"); }},
      {"vector element past its vector",
       [] {
         // The first vector is one byte long but its elements take two. The four zeros are the
         // empty vectors after it, so the reader must not borrow from them to finish the element.
         decode_from_bytes<Capabilities>(from_hex("0100"
                                                  "00000000"),
                                         "c");
       }},
      {"non-zero padding",
       [] {
         // 01aa is the content, 01bb the signature, and 0001 the padding, whose last byte is not
         // zero.
         FramedContent content;
         FramedContentAuthData auth;
         decode_private_content(from_hex("01aa"
                                         "01bb"
                                         "0001"),
                                ContentType::kApplication, content, auth);
       }},
  };
  for (const auto& c : cases) EXPECT_THROW(c.decode(), DecodeError) << c.name;

  // Zero padding is fine and does not change the content.
  FramedContent content;
  FramedContentAuthData auth;
  // The content type is passed in because these bytes don't carry it, and the results land in the
  // two output arguments.
  decode_private_content(from_hex("01aa"
                                  "01bb"
                                  "000000"),
                         ContentType::kApplication, content, auth);
  EXPECT_EQ(std::get<Bytes>(content.content), Bytes{0xaa});
  EXPECT_EQ(auth.signature, Bytes{0xbb});
}

TEST(MlsCodec, LengthsBeyondTheLimitAreNotWritten) {
  Writer w;
  EXPECT_NO_THROW(w.varint(kMaxVarint));
  // The four-byte form has 30 bits for the value, so bfffffff is 2^30 - 1 = 1073741823. One more
  // has no encoding and must throw rather than be cut short.
  EXPECT_THROW(w.varint(kMaxVarint + 1), EncodeError);
  EXPECT_EQ(read_varint_header(from_hex("bfffffff")).value, kMaxVarint);
}

// Random and mutated bytes must either decode (and then re-encode) or fail with DecodeError.
TEST(MlsCodec, RandomAndMutatedInputNeverCrashes) {
  const auto cases = load_mls_vectors("messages.json");
  // The fixed seed gives the same numbers on every run, so a failing input comes up again.
  std::mt19937_64 rng(20261214);
  // Only DecodeError is swallowed. Any other exception, also one from encoding a value that was
  // decoded, leaves the test as a failure.
  auto feed = [](const Decoder& d, const Bytes& in) {
    try {
      d.round_trip(in);
    } catch (const DecodeError&) {
    }
  };
  for (const auto& d : decoders()) {
    for (int i = 0; i < 300; ++i) {
      // Lengths run from 0 to 63 bytes.
      Bytes in(rng() % 64);
      for (auto& b : in) b = static_cast<uint8_t>(rng());
      feed(d, in);
    }
    // Takes every seventh case to limit the work. Changed valid input gets deeper into a decoder
    // than random bytes, which tend to fail at the first fields.
    for (size_t ci = 0; ci < cases.size(); ci += 7) {
      const Bytes valid = from_hex(cases[ci].at(d.field).get<std::string>());
      // The check for empty input also keeps the remainders below from dividing by zero.
      for (int i = 0; i < 40 && !valid.empty(); ++i) {
        // Starts from the valid bytes each time, so an input carries one change and not a pile of
        // them.
        Bytes in = valid;
        switch (rng() % 3) {
          case 0:
            in[rng() % in.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
            break;
          case 1:
            // Cuts the input to between 0 and size - 1 bytes, so at least one is lost.
            in.resize(rng() % in.size());
            break;
          default:
            // The new byte goes in front of an existing one, which shifts the rest against the
            // lengths written before it.
            in.insert(in.begin() + static_cast<std::ptrdiff_t>(rng() % in.size()), static_cast<uint8_t>(rng()));
            break;
        }
        feed(d, in);
      }
    }
  }
}
