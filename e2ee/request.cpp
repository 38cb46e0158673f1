#include "e2ee/request.h"

#include <cstring>

#include "e2ee/base64.h"
#include "e2ee/errors.h"
#include "e2ee/mls/bytes.h"
#include "e2ee/utf8.h"

namespace veko::e2ee {

namespace {

// A long string token whose value is its text: no escape and no control character in it.
struct PlainString {
  std::size_t ordinal = 0;  // among all string tokens, keys included
  std::size_t begin = 0;    // its content in the request text
  std::size_t end = 0;
};

constexpr std::size_t kPlainStringMin = 128;

bool hasControl(const char* p, std::size_t n) {
  // Eight bytes at a time: a byte below 0x20 sets its high bit in the test (a borrow only spreads
  // from such a byte).
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  std::uint64_t below = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x;
    std::memcpy(&x, p + i, 8);
    below |= (x - kOnes * 0x20) & ~x;
  }
  unsigned char any = 0;
  for (; i < n; ++i) any |= static_cast<unsigned char>(static_cast<unsigned char>(p[i]) < 0x20);
  return (below & 0x8080808080808080ull) != 0 || any != 0;
}

// The request's long plain strings, in order. The parser reads strings a byte at a time, so a
// request carrying a kilobyte of ciphertext spent more time there than in its cryptography; these
// strings are shown to it empty and their content put back as each one is read. A string token
// starts at any quote outside a string and ends at the next unescaped quote, here as in the parser,
// and emptying a string that holds no escape or control character leaves a valid text valid and an
// invalid one invalid (the whole text's UTF-8 is checked before).
std::vector<PlainString> plainStrings(std::string_view t) {
  std::vector<PlainString> out;
  std::size_t ordinal = 0;
  std::size_t i = 0;
  while (i < t.size()) {
    const void* open = std::memchr(t.data() + i, '"', t.size() - i);
    if (open == nullptr) break;
    const std::size_t begin = static_cast<std::size_t>(static_cast<const char*>(open) - t.data()) + 1;
    std::size_t j = begin;
    bool escaped = false;
    std::size_t end = std::string_view::npos;
    while (j < t.size()) {
      const void* quote = std::memchr(t.data() + j, '"', t.size() - j);
      if (quote == nullptr) break;
      const std::size_t q = static_cast<std::size_t>(static_cast<const char*>(quote) - t.data());
      const void* slash = std::memchr(t.data() + j, '\\', q - j);
      if (slash == nullptr) {
        end = q;
        break;
      }
      escaped = true;
      j = static_cast<std::size_t>(static_cast<const char*>(slash) - t.data()) + 2;
    }
    if (end == std::string_view::npos) break;  // unterminated: the parser refuses it
    if (!escaped && end - begin >= kPlainStringMin && !hasControl(t.data() + begin, end - begin)) {
      out.push_back({ordinal, begin, end});
    }
    ++ordinal;
    i = end + 1;
  }
  return out;
}

// The standard DOM builder, refusing to open a container beyond the nesting bound. Counting here
// rather than after parsing keeps a deeply nested request from costing more than the bound.
class BoundedDomBuilder {
 public:
  BoundedDomBuilder(Json& root, std::string_view original, const std::vector<PlainString>& plain)
      : dom_(root, false), original_(original), plain_(plain) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const std::string& s) { return dom_.number_float(v, s); }
  bool string(std::string& v) { return dom_.string(restore(v)); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  bool key(std::string& v) { return dom_.key(restore(v)); }
  bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& ex) {
    return dom_.parse_error(position, token, ex);
  }

 private:
  bool enter() { return ++depth_ <= kMaxNesting; }

  // Puts back the content of a string the parser was shown empty.
  std::string& restore(std::string& v) {
    if (next_ < plain_.size() && plain_[next_].ordinal == strings_) {
      const auto& p = plain_[next_++];
      v.assign(original_.substr(p.begin, p.end - p.begin));
    }
    ++strings_;
    return v;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  std::size_t depth_ = 0;
  std::string_view original_;
  const std::vector<PlainString>& plain_;
  std::size_t next_ = 0;
  std::size_t strings_ = 0;
};

}  // namespace

Json parseRequest(std::string_view text) {
  if (text.size() > kMaxRequestBytes || !isValidUtf8(text)) fail(Error::InvalidRequest);
  const std::vector<PlainString> plain = plainStrings(text);
  // What is left of the text still holds a state's signing key, written as numbers.
  struct Shown {
    std::string text;
    ~Shown() { mls::secure_zero(text.data(), text.size()); }
  } shownText;
  std::string& shown = shownText.text;
  std::string_view parsed = text;
  if (!plain.empty()) {
    shown.reserve(text.size());
    std::size_t from = 0;
    for (const auto& p : plain) {
      shown.append(text.substr(from, p.begin - from));
      from = p.end;
    }
    shown.append(text.substr(from));
    parsed = shown;
  }
  Json root;
  BoundedDomBuilder builder(root, text, plain);
  bool ok = false;
  try {
    ok = Json::sax_parse(parsed.begin(), parsed.end(), &builder, nlohmann::json::input_format_t::json, true);
  } catch (const Json::exception&) {
    ok = false;
  }
  if (!ok) fail(Error::InvalidRequest);
  return root;
}

namespace {

// A string the writer would copy through unchanged: printable ASCII without quote or backslash.
// Base64 ciphertexts, keys and most identities are; only the rest go through the escaping writer,
// which handles a byte at a time.
// Eight bytes at a time: a kilobyte ciphertext took a nanosecond a byte one at a time. Each test
// below sets a byte's high bit when some byte of the word is what it looks for (a carry or borrow
// can only spread from a byte that is).
bool writtenAsIs(const std::string& text) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  const auto zeroByte = [](std::uint64_t y) { return (y - kOnes) & ~y; };
  std::uint64_t bad = 0;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t x;
    std::memcpy(&x, text.data() + i, 8);
    bad |= ((x - kOnes * 0x20) & ~x)  // below 0x20
           | ((x + kOnes) | x)        // 0x7F and above
           | zeroByte(x ^ (kOnes * '"')) | zeroByte(x ^ (kOnes * '\\'));
  }
  unsigned char tail = 0;
  for (; i < text.size(); ++i) {
    const auto u = static_cast<unsigned char>(text[i]);
    tail |= static_cast<unsigned char>(u < 0x20 || u >= 0x7F || u == '"' || u == '\\');
  }
  return (bad & kHighs) == 0 && tail == 0;
}

std::string dumped(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

void appendJson(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out.push_back(',');
        first = false;
        if (writtenAsIs(key)) {
          out.push_back('"');
          out += key;
          out.push_back('"');
        } else {
          out += dumped(Json(key));
        }
        out.push_back(':');
        appendJson(out, member);
      }
      out.push_back('}');
      return;
    }
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value) {
        if (!first) out.push_back(',');
        first = false;
        appendJson(out, element);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      if (writtenAsIs(text)) {
        out.push_back('"');
        out += text;
        out.push_back('"');
        return;
      }
      break;
    }
    default:
      break;
  }
  out += dumped(value);
}

}  // namespace

std::string writeJson(const Json& value) {
  std::string out;
  appendJson(out, value);
  return out;
}

const std::string& readRequiredString(const Json& request, const char* key) {
  if (!request.is_object()) fail(Error::InvalidRequest);
  const auto it = request.find(key);
  if (it == request.end() || !it->is_string()) fail(Error::InvalidRequest);
  const auto& text = it->get_ref<const std::string&>();
  if (text.empty() || text.size() > kMaxStringBytes) fail(Error::InvalidRequest);
  return text;
}

std::vector<std::uint8_t> readRequiredBase64(const Json& request, const char* key) {
  auto bytes = base64Decode(readRequiredString(request, key));
  if (!bytes) fail(Error::InvalidEncoding);
  return std::move(*bytes);
}

const std::string& readGroupId(const Json& request) {
  const auto& id = readRequiredString(request, "groupId");
  if (id.size() > kMaxGroupIdBytes) fail(Error::InvalidGroup);
  return id;
}

const Json& readKeyPackages(const Json& request, bool allowEmpty) {
  const auto it = request.find("keyPackages");
  if (it == request.end() || !it->is_array() || it->size() > kMaxKeyPackages) fail(Error::InvalidRequest);
  if (!allowEmpty && it->empty()) fail(Error::InvalidRequest);
  return *it;
}

std::vector<std::uint32_t> readLeafIndices(const Json& array) {
  std::vector<std::uint32_t> indices;
  indices.reserve(array.size());
  for (const auto& element : array) {
    // Only a number written as a plain non-negative integer parses as unsigned; a minus sign,
    // fraction or exponent gives another number type.
    if (!element.is_number_unsigned()) fail(Error::InvalidRequest);
    const auto value = element.get<Json::number_unsigned_t>();
    if (value > 0xFFFF'FFFFull) fail(Error::InvalidRequest);
    indices.push_back(static_cast<std::uint32_t>(value));
  }
  return indices;
}

TrustedMembers readTrustedMembers(const Json& request) {
  const auto it = request.find("trustedMembers");
  if (it == request.end() || !it->is_array()) fail(Error::UntrustedMembers);
  TrustedMembers members;
  for (const auto& element : *it) {
    if (!element.is_object()) fail(Error::UntrustedMembers);
    const auto identity = element.find("identity");
    const auto key = element.find("publicKey");
    if (identity == element.end() || key == element.end() || !identity->is_string() || !key->is_string()) {
      fail(Error::UntrustedMembers);
    }
    // One identity with two entries is ambiguous even when both carry the same key.
    if (!members.emplace(identity->get<std::string>(), key->get<std::string>()).second) {
      fail(Error::UntrustedMembers);
    }
  }
  return members;
}

std::set<std::string> readDepartedDevices(const Json& request) {
  std::set<std::string> devices;
  const auto it = request.find("departedDevices");
  if (it == request.end()) return devices;
  if (!it->is_array()) fail(Error::UntrustedMembers);
  for (const auto& element : *it) {
    if (!element.is_string() || element.get_ref<const std::string&>().empty()) fail(Error::UntrustedMembers);
    if (!devices.insert(element.get<std::string>()).second) fail(Error::UntrustedMembers);
  }
  return devices;
}

bool isAllowedCommitter(const Json& request, std::string_view identity) {
  const auto it = request.find("allowedCommitSenders");
  if (it == request.end() || !it->is_array()) return false;
  for (const auto& element : *it) {
    if (element.is_string() && element.get_ref<const std::string&>() == identity) return true;
  }
  return false;
}

}  // namespace veko::e2ee
