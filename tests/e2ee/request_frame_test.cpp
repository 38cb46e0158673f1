// The request frame: what is accepted, what is refused with which code, and how replies are written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2ee/base64.h"
#include "e2ee/errors.h"
#include "e2ee/request.h"
#include "e2ee/utf8.h"
#include "engine_test_support.h"

namespace veko::e2ee::test {
namespace {

// Feeds request texts through the engine and its reading helpers, and values through the reply
// writer. Where the JSON library can answer the same question, its result is the reference;
// elsewhere the expected code or text is spelled out. A request that gets past the frame without a
// state is answered with missing_state, so in these tables that code marks an accepted frame,
// while invalid_request marks a refused one. The last tests call the small readers directly: leaf
// indices, member lists, base64 and UTF-8. The helper builds the nesting for the depth limits.
std::string nestedArrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Long strings reach the parser emptied and get their content back as they are read; every string
// must come back as the parser alone would have read it, whichever of its neighbours were emptied.
TEST(RequestFrame, LongStringsReadAsThemselves) {
  const std::string plain(300, 'k');
  const std::string tab = std::string(200, 'x') + "\t" + std::string(10, 'y');
  // Contains the JSON escapes for a letter and a quote, so the string's content differs from its
  // raw text and its end cannot be found by taking the first quote.
  const std::string escaped = std::string(200, 'x') + "\\u00e9\\\"" + std::string(10, 'y');
  struct Case {
    const char* name;
    std::string text;
  };
  // The digits after the long strings make neighbours differ, so content put back in the wrong
  // place would show.
  const std::vector<Case> cases = {
      {"long value and long key", "{\"" + plain + "\":\"" + plain + "1\",\"b\":[\"" + plain + "2\",\"s\"]}"},
      {"escaped long strings between plain ones",
       "{\"a\":\"" + plain + "\",\"e\":\"" + escaped + "\",\"z\":\"" + plain + "3\",\"q\":\"\\\"\"}"},
      {"repeated key keeps the last", "{\"a\":\"" + plain + "\",\"a\":\"" + plain + "4\"}"},
      {"short strings only", R"({"a":"b","c":["d",1,null]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseRequest(c.text), Json::parse(c.text)) << c.name;
  }
  // A raw control character inside a long string keeps the text refused.
  EXPECT_THROW(parseRequest("{\"a\":\"" + tab + "\"}"), EngineError);
  // The second long string has no closing quote, so the text ends in the middle of it.
  EXPECT_THROW(parseRequest("{\"a\":\"" + plain + "\",\"b\":\"" + plain), EngineError);
  // Long strings are scanned eight bytes at a time: a control byte, and a valid or broken UTF-8
  // sequence, at each place of a word and of the tail are judged as the parser judges them.
  for (std::size_t at = 192; at < 211; ++at) {
    for (const std::string odd : {"\x01", "\x1f", "\t", "\xc3\xa9", "\xe2\x82\xac", "\xff", "\xc3", "\xed\xa0\x80"}) {
      std::string text = std::string(211, 'k');
      // Near the end, replace overwrites only what is left and the string grows: three bytes put
      // at 210 give a length of 213, so the sequence is never cut short.
      text.replace(at, odd.size(), odd);
      const std::string request = "{\"a\":\"" + text + "\"}";
      // The library's verdict decides which check applies: an equal value if it accepts the text,
      // an EngineError if it does not.
      bool library = true;
      Json expected;
      try {
        expected = Json::parse(request);
      } catch (const Json::exception&) {
        library = false;
      }
      if (library) {
        EXPECT_EQ(parseRequest(request), expected) << at;
      } else {
        EXPECT_THROW(parseRequest(request), EngineError) << at;
      }
    }
  }
}

TEST(RequestFrame, RefusedAndAcceptedTexts) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  // Some rows fix which check comes first: an unknown op without a state reports the missing
  // state, while a state that is present but null is invalid_state, not missing. In the depth rows
  // the outer object counts as one level, so 126 arrays make 127 and 127 arrays make 128. The op
  // limit is 8 x 1024 x 1024 = 8388608 bytes, and one more is refused.
  const std::vector<Case> cases = {
      {"not utf-8", "{\"op\":\"\xff\"}", "invalid_request"},
      {"overlong utf-8", "{\"op\":\"\xc0\xaf\"}", "invalid_request"},
      {"surrogate utf-8", "{\"op\":\"\xed\xa0\x80\"}", "invalid_request"},
      {"lone surrogate escape", R"({"op":"\ud800"})", "invalid_request"},
      {"empty text", "", "invalid_request"},
      {"syntax error", R"({"op":"status",})", "invalid_request"},
      {"array", R"(["op"])", "invalid_request"},
      {"string", R"("status")", "invalid_request"},
      {"trailing value", R"({"op":"status"} {})", "invalid_request"},
      {"trailing whitespace", "{\"op\":\"status\"} \t\r\n", "missing_state"},
      {"number too large for a double", R"({"op":"status","x":1e400})", "invalid_request"},
      {"op missing", R"({"state":null})", "invalid_request"},
      {"op empty", R"({"op":""})", "invalid_request"},
      {"op not a string", R"({"op":1})", "invalid_request"},
      {"op only", R"({"op":"status"})", "missing_state"},
      {"unknown op without state", R"({"op":"no_such"})", "missing_state"},
      {"state null is present", R"({"op":"status","state":null})", "invalid_state"},
      {"last duplicate key wins", R"({"op":"verify","op":"status"})", "missing_state"},
      {"depth 127 parses", "{\"op\":\"status\",\"x\":" + nestedArrays(126) + "}", "missing_state"},
      {"depth 128 refused", "{\"op\":\"status\",\"x\":" + nestedArrays(127) + "}", "invalid_request"},
      {"op of 8 MiB", "{\"op\":\"" + std::string(8'388'608, 'a') + "\"}", "missing_state"},
      {"op over 8 MiB", "{\"op\":\"" + std::string(8'388'609, 'a') + "\"}", "invalid_request"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf(callText(c.text)), c.error) << c.name;
  }
}

TEST(RequestFrame, SizeLimitIsExactly64MiB) {
  const std::string head = R"({"op":"status","pad":")";
  const std::string tail = "\"}";
  // The padding is whatever head and tail leave over, which makes the whole text exactly the
  // limit.
  std::string text = head + std::string(kMaxRequestBytes - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(text.size(), kMaxRequestBytes);
  EXPECT_EQ(errorOf(callText(text)), "missing_state");
  // The extra byte goes inside the pad string, so the text is still valid JSON and only its size
  // can be the reason for refusal.
  text.insert(head.size(), "x");
  EXPECT_EQ(errorOf(callText(text)), "invalid_request");
}

// Strings that need no escaping are copied through whole; every value must still be written exactly
// as the library's own writer writes it, escapes, invalid UTF-8 and numbers included.
TEST(RequestFrame, RepliesAreWrittenAsTheLibraryWritesThem) {
  const std::vector<Json> cases = {
      Json::parse(R"({"b":"plain","a":[1,-2,3.5,true,null,"x"],"c":{"d":"q\"uote","e":"back\\slash"}})"),
      Json(std::string(5000, 'A') + "+/="),
      Json("tab\there\nand\x01control"),
      Json("caf\xc3\xa9 and \x7f"),
      Json("broken \xff utf-8"),
      Json::object({{"k\x01ey", "v"}, {"\xc3\xa9", {{"n", 18446744073709551615ull}}}}),
      Json::array(),
      Json::object(),
      Json(""),
  };
  for (const auto& value : cases) {
    // These dump settings mean no indentation, non-ASCII text left unescaped, and invalid UTF-8
    // replaced instead of throwing.
    EXPECT_EQ(writeJson(value), value.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  // Strings are judged eight bytes at a time: one byte that needs escaping, or that is not ASCII, at
  // every place of a word and of the tail, next to the printable bytes closest to it.
  for (const char odd : {'"', '\\', '\x1f', '\x00', '\x7f', '\x80', '\xff', '\x01', '\x0a'}) {
    // Space sits just above the control range and ~ just below 0x7f; ! and # surround the quote, [
    // and ] the backslash. A comparison that is off by one would misjudge one of them.
    for (const char around : {' ', '~', '!', '#', '[', ']', 'A'}) {
      // 19 bytes are two words of eight and a tail of three.
      for (std::size_t at = 0; at < 19; ++at) {
        std::string text(19, around);
        text[at] = odd;
        const Json value(text);
        EXPECT_EQ(writeJson(value), value.dump(-1, ' ', false, Json::error_handler_t::replace))
            << static_cast<int>(odd) << " at " << at;
      }
    }
  }
}

TEST(RequestFrame, RepliesAreCompactWithKeysInByteOrder) {
  EXPECT_EQ(execute(R"({"op":"status"})"), R"({"error":"missing_state","ok":false})");

  const std::string text = execute(R"({"op":"initialize","identity":"acct:dev"})");
  // The public key differs from run to run, so only the fixed text around it is compared. An rfind
  // at position 0 tests for a prefix, and each later search starts where the previous one matched,
  // which also fixes the order of the parts.
  EXPECT_EQ(text.rfind(R"({"ok":true,"output":{"result":{"identity":"acct:dev","protocol":"mls-1","publicKey":")", 0),
            0u)
      << text;
  const auto state = text.find(R"(,"state":{"identity":"acct:dev","records":[[")");
  ASSERT_NE(state, std::string::npos) << text;
  const auto signer = text.find(R"(]],"signer":{"private":[)", state);
  ASSERT_NE(signer, std::string::npos);
  EXPECT_NE(text.find(R"(],"signature_scheme":"ED25519"},"version":1}}})", signer), std::string::npos) << text;
  EXPECT_EQ(text.find_first_of(" \n"), std::string::npos);

  // Object keys compare as unsigned bytes, so a non-ASCII key sorts after every ASCII one.
  Json object = Json::object();
  object["\xc3\xa9"] = 1;
  object["z"] = 2;
  object["Z"] = 3;
  // The first bytes are 0x5a, 0x7a and 0xc3. Compared as signed chars, 0xc3 would be negative and
  // come first.
  EXPECT_EQ(writeJson(object), "{\"Z\":3,\"z\":2,\"\xc3\xa9\":1}");
  EXPECT_EQ(writeJson(Json("a\x01\x1f")), R"("a\u0001\u001f")");
}

TEST(RequestFrame, EveryErrorHasItsOwnText) {
  std::vector<std::string> texts;
  // Walks the codes from 0 to InvalidPackage, so that must stay the last enumerator and the values
  // must have no gaps. A code added after it would not be looked at here.
  for (int i = 0; i <= static_cast<int>(Error::InvalidPackage); ++i) {
    texts.emplace_back(errorText(static_cast<Error>(i)));
  }
  EXPECT_EQ(texts.size(), 25u);
  // Sorting comes first because std::unique only finds equal neighbours.
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(std::unique(texts.begin(), texts.end()), texts.end());
}

// Returns -1 when nothing is thrown, since 0 is itself an error code. Exceptions other than
// EngineError pass through.
int errorCode(const std::function<void()>& f) {
  try {
    f();
  } catch (const EngineError& e) {
    return static_cast<int>(e.code);
  }
  return -1;
}

TEST(RequestFrame, LeafIndicesAreUnsigned32BitIntegers) {
  // Both ends of the 32-bit range are accepted, and repeated indices are kept in order.
  EXPECT_EQ(readLeafIndices(Json::parse("[0,4294967295,3,3]")), (std::vector<std::uint32_t>{0, 4294967295u, 3, 3}));
  // The type the parser assigns counts, not just the value: -0 is read as a signed integer and 1.0
  // and 1e0 as floating point, so they are refused although a valid index has the same value.
  // 18446744073709551616 is 2^64, too large for any integer type, and becomes floating point too.
  for (const char* bad : {"[4294967296]", "[-1]", "[-0]", "[1.5]", "[1e0]", "[1.0]", R"(["1"])", "[null]", "[true]",
                          "[[1]]", "[18446744073709551616]"}) {
    EXPECT_EQ(errorCode([&] { readLeafIndices(Json::parse(bad)); }), static_cast<int>(Error::InvalidRequest)) << bad;
  }
}

TEST(RequestFrame, TrustedMembersRefuseMalformedListsAndDuplicates) {
  const auto read = [](const char* text) { return readTrustedMembers(Json::parse(text)); };
  EXPECT_TRUE(read(R"({"trustedMembers":[]})").empty());
  // Empty strings are still strings, so an entry holding them is accepted.
  const auto members =
      read(R"({"trustedMembers":[{"identity":"","publicKey":""},{"identity":"a:b","publicKey":"K"}]})");
  EXPECT_EQ(members.size(), 2u);
  EXPECT_EQ(members.at("a:b"), "K");
  // The last text repeats an identity with the same key: the repetition alone is refused, even
  // without a conflict. All of these give UntrustedMembers, including a missing list.
  for (const char* bad :
       {R"({})", R"({"trustedMembers":{}})", R"({"trustedMembers":[1]})", R"({"trustedMembers":[{"identity":"a:b"}]})",
        R"({"trustedMembers":[{"identity":"a:b","publicKey":1}]})",
        R"({"trustedMembers":[{"identity":"a:b","publicKey":"K"},{"identity":"a:b","publicKey":"K"}]})"}) {
    EXPECT_EQ(errorCode([&] { read(bad); }), static_cast<int>(Error::UntrustedMembers)) << bad;
  }
}

TEST(RequestFrame, AllowedCommitSendersSkipsNonStrings) {
  // The number and the null are passed over and the search goes on to the match behind them.
  EXPECT_TRUE(isAllowedCommitter(Json::parse(R"({"allowedCommitSenders":[1,null,"a:b"]})"), "a:b"));
  EXPECT_FALSE(isAllowedCommitter(Json::parse(R"({"allowedCommitSenders":"a:b"})"), "a:b"));
  EXPECT_FALSE(isAllowedCommitter(Json::parse(R"({})"), "a:b"));
  // Entries must match as a whole; sharing a beginning is not enough.
  EXPECT_FALSE(isAllowedCommitter(Json::parse(R"({"allowedCommitSenders":["a:bc"]})"), "a:b"));
}

TEST(RequestFrame, Base64AcceptsOnlyCanonicalText) {
  EXPECT_EQ(base64Decode(""), Bytes{});
  EXPECT_EQ(base64Decode("QQ=="), (Bytes{'A'}));
  EXPECT_EQ(base64Decode("QUI="), (Bytes{'A', 'B'}));
  EXPECT_EQ(base64Decode("+/+/"), (Bytes{0xfb, 0xff, 0xbf}));
  // The first two have the right shape but leftover bits that are not zero. R is 17, binary
  // 010001, and after one byte its low four bits must be 0, as in Q (010000). J is 9, binary
  // 001001, whose low two bits must be 0, as in I (001000).
  for (const char* bad : {"QR==", "QUJ=", "QQ=", "QQ", "Q===", "QQ==QQ==", " QQ==", "QQ==\n", "-_-_", "Q=Q="}) {
    EXPECT_FALSE(base64Decode(bad).has_value()) << bad;
  }
  // Lengths 0 to 7 meet each remainder by three, and so each amount of padding, more than once.
  for (std::size_t n = 0; n < 8; ++n) {
    Bytes bytes(n);
    // The cast wraps at 256, so the fourth byte is 165 + 111 = 276, stored as 20.
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(0xA5 + 37 * i);
    EXPECT_EQ(base64Decode(base64Encode(bytes)), bytes);
  }
}

TEST(RequestFrame, LossyUtf8ReplacesEachBadSequence) {
  // The literals are split because \xffb would be read as a single hex escape.
  EXPECT_EQ(utf8Lossy("a\xff"
                      "b"),
            "a\xef\xbf\xbd"
            "b");
  // Two bytes of an unfinished three-byte character give one replacement character, not two.
  EXPECT_EQ(utf8Lossy("\xe4\xb8"), "\xef\xbf\xbd");
  EXPECT_EQ(utf8Lossy("\xe4\xb8\xad"), "\xe4\xb8\xad");
}

}  // namespace
}  // namespace veko::e2ee::test
